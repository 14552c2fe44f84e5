/*
 * Routes port and memory accesses to the simulated devices attached to them. PortBus keeps one
 * slot per entry of kBases and computes the slot from the address, while MemoryBus searches a list
 * of windows and takes the first that covers the address. A read that no device claims gives
 * kFloatingByte, and such a write is dropped. Both buses hold plain pointers, so a device must
 * outlive its attachment.
 */
#include <lumenio/sim/bus.hpp>
#include <lumenio/sim/floating.hpp>

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace lumenio::sim {

namespace {
/// Registers per port: Data, Status, Control.
constexpr std::uint16_t kPortRegisters = 3;

// Accepts an exact base and throws for anything else, so attach and detach cannot reach a wrong
// slot. A register address such as 0x379 is refused too.
std::size_t baseIndex(std::uint16_t base) {
    const auto* found = std::find(PortBus::kBases.begin(), PortBus::kBases.end(), base);
    if (found == PortBus::kBases.end()) {
        throw std::invalid_argument("a box attaches at 0x378, 0x278 or 0x3BC");
    }
    return static_cast<std::size_t>(found - PortBus::kBases.begin());
}
} // namespace

void PortBus::attach(std::uint16_t base, Box& box) {
    boxes_.at(baseIndex(base)) = &box;
}

void PortBus::detach(std::uint16_t base) {
    boxes_.at(baseIndex(base)) = nullptr;
}

// An unknown base gives nullptr, the same as an empty slot, where attach would throw.
Box* PortBus::boxAt(std::uint16_t base) const noexcept {
    for (std::size_t i = 0; i < kBases.size(); ++i) {
        if (kBases[i] == base) {
            return boxes_[i];
        }
    }
    return nullptr;
}

namespace {
/// The index in kBases of the base whose registers include `address`, or
/// kBases.size(). Each base is a multiple of 4, so its three registers share
/// the address with the low two bits cleared.
std::size_t indexOf(std::uint16_t address) noexcept {
    // For example, 0x37A splits into block 0x378 and offset 2, a register, while 0x37B gives
    // offset 3 and belongs to no port.
    constexpr std::uint16_t kRegisterBlock = 0xFFFC;
    const auto block = static_cast<std::uint16_t>(address & kRegisterBlock);
    const auto offset = static_cast<std::uint16_t>(address - block);
    if (offset >= kPortRegisters) {
        return PortBus::kBases.size();
    }
    switch (block) {
    case PortBus::kBases[0]:
        return 0;
    case PortBus::kBases[1]:
        return 1;
    case PortBus::kBases[2]:
        return 2;
    default:
        return PortBus::kBases.size();
    }
}
// The switch names three bases by index, so a fourth would go unrouted, and a base that is not a
// multiple of 4 could never equal a masked block.
static_assert(PortBus::kBases.size() == 3 && PortBus::kBases[0] % 4 == 0 &&
              PortBus::kBases[1] % 4 == 0 && PortBus::kBases[2] % 4 == 0);
} // namespace

std::uint8_t PortBus::in(std::uint16_t address) noexcept {
    const std::size_t i = indexOf(address);
    if (i < kBases.size() && boxes_[i] != nullptr) {
        return boxes_[i]->read(static_cast<Register>(address - kBases[i]));
    }
    return kFloatingByte;
}

void PortBus::out(std::uint16_t address, std::uint8_t value) noexcept {
    const std::size_t i = indexOf(address);
    if (i < kBases.size() && boxes_[i] != nullptr) {
        boxes_[i]->write(static_cast<Register>(address - kBases[i]), value);
    }
}

namespace {
constexpr std::uint32_t kWindowUnit = 256;
} // namespace

void MemoryBus::attach(std::uint32_t window, Card& card) {
    for (Slot& slot : cards_) {
        // Replacing the card in place keeps one slot per window, which cardAt relies on when it
        // stops at the first match.
        if (slot.window == window) {
            slot.card = &card;
            return;
        }
    }
    cards_.push_back({window, &card});
}

void MemoryBus::detach(std::uint32_t window) {
    std::erase_if(cards_, [window](const Slot& slot) { return slot.window == window; });
}

Card* MemoryBus::cardAt(std::uint32_t window) const noexcept {
    for (const Slot& slot : cards_) {
        if (slot.window == window) {
            return slot.card;
        }
    }
    return nullptr;
}

std::uint8_t MemoryBus::read(std::uint32_t address) noexcept {
    for (const Slot& slot : cards_) {
        // The subtraction is unsigned, so one comparison checks both ends. With window 0xD00
        // starting at 0xD0000, address 0xD0005 gives offset 5, while 0xCFFFF wraps to 0xFFFFFFFF
        // and fails.
        const std::uint32_t offset = address - slot.window * kWindowUnit;
        if (offset < Card::kWindowSize) {
            return slot.card->read(offset);
        }
    }
    return kFloatingByte;
}

void MemoryBus::write(std::uint32_t address, std::uint8_t value) noexcept {
    for (const Slot& slot : cards_) {
        // Searches in the same order as read, so where windows overlap both reach the card
        // attached first.
        const std::uint32_t offset = address - slot.window * kWindowUnit;
        if (offset < Card::kWindowSize) {
            slot.card->write(offset, value);
            return;
        }
    }
}

} // namespace lumenio::sim
