// The reference loops, in a unit of their own that sees the seams only as
// the core does: through PortIo and PhysicalMemory, so every access is a real
// virtual call on both sides of a benchmark pair.
#include "reference.hpp"

#include "protocol.hpp"

#include <lumenio/library.hpp>

namespace lumenio::bench::reference {

namespace {

using control::nAutoFd;
using control::nInit;
using control::nSelectIn;
using control::nStrobe;
using status::nAck;
using status::nError;

} // namespace

bool waitSet(PortIo& io, std::uint8_t mask) noexcept {
    for (std::int32_t left = kPollBudget; left > 0; --left) {
        const std::uint8_t value = io.in(kStatus);
        if ((value & mask) != 0) {
            return true;
        }
    }
    return false;
}

namespace {

bool waitClear(PortIo& io, std::uint8_t mask) noexcept {
    for (std::int32_t left = kPollBudget; left > 0; --left) {
        const std::uint8_t value = io.in(kStatus);
        if ((value & mask) == 0) {
            return true;
        }
    }
    return false;
}

void setLines(PortIo& io, std::uint8_t lines) noexcept {
    const std::uint8_t value = io.in(kControl);
    io.out(kControl, static_cast<std::uint8_t>((value & control::kKeep) | lines));
}

void clearLines(PortIo& io, std::uint8_t lines) noexcept {
    const std::uint8_t value = io.in(kControl);
    io.out(kControl, static_cast<std::uint8_t>(value & control::kKeep & ~lines));
}

/// DMXSEND to a box: a Busy wait before every byte (normal link) or once per
/// frame (fast link), then the strobe: Data write, nStrobe set, eight
/// Control reads, nStrobe clear.
template <bool FastLink>
bool sendFrame(PortIo& io, const std::int32_t* levels, std::int32_t count) noexcept {
    if (FastLink && !waitSet(io, Busy)) {
        return false;
    }
    for (std::int32_t i = 0; i < count; ++i) {
        if (!FastLink && !waitSet(io, Busy)) {
            return false;
        }
        io.out(kData, static_cast<std::uint8_t>(levels[i]));
        setLines(io, nStrobe);
        std::uint8_t control = 0;
        for (int r = 0; r < 8; ++r) {
            control = io.in(kControl);
        }
        io.out(kControl, static_cast<std::uint8_t>(control & control::kKeep & ~nStrobe));
    }
    return true;
}

} // namespace

bool sendBoxNormal(PortIo& io, const std::int32_t* levels, std::int32_t count) noexcept {
    return sendFrame<false>(io, levels, count);
}

bool sendBoxFast(PortIo& io, const std::int32_t* levels, std::int32_t count) noexcept {
    return sendFrame<true>(io, levels, count);
}

/// DMXSEND to a card: one window write per channel into the buffer at 0x200.
void sendCard(PhysicalMemory& memory, const std::int32_t* levels, std::int32_t count) noexcept {
    for (std::int32_t i = 0; i < count; ++i) {
        memory.write(kWindowBase + window::kLevels200 + static_cast<std::uint32_t>(i),
                     static_cast<std::uint8_t>(levels[i]));
    }
}

namespace {

/// One nibble-mode byte and its end mark: -1 timeout, 0 more follow, 1 last.
int readByte(PortIo& io, std::uint8_t& byte) noexcept {
    auto nibble = [](std::uint8_t s) {
        return static_cast<std::uint8_t>(
            (static_cast<std::uint8_t>(s << 1U) | ((s & Busy) == 0 ? 0x80U : 0U)) >> 4U);
    };
    setLines(io, nAutoFd);
    if (!waitClear(io, nAck)) {
        return -1;
    }
    const std::uint8_t low = nibble(io.in(kStatus));
    clearLines(io, nAutoFd);
    if (!waitSet(io, nAck)) {
        return -1;
    }
    setLines(io, nAutoFd);
    if (!waitClear(io, nAck)) {
        return -1;
    }
    byte = static_cast<std::uint8_t>((nibble(io.in(kStatus)) << 4U) | low);
    clearLines(io, nAutoFd);
    if (!waitSet(io, nAck)) {
        return -1;
    }
    const std::uint8_t mark = io.in(kStatus);
    return (mark & nError) != 0 ? 1 : 0;
}

} // namespace

/// DMXCAPTURE from a box on a normal link: capture request, Busy turn, the
/// nError check, the start code and up to 512 levels in nibble mode.
void captureBox(PortIo& io, std::int32_t& startCode, std::int32_t& levelCount,
                std::int32_t* levels) noexcept {
    levelCount = 0;
    startCode = 0;
    if (!waitSet(io, nAck)) {
        return;
    }
    setLines(io, nAutoFd);
    setLines(io, nSelectIn);
    clearLines(io, nInit);
    if (!waitClear(io, nAck)) {
        return;
    }
    setLines(io, nInit);
    if (!waitSet(io, nAck)) {
        return;
    }
    clearLines(io, nAutoFd);
    clearLines(io, nSelectIn);
    if (!waitClear(io, Busy) || !waitSet(io, Busy)) {
        return;
    }
    const std::uint8_t frame = io.in(kStatus);
    if ((frame & nError) == 0) {
        return;
    }
    std::uint8_t byte = 0;
    int end = readByte(io, byte);
    if (end < 0) {
        return;
    }
    startCode = byte;
    if (end == 1) {
        return;
    }
    for (std::int32_t i = 0; i < LUMENIO_MAX_LEVELS; ++i) {
        end = readByte(io, byte);
        if (end < 0) {
            return;
        }
        levels[i] = byte;
        if (end == 1) {
            levelCount = i + 1;
            return;
        }
    }
}

/// DMXCAPTURE from a card: command byte (3 unless it reads 5), start code,
/// count, then bits 0-7 of each element from the buffer at 0x400.
void captureCard(PhysicalMemory& memory, std::int32_t& startCode, std::int32_t& levelCount,
                 std::int32_t* levels) noexcept {
    levelCount = 0;
    startCode = 0;
    if (memory.read(kWindowBase + window::kCommand) != window::CARD_CAPTURE2) {
        memory.write(kWindowBase + window::kCommand, window::CARD_START);
    }
    startCode = memory.read(kWindowBase + window::kStartCode);
    const std::uint8_t high = memory.read(kWindowBase + window::kCount400);
    const std::uint8_t low = memory.read(kWindowBase + window::kCount400 + 1U);
    std::int32_t n = (high << 8) | low;
    if (n == 0) {
        return;
    }
    n = n > LUMENIO_MAX_LEVELS ? LUMENIO_MAX_LEVELS : n;
    levelCount = n;
    for (std::int32_t i = 0; i < n; ++i) {
        const std::uint8_t level =
            memory.read(kWindowBase + window::kLevels400 + static_cast<std::uint32_t>(i));
        levels[i] =
            static_cast<std::int32_t>((static_cast<std::uint32_t>(levels[i]) & ~0xFFU) | level);
    }
}

} // namespace lumenio::bench::reference
