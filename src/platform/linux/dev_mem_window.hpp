// The card-window backend: the upper memory area 0xA0000-0xFFFFF mapped from
// /dev/mem.
//
// The first access inside the area maps all of it (O_RDWR | O_SYNC,
// MAP_SHARED), once; needs root or CAP_SYS_RAWIO and a kernel without
// lockdown. Nothing outside that area is ever mapped: accesses outside it
// float without opening anything; x86 kernels built with STRICT_DEVMEM still
// allow this area. Each access is one volatile byte load or store on the
// mapping, so the compiler neither caches, merges, drops nor reorders window
// accesses against each other; a compiler barrier on each side of every
// access also keeps ordinary memory operations of the caller from moving
// across it. With O_SYNC the kernel maps the area uncached, where x86
// performs the accesses in program order on the bus.
#ifndef LUMENIO_PLATFORM_LINUX_DEV_MEM_WINDOW_HPP
#define LUMENIO_PLATFORM_LINUX_DEV_MEM_WINDOW_HPP

#include "platform/linux/syscalls.hpp"

#include <lumenio/physical_memory.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace lumenio::platform::linux_ {

/// Why the card window is, or is not, mapped.
enum class MemoryReason : std::uint8_t {
    NotOpened,   ///< no card access yet
    Mapped,      ///< "0xA0000-0xFFFFF mapped from /dev/mem"
    NoDevMem,    ///< "no /dev/mem on this system"
    NoPrivilege, ///< "no privilege for /dev/mem: run as root or grant CAP_SYS_RAWIO"
    LockedDown,  ///< the kernel's lockdown refuses /dev/mem, even to root
    OpenFailed,  ///< "cannot open /dev/mem: <error>"
    MapFailed,   ///< "cannot map 0xA0000-0xFFFFF of /dev/mem: <error>"
};

struct MemoryStatus {
    MemoryReason reason = MemoryReason::NotOpened;
    int error = 0;                      ///< errno of the failing call
    Lockdown lockdown = Lockdown::None; ///< for MemoryReason::LockedDown
};

/// The upper memory area 0xA0000-0xFFFFF through one shared mapping of
/// /dev/mem, made on the first access inside it. Accesses outside the area,
/// and every access where the mapping cannot be made, float.
class DevMemWindow final : public lumenio::PhysicalMemory {
  public:
    static constexpr std::uint32_t kWindowBegin = lumenio::kUpperMemoryBegin;
    static constexpr std::uint32_t kWindowSize = lumenio::kUpperMemoryEnd - kWindowBegin;

    explicit constexpr DevMemWindow(Syscalls& sys) noexcept : sys_(&sys) {}
    /// Unmaps the window.
    ~DevMemWindow();
    DevMemWindow(const DevMemWindow&) = delete;
    DevMemWindow& operator=(const DevMemWindow&) = delete;
    DevMemWindow(DevMemWindow&&) = delete;
    DevMemWindow& operator=(DevMemWindow&&) = delete;

    std::uint8_t read(std::uint32_t address) noexcept override;
    void write(std::uint32_t address, std::uint8_t value) noexcept override;

    /// Maps the window as the first access would (a no-op once tried) and
    /// returns the status.
    MemoryStatus open() noexcept;
    [[nodiscard]] MemoryStatus status() const noexcept;

  private:
    enum class State : std::uint8_t { Unopened, Mapped, Floating };

    volatile std::uint8_t* window() noexcept;
    State openWindow() noexcept;

    Syscalls* sys_;
    std::atomic<State> state_{State::Unopened};
    mutable std::mutex mutex_;
    volatile std::uint8_t* window_ = nullptr;
    MemoryStatus status_{};
};

} // namespace lumenio::platform::linux_

#endif
