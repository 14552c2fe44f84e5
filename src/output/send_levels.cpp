#include "output/output.hpp"

#include <algorithm>

namespace lumenio::output {

void sendBox(hw::Link& link, LptSlot& slot, const std::int32_t* levels) noexcept {
    // A count of 0 or less sends nothing, not even a wait for the box; the
    // 16-bit channel loop caps it at 65535. The count is read once and only
    // the clamped value is used.
    const std::int32_t count = std::min(load(slot.channelCount), kMaxBoxChannels);
    if (offline(slot) || load(slot.mode) != 1 || count <= 0) {
        return;
    }
    const bool fastLink = load(slot.fastLink) != 0;
    // A fast-link box signals ready once, then takes the whole frame.
    if (fastLink && link.waitStatusSet(hw::Busy) == 0) {
        addErrorBits(slot.errorBits, LINK_SEND_TIMEOUT);
        return;
    }
    for (std::int32_t i = 0; i < count; ++i) {
        if (!fastLink && link.waitStatusSet(hw::Busy) == 0) {
            addErrorBits(slot.errorBits, LINK_SEND_TIMEOUT); // the rest of the frame is dropped
            return;
        }
        link.strobeByte(static_cast<std::uint8_t>(levels[i]));
    }
}

void sendCard(hw::CardWindow& window, const CardSlot& slot, const std::int32_t* levels,
              std::uint16_t buffer) noexcept {
    if (offline(slot)) {
        return;
    }
    // Never past the end of the level buffer; 0 or less sends nothing. The
    // count is read once: the overflow slot's may change under this call,
    // when another window that shares the slot is registered.
    const std::int32_t count =
        std::min<std::int32_t>(load(slot.channelCount), hw::kLevelBufferSize);
    window.writeBytes(buffer, count,
                      [levels](std::int32_t i) { return static_cast<std::uint8_t>(levels[i]); });
}

} // namespace lumenio::output
