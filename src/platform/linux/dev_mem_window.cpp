// The card-window backend: the upper memory area mapped from /dev/mem.
#include "platform/linux/dev_mem_window.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>

namespace lumenio::platform::linux_ {

namespace {

constexpr std::uint8_t kFloatingBus = 0xFF;

/// Keeps the compiler from moving ordinary memory operations across a window
/// access; the volatile access itself already keeps window accesses in order.
inline void compilerBarrier() noexcept {
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

} // namespace

DevMemWindow::~DevMemWindow() {
    if (window_ != nullptr) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): munmap takes void*.
        sys_->munmap(const_cast<std::uint8_t*>(window_), kWindowSize);
        window_ = nullptr;
    }
}

volatile std::uint8_t* DevMemWindow::window() noexcept {
    State state = state_.load(std::memory_order_acquire);
    if (state == State::Unopened) {
        state = openWindow();
    }
    return state == State::Mapped ? window_ : nullptr;
}

DevMemWindow::State DevMemWindow::openWindow() noexcept {
    const std::lock_guard lock(mutex_);
    State state = state_.load(std::memory_order_relaxed);
    if (state != State::Unopened) {
        return state; // another thread opened it meanwhile
    }
    // O_SYNC: the kernel maps physical memory uncached, so every access
    // reaches the card.
    const int fd = sys_->open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        const int error = -fd;
        status_.error = error;
        status_.reason = error == ENOENT                     ? MemoryReason::NoDevMem
                         : error == EACCES || error == EPERM ? MemoryReason::NoPrivilege
                                                             : MemoryReason::OpenFailed;
        if (error == EPERM) {
            // Root is refused /dev/mem under lockdown.
            status_.lockdown = lockdownOf(*sys_);
            if (status_.lockdown != Lockdown::None) {
                status_.reason = MemoryReason::LockedDown;
            }
        }
        state_.store(State::Floating, std::memory_order_release);
        return State::Floating;
    }
    const Syscalls::Mapping mapping =
        sys_->mmap(kWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kWindowBegin);
    sys_->close(fd); // the mapping keeps the memory reachable
    if (mapping.address == nullptr) {
        status_.error = mapping.error;
        status_.reason = MemoryReason::MapFailed;
        state_.store(State::Floating, std::memory_order_release);
        return State::Floating;
    }
    window_ = static_cast<volatile std::uint8_t*>(mapping.address);
    status_.reason = MemoryReason::Mapped;
    state_.store(State::Mapped, std::memory_order_release);
    return State::Mapped;
}

std::uint8_t DevMemWindow::read(std::uint32_t address) noexcept {
    // Unsigned: an address below the area wraps to a large offset.
    const std::uint32_t offset = address - kWindowBegin;
    if (offset >= kWindowSize) {
        return kFloatingBus;
    }
    volatile std::uint8_t* base = window();
    if (base == nullptr) {
        return kFloatingBus;
    }
    compilerBarrier();
    const std::uint8_t value = base[offset];
    compilerBarrier();
    return value;
}

void DevMemWindow::write(std::uint32_t address, std::uint8_t value) noexcept {
    const std::uint32_t offset = address - kWindowBegin;
    if (offset >= kWindowSize) {
        return;
    }
    volatile std::uint8_t* base = window();
    if (base == nullptr) {
        return;
    }
    compilerBarrier();
    base[offset] = value;
    compilerBarrier();
}

MemoryStatus DevMemWindow::open() noexcept {
    window();
    return status();
}

MemoryStatus DevMemWindow::status() const noexcept {
    const std::lock_guard lock(mutex_);
    return status_;
}

} // namespace lumenio::platform::linux_
