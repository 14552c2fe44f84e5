// The interfaces the tool talks to: a lumenio::Library over either the
// built-in simulated hardware or the platform's own, and the operations of a
// session as calls that return their outcome as plain values.
//
// Every subcommand builds its hardware through openInterface(); other
// subcommands (the OLA bridge among them) do the same:
//
//     auto iface = lumenio::tool::openInterface(options.sim, options.simSetup);
//     const auto up = lumenio::tool::bringUp(*iface, port, 512, 0, true);
//     if (!up.ok) { fmt::print(stderr, "{}\n", up.problem); return kExitFailed; }
//     iface->send(port, frame);   // once per frame
//
// The simulated hardware is one interface box at 0x378 and one card at
// window 0xD00 (address 0xD0000); every other port floats. The box counts a
// frame as complete after the channel count it was registered with, so its
// universe (SimHardware::box().universe()) shows the last frame it received.
#ifndef LUMENIO_TOOL_INTERFACE_HPP
#define LUMENIO_TOOL_INTERFACE_HPP

#include "words/levels.hpp"

#include <lumenio/library.hpp>
#include <lumenio/sim/sim.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

/// How the simulated hardware is set up.
struct SimSetup {
    /// What the box and the card receive on their DMX512 inputs; without it
    /// they receive a moving test pattern (SimHardware::advanceInput).
    std::optional<Frame> input;
    std::uint8_t inputStartCode = 0;
    /// The box's identification reply marks it as fast-link.
    bool fastLink = false;
};

/// The built-in simulated hardware: a box at 0x378, a card at window 0xD00,
/// both behind recording decorators that record only while asked to.
class SimHardware final : public HardwareBackend {
  public:
    static constexpr std::int32_t kBoxPort = 0x378;
    static constexpr std::int32_t kCardWindow = 0xD00;
    /// The identification number and firmware version the box replies with.
    static constexpr std::string_view kBoxIdent = "12345";
    static constexpr std::string_view kBoxVersion = "2.14";

    explicit SimHardware(const SimSetup& setup = {});

    PortIo& ports() noexcept override { return portRecorder_; }
    PhysicalMemory& memory() noexcept override { return memoryRecorder_; }
    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string describe(std::int32_t port) override;
    [[nodiscard]] bool reachable(std::int32_t port) override;
    [[nodiscard]] bool simulated() const noexcept override { return true; }

    sim::Box& box() noexcept { return box_; }
    sim::Card& card() noexcept { return card_; }
    sim::RecordingPortIo& portRecorder() noexcept { return portRecorder_; }
    sim::RecordingMemory& memoryRecorder() noexcept { return memoryRecorder_; }
    /// Starts recording accesses (forgetting earlier ones) or stops, keeping
    /// the record.
    void record(bool on);

    /// Channels per frame the box counts (after DMXINIT's channel count).
    void setFrameLength(std::size_t channels);
    /// Sets what the box and the card receive on their inputs.
    void setInput(std::uint8_t startCode, const std::vector<std::uint8_t>& levels);
    /// Moves the test pattern one step on, unless a fixed input was set up.
    void advanceInput();

  private:
    sim::Box box_;
    sim::Card card_;
    sim::PortBus portBus_;
    sim::MemoryBus memoryBus_;
    sim::RecordingPortIo portRecorder_{portBus_};
    sim::RecordingMemory memoryRecorder_{memoryBus_};
    bool fixedInput_ = false;
    std::uint8_t startCode_ = 0;
    unsigned step_ = 0;
};

/// The platform's hardware (ppdev and /dev/mem on Linux; on Windows the
/// port-I/O helper driver or, on 9x, direct access; a floating bus where the
/// build has no backend).
std::unique_ptr<HardwareBackend> makePlatformBackend();

// ---- Outcomes of the operations ----------------------------------------

struct SenseOutcome {
    std::int32_t result = 0;
    std::int32_t flag = -1; ///< -1: not written
    bool wasOnline = true;  ///< false: the slot was offline, nothing was asked
    bool nowOnline = true;
    [[nodiscard]] bool responding() const noexcept {
        return wasOnline && (result & NOT_RESPONDING) == 0;
    }
    [[nodiscard]] std::int32_t errorBits() const noexcept { return result & 0xFF; }
};

struct IdentOutcome {
    std::int32_t result = 0;
    std::int32_t kind = 0;
    std::int32_t versionMajor = 0;
    std::int32_t versionMinor = 0;
    std::int32_t identNumber = 0;
    bool fastLink = false; ///< the slot's fast-link flag afterwards (boxes)
    [[nodiscard]] bool identified() const noexcept { return kind != LUMENIO_KIND_NONE; }
};

struct RevisionOutcome {
    std::int32_t length = 0;
    std::vector<std::int32_t> text; ///< the first `length` characters
};

struct DriveOutcome {
    std::int32_t result = 0;
    [[nodiscard]] bool started() const noexcept { return result == LUMENIO_DRIVE_STARTED; }
};

struct CaptureOutcome {
    std::int32_t startCode = 0;
    std::int32_t levelCount = 0;
    std::array<std::int32_t, kUniverseSize> levels{};
};

/// A Library over one backend.
class Interface {
  public:
    explicit Interface(std::unique_ptr<HardwareBackend> backend);

    Library& library() noexcept { return *library_; }
    HardwareBackend& backend() noexcept { return *backend_; }
    /// The simulated hardware, or nullptr on the platform's.
    SimHardware* sim() noexcept;

    /// DMXINIT; on the simulator also sets the box's frame length.
    void init(std::int32_t port, std::int32_t channels, std::int32_t mode);
    SenseOutcome sense(std::int32_t port);
    IdentOutcome ident(std::int32_t port);
    RevisionOutcome revision(std::int32_t port);
    DriveOutcome drive(std::int32_t port, std::int32_t parameter);
    void send(std::int32_t port, const Frame& frame);
    void relax(std::int32_t port);
    void standard(std::int32_t port);
    CaptureOutcome capture(std::int32_t port);
    /// The slot's sticky error bits as they stand (without asking the box).
    [[nodiscard]] std::int32_t errorBits(std::int32_t port) const;
    [[nodiscard]] bool online(std::int32_t port) const;

  private:
    std::unique_ptr<HardwareBackend> backend_;
    std::unique_ptr<Library> library_;
};

/// The simulated hardware (`sim` true) or the platform's.
std::unique_ptr<Interface> openInterface(bool sim, const SimSetup& setup = {});

/// The usual start of a session: DMXINIT, DMXSENSE, DMXIDENT, and DMXDRIVE
/// when `drive` is true.
struct BringUp {
    SenseOutcome sense;
    IdentOutcome ident;
    DriveOutcome drive;
    bool ok = false;
    std::string problem; ///< why not, in words (with the backend's description)
};
BringUp bringUp(Interface& iface, std::int32_t port, std::int32_t channels,
                std::int32_t driveParameter, bool drive);

} // namespace lumenio::tool

#endif
