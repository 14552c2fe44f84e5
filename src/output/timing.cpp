/*
 * Applies a Timing: a box gets one command byte, a card four window bytes.
 */
#include "output/output.hpp"

namespace lumenio::output {

void timingBox(hw::Link& link, LptSlot& slot, const Timing& timing) noexcept {
    if (offline(slot) || load(slot.fastLink) != 0) {
        return; // a fast-link box keeps its own timing
    }
    if (link.sendCommand(timing.command) != hw::Handshake::Done) {
        // The caller gets no result, so a failed handshake shows only in the slot's errorBits.
        link.linkIdle();
        addErrorBits(slot.errorBits, LINK_COMMAND_TIMEOUT);
    }
}

void timingCard(hw::CardWindow& window, const Timing& timing) noexcept {
    window.write(hw::kTiming1, timing.window[0]);
    window.write(hw::kTiming1 + 1, timing.window[1]);
    // The pairs are not adjacent: 0x14 and 0x15 are left untouched.
    window.write(hw::kTiming2, timing.window[2]);
    window.write(hw::kTiming2 + 1, timing.window[3]);
}

} // namespace lumenio::output
