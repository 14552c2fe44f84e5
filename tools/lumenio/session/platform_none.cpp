// The platform's hardware where the build has no backend for the system: a
// floating bus that says so.
#include "render/names.hpp"
#include "render/port_kind.hpp"
#include "session/hardware_backend.hpp"

#include <lumenio/sim/sim.hpp>

#include <fmt/format.h>

namespace lumenio::tool {

namespace {

/// A build without a hardware backend for this system: everything floats.
class FloatingBackend final : public HardwareBackend {
  public:
    PortIo& ports() noexcept override { return ports_; }
    PhysicalMemory& memory() noexcept override { return memory_; }
    [[nodiscard]] std::string name() const override {
        return "no hardware access on this system (every port floats)";
    }
    [[nodiscard]] std::string describe(std::int32_t port) override {
        return fmt::format("{}: absent: this build of lumenio has no hardware access for this "
                           "system; use --sim for the simulated hardware",
                           hex(static_cast<std::uint32_t>(port)));
    }
    [[nodiscard]] bool reachable(std::int32_t /*port*/) override { return false; }

  private:
    sim::FloatingPortIo ports_;
    sim::FloatingMemory memory_;
};

} // namespace

std::unique_ptr<HardwareBackend> makePlatformBackend() {
    return std::make_unique<FloatingBackend>();
}

} // namespace lumenio::tool
