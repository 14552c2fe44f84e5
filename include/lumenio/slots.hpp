// The interfaces the core serves and the state it keeps for each: the three
// parallel-port bases, the poll budget of every wait on the hardware, the two
// kinds of slot record and the table of seven slots.
//
// This header knows nothing of the exports or of lumenio::Library; the
// hardware layer and the operations build on it.
#ifndef LUMENIO_SLOTS_HPP
#define LUMENIO_SLOTS_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace lumenio {

/// Reads of the Status register (or of a card's request byte) that one wait
/// may make before it times out.
inline constexpr std::int32_t kPollBudget = 0x1FFFFF;

/// The three parallel-port bases, in slot order.
inline constexpr std::array<std::int32_t, 3> kLptBases{0x378, 0x278, 0x3BC};

/// The index of a parallel-port base in kLptBases (and of its slot), or
/// nothing for any other value.
constexpr std::optional<std::size_t> lptIndex(std::int32_t port) noexcept {
    for (std::size_t i = 0; i < kLptBases.size(); ++i) {
        if (kLptBases[i] == port) {
            return i;
        }
    }
    return std::nullopt;
}

/// State of a parallel-port interface box. Every field is one 32-bit store.
struct LptSlot {
    std::int32_t port = 0;          ///< the base, written by DMXINIT
    std::int32_t channelCount = 0;  ///< levels per frame, from DMXINIT
    std::int32_t mode = 0;          ///< DMXSEND transmits only while exactly 1
    std::int32_t online = 0;        ///< 0: every operation is skipped
    std::int32_t firstSense = 0;    ///< 1 until the first sense reaches an outcome
    std::int32_t errorBits = 0;     ///< sticky LINK_* bits
    std::int32_t fastLink = 0;      ///< 0 or 0xFF, set by DMXIDENT
    std::int32_t identValue = 0;    ///< DMXIDENT's working value
    std::int32_t identExtended = 0; ///< DMXIDENT's working flag, 0 or 0xFF
};

/// State of a memory-mapped card. Every field is one 32-bit store.
struct CardSlot {
    std::int32_t port = 0;         ///< window number; 0 marks a free slot
    std::int32_t channelCount = 0; ///< levels per frame, from DMXINIT
    std::int32_t mode = 0;         ///< set to 1 by DMXDRIVE; a record only
    std::int32_t driving = 0;      ///< set to 1 by DMXDRIVE2; a record only
    std::int32_t online = 0;       ///< 0: every operation is skipped
    std::int32_t firstSense = 0;   ///< 1 until the first sense reaches an outcome
    std::int32_t errorBits = 0;    ///< always 0: no card operation records a bit
};

/// The seven interface slots: one per parallel-port base, three assignable
/// card slots and the overflow slot (card[3]) that every further window
/// shares.
struct SlotTable {
    static constexpr std::size_t kOverflow = 3;
    std::array<LptSlot, 3> lpt{};
    std::array<CardSlot, 4> card{};
};

} // namespace lumenio

#endif
