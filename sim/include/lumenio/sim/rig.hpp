// One simulated rig: boxes at parallel-port bases and cards at window
// numbers, the two buses they hang on, and a recorder in front of each bus.
// Everything that runs on simulated hardware assembles it here: the tests'
// fixtures, the benchmark, the simulated drop-in library and the tool's and
// the bridge's --sim.
//
//   Rig rig;                                   // a box at 0x378, a card at 0xD00
//   Library lib(rig.ports(), rig.memory());    // straight onto the buses
//   Library traced(rig.recordingPorts(), rig.recordingMemory()); // recorded
//
// Every box starts with rigBoxBehaviour()'s identity unless the layout says
// otherwise, so the tool, the bridge and the drop-in library (whose boxes
// take theirs from its environment, by default the same) present the same
// simulated box. The tests' fixtures use plain boxes, BoxBehaviour{}, which
// send no reply.
//
// Thread safety: as the devices of the layout's Syncs (box.hpp); the
// recorders are not synchronised (recording.hpp). The layout is fixed when
// the rig is made, so the buses may be used from several threads at once
// when the devices are Sync::Locked.
#ifndef LUMENIO_SIM_RIG_HPP
#define LUMENIO_SIM_RIG_HPP

#include <lumenio/sim/box.hpp>
#include <lumenio/sim/bus.hpp>
#include <lumenio/sim/card.hpp>
#include <lumenio/sim/recording.hpp>
#include <lumenio/sim/sync.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace lumenio::sim {

/// What every rig's box is unless the layout says otherwise: the simulated
/// drop-in library's box with its environment unset, a short identification
/// reply ("DMX512 BOX SIMS ID 00000 V1.00") on a normal link; with
/// `fastLink`, the extended reply of a fast-link box (behaviourFor()).
BoxBehaviour rigBoxBehaviour(bool fastLink = false);

/// What a rig holds. Bases that are not one of PortBus::kBases, and repeated
/// bases or windows, are skipped.
struct RigLayout {
    std::vector<std::uint16_t> bases{0x378};
    std::vector<std::uint32_t> windows{0xD00};
    Sync boxSync = Sync::Locked;          ///< how every box synchronises (box.hpp)
    Sync cardSync = Sync::Locked;         ///< how every card synchronises (card.hpp)
    BoxBehaviour box = rigBoxBehaviour(); ///< every box starts with it
    CardBehaviour card{};                 ///< every card starts with it
};

class Rig {
  public:
    explicit Rig(const RigLayout& layout = {});
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;
    Rig(Rig&&) = delete;
    Rig& operator=(Rig&&) = delete;
    ~Rig() = default;

    /// The box at `base`, or nullptr.
    [[nodiscard]] Box* box(std::uint16_t base) const noexcept;
    /// The card at window number `window`, or nullptr.
    [[nodiscard]] Card* card(std::uint32_t window) const noexcept;
    /// The bases and windows that hold a device, in layout order.
    [[nodiscard]] const std::vector<std::uint16_t>& bases() const noexcept { return bases_; }
    [[nodiscard]] const std::vector<std::uint32_t>& windows() const noexcept { return windows_; }

    /// The buses, without recording.
    [[nodiscard]] PortBus& ports() noexcept { return portBus_; }
    [[nodiscard]] MemoryBus& memory() noexcept { return memoryBus_; }
    /// The buses behind a recorder each.
    [[nodiscard]] RecordingPortIo& recordingPorts() noexcept { return recordingPorts_; }
    [[nodiscard]] RecordingMemory& recordingMemory() noexcept { return recordingMemory_; }
    [[nodiscard]] const RecordingPortIo& recordingPorts() const noexcept { return recordingPorts_; }
    [[nodiscard]] const RecordingMemory& recordingMemory() const noexcept {
        return recordingMemory_;
    }

    /// Forgets the recorders' runs and every device's record.
    void clearRecords();
    /// Every device back to power-on with its fault cleared (behaviours
    /// kept), and clearRecords().
    void reset();

  private:
    std::vector<std::uint16_t> bases_;
    std::vector<std::uint32_t> windows_;
    std::vector<std::unique_ptr<Box>> boxes_;
    std::vector<std::unique_ptr<Card>> cards_;
    PortBus portBus_;
    MemoryBus memoryBus_;
    RecordingPortIo recordingPorts_{portBus_};
    RecordingMemory recordingMemory_{memoryBus_};
};

} // namespace lumenio::sim

#endif
