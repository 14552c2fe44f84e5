// The parallel-port link to an interface box: the primitives every exchange
// with the box is built from. The primitives know the port's base and
// nothing of slots; what a timeout means is decided by the operation that
// calls them.
//
// docs/protocol.md tells the exchanges step by step; the labels in the code
// (R1-R8 request handshake, T1-T2 Busy turn, S0-S4 level byte, N1-N11
// nibble-mode byte) are its step numbers, and the names of the waits
// (NotReady, NotTaken, NotReleased, ...) are its names.
#ifndef LUMENIO_HW_LINK_HPP
#define LUMENIO_HW_LINK_HPP

#include "hw/wait_budget.hpp"

#include <lumenio/port_io.hpp>
#include <lumenio/registers.hpp>

#include <cstdint>

namespace lumenio::hw {

// The register map's line and command names, as the steps use them
// (hw::nAck, hw::nInit, hw::CMD_IDENTIFY).
using namespace lumenio::status;  // NOLINT(google-build-using-namespace)
using namespace lumenio::control; // NOLINT(google-build-using-namespace)
using namespace lumenio::command; // NOLINT(google-build-using-namespace)

/// Reads of the Control register that give a strobe its width (S3).
inline constexpr int kStrobeReads = 8;

/// Which wait of a request handshake timed out, if any.
enum class Handshake : std::uint8_t {
    Done,
    NotReady,   ///< R1: the box never showed nAck 1
    NotTaken,   ///< R4: the box never pulled nAck to 0
    NotReleased ///< R7: the box never released nAck
};

/// How the tail of a nibble-mode byte (N9-N11) ended.
enum class NibbleEnd : std::uint8_t {
    Timeout, ///< N10: the box did not release nAck
    More,    ///< N11: nError clear, another byte follows
    Last     ///< N11: nError set, that byte was the last of the reply
};

/// How a reply ended.
enum class ReplyEnd : std::uint8_t {
    Last,    ///< the end mark came after a byte
    Timeout, ///< a wait of N2, N5, N7 or N10 timed out
    TooLong  ///< the room was full and the box had more to send
};

/// A reply read by Link::readReply.
struct Reply {
    std::int32_t count; ///< bytes handed over (the whole reply when it ended with Last)
    ReplyEnd end;
};

/// The level a wait polls for.
enum class Level : std::uint8_t { Clear, Set };

/// The primitives over one port base. Each register access is one seam call.
class Link {
  public:
    Link(PortIo& io, std::int32_t base) noexcept
        : io_(io), data_(address(base, reg::Data)), status_(address(base, reg::Status)),
          control_(address(base, reg::Control)) {}

    /// The one wait: polls Status until (Status & mask) is not 0 (Set) or is
    /// 0 (Clear). Returns the reads left in the budget counting the one that
    /// met the condition, or 0 on a timeout, after kWaitBudget reads.
    template <Level level> std::int32_t waitStatus(std::uint8_t mask) noexcept {
        // The seam and the address are held in locals: the compiler cannot
        // know that a seam call leaves this object alone, and would reload
        // both from memory on every poll.
        PortIo& io = io_;
        const std::uint16_t status = status_;
        for (std::int32_t left = kWaitBudget; left > 0; --left) {
            const std::uint8_t value = io.in(status);
            if (((value & mask) != 0) == (level == Level::Set)) {
                return left;
            }
        }
        return 0;
    }
    /// Polls until (Status & mask) != 0; results as waitStatus.
    std::int32_t waitStatusSet(std::uint8_t mask) noexcept { return waitStatus<Level::Set>(mask); }
    /// Polls until (Status & mask) == 0; results as waitStatus.
    std::int32_t waitStatusClear(std::uint8_t mask) noexcept {
        return waitStatus<Level::Clear>(mask);
    }

    /// Clears the given Control lines: one read, one write of
    /// (Control AND (0x1F with the lines removed)).
    void clearControlBits(std::uint8_t lines) noexcept {
        writeControl(readControl() & static_cast<std::uint8_t>(control::kKeep & ~lines));
    }

    /// Sets the given Control lines: one read, one write of
    /// ((Control AND 0x1F) OR lines).
    void setControlBits(std::uint8_t lines) noexcept {
        writeControl(static_cast<std::uint8_t>((readControl() & control::kKeep) | lines));
    }

    /// The idle state: nAutoFd clear, nSelectIn clear, nInit set.
    void linkIdle() noexcept {
        clearControlBits(nAutoFd);
        clearControlBits(nSelectIn);
        setControlBits(nInit);
    }

    /// Hands one level byte to the box (S1-S4). The caller paces it with
    /// the byte-ready wait (S0) on Busy.
    void strobeByte(std::uint8_t byte) noexcept {
        PortIo& io = io_; // held in locals, as in the waits
        const std::uint16_t at = control_;
        // S1: the byte on Data.
        io.out(data_, byte);
        // S2: nStrobe set.
        const std::uint8_t lines = io.in(at);
        io.out(at, static_cast<std::uint8_t>((lines & control::kKeep) | nStrobe));
        // S3: eight Control reads give the strobe its width.
        std::uint8_t value = 0;
        for (int i = 0; i < kStrobeReads; ++i) {
            value = io.in(at);
        }
        // S4: nStrobe clear, from the last value read.
        io.out(at, value & static_cast<std::uint8_t>(control::kKeep & ~nStrobe));
    }

    // The four requests of the handshake (R1-R8), by their set-up (R2).

    /// A command byte: nInit pulsed with nAutoFd and nSelectIn clear.
    Handshake sendCommand(std::uint8_t command) noexcept;
    /// The drive request: the parameter on Data (left alone on a fast link),
    /// nAutoFd set while nInit is low.
    Handshake driveRequest(std::uint8_t parameter, bool fastLink) noexcept;
    /// The sense request: nSelectIn set while nInit is low; `senseFlag`
    /// receives the PError sample once the box has pulled nAck low.
    Handshake senseRequest(std::int32_t& senseFlag) noexcept;
    /// The capture request: nAutoFd and nSelectIn set while nInit is low.
    Handshake captureRequest() noexcept;

    /// The Busy turn: T1 the box turns busy (Busy reads 0), T2 it is ready
    /// again (Busy reads 1). False when either wait times out.
    bool busyTurn() noexcept { return waitStatusClear(Busy) != 0 && waitStatusSet(Busy) != 0; }

    /// N1-N8 of a nibble-mode byte, low nibble first. Returns false on a
    /// timeout. The caller takes `byte` before endNibbleByte.
    bool readNibbleByte(std::uint8_t& byte) noexcept;
    /// N9-N11: release the box and read its end mark.
    NibbleEnd endNibbleByte() noexcept {
        Link link = *this; // as in readNibbleByte
        // N9: nAutoFd clear.
        link.clearControlBits(nAutoFd);
        // N10: the box releases nAck.
        if (link.waitStatusSet(nAck) == 0) {
            return NibbleEnd::Timeout;
        }
        // N11: nError is the end mark.
        return (link.readStatus() & nError) != 0 ? NibbleEnd::Last : NibbleEnd::More;
    }

    /// A reply: nibble-mode bytes (N1-N11) until the end mark, at most
    /// `room` of them. Byte i goes to `take(i, byte)` when it has arrived
    /// (after N8), before its tail. A box that still has more to send once
    /// `room` bytes have come is cut off: TooLong, with no further access.
    template <typename Take> Reply readReply(std::int32_t room, Take&& take) noexcept {
        for (std::int32_t i = 0; i < room; ++i) {
            std::uint8_t byte = 0;
            if (!readNibbleByte(byte)) {
                return {i, ReplyEnd::Timeout};
            }
            take(i, byte);
            switch (endNibbleByte()) {
            case NibbleEnd::Timeout:
                return {i + 1, ReplyEnd::Timeout};
            case NibbleEnd::Last:
                return {i + 1, ReplyEnd::Last};
            case NibbleEnd::More:
                break;
            }
        }
        return {room, ReplyEnd::TooLong};
    }

    /// One Status read.
    std::uint8_t readStatus() noexcept { return io_.in(status_); }
    /// One Data write.
    void writeData(std::uint8_t value) noexcept { io_.out(data_, value); }

    /// A nibble from one Status read: nError, Select, PError and, in bit 3,
    /// the inverse of Busy (ORed with nAck, which reads 0 at that moment).
    static constexpr std::uint8_t decodeNibble(std::uint8_t status) noexcept {
        return nibble::decode(status);
    }

  private:
    static constexpr std::uint16_t address(std::int32_t base, std::uint16_t offset) noexcept {
        return static_cast<std::uint16_t>(static_cast<std::uint32_t>(base) + offset);
    }
    std::uint8_t readControl() noexcept { return io_.in(control_); }
    void writeControl(std::uint8_t value) noexcept { io_.out(control_, value); }

    /// R3-R8 of every request handshake, after its set-up.
    Handshake pulseRequest(std::int32_t* senseFlag) noexcept;

    PortIo& io_;
    std::uint16_t data_;
    std::uint16_t status_;
    std::uint16_t control_;
};

} // namespace lumenio::hw

#endif
