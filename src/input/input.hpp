// Input: whether an interface answers, and capturing a frame of levels.
#ifndef LUMENIO_INPUT_INPUT_HPP
#define LUMENIO_INPUT_INPUT_HPP

#include "hw/card_window.hpp"
#include "hw/link.hpp"
#include "slot_fields.hpp"

#include <lumenio.h>
#include <lumenio/slots.hpp>

#include <cstdint>

namespace lumenio::input {

/// Most levels one capture stores.
inline constexpr std::int32_t kMaxLevels = LUMENIO_MAX_LEVELS;

/// DMXSENSE on a box: the sense request with its PError sample.
void senseBox(hw::Link& link, LptSlot& slot, std::int32_t& senseResult,
              std::int32_t& senseFlag) noexcept;
/// DMXSENSE on a card: the signature test.
void senseCard(hw::CardWindow& window, CardSlot& slot, std::int32_t& senseResult,
               std::int32_t& senseFlag) noexcept;

/// DMXCAPTURE on a box: the capture request and a nibble-mode frame.
void captureBox(hw::Link& link, LptSlot& slot, std::int32_t& startCode, std::int32_t& levelCount,
                std::int32_t* levels) noexcept;
/// DMXCAPTURE on a card: the frame in the level buffer at 0x400.
void captureCard(hw::CardWindow& window, const CardSlot& slot, std::int32_t& startCode,
                 std::int32_t& levelCount, std::int32_t* levels) noexcept;
/// DMXCAPTURE2 on a card: the frame in the level buffer at 0x200.
void capture2Card(hw::CardWindow& window, const CardSlot& slot, std::int32_t& startCode,
                  std::int32_t& levelCount, std::int32_t* levels) noexcept;

} // namespace lumenio::input

#endif
