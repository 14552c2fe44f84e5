// How this process reaches interface hardware on Windows, for the command-line
// tool's `probe` and for tests. The choice is made once per process, on the
// first access of a port or card window (or the first call of choice()), and
// never changes afterwards.
//
// Parallel ports:
//   - Windows 95/98/Me: the port registers are read and written directly.
//   - Windows NT and later: user-mode IN/OUT instructions fault, so the ports
//     are reached through an installed port-I/O helper driver of the inpout32
//     family (inpout32.dll in a 32-bit process, inpoutx64.dll in a 64-bit
//     one), looked for beside this module first, then on the usual DLL
//     search path. It is used only when IsInpOutDriverOpen() reports its
//     kernel driver open: a closed driver returns garbage rather than 0xFF.
//   - Otherwise the ports are absent: reads return 0xFF, writes are dropped,
//     and every interface on a port reports NOT_RESPONDING.
// Card windows:
//   - Windows 95/98/Me: linear addresses below 1 MiB are mapped into every
//     process, so the window is read and written through a pointer.
//   - Windows NT and later: no user-mode path exists; windows are absent.
//   - Wine: never through the pointer, since 0xD0000 there is ordinary
//     process memory; windows are absent. Raw port I/O is never used under
//     Wine either, even when Wine is set to report Windows 9x.
#ifndef LUMENIO_PLATFORM_WINDOWS_BACKEND_HPP
#define LUMENIO_PLATFORM_WINDOWS_BACKEND_HPP

#include <lumenio/physical_memory.hpp>
#include <lumenio/port_io.hpp>

#include <cstdint>

namespace lumenio::platform::windows {

/// How the parallel-port registers are reached.
enum class PortPath : std::uint8_t {
    Absent,       ///< floating bus: reads 0xFF, writes dropped
    HelperDriver, ///< Inp32/Out32 of the port-I/O helper DLL
    Direct,       ///< IN/OUT instructions (Windows 9x only)
};

/// How card windows are reached.
enum class MemoryPath : std::uint8_t {
    Absent, ///< floating bus: reads 0xFF, writes dropped
    Direct, ///< a pointer to the linear address (Windows 9x only)
};

/// Why a path was chosen.
enum class Reason : std::uint8_t {
    Windows9x,        ///< Windows 95/98/Me: direct access works from user mode
    DriverOpen,       ///< helper DLL loaded and its driver open
    DriverNotOpen,    ///< helper DLL loaded, IsInpOutDriverOpen() reported 0
    DriverMissing,    ///< no helper DLL could be loaded
    HelperIncomplete, ///< helper DLL lacks Inp32, Out32 or IsInpOutDriverOpen
    WindowsNt,        ///< Windows NT: no user-mode path to physical memory
    Wine,             ///< running under Wine: no direct access of any kind
};

struct Choice {
    PortPath ports = PortPath::Absent;
    Reason portReason = Reason::DriverMissing;
    MemoryPath memory = MemoryPath::Absent;
    Reason memoryReason = Reason::WindowsNt;
    bool wine = false;      ///< ntdll.dll exports wine_get_version
    bool windows9x = false; ///< GetVersion() reports the Windows 9x family
    /// File name of the helper DLL this process looks for.
    const char* helperName = "";
};

/// The process's choice; makes it on the first call. Thread-safe.
[[nodiscard]] Choice choice() noexcept;

/// Short English texts for probe output, e.g. "helper driver" and
/// "inpout32.dll loaded, driver open".
[[nodiscard]] const char* describe(PortPath path) noexcept;
[[nodiscard]] const char* describe(MemoryPath path) noexcept;
[[nodiscard]] const char* describe(Reason reason) noexcept;

/// The parallel ports as this process reaches them: through the helper
/// driver, directly (9x) or not at all, as choice() says. Stateless: every
/// instance uses the process's one choice. Constant-initialised.
class WindowsPorts final : public lumenio::PortIo {
  public:
    constexpr WindowsPorts() = default;
    std::uint8_t in(std::uint16_t address) noexcept override;
    void out(std::uint16_t address, std::uint8_t value) noexcept override;
};

/// The card windows as this process reaches them: through a pointer to the
/// linear address (9x) or not at all. Stateless, constant-initialised.
class WindowsMemory final : public lumenio::PhysicalMemory {
  public:
    constexpr WindowsMemory() = default;
    std::uint8_t read(std::uint32_t address) noexcept override;
    void write(std::uint32_t address, std::uint8_t value) noexcept override;
};

} // namespace lumenio::platform::windows

#endif
