// The shared library's hardware on Linux: one process-wide parallel-port
// backend and one DevMemWindow over the real system calls. The ports' backend
// is over RealSyscalls itself, so a direct-I/O access in portIn/portOut is the
// inline check and the one inb/outb, with no further call. Both are
// constant-initialized,
// open nothing until the first access, and are never destroyed, so an export
// still running on another thread while the process exits never meets a
// closed device or an unmapped window.
#include "platform/host.hpp"
#include "platform/linux/linux_hardware.hpp"

#include <new>

namespace lumenio::platform::linux_ {

namespace {

/// Holds a T that is constructed at compile time and never destroyed: the
/// union's empty destructor does not run T's.
// NOLINTBEGIN(cppcoreguidelines-pro-type-union-access,modernize-use-equals-default)
template <class T> union NeverDestroyed {
    explicit constexpr NeverDestroyed(RealSyscalls& sys) noexcept : value(sys) {}
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;
    NeverDestroyed(NeverDestroyed&&) = delete;
    NeverDestroyed& operator=(NeverDestroyed&&) = delete;
    ~NeverDestroyed() {}
    T value;
};

constinit RealSyscalls hostSyscalls;
constinit NeverDestroyed<BasicParportIo<RealSyscalls>> ports{hostSyscalls};
constinit NeverDestroyed<DevMemWindow> memory{hostSyscalls};

} // namespace

BasicParportIo<RealSyscalls>& hostPorts() noexcept {
    return ports.value;
}
DevMemWindow& hostMemory() noexcept {
    return memory.value;
}

} // namespace lumenio::platform::linux_

namespace lumenio::host {

// The instances themselves, not hostPorts()/hostMemory(): in a shared
// library a call of an exported-visibility function is not inlined.
std::uint8_t portIn(std::uint16_t address) noexcept {
    return platform::linux_::ports.value.in(address);
}
void portOut(std::uint16_t address, std::uint8_t value) noexcept {
    platform::linux_::ports.value.out(address, value);
}
void portRegistering(std::uint16_t base) noexcept {
    platform::linux_::ports.value.registering(base);
}
std::uint8_t memoryRead(std::uint32_t address) noexcept {
    return platform::linux_::memory.value.read(address);
}
void memoryWrite(std::uint32_t address, std::uint8_t value) noexcept {
    platform::linux_::memory.value.write(address, value);
}

} // namespace lumenio::host
// NOLINTEND(cppcoreguidelines-pro-type-union-access,modernize-use-equals-default)
