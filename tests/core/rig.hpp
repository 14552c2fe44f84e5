// A Library over simulated hardware: a box at each parallel-port base, cards
// at windows 0xD00, 0xE00, 0xF00, 0xC80 and 0xC00, and a recorder on each
// seam between the core and the buses.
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
    std::array<sim::Box, 3> boxes;
    std::array<sim::Card, 5> cards;
    sim::PortBus portBus;
    sim::MemoryBus memoryBus;
    sim::RecordingPortIo ports{portBus};
    sim::RecordingMemory memory{memoryBus};
    Library lib{ports, memory};

    Rig() {
        for (std::size_t i = 0; i < kBases.size(); ++i) {
            portBus.attach(static_cast<std::uint16_t>(kBases[i]), boxes[i]);
        }
        for (std::size_t i = 0; i < kWindows.size(); ++i) {
            memoryBus.attach(static_cast<std::uint32_t>(kWindows[i]), cards[i]);
        }
    }

    sim::Box& box(std::int32_t base) { return boxes[lptIndex(base).value_or(0)]; }
    sim::Card& card(std::int32_t window) {
        for (std::size_t i = 0; i < kWindows.size(); ++i) {
            if (kWindows[i] == window) {
                return cards[i];
            }
        }
        return cards[0];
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
    void clearRecords() {
        ports.clear();
        memory.clear();
        for (auto& b : boxes) {
            b.clearRecord();
        }
        for (auto& c : cards) {
            c.clearRecord();
        }
    }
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
