/*
 * Puts a simulated box and card behind the HardwareBackend interface, so that a session runs on
 * them as on real hardware. The constructor builds the rig from the setup and gives both devices
 * their first input, either a fixed frame or step 0 of a moving test pattern. After that,
 * advanceInput() moves the pattern on, and setInput() is the one path by which new levels reach
 * both devices.
 */
#include "session/sim_hardware.hpp"

#include "render/names.hpp"
#include "render/port_kind.hpp"

#include <fmt/format.h>

namespace lumenio::tool {

namespace {

/// The rig's box (lumenio/sim/rig.hpp): it identifies itself as the
/// simulated build's box does by default ("DMX512 BOX SIMS ID 00000 V1.00";
/// the extended fast-link reply with --sim-fast-link, as with
/// LUMENIO_SIM_FAST_LINK=1), so that the tool, the bridge and an
/// application's tests see the same box.
sim::RigLayout layout(const SimSetup& setup) {
    sim::RigLayout rig;
    rig.bases = {static_cast<std::uint16_t>(setup.boxPort.value_or(SimHardware::kBoxPort))};
    rig.windows = {static_cast<std::uint32_t>(setup.cardWindow.value_or(SimHardware::kCardWindow))};
    rig.box = sim::rigBoxBehaviour(setup.fastLink);
    rig.boxSync = setup.sync;
    rig.cardSync = setup.sync;
    return rig;
}

/// The test pattern: a triangle wave across the universe that moves on by a
/// few channels per step.
std::vector<std::uint8_t> testPattern(unsigned step) {
    std::vector<std::uint8_t> levels(kUniverseSize);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const std::size_t x = (i * 16 + std::size_t{step} * 12) % 512;
        // The wave rises for 16 channels and falls for 16, and x stays within 0-511, so both
        // halves fit a byte. At step 0, index 15 gives 240, index 16 gives 511 - 256 = 255 and
        // index 31 gives 15.
        levels[i] = static_cast<std::uint8_t>(x < 256 ? x : 511 - x);
    }
    return levels;
}

} // namespace

// box_ and card_ refer into rig_, so rig_ has to be declared before them. The lookups are
// dereferenced unchecked because layout() has placed a device at just these two positions, with
// the same casts.
SimHardware::SimHardware(const SimSetup& setup)
    : boxPort_(setup.boxPort.value_or(kBoxPort)),
      cardWindow_(setup.cardWindow.value_or(kCardWindow)), rig_(layout(setup)),
      box_(*rig_.box(static_cast<std::uint16_t>(boxPort_))),
      card_(*rig_.card(static_cast<std::uint32_t>(cardWindow_))), startCode_(setup.inputStartCode) {
    if (setup.input) {
        fixedInput_ = true;
        setInput(startCode_, toBytes(*setup.input, setup.input->highest));
    } else {
        setInput(startCode_, testPattern(0));
    }
}

std::string SimHardware::name() const {
    return fmt::format("simulated hardware (box at {}, card at window {})",
                       hex(static_cast<std::uint32_t>(boxPort_)),
                       hex(static_cast<std::uint32_t>(cardWindow_)));
}

std::string SimHardware::describe(std::int32_t port) {
    // Exact matches come first: a box may be set up at a port that portKind() would class as a
    // card.
    if (port == boxPort_) {
        return fmt::format("{}: simulated box", hex(static_cast<std::uint32_t>(port)));
    }
    if (port == cardWindow_) {
        return fmt::format("window {}: simulated card", hex(static_cast<std::uint32_t>(port)));
    }
    if (portKind(port) == PortKind::Box) {
        return fmt::format("{}: no simulated box there (the simulator has one at {})",
                           hex(static_cast<std::uint32_t>(port)),
                           hex(static_cast<std::uint32_t>(boxPort_)));
    }
    return fmt::format("window {}: no simulated card there (the simulator has one at window {})",
                       hex(static_cast<std::uint32_t>(port)),
                       hex(static_cast<std::uint32_t>(cardWindow_)));
}

bool SimHardware::reachable(std::int32_t port) {
    return port == boxPort_ || port == cardWindow_;
}

void SimHardware::setFrameLength(std::size_t channels) {
    sim::BoxBehaviour behaviour = box_.behaviour();
    behaviour.frameLength = channels;
    box_.setBehaviour(std::move(behaviour));
    // Started after the new behaviour is in place, so that counting begins afresh with the new
    // length.
    box_.startFrame();
}

void SimHardware::setInput(std::uint8_t startCode, const std::vector<std::uint8_t>& levels) {
    box_.setInputFrame(sim::InputFrame{startCode, levels});
    sim::CardInput input;
    input.startCode = startCode;
    input.levels = levels;
    // Both of the card's inputs get the same frame; the first call copies it because the second
    // still needs it.
    card_.setInput(input);
    card_.setInput2(std::move(input));
}

void SimHardware::advanceInput() {
    if (!fixedInput_) {
        // The pattern repeats after 128 steps (128 * 12 = 3 * 512), so a wrap of the unsigned
        // counter causes no jump.
        ++step_;
        setInput(startCode_, testPattern(step_));
    }
}

void SimHardware::forgetRecords() {
    box_.clearRecord();
    card_.clearRecord();
}

} // namespace lumenio::tool
