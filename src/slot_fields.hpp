// How the core reads and writes the fields of a slot (lumenio/slots.hpp):
// internal to the core, not installed.
#ifndef LUMENIO_SRC_SLOT_FIELDS_HPP
#define LUMENIO_SRC_SLOT_FIELDS_HPP

#include <lumenio/slots.hpp>

#include <atomic>
#include <cstdint>

namespace lumenio {

// Slot fields are read and written by the core with single atomic 32-bit
// accesses. Every window beyond the third shares the overflow slot, so a
// DMXINIT of one such window may store into the fields that a call on
// another is reading at that moment. A call therefore loads each field it
// needs once and works only on that value: a channel count compared with a
// buffer's size and then read again could have grown in between.

/// One atomic load of a slot field.
[[nodiscard]] inline std::int32_t load(const std::int32_t& field) noexcept {
    // The slot tables are never const objects; a load does not write.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
    return std::atomic_ref<std::int32_t>(const_cast<std::int32_t&>(field))
        .load(std::memory_order_relaxed);
}

/// One atomic store into a slot field.
inline void store(std::int32_t& field, std::int32_t value) noexcept {
    std::atomic_ref<std::int32_t>(field).store(value, std::memory_order_relaxed);
}

/// ORs `bits` into a slot's sticky error bits in one atomic access and
/// returns the bits it now holds.
inline std::int32_t addErrorBits(std::int32_t& errorBits, std::int32_t bits) noexcept {
    return std::atomic_ref<std::int32_t>(errorBits).fetch_or(bits, std::memory_order_relaxed) |
           bits;
}

/// The rule of an offline slot (after a failed first sense or
/// identification, or DMXDEMO on a card, until DMXINIT): its operations
/// touch nothing, no register and no window access, and write only the
/// outputs each documents for that case. Every operation asks this first.
template <typename Slot> [[nodiscard]] bool offline(const Slot& slot) noexcept {
    return load(slot.online) == 0;
}

} // namespace lumenio

#endif
