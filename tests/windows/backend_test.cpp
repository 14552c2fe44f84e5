// The Windows backend's choice, as `lumenio probe` reports it, in each of the
// settings the Wine tests can make: no helper DLL (Missing.*), the fake
// helper with its driver open (Open.*) or closed (Closed.*). This program is
// linked with the backend itself; the helper is looked for beside it.
#include "fake_inpout.h"
#include "platform/host.hpp"
#include "platform/windows/backend.hpp"

#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

namespace win = lumenio::platform::windows;

// Under Wine, whatever the ports do, card windows are never reached through
// the pointer and raw port I/O is never chosen.
void expectWineRules(const win::Choice& c) {
    EXPECT_TRUE(c.wine);
    EXPECT_EQ(c.memory, win::MemoryPath::Absent);
    EXPECT_EQ(c.memoryReason, win::Reason::Wine);
    EXPECT_NE(c.ports, win::PortPath::Direct);
    EXPECT_EQ(lumenio::host::memoryRead(0xD0001), 0xFF);
}

// Many threads reaching the ports at once see one choice, made once: the
// helper's driver is asked exactly once. (First in the
// Open suite, so that no other test has made the choice yet.)
TEST(Open, ChoiceIsMadeOnceAcrossThreads) {
    HMODULE helper = LoadLibraryA(LUMENIO_TEST_HELPER);
    ASSERT_NE(helper, nullptr);
    auto openQueries = reinterpret_cast<FakeInpOutOpenQueriesFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(helper, "FakeInpOutOpenQueries")));
    std::vector<std::thread> threads;
    std::array<win::PortPath, 8> seen{};
    std::atomic<bool> go{false};
    threads.reserve(seen.size());
    for (auto& path : seen) {
        threads.emplace_back([&path, &go] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            (void)lumenio::host::portIn(0x379);
            path = win::choice().ports;
        });
    }
    go.store(true);
    for (auto& t : threads) {
        t.join();
    }
    for (const auto path : seen) {
        EXPECT_EQ(path, win::PortPath::HelperDriver);
    }
    EXPECT_EQ(openQueries(), 1U);
}

TEST(Missing, PortsFloatBecauseNoHelperIsFound) {
    const win::Choice c = win::choice();
    expectWineRules(c);
    EXPECT_EQ(c.ports, win::PortPath::Absent);
    EXPECT_EQ(c.portReason, win::Reason::DriverMissing);
    EXPECT_STREQ(c.helperName, LUMENIO_TEST_HELPER);
    EXPECT_EQ(lumenio::host::portIn(0x379), 0xFF);
    EXPECT_STREQ(win::describe(c.portReason), "helper DLL not found");
}

// Wine set to report Windows 98 for this program (its AppDefaults entry in
// the prefix's registry): the 9x rules would allow raw IN/OUT and the
// pointer, but under Wine neither is ever used. (A raw IN here would fault.)
TEST(Win98, WineReportingWindows9xStillGetsNoDirectAccess) {
    const win::Choice c = win::choice();
    EXPECT_TRUE(c.windows9x) << "GetVersion() " << std::hex << GetVersion();
    expectWineRules(c);
    EXPECT_EQ(c.ports, win::PortPath::Absent);
    EXPECT_EQ(c.portReason, win::Reason::DriverMissing);
    EXPECT_EQ(lumenio::host::portIn(0x379), 0xFF);
}

TEST(Open, PortsGoThroughTheHelper) {
    HMODULE helper = LoadLibraryA(LUMENIO_TEST_HELPER);
    ASSERT_NE(helper, nullptr);
    auto accesses = reinterpret_cast<FakeInpOutAccessesFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(helper, "FakeInpOutAccesses")));
    const win::Choice c = win::choice();
    expectWineRules(c);
    EXPECT_EQ(c.ports, win::PortPath::HelperDriver);
    EXPECT_EQ(c.portReason, win::Reason::DriverOpen);
    const std::uint32_t before = accesses();
    // Outside a transfer the box shows Busy (ready), nAck released and
    // nError 1 on its Status register; Control reads back what was written.
    EXPECT_EQ(lumenio::host::portIn(0x379) & 0xC8, 0xC8);
    lumenio::host::portOut(0x37A, 0x0C);
    EXPECT_EQ(lumenio::host::portIn(0x37A), 0x0C);
    EXPECT_EQ(lumenio::host::portIn(0x279), 0xFF) << "no box at 0x278";
    EXPECT_EQ(accesses() - before, 4U);
}

TEST(Closed, PortsFloatAndTheHelperIsNotUsed) {
    HMODULE helper = LoadLibraryA(LUMENIO_TEST_HELPER);
    ASSERT_NE(helper, nullptr);
    auto accesses = reinterpret_cast<FakeInpOutAccessesFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(helper, "FakeInpOutAccesses")));
    const win::Choice c = win::choice();
    expectWineRules(c);
    EXPECT_EQ(c.ports, win::PortPath::Absent);
    EXPECT_EQ(c.portReason, win::Reason::DriverNotOpen);
    EXPECT_EQ(lumenio::host::portIn(0x379), 0xFF);
    lumenio::host::portOut(0x37A, 0x0C);
    EXPECT_EQ(accesses(), 0U);
}

} // namespace
