// Register addresses, window address and Status values shared by the
// benchmark seams and the reference loops.
#ifndef LUMENIO_BENCH_PROTOCOL_HPP
#define LUMENIO_BENCH_PROTOCOL_HPP

#include <lumenio/registers.hpp>

#include <cstdint>
#include <vector>

namespace lumenio::bench {

inline constexpr std::uint16_t kBase = 0x378;
inline constexpr std::uint16_t kData = kBase + reg::Data;
inline constexpr std::uint16_t kStatus = kBase + reg::Status;
inline constexpr std::uint16_t kControl = kBase + reg::Control;

inline constexpr std::int32_t kWindowNumber = 0xD00;
inline constexpr std::uint32_t kWindowBase = 0xD0000;

// Status values of a box that answers every wait at once.
inline constexpr std::uint8_t kReady = status::nAck | status::Busy | status::nError; // 0xC8
inline constexpr std::uint8_t kTaken = status::Busy | status::nError;   // nAck 0: request taken
inline constexpr std::uint8_t kTurning = status::nAck | status::nError; // Busy 0: turned busy
inline constexpr std::uint8_t kReleased =
    status::nAck | status::Busy;                  // after a nibble: more follow
inline constexpr std::uint8_t kLastByte = kReady; // after a nibble, nError 1: last byte
inline constexpr std::uint8_t kNeverReady = 0x00; // Busy 0 for ever
static_assert(kReady == 0xC8 && kTaken == 0x88 && kTurning == 0x48 && kReleased == 0xC0);

/// Status lines showing nibble `n` with nAck 0: nError = bit 0, Select =
/// bit 1, PError = bit 2, Busy = NOT bit 3.
constexpr std::uint8_t nibbleStatus(std::uint8_t n) noexcept {
    return static_cast<std::uint8_t>(
        ((n & 1U) != 0 ? status::nError : 0) | ((n & 2U) != 0 ? status::Select : 0) |
        ((n & 4U) != 0 ? status::PError : 0) | ((n & 8U) != 0 ? 0 : status::Busy));
}

/// Status reads of one nibble-mode byte: low nibble (wait, sample), release,
/// high nibble (wait, sample), release, end mark.
inline void appendNibbleByte(std::vector<std::uint8_t>& tape, std::uint8_t byte, bool last) {
    const std::uint8_t low = nibbleStatus(byte & 0x0FU);
    const std::uint8_t high = nibbleStatus(static_cast<std::uint8_t>(byte >> 4U));
    tape.insert(tape.end(),
                {low, low, kReleased, high, high, kReleased, last ? kLastByte : kReleased});
}

/// A request handshake (ready, taken, released) and the Busy turn.
inline void appendRequestAndTurn(std::vector<std::uint8_t>& tape) {
    tape.insert(tape.end(), {kReady, kTaken, kReady, kTurning, kReady});
}

} // namespace lumenio::bench

#endif
