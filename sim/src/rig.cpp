/*
 * Builds a set of simulated boxes and cards from a layout and attaches them to the port and memory
 * buses. The rig owns the devices and the buses merely point to them, so lookups go through the
 * buses while clearing and resetting walk the owned lists.
 */
#include <lumenio/sim/rig.hpp>

#include <algorithm>

namespace lumenio::sim {

BoxBehaviour rigBoxBehaviour(bool fastLink) {
    ReplyFields fields;
    fields.extended = fastLink;
    fields.fastLink = fastLink;
    return behaviourFor(fields);
}

Rig::Rig(const RigLayout& layout) {
    for (const std::uint16_t base : layout.bases) {
        // Unknown and repeated bases are skipped, so attach cannot throw here: 0x378 listed twice
        // gives one box.
        const bool known = std::ranges::find(PortBus::kBases, base) != PortBus::kBases.end();
        if (!known || portBus_.boxAt(base) != nullptr) {
            continue;
        }
        // Each device has its own allocation, so the pointer held by the bus stays valid when the
        // vector grows.
        boxes_.push_back(std::make_unique<Box>(layout.box, layout.boxSync));
        portBus_.attach(base, *boxes_.back());
        bases_.push_back(base);
    }
    for (const std::uint32_t window : layout.windows) {
        if (memoryBus_.cardAt(window) != nullptr) {
            continue;
        }
        cards_.push_back(std::make_unique<Card>(layout.card, layout.cardSync));
        memoryBus_.attach(window, *cards_.back());
        windows_.push_back(window);
    }
}

Box* Rig::box(std::uint16_t base) const noexcept {
    return portBus_.boxAt(base);
}

Card* Rig::card(std::uint32_t window) const noexcept {
    return memoryBus_.cardAt(window);
}

// Forgets what was recorded but leaves the cards' memory, faults and pending requests alone.
void Rig::clearRecords() {
    recordingPorts_.clear();
    recordingMemory_.clear();
    for (const auto& box : boxes_) {
        box->clearRecord();
    }
    for (const auto& card : cards_) {
        card->clearRecord();
    }
}

void Rig::reset() {
    for (const auto& box : boxes_) {
        box->clearFault();
        box->reset();
    }
    for (const auto& card : cards_) {
        // Needed as a separate step, because Card::reset keeps the fault.
        card->clearFault();
        card->reset();
    }
    recordingPorts_.clear();
    recordingMemory_.clear();
}

} // namespace lumenio::sim
