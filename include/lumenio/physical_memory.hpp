// Byte-wide physical memory: the seam through which the core reaches the
// shared window of a memory-mapped interface card.
#ifndef LUMENIO_PHYSICAL_MEMORY_HPP
#define LUMENIO_PHYSICAL_MEMORY_HPP

#include <cstdint>

namespace lumenio {

/// Reads and writes one byte at a linear (physical) address below 1 MiB.
///
/// The core only ever passes addresses inside the upper memory area
/// 0xA0000-0xFFFFF, where adapter windows live; a card window that would not
/// lie wholly inside it is never accessed. Every byte access of the card
/// protocol is exactly one call, in protocol order: an implementation must
/// not cache, merge, drop or reorder them, because the card changes bytes of
/// its window on its own. Absent memory behaves as a floating bus: reads
/// return 0xFF and writes are dropped.
///
/// Implementations must not throw and must complete each access in bounded
/// time.
class PhysicalMemory {
  public:
    PhysicalMemory() = default;
    PhysicalMemory(const PhysicalMemory&) = delete;
    PhysicalMemory& operator=(const PhysicalMemory&) = delete;
    PhysicalMemory(PhysicalMemory&&) = delete;
    PhysicalMemory& operator=(PhysicalMemory&&) = delete;

    /// Reads one byte at linear address `address`.
    virtual std::uint8_t read(std::uint32_t address) noexcept = 0;
    /// Writes `value` at linear address `address`.
    virtual void write(std::uint32_t address, std::uint8_t value) noexcept = 0;

  protected:
    ~PhysicalMemory() = default;
};

/// The upper memory area, the only physical memory the core ever touches.
inline constexpr std::uint32_t kUpperMemoryBegin = 0xA0000;
/// One past the last byte of the upper memory area.
inline constexpr std::uint32_t kUpperMemoryEnd = 0x100000;

} // namespace lumenio

#endif
