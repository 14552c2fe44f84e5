#include "input/input.hpp"

namespace lumenio::input {

namespace {

// No answer: the first sense after registration takes the interface offline;
// a later one only reports it.
template <typename Slot> void notAnswering(Slot& slot, std::int32_t& senseResult) noexcept {
    if (load(slot.firstSense) != 0) {
        store(slot.firstSense, 0);
        store(slot.online, 0);
        senseResult = NOT_RESPONDING;
    } else {
        senseResult = NOT_RESPONDING | load(slot.errorBits);
    }
}

} // namespace

void senseBox(hw::Link& link, LptSlot& slot, std::int32_t& senseResult,
              std::int32_t& senseFlag) noexcept {
    if (offline(slot)) {
        senseResult = 0;
        return;
    }
    if (link.senseRequest(senseFlag) != hw::Handshake::Done) {
        link.linkIdle();
        notAnswering(slot, senseResult);
        return;
    }
    store(slot.firstSense, 0);
    senseResult = load(slot.errorBits);
}

void senseCard(hw::CardWindow& window, CardSlot& slot, std::int32_t& senseResult,
               std::int32_t& senseFlag) noexcept {
    if (offline(slot)) {
        senseResult = 0;
        return;
    }
    if (!window.signatureAt(hw::kName)) {
        notAnswering(slot, senseResult);
        return;
    }
    senseFlag = 1;
    store(slot.firstSense, 0);
    // A card records no error bits, so this is 0: the caller gets a fresh
    // result on an answer just as from a box.
    senseResult = load(slot.errorBits);
}

} // namespace lumenio::input
