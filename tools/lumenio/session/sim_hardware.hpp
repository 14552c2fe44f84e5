// The built-in simulated hardware: one interface box at 0x378 and one card
// at window 0xD00 (address 0xD0000); every other port floats. The box
// counts a frame as complete after the channel count it was registered
// with, so its universe (SimHardware::box().universe()) shows the last frame
// it received.
#ifndef LUMENIO_TOOL_SESSION_SIM_HARDWARE_HPP
#define LUMENIO_TOOL_SESSION_SIM_HARDWARE_HPP

#include "render/levels.hpp"
#include "session/hardware_backend.hpp"

#include <lumenio/sim/sim.hpp>
#include <lumenio/sim/sync.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumenio::tool {

/// How the simulated hardware is set up.
struct SimSetup {
    /// What the box and the card receive on their DMX512 inputs; without it
    /// they receive a moving test pattern (SimHardware::advanceInput).
    std::optional<Frame> input;
    std::uint8_t inputStartCode = 0;
    /// The box's identification reply marks it as fast-link.
    bool fastLink = false;
    /// How the box and the card synchronise (lumenio/sim/sync.hpp):
    /// unsynchronised while one thread alone touches them, as in the tool's
    /// commands and each of the bridge's pumps; Sync::Locked where another
    /// thread reads or sets them too.
    sim::Sync sync = sim::Sync::Unlocked;
    /// Where the box and the card sit, when not at 0x378 and window 0xD00
    /// (the bridge puts each simulated interface at its own port).
    std::optional<std::int32_t> boxPort;
    std::optional<std::int32_t> cardWindow;
};

/// The built-in simulated hardware: the simulator's rig (lumenio/sim/rig.hpp)
/// with a box at 0x378 and a card at window 0xD00 (or where SimSetup puts
/// them), straight on the rig's buses (a trace puts its own recorder in
/// front: session/recording_backend.hpp).
class SimHardware final : public HardwareBackend {
  public:
    static constexpr std::int32_t kBoxPort = 0x378;
    static constexpr std::int32_t kCardWindow = 0xD00;

    explicit SimHardware(const SimSetup& setup = {});

    PortIo& ports() noexcept override { return rig_.ports(); }
    PhysicalMemory& memory() noexcept override { return rig_.memory(); }
    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string describe(std::int32_t port) override;
    [[nodiscard]] bool reachable(std::int32_t port) override;
    [[nodiscard]] bool simulated() const noexcept override { return true; }

    sim::Box& box() noexcept { return box_; }
    sim::Card& card() noexcept { return card_; }

    /// Channels per frame the box counts (after DMXINIT's channel count).
    void setFrameLength(std::size_t channels);
    /// Sets what the box and the card receive on their inputs.
    void setInput(std::uint8_t startCode, const std::vector<std::uint8_t>& levels);
    /// Moves the test pattern one step on, unless a fixed input was set up.
    void advanceInput();
    /// Forgets what the box and the card recorded: each request the box
    /// takes and each command the card takes adds to their record, so a
    /// command that captures frames for as long as it runs calls this after
    /// each frame. The box also forgets the universe it received; output
    /// commands keep it.
    void forgetRecords();

  private:
    std::int32_t boxPort_;
    std::int32_t cardWindow_;
    sim::Rig rig_;
    sim::Box& box_;
    sim::Card& card_;
    bool fixedInput_ = false;
    std::uint8_t startCode_ = 0;
    unsigned step_ = 0;
};

} // namespace lumenio::tool

#endif
