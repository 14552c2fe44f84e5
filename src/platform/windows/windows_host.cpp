// Interface hardware on Windows: parallel ports through direct I/O (9x) or
// a port-I/O helper driver of the inpout32 family (NT), card windows through
// a pointer (9x) or not at all. See backend.hpp for the rules.
//
// This code runs inside lumenio.dll, whose entry point is DllEntryPoint and
// which therefore gets no C runtime start-up: all state here is constant-
// initialised, and the choice is made lazily on the first access (never from
// the entry point, where loading another DLL is not allowed).
#include "platform/host.hpp"
#include "platform/windows/backend.hpp"

#include <lumenio/physical_memory.hpp>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lumenio::platform::windows {
namespace {

#if defined(__i386__) || defined(_M_IX86)
constexpr const char* kHelperName = "inpout32.dll";
#else
constexpr const char* kHelperName = "inpoutx64.dll";
#endif

// The exports of the inpout32 family, undecorated, stdcall (the convention
// is ignored on x64, where there is only one).
using Inp32Fn = short(WINAPI*)(short portAddress);
using Out32Fn = void(WINAPI*)(short portAddress, short data);
using IsInpOutDriverOpenFn = BOOL(WINAPI*)();

constexpr std::uint8_t kFloatingBus = 0xFF;

struct State {
    Choice choice{};
    Inp32Fn inp32 = nullptr;
    Out32Fn out32 = nullptr;
};

enum Phase : int { kUnchosen, kChoosing, kChosen };

constinit State state{};
constinit std::atomic<int> phase{kUnchosen};

bool runningUnderWine() noexcept {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool windows9xFamily() noexcept {
    // Bit 31 of GetVersion() is set on Windows 95, 98 and Me (and Win32s).
    return (GetVersion() & 0x80000000U) != 0;
}

// A helper DLL that is damaged, or lacks a DLL it needs, must not stop the
// host application with a system error box: it is loaded with those boxes
// off, for this thread where Windows can (SetThreadErrorMode, Windows 7 and
// later), else for the process for the moment of the load, keeping the
// application's own flags.
HMODULE loadQuietly(const char* file) noexcept {
    constexpr UINT kQuiet = SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX;
    using SetThreadErrorModeFn = BOOL(WINAPI*)(DWORD, LPDWORD);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    const auto setThreadErrorMode =
        kernel == nullptr ? nullptr
                          : reinterpret_cast<SetThreadErrorModeFn>(reinterpret_cast<void (*)()>(
                                GetProcAddress(kernel, "SetThreadErrorMode")));
    DWORD threadMode = 0;
    if (setThreadErrorMode != nullptr && setThreadErrorMode(kQuiet, &threadMode) != FALSE) {
        HMODULE module = LoadLibraryA(file);
        setThreadErrorMode(threadMode, nullptr);
        return module;
    }
    const UINT processMode = SetErrorMode(kQuiet);
    SetErrorMode(processMode | kQuiet);
    HMODULE module = LoadLibraryA(file);
    SetErrorMode(processMode);
    return module;
}

// The helper DLL, looked for beside this module first (where an application
// that ships lumenio.dll also puts the helper), then on the usual search path.
HMODULE loadHelper() noexcept {
    const std::string_view name{kHelperName};
    MEMORY_BASIC_INFORMATION region{};
    std::array<char, MAX_PATH> path{};
    if (VirtualQuery(&state, &region, sizeof region) != 0 && region.AllocationBase != nullptr) {
        const DWORD length =
            GetModuleFileNameA(static_cast<HMODULE>(region.AllocationBase), path.data(), MAX_PATH);
        if (length > 0 && length < MAX_PATH) {
            std::size_t dirEnd = 0;
            for (std::size_t i = 0; i < length; ++i) {
                if (path[i] == '\\' || path[i] == '/') {
                    dirEnd = i + 1;
                }
            }
            if (dirEnd > 0 && dirEnd + name.size() < MAX_PATH) {
                std::copy(name.begin(), name.end(),
                          path.begin() + static_cast<std::ptrdiff_t>(dirEnd));
                path[dirEnd + name.size()] = '\0';
                if (HMODULE beside = loadQuietly(path.data()); beside != nullptr) {
                    return beside;
                }
            }
        }
    }
    return loadQuietly(kHelperName);
}

template <typename Fn> Fn resolve(HMODULE module, const char* name) noexcept {
    // GetProcAddress returns a generic function pointer; the helper's
    // exports have the signatures above.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

void choosePorts(State& chosen) noexcept {
    Choice& c = chosen.choice;
#if defined(__i386__) || defined(_M_IX86)
    if (c.windows9x && !c.wine) {
        c.ports = PortPath::Direct;
        c.portReason = Reason::Windows9x;
        return;
    }
#endif
    HMODULE helper = loadHelper();
    if (helper == nullptr) {
        c.portReason = Reason::DriverMissing;
        return;
    }
    auto* const isOpen = resolve<IsInpOutDriverOpenFn>(helper, "IsInpOutDriverOpen");
    auto* const inp32 = resolve<Inp32Fn>(helper, "Inp32");
    auto* const out32 = resolve<Out32Fn>(helper, "Out32");
    if (isOpen == nullptr || inp32 == nullptr || out32 == nullptr) {
        c.portReason = Reason::HelperIncomplete;
        FreeLibrary(helper);
        return;
    }
    if (isOpen() == FALSE) {
        c.portReason = Reason::DriverNotOpen;
        FreeLibrary(helper);
        return;
    }
    // The helper stays loaded for the life of the process.
    chosen.inp32 = inp32;
    chosen.out32 = out32;
    c.ports = PortPath::HelperDriver;
    c.portReason = Reason::DriverOpen;
}

void chooseMemory(Choice& c) noexcept {
    if (c.wine) {
        c.memoryReason = Reason::Wine;
        return;
    }
#if defined(__i386__) || defined(_M_IX86)
    // On 9x the first megabyte of linear addresses is mapped into every
    // process; make sure the whole upper memory area is readable before
    // trusting it.
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the area's fixed linear address
    const auto* const area = reinterpret_cast<const void*>(std::uintptr_t{kUpperMemoryBegin});
    if (c.windows9x && IsBadReadPtr(area, kUpperMemoryEnd - kUpperMemoryBegin) == FALSE) {
        c.memory = MemoryPath::Direct;
        c.memoryReason = Reason::Windows9x;
        return;
    }
#endif
    c.memoryReason = Reason::WindowsNt;
}

const State& chosenState() noexcept {
    if (phase.load(std::memory_order_acquire) == kChosen) {
        return state;
    }
    int expected = kUnchosen;
    if (phase.compare_exchange_strong(expected, kChoosing, std::memory_order_acq_rel)) {
        State chosen{};
        chosen.choice.helperName = kHelperName;
        chosen.choice.wine = runningUnderWine();
        chosen.choice.windows9x = windows9xFamily();
        choosePorts(chosen);
        chooseMemory(chosen.choice);
        state = chosen;
        phase.store(kChosen, std::memory_order_release);
        return state;
    }
    // Another thread is choosing: it loads at most one DLL, so this is short.
    while (phase.load(std::memory_order_acquire) != kChosen) {
        Sleep(0);
    }
    return state;
}

#if defined(__i386__) || defined(_M_IX86)
// Raw port I/O, reached only when the choice is PortPath::Direct (9x).
std::uint8_t directIn(std::uint16_t address) noexcept {
    std::uint8_t value = 0;
    asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(address));
    return value;
}
void directOut(std::uint16_t address, std::uint8_t value) noexcept {
    asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(address));
}
#endif

// The byte at a linear address of the upper memory area, or nullptr when the
// card windows are absent or the address lies outside that area.
volatile std::uint8_t* linear(std::uint32_t address) noexcept {
    if (chosenState().choice.memory != MemoryPath::Direct || address < kUpperMemoryBegin ||
        address >= kUpperMemoryEnd) {
        return nullptr;
    }
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the card's fixed linear address
    return reinterpret_cast<volatile std::uint8_t*>(std::uintptr_t{address});
}

} // namespace

Choice choice() noexcept {
    return chosenState().choice;
}

const char* describe(PortPath path) noexcept {
    switch (path) {
    case PortPath::HelperDriver:
        return "helper driver";
    case PortPath::Direct:
        return "direct I/O";
    case PortPath::Absent:
        break;
    }
    return "absent (floating bus)";
}

const char* describe(MemoryPath path) noexcept {
    return path == MemoryPath::Direct ? "direct pointer" : "absent (floating bus)";
}

const char* describe(Reason reason) noexcept {
    switch (reason) {
    case Reason::Windows9x:
        return "Windows 9x: direct access from user mode";
    case Reason::DriverOpen:
        return "helper DLL loaded, driver open";
    case Reason::DriverNotOpen:
        return "helper DLL loaded, driver not open";
    case Reason::DriverMissing:
        return "helper DLL not found";
    case Reason::HelperIncomplete:
        return "helper DLL lacks Inp32/Out32/IsInpOutDriverOpen";
    case Reason::WindowsNt:
        return "Windows NT: no user-mode access to physical memory";
    case Reason::Wine:
        return "Wine: 0xD0000 is process memory, not a card";
    }
    return "unknown";
}

std::uint8_t WindowsPorts::in(std::uint16_t address) noexcept {
    const State& s = chosenState();
    switch (s.choice.ports) {
    case PortPath::HelperDriver:
        return static_cast<std::uint8_t>(s.inp32(static_cast<short>(address)) & 0xFF);
#if defined(__i386__) || defined(_M_IX86)
    case PortPath::Direct:
        return directIn(address);
#endif
    default:
        return kFloatingBus;
    }
}

void WindowsPorts::out(std::uint16_t address, std::uint8_t value) noexcept {
    const State& s = chosenState();
    switch (s.choice.ports) {
    case PortPath::HelperDriver:
        s.out32(static_cast<short>(address), static_cast<short>(value));
        return;
#if defined(__i386__) || defined(_M_IX86)
    case PortPath::Direct:
        directOut(address, value);
        return;
#endif
    default:
        return;
    }
}

std::uint8_t WindowsMemory::read(std::uint32_t address) noexcept {
    volatile std::uint8_t* const byte = linear(address);
    return byte != nullptr ? *byte : kFloatingBus;
}

void WindowsMemory::write(std::uint32_t address, std::uint8_t value) noexcept {
    if (volatile std::uint8_t* const byte = linear(address); byte != nullptr) {
        *byte = value;
    }
}

} // namespace lumenio::platform::windows

// The shared library's hardware on Windows: the process-wide instances.
namespace lumenio::host {

namespace {
constinit platform::windows::WindowsPorts ports;
constinit platform::windows::WindowsMemory memory;
} // namespace

std::uint8_t portIn(std::uint16_t address) noexcept {
    return ports.in(address);
}
void portOut(std::uint16_t address, std::uint8_t value) noexcept {
    ports.out(address, value);
}
// The way to the ports is chosen once per process (see backend.hpp).
void portRegistering(std::uint16_t /*base*/) noexcept {}
std::uint8_t memoryRead(std::uint32_t address) noexcept {
    return memory.read(address);
}
void memoryWrite(std::uint32_t address, std::uint8_t value) noexcept {
    memory.write(address, value);
}

} // namespace lumenio::host
