// The platform's hardware on Windows: the backend lumenio.dll uses
// (src/platform/windows), with its choice and the reason for it.
#include "render/names.hpp"
#include "render/port_kind.hpp"
#include "session/hardware_backend.hpp"

#include "platform/host.hpp"
#include "platform/windows/backend.hpp"

#include <fmt/format.h>

namespace lumenio::tool {

namespace {

namespace win = lumenio::platform::windows;

/// The process's choice of path to the ports and to card windows (made on
/// the first access or the first question about it, never changed), and the
/// backend's own port and memory access behind the seams.
class WindowsBackend final : public HardwareBackend {
  public:
    PortIo& ports() noexcept override { return ports_; }
    PhysicalMemory& memory() noexcept override { return memory_; }
    [[nodiscard]] std::string name() const override {
        const win::Choice c = win::choice();
        return fmt::format("Windows ({} family{}): parallel ports: {}; card windows: {}",
                           c.windows9x ? "9x" : "NT", c.wine ? ", under Wine" : "",
                           win::describe(c.ports), win::describe(c.memory));
    }
    [[nodiscard]] std::string describe(std::int32_t port) override {
        const win::Choice c = win::choice();
        const std::string where = hex(static_cast<std::uint32_t>(port));
        if (portKind(port) == PortKind::Box) {
            return fmt::format("{}: {}; {}", where, win::describe(c.ports), portReason(c));
        }
        return fmt::format("window {}: {}; {}", where, win::describe(c.memory),
                           win::describe(c.memoryReason));
    }
    [[nodiscard]] bool reachable(std::int32_t port) override {
        const win::Choice c = win::choice();
        return portKind(port) == PortKind::Box ? c.ports != win::PortPath::Absent
                                               : c.memory != win::MemoryPath::Absent;
    }

  private:
    /// Why the ports go the way they go, naming the helper DLL where it
    /// matters, with what to do about a missing or unusable one.
    static std::string portReason(const win::Choice& c) {
        const char* const reason = win::describe(c.portReason);
        // Wine set to report Windows 9x: the 9x rule would use raw IN/OUT.
        const char* const wine9x =
            c.wine && c.windows9x ? "; under Wine raw port I/O is never used" : "";
        switch (c.portReason) {
        case win::Reason::DriverOpen:
            return fmt::format("{} ({})", reason, c.helperName);
        case win::Reason::DriverMissing:
            return fmt::format("{} ({}): install the port-I/O helper driver and put {} beside "
                               "lumenio.exe{}",
                               reason, c.helperName, c.helperName, wine9x);
        case win::Reason::DriverNotOpen:
            return fmt::format("{} ({}): its kernel driver is not installed or not running{}",
                               reason, c.helperName, wine9x);
        case win::Reason::HelperIncomplete:
            return fmt::format("{} ({}): not a port-I/O helper of the inpout32 family{}", reason,
                               c.helperName, wine9x);
        default:
            return reason;
        }
    }

    lumenio::host::HostPorts ports_;
    lumenio::host::HostMemory memory_;
};

} // namespace

std::unique_ptr<HardwareBackend> makePlatformBackend() {
    return std::make_unique<WindowsBackend>();
}

} // namespace lumenio::tool
