// Bus glue: the two seams with simulated devices attached.
//
// PortBus routes I/O addresses base+0 (Data), base+1 (Status) and base+2
// (Control) to the Box attached at that base (0x378, 0x278 or 0x3BC); every
// other address, and a base without a box, is a floating bus (reads 0xFF,
// writes dropped). MemoryBus routes linear address window*256 + offset, for
// offsets below Card::kWindowSize, to the Card attached at window number
// `window`; everything else floats.
//
// Attach and detach before the bus is used from several threads; accesses
// themselves may come from several threads at once when the devices are
// Sync::Locked (the default), since each then locks its own mutex. Devices
// must outlive their attachment.
#ifndef LUMENIO_SIM_BUS_HPP
#define LUMENIO_SIM_BUS_HPP

#include <lumenio/physical_memory.hpp>
#include <lumenio/port_io.hpp>
#include <lumenio/sim/box.hpp>
#include <lumenio/sim/card.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace lumenio::sim {

class PortBus final : public PortIo {
  public:
    /// The bases a box can be attached at.
    static constexpr std::array<std::uint16_t, 3> kBases{0x378, 0x278, 0x3BC};

    /// Attaches `box` at `base`, replacing any box there. Throws
    /// std::invalid_argument for a base that is not one of kBases.
    void attach(std::uint16_t base, Box& box);
    void detach(std::uint16_t base);
    /// The box at `base`, or nullptr.
    [[nodiscard]] Box* boxAt(std::uint16_t base) const noexcept;

    std::uint8_t in(std::uint16_t address) noexcept override;
    void out(std::uint16_t address, std::uint8_t value) noexcept override;

  private:
    std::array<Box*, 3> boxes_{};
};

class MemoryBus final : public PhysicalMemory {
  public:
    /// Attaches `card` at window number `window` (linear address window*256),
    /// replacing any card at that number. Windows that overlap: the card
    /// attached first wins.
    void attach(std::uint32_t window, Card& card);
    void detach(std::uint32_t window);
    [[nodiscard]] Card* cardAt(std::uint32_t window) const noexcept;

    std::uint8_t read(std::uint32_t address) noexcept override;
    void write(std::uint32_t address, std::uint8_t value) noexcept override;

  private:
    struct Slot {
        std::uint32_t window;
        Card* card;
    };
    std::vector<Slot> cards_;
};

} // namespace lumenio::sim

#endif
