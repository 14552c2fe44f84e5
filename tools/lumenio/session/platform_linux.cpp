// The platform's hardware on Linux: the ppdev / direct-I/O parallel ports
// and the /dev/mem card window of src/platform/linux, each opened on its
// first access.
#include "render/names.hpp"
#include "render/port_kind.hpp"
#include "session/hardware_backend.hpp"

#include "platform/linux/linux_hardware.hpp"

#include <fmt/format.h>

namespace lumenio::tool {

namespace {

namespace lx = lumenio::platform::linux_;

// Holds one port object and one memory window for the backend's lifetime. describe() and
// reachable() open the access they ask about, so neither is a passive query.
class LinuxBackend final : public HardwareBackend {
  public:
    PortIo& ports() noexcept override { return ports_; }
    PhysicalMemory& memory() noexcept override { return memory_; }
    [[nodiscard]] std::string name() const override {
        return "Linux: parallel ports through ppdev (or ioperm), card windows through /dev/mem";
    }
    [[nodiscard]] std::string describe(std::int32_t port) override {
        if (portKind(port) == PortKind::Box) {
            return lx::describe(ports_.open(static_cast<std::uint16_t>(port)));
        }
        // Whatever isn't a parallel-port base is treated as a card window.
        return fmt::format("window {}: {}", hex(static_cast<std::uint32_t>(port)),
                           lx::describe(memory_.open()));
    }
    [[nodiscard]] bool reachable(std::int32_t port) override {
        if (portKind(port) == PortKind::Box) {
            // Any way of reaching the port counts, be it ppdev or direct I/O; just a floating one
            // doesn't.
            return ports_.open(static_cast<std::uint16_t>(port)).backend !=
                   lx::PortBackend::Floating;
        }
        // open() takes no window number, so the answer is about the mapping as a whole and doesn't
        // depend on which card window was asked for.
        return memory_.open().reason == lx::MemoryReason::Mapped;
    }

  private:
    lx::ParportIo ports_{lx::realSyscalls()};
    lx::DevMemWindow memory_{lx::realSyscalls()};
};

} // namespace

std::unique_ptr<HardwareBackend> makePlatformBackend() {
    return std::make_unique<LinuxBackend>();
}

} // namespace lumenio::tool
