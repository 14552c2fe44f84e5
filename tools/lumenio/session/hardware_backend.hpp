// The seam between a session and the hardware: where the library's two seams
// (PortIo, PhysicalMemory) lead, with words about each interface. The
// built-in simulated hardware (session/sim_hardware.hpp) is one backend; the
// platform's hardware (session/platform_*.cpp) is the other.
#ifndef LUMENIO_TOOL_SESSION_HARDWARE_BACKEND_HPP
#define LUMENIO_TOOL_SESSION_HARDWARE_BACKEND_HPP

#include <lumenio/physical_memory.hpp>
#include <lumenio/port_io.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace lumenio::tool {

/// Where the two seams of the library lead, with words about each interface.
class HardwareBackend {
  public:
    HardwareBackend() = default;
    HardwareBackend(const HardwareBackend&) = delete;
    HardwareBackend& operator=(const HardwareBackend&) = delete;
    HardwareBackend(HardwareBackend&&) = delete;
    HardwareBackend& operator=(HardwareBackend&&) = delete;
    virtual ~HardwareBackend() = default;

    virtual PortIo& ports() noexcept = 0;
    virtual PhysicalMemory& memory() noexcept = 0;
    /// What this backend is, in a few words ("simulated hardware").
    [[nodiscard]] virtual std::string name() const = 0;
    /// How `port` is reached, or why it cannot be: which device is missing,
    /// which permission to add. Opens the port's access if it is not open yet.
    [[nodiscard]] virtual std::string describe(std::int32_t port) = 0;
    /// False when `port` is known to float (nothing behind it can answer).
    [[nodiscard]] virtual bool reachable(std::int32_t port) = 0;
    /// True for the built-in simulated hardware.
    [[nodiscard]] virtual bool simulated() const noexcept { return false; }
};

/// The platform's hardware (ppdev and /dev/mem on Linux; on Windows the
/// port-I/O helper driver or, on 9x, direct access; a floating bus where the
/// build has no backend).
std::unique_ptr<HardwareBackend> makePlatformBackend();

} // namespace lumenio::tool

#endif
