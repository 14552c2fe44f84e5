// The shared window of a memory-mapped interface card: where it lies, its byte
// map, and byte access that never leaves the upper memory area.
#ifndef LUMENIO_HW_CARD_WINDOW_HPP
#define LUMENIO_HW_CARD_WINDOW_HPP

#include "hw/wait_budget.hpp"

#include <lumenio/physical_memory.hpp>
#include <lumenio/registers.hpp>

#include <array>
#include <cstdint>

namespace lumenio::hw {

// The window's byte map and command values, as the operations use them
// (hw::kCommand, hw::kLevels200, hw::kSignature).
using namespace lumenio::window; // NOLINT(google-build-using-namespace)

/// The window of the card named by a call's `port`, at port * 256.
///
/// A window whose bytes 0x00-0x605 do not lie wholly inside the upper memory
/// area (window numbers outside 0xA00-0xFF9, negative ones included) is never
/// touched: its reads give 0xFF, as a floating bus would, and its writes are
/// dropped.
class CardWindow {
  public:
    CardWindow(PhysicalMemory& memory, std::int32_t port) noexcept
        : memory_(memory), base_(baseOf(port)) {}

    [[nodiscard]] bool reachable() const noexcept { return base_ != 0; }

    std::uint8_t read(std::uint32_t offset) noexcept {
        return reachable() ? memory_.read(base_ + offset) : std::uint8_t{0xFF};
    }
    void write(std::uint32_t offset, std::uint8_t value) noexcept {
        if (reachable()) {
            memory_.write(base_ + offset, value);
        }
    }
    /// Writes `count` bytes from `offset` on, ascending, byte i being
    /// `byteAt(i)`: one access each. The seam and the base are held in
    /// locals, which the compiler could not do across the seam calls of a
    /// caller's loop over write().
    template <typename ByteAt>
    void writeBytes(std::uint32_t offset, std::int32_t count, ByteAt byteAt) noexcept {
        if (!reachable()) {
            return;
        }
        PhysicalMemory& memory = memory_;
        const std::uint32_t first = base_ + offset;
        for (std::int32_t i = 0; i < count; ++i) {
            memory.write(first + static_cast<std::uint32_t>(i), byteAt(i));
        }
    }
    /// Reads `count` bytes from `offset` on, ascending, handing byte i to
    /// `take(i, byte)`: one access each, as writeBytes.
    template <typename Take>
    void readBytes(std::uint32_t offset, std::int32_t count, Take take) noexcept {
        if (!reachable()) {
            for (std::int32_t i = 0; i < count; ++i) {
                take(i, std::uint8_t{0xFF});
            }
            return;
        }
        PhysicalMemory& memory = memory_;
        const std::uint32_t first = base_ + offset;
        for (std::int32_t i = 0; i < count; ++i) {
            take(i, memory.read(first + static_cast<std::uint32_t>(i)));
        }
    }
    /// A 16-bit value, high byte at the lower offset, read high byte first.
    std::uint16_t read16(std::uint32_t offset) noexcept {
        const std::uint8_t high = read(offset);
        const std::uint8_t low = read(offset + 1);
        return static_cast<std::uint16_t>((high << 8U) | low);
    }
    /// Bits 8-15 of `value` to the lower offset, then bits 0-7.
    void write16(std::uint32_t offset, std::int32_t value) noexcept {
        const auto bits = static_cast<std::uint32_t>(value);
        write(offset, static_cast<std::uint8_t>(bits >> 8U));
        write(offset + 1, static_cast<std::uint8_t>(bits));
    }
    /// The card's mailbox wait: reads the byte at `offset` until it reads 0.
    /// Returns the reads left in the budget counting the one that read 0, or
    /// 0 on a timeout after kWaitBudget reads.
    std::int32_t waitByteClear(std::uint32_t offset) noexcept {
        for (std::int32_t left = kWaitBudget; left > 0; --left) {
            if (read(offset) == 0) {
                return left;
            }
        }
        return 0;
    }
    /// Writes 0 to the six bytes of the reply area, ascending.
    void clearReplyArea() noexcept {
        for (std::uint32_t i = 0; i < kSignature.size(); ++i) {
            write(kReply + i, 0);
        }
    }
    /// Compares six bytes from `offset` with "DMXOEM", in order, stopping at
    /// the first that differs.
    bool signatureAt(std::uint32_t offset) noexcept {
        for (std::uint32_t i = 0; i < kSignature.size(); ++i) {
            if (read(offset + i) != kSignature[i]) {
                return false;
            }
        }
        return true;
    }

    /// The window's linear address, or 0 when it may not be touched.
    static constexpr std::uint32_t baseOf(std::int32_t port) noexcept {
        const std::int64_t base = static_cast<std::int64_t>(port) * 256;
        if (base < kUpperMemoryBegin || base + kExtent > kUpperMemoryEnd) {
            return 0;
        }
        return static_cast<std::uint32_t>(base);
    }

  private:
    PhysicalMemory& memory_;
    std::uint32_t base_;
};

} // namespace lumenio::hw

#endif
