#include "output/output.hpp"

#include <algorithm>

namespace lumenio::output {

void sendBox(hw::Link& link, LptSlot& slot, const std::int32_t* levels) noexcept {
    // A count of 0 or less sends nothing, not even a wait for the box; the
    // 16-bit channel loop caps it at 65535.
    const std::int32_t count = std::min(slot.channelCount, kMaxBoxChannels);
    if (slot.online == 0 || slot.mode != 1 || count <= 0) {
        return;
    }
    const bool fastLink = slot.fastLink != 0;
    // A fast-link box signals ready once, then takes the whole frame.
    if (fastLink && link.waitStatusSet(hw::Busy) == 0) {
        slot.errorBits |= LINK_SEND_TIMEOUT;
        return;
    }
    for (std::int32_t i = 0; i < count; ++i) {
        if (!fastLink && link.waitStatusSet(hw::Busy) == 0) {
            slot.errorBits |= LINK_SEND_TIMEOUT; // the rest of the frame is dropped
            return;
        }
        link.strobeByte(static_cast<std::uint8_t>(levels[i]));
    }
}

void sendCard(hw::CardWindow& window, const CardSlot& slot, const std::int32_t* levels,
              std::uint16_t buffer) noexcept {
    if (slot.online == 0) {
        return;
    }
    // Never past the end of the level buffer; 0 or less sends nothing.
    const std::int32_t count = std::min<std::int32_t>(slot.channelCount, hw::kLevelBufferSize);
    window.writeBytes(buffer, count,
                      [levels](std::int32_t i) { return static_cast<std::uint8_t>(levels[i]); });
}

} // namespace lumenio::output
