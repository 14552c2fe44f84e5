#include "input/input.hpp"

#include <algorithm>

namespace lumenio::input {

void captureBox(hw::Link& link, LptSlot& slot, std::int32_t& startCode, std::int32_t& levelCount,
                std::int32_t* levels) noexcept {
    levelCount = 0;
    startCode = 0;
    if (offline(slot)) {
        return;
    }
    store(slot.mode, 0); // the box turns to input: output stays off until DMXDRIVE
    // R1-R8: the capture request.
    if (link.captureRequest() != hw::Handshake::Done) {
        link.linkIdle(); // not taken; nothing recorded
        return;
    }
    // T1-T2; from here on a stall ends the call with the lines as they are.
    if (!link.busyTurn()) {
        return;
    }
    if ((link.readStatus() & hw::nError) == 0) {
        return; // no frame to hand over
    }
    // The frame as one reply (N1-N11 per byte): the start code first, except
    // on a fast link, then the levels, stored as they arrive. It ends at the
    // box's end mark; a box that sends more than a universe is cut off after
    // 512 levels, as a stalled transfer.
    const std::int32_t first = load(slot.fastLink) == 0 ? 1 : 0;
    const hw::Reply frame =
        link.readReply(first + kMaxLevels, [&](std::int32_t i, std::uint8_t byte) {
            if (i < first) {
                startCode = byte;
            } else {
                levels[i - first] = byte;
            }
        });
    if (frame.end == hw::ReplyEnd::Last) {
        levelCount = frame.count - first; // a start code alone: no levels
    }
}

namespace {

// Copies `count` levels (cut at one buffer) into bits 0-7 of the caller's
// elements; bits 8-31 keep what the caller had there.
void copyLevels(hw::CardWindow& window, std::uint16_t buffer, std::uint16_t count,
                std::int32_t& levelCount, std::int32_t* levels) noexcept {
    if (count == 0) {
        return;
    }
    const std::int32_t n = std::min<std::int32_t>(count, kMaxLevels);
    levelCount = n;
    window.readBytes(buffer, n, [levels](std::int32_t i, std::uint8_t level) {
        levels[i] =
            static_cast<std::int32_t>((static_cast<std::uint32_t>(levels[i]) & ~0xFFU) | level);
    });
}

} // namespace

void captureCard(hw::CardWindow& window, const CardSlot& slot, std::int32_t& startCode,
                 std::int32_t& levelCount, std::int32_t* levels) noexcept {
    levelCount = 0;
    startCode = 0;
    if (offline(slot)) {
        return;
    }
    // A capture from the other buffer already requested stays in place.
    if (window.read(hw::kCommand) != hw::CARD_CAPTURE2) {
        window.write(hw::kCommand, hw::CARD_START);
    }
    startCode = window.read(hw::kStartCode);
    copyLevels(window, hw::kLevels400, window.read16(hw::kCount400), levelCount, levels);
}

void capture2Card(hw::CardWindow& window, const CardSlot& slot, std::int32_t& startCode,
                  std::int32_t& levelCount, std::int32_t* levels) noexcept {
    levelCount = 0;
    startCode = 0;
    if (offline(slot)) {
        return;
    }
    // The buffer at 0x200 carries no start code: startCode stays 0.
    window.write(hw::kCommand, hw::CARD_CAPTURE2);
    copyLevels(window, hw::kLevels200, window.read16(hw::kCount200), levelCount, levels);
}

} // namespace lumenio::input
