// The platform's hardware for the tool: on Linux the ppdev / direct-I/O
// parallel ports and the /dev/mem card window of src/platform/linux, each
// opened on its first access; elsewhere a floating bus that says so.
#include "decode.hpp"
#include "interface.hpp"

#include <fmt/format.h>

#ifdef LUMENIO_TOOL_HAVE_LINUX_HARDWARE
#include "platform/linux/linux_hardware.hpp"
#endif

namespace lumenio::tool {

namespace {

#ifdef LUMENIO_TOOL_HAVE_LINUX_HARDWARE

namespace lx = lumenio::platform::linux_;

// Splits ports by portKind(): a Box port number goes to the parallel-port object as an I/O
// address, and every other one is treated as a card window and goes to the /dev/mem object.
// describe() and reachable() both call open() on the side they ask about, so a mere query can be
// the first access that opens the hardware.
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
        // memory_.open() takes no window number, so the text after the colon describes the memory
        // mapping as a whole and only the prefix depends on the port.
        return fmt::format("window {}: {}", hex(static_cast<std::uint32_t>(port)),
                           lx::describe(memory_.open()));
    }
    [[nodiscard]] bool reachable(std::int32_t port) override {
        if (portKind(port) == PortKind::Box) {
            // Any backend other than Floating counts as reachable. This tells that the port can be
            // accessed, not that a box is connected to it.
            return ports_.open(static_cast<std::uint16_t>(port)).backend !=
                   lx::PortBackend::Floating;
        }
        return memory_.open().reason == lx::MemoryReason::Mapped;
    }

  private:
    // ports() and memory() hand out references to these two members, so a caller must not keep
    // them longer than the backend itself.
    lx::ParportIo ports_{lx::realSyscalls()};
    lx::DevMemWindow memory_{lx::realSyscalls()};
};

#else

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
    // The same answer for every port, so the argument stays unnamed.
    [[nodiscard]] bool reachable(std::int32_t /*port*/) override { return false; }

  private:
    sim::FloatingPortIo ports_;
    sim::FloatingMemory memory_;
};

#endif

} // namespace

// The choice is made at compile time, and only one of the two classes exists in a build. The
// caller owns the returned backend.
std::unique_ptr<HardwareBackend> makePlatformBackend() {
#ifdef LUMENIO_TOOL_HAVE_LINUX_HARDWARE
    return std::make_unique<LinuxBackend>();
#else
    return std::make_unique<FloatingBackend>();
#endif
}

} // namespace lumenio::tool
