// lumenio.dll as a legacy 32-bit application uses it: loaded by name,
// every export resolved by name and by ordinal and called with its argument
// count through a raw pointer, on a machine without interface hardware (the
// test directory holds no port-I/O helper DLL).
#include "export_table.hpp"
#include "stdcall_probe.hpp"

#include <lumenio.h>

#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

#if defined(__i386__)
using lumenio::testing::callStdcall;
#endif
using lumenio::testing::ExportEntry;
using lumenio::testing::kExports;

HMODULE lumenio() {
    static const HMODULE module = LoadLibraryA("lumenio.dll");
    return module;
}

const void* byName(const char* name) {
    return reinterpret_cast<const void*>(GetProcAddress(lumenio(), name));
}

const void* byOrdinal(int ordinal) {
    return reinterpret_cast<const void*>(
        GetProcAddress(lumenio(), MAKEINTRESOURCEA(static_cast<WORD>(ordinal))));
}

template <typename Fn> Fn exported(const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(lumenio(), name)));
}

class ExportTable : public ::testing::TestWithParam<ExportEntry> {};

TEST(Module, LoadsByName) {
    ASSERT_NE(lumenio(), nullptr) << "LoadLibrary error " << GetLastError();
}

TEST_P(ExportTable, ResolvesByUndecoratedNameAndByItsOrdinal) {
    const ExportEntry& e = GetParam();
    const void* named = byName(e.name);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(byOrdinal(e.ordinal), named);
    // Only the plain name: no stdcall-decorated alias beside it.
    const std::string decorated = std::string(e.name) + "@" + std::to_string(4 * e.arguments);
    EXPECT_EQ(byName(decorated.c_str()), nullptr);
    EXPECT_EQ(byName(("_" + decorated).c_str()), nullptr);
}

#if defined(__i386__)
// Each argument points at a cell of its own, large enough for any array
// argument; the first (port) holds 0, which no interface answers to.
// (32-bit only: x64 has one calling convention, the caller's clean-up.)
TEST_P(ExportTable, RemovesExactlyFourBytesPerArgument) {
    const ExportEntry& e = GetParam();
    static std::array<std::array<std::int32_t, LUMENIO_MAX_LEVELS>, 20> cells{};
    std::array<void*, 20> args{};
    for (std::size_t i = 0; i < args.size(); ++i) {
        cells[i].fill(0);
        args[i] = cells[i].data();
    }
    const void* function = byName(e.name);
    ASSERT_NE(function, nullptr);
    const auto result = callStdcall(function, args.data(), static_cast<std::uint32_t>(e.arguments));
    EXPECT_EQ(result.imbalance, 0) << e.name << " with " << e.arguments << " arguments";
}

// The measurement itself: LIBVER called with one argument too many removes
// only its own four bytes, and the probe sees the four left behind.
TEST(Module, ProbeSeesArgumentsLeftOnTheStack) {
    std::array<std::int32_t, 2> cells{};
    std::array<void*, 2> args{cells.data(), cells.data() + 1};
    const auto result = callStdcall(byName("LIBVER"), args.data(), 2);
    EXPECT_EQ(result.imbalance, -4);
    EXPECT_EQ(cells[0], LUMENIO_LIBVER_VALUE);
}
#endif

INSTANTIATE_TEST_SUITE_P(Lumenio, ExportTable, ::testing::ValuesIn(kExports),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Module, ExportsNoOrdinalOutsideOneToTwenty) {
    EXPECT_EQ(byOrdinal(21), nullptr);
    EXPECT_EQ(byName("DllEntryPoint"), nullptr);
}

TEST(Module, LibverWritesTheVersionText) {
    auto libver = exported<decltype(&LIBVER)>("LIBVER");
    ASSERT_NE(libver, nullptr);
    std::int32_t version = -1;
    libver(&version);
    std::array<char, 5> text{};
    std::memcpy(text.data(), &version, 4);
    EXPECT_STREQ(text.data(), "0.12");
}

// The entry point, called as the loader calls it, for every notification.
TEST(Module, EntryPointReportsTrueForAllFourNotifications) {
    const auto* base = reinterpret_cast<const unsigned char*>(lumenio());
    ASSERT_NE(base, nullptr);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const void* entry = base + nt->OptionalHeader.AddressOfEntryPoint;
    for (const DWORD reason : {DWORD{DLL_PROCESS_ATTACH}, DWORD{DLL_THREAD_ATTACH},
                               DWORD{DLL_THREAD_DETACH}, DWORD{DLL_PROCESS_DETACH}}) {
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the argument is a number
#if defined(__i386__)
        std::array<void*, 3> args{lumenio(), reinterpret_cast<void*>(std::uintptr_t{reason}),
                                  nullptr};
        const auto result = callStdcall(entry, args.data(), 3);
        EXPECT_EQ(result.eax, 1U) << "reason " << reason;
        EXPECT_EQ(result.imbalance, 0) << "reason " << reason;
#else
        using EntryFn = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
        const auto call = reinterpret_cast<EntryFn>(reinterpret_cast<std::uintptr_t>(entry));
        EXPECT_EQ(call(lumenio(), reason, nullptr), TRUE) << "reason " << reason;
#endif
    }
}

DWORD WINAPI emptyThread(LPVOID /*unused*/) {
    return 0;
}

// A thread started and ended while the DLL is loaded goes through the
// loader's thread notifications; the library keeps working.
TEST(Module, SurvivesThreadAttachAndDetach) {
    HANDLE thread = CreateThread(nullptr, 0, emptyThread, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);
    auto libver = exported<decltype(&LIBVER)>("LIBVER");
    std::int32_t version = 0;
    libver(&version);
    EXPECT_EQ(version, LUMENIO_LIBVER_VALUE);
}

// Without a helper driver the parallel port floats: the first sense after
// registration reports NOT_RESPONDING and takes the interface offline, so a
// second sense reports nothing at all.
TEST(AbsentHardware, ParallelPortIsNotRespondingAndGoesOffline) {
    auto init = exported<decltype(&DMXINIT)>("DMXINIT");
    auto sense = exported<decltype(&DMXSENSE)>("DMXSENSE");
    std::int32_t port = 0x378;
    std::int32_t count = 512;
    std::int32_t mode = 0;
    init(&port, &count, &mode);

    std::int32_t senseResult = -1;
    std::int32_t senseFlag = -1;
    const auto start = std::chrono::steady_clock::now();
    sense(&port, &senseResult, &senseFlag);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(senseResult, NOT_RESPONDING);
    // The floating bus is a plain read that returns 0xFF: one polling budget
    // of them is over in milliseconds. A backend that went looking for its
    // helper DLL again on every access would take minutes here.
    EXPECT_LT(elapsed, std::chrono::seconds(5));

    senseResult = -1;
    sense(&port, &senseResult, &senseFlag);
    EXPECT_EQ(senseResult, 0) << "slot stays offline until DMXINIT";
}

// Under Wine the linear address of a card window is ordinary process memory.
// Put a card signature there: the library must still find no card, and
// write nothing there.
TEST(AbsentHardware, CardWindowIsNeverProcessMemory) {
    constexpr std::uintptr_t kWindow = 0xD0000;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the window's fixed linear address
    auto* const wanted = reinterpret_cast<void*>(kWindow);
    void* page = VirtualAlloc(wanted, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (page != wanted) {
        GTEST_SKIP() << "0xD0000 cannot be allocated in this process";
    }
    auto* bytes = static_cast<unsigned char*>(page);
    constexpr std::string_view kSignature = "DMXOEM";
    std::copy(kSignature.begin(), kSignature.end(), bytes + 1);
    bytes[0x0B] = 1;
    std::array<unsigned char, 0x1000> before{};
    std::memcpy(before.data(), bytes, before.size());

    auto init = exported<decltype(&DMXINIT)>("DMXINIT");
    auto sense = exported<decltype(&DMXSENSE)>("DMXSENSE");
    auto standard = exported<decltype(&DMXSTANDARD)>("DMXSTANDARD");
    auto send = exported<decltype(&DMXSEND)>("DMXSEND");
    std::int32_t port = 0xD00;
    std::int32_t count = 512;
    std::int32_t mode = 0;
    init(&port, &count, &mode);
    std::int32_t senseResult = -1;
    std::int32_t senseFlag = -1;
    sense(&port, &senseResult, &senseFlag);
    EXPECT_EQ(senseResult, NOT_RESPONDING);
    EXPECT_NE(senseFlag, 1) << "a signature in process memory was taken for a card";
    standard(&port);
    static std::array<std::int32_t, LUMENIO_MAX_LEVELS> levels{};
    levels.fill(0x55);
    send(&port, levels.data());
    EXPECT_EQ(std::memcmp(before.data(), bytes, before.size()), 0);
    VirtualFree(page, 0, MEM_RELEASE);
}

} // namespace
