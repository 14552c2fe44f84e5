#include "ident/ident.hpp"

namespace lumenio::ident {

void revisionBox(hw::Link& link, LptSlot& slot, std::int32_t& textLength,
                 std::int32_t* revisionText) noexcept {
    textLength = 0;
    if (offline(slot)) {
        return;
    }
    // R1-R8: the identification command.
    if (link.sendCommand(hw::CMD_IDENTIFY) != hw::Handshake::Done) {
        link.linkIdle();
        addErrorBits(slot.errorBits, LINK_COMMAND_TIMEOUT);
        return;
    }
    // T1-T2.
    if (!link.busyTurn()) {
        return;
    }
    // The reply (N1-N11 per byte), stored as it arrives; one longer than the
    // caller's documented room is treated as stalled, so no element past it
    // is written.
    const hw::Reply reply = link.readReply(
        kMaxReply, [revisionText](std::int32_t i, std::uint8_t byte) { revisionText[i] = byte; });
    if (reply.end == hw::ReplyEnd::Last) {
        textLength = reply.count;
    }
}

void revisionCard(hw::CardWindow& window, const CardSlot& slot, std::int32_t& textLength,
                  std::int32_t* revisionText) noexcept {
    textLength = 0;
    if (offline(slot)) {
        return;
    }
    constexpr std::int32_t kCardTextLength = 15;
    textLength = kCardTextLength;
    // Each character goes into bits 0-7 only; bits 8-31 keep the caller's.
    auto put = [revisionText](std::int32_t index, std::uint8_t character) {
        revisionText[index] = static_cast<std::int32_t>(
            (static_cast<std::uint32_t>(revisionText[index]) & ~0xFFU) | character);
    };
    for (std::int32_t i = 0; i < hw::kNameLength; ++i) {
        put(i, window.read(hw::kName + static_cast<std::uint32_t>(i)));
    }
    put(10, ' ');
    put(11, 'V');
    put(12, static_cast<std::uint8_t>(window.read(hw::kVersionMajor) | 0x30));
    put(13, '.');
    put(14, static_cast<std::uint8_t>(window.read(hw::kVersionMinor) | 0x30));
}

} // namespace lumenio::ident
