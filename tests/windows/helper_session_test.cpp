// The port-I/O helper path end to end: lumenio.dll, loaded by name, finds
// inpout32.dll beside itself (here the project's fake, with a simulated box
// at 0x378) through LoadLibrary and GetProcAddress, and a typical session
// runs through the helper's Inp32 and Out32.
//
// Run with LUMENIO_FAKE_INPOUT_DRIVER unset for DriverOpen.*, and with it
// "closed" for DriverClosed.* (the choice is made once per process).
#include "fake_inpout.h"

#include <lumenio.h>

#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

HMODULE lumenio() {
    static const HMODULE module = LoadLibraryA("lumenio.dll");
    return module;
}

// The test holds its own reference to the helper, so its counters can be
// read even when lumenio.dll has let go of it again.
HMODULE helper() {
    static const HMODULE module = LoadLibraryA(LUMENIO_TEST_HELPER);
    return module;
}

template <typename Fn> Fn from(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}
// An export of lumenio.dll, typed from its declaration in lumenio.h.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage,bugprone-macro-parentheses): needs #name
#define LUMENIO_EXPORT(name) from<decltype(&name)>(lumenio(), #name)

class Session : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(helper(), nullptr);
        ASSERT_NE(lumenio(), nullptr);
        accesses = from<FakeInpOutAccessesFn>(helper(), "FakeInpOutAccesses");
        openQueries = from<FakeInpOutOpenQueriesFn>(helper(), "FakeInpOutOpenQueries");
        universe = from<FakeBoxUniverseFn>(helper(), "FakeBoxUniverse");
        driveParameters = from<FakeBoxDriveParametersFn>(helper(), "FakeBoxDriveParameters");
        ASSERT_TRUE(accesses && openQueries && universe && driveParameters);
    }

    FakeInpOutAccessesFn accesses = nullptr;
    FakeInpOutOpenQueriesFn openQueries = nullptr;
    FakeBoxUniverseFn universe = nullptr;
    FakeBoxDriveParametersFn driveParameters = nullptr;
    std::int32_t port = 0x378;
};

using DriverOpen = Session;
using DriverClosed = Session;

TEST_F(DriverOpen, TypicalSessionRunsThroughTheHelper) {
    std::int32_t count = FAKE_CAPTURE_LEVELS;
    std::int32_t mode = 0;
    LUMENIO_EXPORT(DMXINIT)(&port, &count, &mode);

    std::int32_t senseResult = -1;
    std::int32_t senseFlag = -1;
    LUMENIO_EXPORT(DMXSENSE)(&port, &senseResult, &senseFlag);
    EXPECT_EQ(senseResult, 0) << "the box answers and no error bit is set";
    EXPECT_EQ(senseFlag, 0) << "PError low";

    // versionMinor gets its two low bytes written one at a time; the rest
    // keeps what the caller passed.
    std::int32_t result = -1;
    std::int32_t kind = -1;
    std::int32_t major = -1;
    std::int32_t minor = 0;
    std::int32_t ident = -1;
    LUMENIO_EXPORT(DMXIDENT)(&port, &result, &kind, &major, &minor, &ident);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(kind, LUMENIO_KIND_BOX);
    EXPECT_EQ(major, '1');
    EXPECT_EQ(minor, ('0' << 8) | '0');

    std::int32_t parameter = 0x2A;
    result = -1;
    LUMENIO_EXPORT(DMXDRIVE)(&port, &parameter, &result);
    EXPECT_EQ(result, LUMENIO_DRIVE_STARTED);
    std::array<std::uint8_t, 4> parameters{};
    ASSERT_EQ(driveParameters(parameters.data(), parameters.size()), 1U);
    EXPECT_EQ(parameters[0], 0x2A);

    std::array<std::int32_t, LUMENIO_MAX_LEVELS> levels{};
    for (int i = 0; i < FAKE_CAPTURE_LEVELS; ++i) {
        levels[static_cast<std::size_t>(i)] = 0x100 * i + 3 * i + 1; // bits 8+ are not sent
    }
    LUMENIO_EXPORT(DMXSEND)(&port, levels.data());
    std::array<std::uint8_t, LUMENIO_MAX_LEVELS> received{};
    EXPECT_EQ(universe(received.data()), static_cast<std::uint32_t>(FAKE_CAPTURE_LEVELS));
    for (int i = 0; i < FAKE_CAPTURE_LEVELS; ++i) {
        EXPECT_EQ(received[static_cast<std::size_t>(i)], (3 * i + 1) & 0xFF) << "channel " << i + 1;
    }

    std::int32_t startCode = -1;
    std::int32_t levelCount = -1;
    std::array<std::int32_t, LUMENIO_MAX_LEVELS> captured{};
    captured.fill(-1);
    LUMENIO_EXPORT(DMXCAPTURE)(&port, &startCode, &levelCount, captured.data());
    EXPECT_EQ(startCode, FAKE_CAPTURE_START_CODE);
    ASSERT_EQ(levelCount, FAKE_CAPTURE_LEVELS);
    for (int i = 0; i < FAKE_CAPTURE_LEVELS; ++i) {
        EXPECT_EQ(captured[static_cast<std::size_t>(i)], fakeCaptureLevel(i)) << "level " << i;
    }

    std::int32_t textLength = -1;
    std::array<std::int32_t, LUMENIO_MAX_REPLY_LENGTH> text{};
    LUMENIO_EXPORT(DMXREV)(&port, &textLength, text.data());
    std::string revision;
    for (std::int32_t i = 0; i < textLength; ++i) {
        revision.push_back(static_cast<char>(text[static_cast<std::size_t>(i)]));
    }
    EXPECT_EQ(revision, "DMX512 BOX SIMS ID 00000 V1.00");

    EXPECT_GT(accesses(), 0U);
    EXPECT_EQ(openQueries(), 1U) << "the driver is asked once per process";
}

// A helper whose driver is closed returns garbage: the library must ask
// IsInpOutDriverOpen() first and then leave Inp32/Out32 alone, so the port
// behaves as absent.
TEST_F(DriverClosed, PortIsAbsentAndInp32Out32AreNeverCalled) {
    std::int32_t count = 512;
    std::int32_t mode = 0;
    LUMENIO_EXPORT(DMXINIT)(&port, &count, &mode);
    std::int32_t senseResult = -1;
    std::int32_t senseFlag = -1;
    LUMENIO_EXPORT(DMXSENSE)(&port, &senseResult, &senseFlag);
    EXPECT_EQ(senseResult, NOT_RESPONDING);
    std::int32_t parameter = 0;
    std::int32_t result = -1;
    LUMENIO_EXPORT(DMXDRIVE)(&port, &parameter, &result);
    EXPECT_EQ(accesses(), 0U);
    EXPECT_EQ(openQueries(), 1U);
}

} // namespace
