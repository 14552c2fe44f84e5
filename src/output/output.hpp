// Output: starting an interface, sending a frame of levels, and selecting its
// timing. One routine per operation and kind of interface, parameterised by
// the slot.
#ifndef LUMENIO_OUTPUT_OUTPUT_HPP
#define LUMENIO_OUTPUT_OUTPUT_HPP

#include "hw/card_window.hpp"
#include "hw/link.hpp"
#include "slot_fields.hpp"

#include <lumenio.h>
#include <lumenio/slots.hpp>

#include <array>
#include <cstdint>

namespace lumenio::output {

/// Most levels a box frame carries: the channel loop counts in 16 bits.
inline constexpr std::int32_t kMaxBoxChannels = 0xFFFF;

/// DMXDRIVE on a box: result 0 started, 1 not acknowledged, 2 no Busy turn.
void driveBox(hw::Link& link, LptSlot& slot, const std::int32_t& driveParameter,
              std::int32_t& result) noexcept;
/// DMXDRIVE on a card: parameter, channel count, command byte 3 unless 4.
void driveCard(hw::CardWindow& window, CardSlot& slot, const std::int32_t& driveParameter,
               std::int32_t& result) noexcept;
/// DMXDRIVE2 on a card: parameter, channel count, command byte 4.
void drive2Card(hw::CardWindow& window, CardSlot& slot, const std::int32_t& driveParameter,
                std::int32_t& result) noexcept;

/// DMXSEND on a box: Busy-paced strobes of the slot's channelCount levels.
void sendBox(hw::Link& link, LptSlot& slot, const std::int32_t* levels) noexcept;
/// DMXSEND and DMXSEND2 on a card: a copy into the level buffer at `buffer`.
void sendCard(hw::CardWindow& window, const CardSlot& slot, const std::int32_t* levels,
              std::uint16_t buffer) noexcept;

/// The constants that tell DMXSTANDARD from DMXRELAX.
struct Timing {
    std::uint8_t command;               ///< the box's command byte
    std::array<std::uint8_t, 4> window; ///< window bytes 0x12, 0x13, 0x16, 0x17
};
inline constexpr Timing kStandardTiming{hw::CMD_STANDARD, {0x00, 0xC8, 0x00, 0x00}};
inline constexpr Timing kRelaxedTiming{hw::CMD_RELAX, {0x01, 0x90, 0x2D, 0xA6}};

/// DMXSTANDARD / DMXRELAX on a box: the command, unless on a fast link.
void timingBox(hw::Link& link, LptSlot& slot, const Timing& timing) noexcept;
/// DMXSTANDARD / DMXRELAX on a card: four window bytes; no slot consulted.
void timingCard(hw::CardWindow& window, const Timing& timing) noexcept;

} // namespace lumenio::output

#endif
