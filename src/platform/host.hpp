// The host platform's hardware as the process-wide exports reach it. Each
// platform (Linux, Windows, the simulated build, a host without hardware)
// defines these five functions once; HostPorts and HostMemory make them the
// two seams of the core, for the exports and for the tool.
//
// They are called from the exports at any time after the library is loaded,
// possibly from several threads at once, and must not throw. A backend opens
// its devices on the first access, once, and behaves as a floating bus
// (reads 0xFF, writes dropped) where the hardware cannot be reached.
#ifndef LUMENIO_PLATFORM_HOST_HPP
#define LUMENIO_PLATFORM_HOST_HPP

#include <lumenio/physical_memory.hpp>
#include <lumenio/port_io.hpp>

#include <cstdint>

namespace lumenio::host {

std::uint8_t portIn(std::uint16_t address) noexcept;
void portOut(std::uint16_t address, std::uint8_t value) noexcept;
/// DMXINIT is registering the box at `base` (see PortIo::registering): a
/// backend that found the port absent may open it again.
void portRegistering(std::uint16_t base) noexcept;
std::uint8_t memoryRead(std::uint32_t address) noexcept;
void memoryWrite(std::uint32_t address, std::uint8_t value) noexcept;

/// One exported call, from its start until it returns: each export holds one
/// while it runs. A build that serialises its hardware per exported call
/// rather than per access (the simulated build, LUMENIO_HOST_SERIALISES_CALLS)
/// defines endCall(), which lets go of whatever the call's accesses took;
/// everywhere else it is nothing. In the simulated build the four functions
/// above are called only by the exports, within such a call.
#if defined(LUMENIO_HOST_SERIALISES_CALLS)
void endCall() noexcept;
class ExportCall {
  public:
    ExportCall() = default;
    ~ExportCall() { endCall(); }
    ExportCall(const ExportCall&) = delete;
    ExportCall& operator=(const ExportCall&) = delete;
    ExportCall(ExportCall&&) = delete;
    ExportCall& operator=(ExportCall&&) = delete;
};
#else
class ExportCall {};
#endif

/// The host's parallel ports as a PortIo. Stateless and constant-initialised.
class HostPorts final : public PortIo {
  public:
    constexpr HostPorts() = default;
    std::uint8_t in(std::uint16_t address) noexcept override { return portIn(address); }
    void out(std::uint16_t address, std::uint8_t value) noexcept override {
        portOut(address, value);
    }
    void registering(std::uint16_t base) noexcept override { portRegistering(base); }
};

/// The host's card windows as a PhysicalMemory. Stateless and
/// constant-initialised.
class HostMemory final : public PhysicalMemory {
  public:
    constexpr HostMemory() = default;
    std::uint8_t read(std::uint32_t address) noexcept override { return memoryRead(address); }
    void write(std::uint32_t address, std::uint8_t value) noexcept override {
        memoryWrite(address, value);
    }
};

} // namespace lumenio::host

#endif
