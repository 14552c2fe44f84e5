// A Library over simulated hardware: the simulator's rig with a box at each
// parallel-port base, cards at windows 0xD00, 0xE00, 0xF00, 0xC80 and 0xC00,
// and its recorder on each seam between the core and the buses. The boxes
// are plain ones (BoxBehaviour{}: no identification reply) unless a test
// sets their behaviour.
#ifndef LUMENIO_TESTS_CORE_RIG_HPP
#define LUMENIO_TESTS_CORE_RIG_HPP

#include <lumenio/library.hpp>
#include <lumenio/registers.hpp>
#include <lumenio/sim/sim.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace lumenio::testing {

inline constexpr std::array<std::int32_t, 3> kBases = kLptBases;
inline constexpr std::array<std::int32_t, 5> kWindows{0xD00, 0xE00, 0xF00, 0xC80, 0xC00};

inline constexpr std::uint32_t dataOf(std::int32_t base) {
    return static_cast<std::uint32_t>(base) + reg::Data;
}
inline constexpr std::uint32_t statusOf(std::int32_t base) {
    return static_cast<std::uint32_t>(base) + reg::Status;
}
inline constexpr std::uint32_t controlOf(std::int32_t base) {
    return static_cast<std::uint32_t>(base) + reg::Control;
}
inline constexpr std::uint32_t windowAt(std::int32_t window, std::uint32_t offset) {
    return static_cast<std::uint32_t>(window) * 256 + offset;
}

struct Rig {
    sim::Rig hw{sim::RigLayout{.bases = {0x378, 0x278, 0x3BC},
                               .windows = {0xD00, 0xE00, 0xF00, 0xC80, 0xC00},
                               .boxSync = sim::Sync::Locked,
                               .cardSync = sim::Sync::Locked,
                               .box = sim::BoxBehaviour{},
                               .card = sim::CardBehaviour{}}};
    sim::RecordingPortIo& ports = hw.recordingPorts();
    sim::RecordingMemory& memory = hw.recordingMemory();
    Library lib{ports, memory};

    /// The box at `base` (the one at 0x378 for any other port).
    [[nodiscard]] sim::Box& box(std::int32_t base) const {
        sim::Box* found = hw.box(static_cast<std::uint16_t>(base));
        return found != nullptr ? *found : *hw.box(0x378);
    }
    /// The card at `window` (the one at 0xD00 for any other port).
    [[nodiscard]] sim::Card& card(std::int32_t window) const {
        sim::Card* found = hw.card(static_cast<std::uint32_t>(window));
        return found != nullptr ? *found : *hw.card(0xD00);
    }
    void init(std::int32_t port, std::int32_t channelCount = 512, std::int32_t mode = 0) {
        lib.DMXINIT(port, channelCount, mode);
    }
    /// Registers and starts a box (or card), then forgets the recording.
    void started(std::int32_t port, std::int32_t channelCount = 512) {
        init(port, channelCount, 0);
        std::int32_t result = -1;
        lib.DMXDRIVE(port, 0, result);
        clearRecords();
    }
    void clearRecords() { hw.clearRecords(); }
    /// The Control writes at `base` so far, collapsed.
    [[nodiscard]] sim::Runs controlWrites(std::int32_t base) const {
        return ports.select(sim::AccessKind::Out, controlOf(base));
    }
    [[nodiscard]] const LptSlot& lpt(std::int32_t base) const {
        return lib.slots().lpt[lptIndex(base).value_or(0)];
    }
    /// The card slot the library works on for `window`.
    [[nodiscard]] const CardSlot& cardSlot(std::int32_t window) const {
        return *lib.slotFor(window).card;
    }
};

/// A caller array with every element preset to `fill`.
inline std::vector<std::int32_t> callerArray(std::size_t size, std::int32_t fill = -1) {
    return std::vector<std::int32_t>(size, fill);
}

} // namespace lumenio::testing

#endif
