// Reference loops: each makes exactly the register or window accesses of one
// library operation, in the same order and through the same seam, written as
// one flat routine with no slot table, guard or dispatch. The library's time
// per frame is measured against them. They work on the box at kBase and the
// card window at kWindowBase.
#ifndef LUMENIO_BENCH_REFERENCE_HPP
#define LUMENIO_BENCH_REFERENCE_HPP

#include <lumenio/physical_memory.hpp>
#include <lumenio/port_io.hpp>
#include <lumenio/registers.hpp>

#include <cstdint>

namespace lumenio::bench::reference {

/// One wait for Busy: Status reads until Busy reads 1, at most the budget.
bool waitSet(PortIo& io, std::uint8_t mask) noexcept;
inline constexpr std::uint8_t Busy = status::Busy;

/// DMXSEND to a box on a normal link: a Busy wait before every byte, then
/// the strobe (Data write, nStrobe set, eight Control reads, nStrobe clear).
bool sendBoxNormal(PortIo& io, const std::int32_t* levels, std::int32_t count) noexcept;
/// DMXSEND to a box on a fast link: one Busy wait per frame.
bool sendBoxFast(PortIo& io, const std::int32_t* levels, std::int32_t count) noexcept;
/// DMXSEND to a card: one window write per channel into the buffer at 0x200.
void sendCard(PhysicalMemory& memory, const std::int32_t* levels, std::int32_t count) noexcept;
/// DMXCAPTURE from a box on a normal link: capture request, Busy turn, the
/// nError check, the start code and up to 512 levels in nibble mode.
void captureBox(PortIo& io, std::int32_t& startCode, std::int32_t& levelCount,
                std::int32_t* levels) noexcept;
/// DMXCAPTURE from a card: command byte (3 unless it reads 5), start code,
/// count, then bits 0-7 of each element from the buffer at 0x400.
void captureCard(PhysicalMemory& memory, std::int32_t& startCode, std::int32_t& levelCount,
                 std::int32_t* levels) noexcept;

} // namespace lumenio::bench::reference

#endif
