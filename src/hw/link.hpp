// The parallel-port link to an interface box: the register map, the command
// bytes and the primitives every exchange with the box is built from. The
// primitives know the port's base and nothing of slots; what a timeout means
// is decided by the operation that calls them.
#ifndef LUMENIO_HW_LINK_HPP
#define LUMENIO_HW_LINK_HPP

#include <lumenio/port_io.hpp>
#include <lumenio/slots.hpp>

#include <cstdint>

namespace lumenio::hw {

// Register offsets from the port base.
inline constexpr std::uint16_t kDataRegister = 0;    // written only
inline constexpr std::uint16_t kStatusRegister = 1;  // read only
inline constexpr std::uint16_t kControlRegister = 2; // read-modify-write only

// Status register bits.
inline constexpr std::uint8_t nError = 0x08; // nibble data; after a byte: last byte
inline constexpr std::uint8_t Select = 0x10; // nibble data; box already driving
inline constexpr std::uint8_t PError = 0x20; // nibble data; sampled by the sense request
inline constexpr std::uint8_t nAck = 0x40;   // the box's handshake line
inline constexpr std::uint8_t Busy = 0x80;   // nibble data (inverted); box ready when 1

// Control register lines.
inline constexpr std::uint8_t nStrobe = 0x01;
inline constexpr std::uint8_t nAutoFd = 0x02;
inline constexpr std::uint8_t nInit = 0x04;
inline constexpr std::uint8_t nSelectIn = 0x08;
// Every Control write keeps bit 4 as read and clears bits 5-7, so the port
// stays in its output direction.
inline constexpr std::uint8_t kControlKeep = 0x1F;

// Command bytes sent with sendCommand.
inline constexpr std::uint8_t CMD_RELAX = 0x02;
inline constexpr std::uint8_t CMD_STANDARD = 0x03;
inline constexpr std::uint8_t CMD_IDENTIFY = 0x21;

/// Reads of the Control register that give a strobe its length.
inline constexpr int kStrobeReads = 8;

/// Which wait of a request handshake timed out, if any.
enum class Handshake : std::uint8_t {
    Done,
    NotReady,   ///< first nAck wait: the box never showed nAck high
    NotTaken,   ///< second nAck wait: the box never pulled nAck low
    NotReleased ///< third nAck wait: the box never released nAck
};

/// How the tail of a nibble-mode byte ended.
enum class NibbleEnd : std::uint8_t {
    Timeout, ///< the box did not release nAck
    More,    ///< nError clear: another byte follows
    Last     ///< nError set: that byte was the last of the transfer
};

/// The primitives over one port base. Each register access is one seam call.
class Link {
  public:
    Link(PortIo& io, std::int32_t base) noexcept
        : io_(io), data_(address(base, kDataRegister)), status_(address(base, kStatusRegister)),
          control_(address(base, kControlRegister)) {}

    /// Polls Status until (Status & mask) != 0. Returns the reads left in the
    /// budget counting the one that met the condition, or 0 on a timeout.
    std::int32_t waitStatusSet(std::uint8_t mask) noexcept {
        // The seam and the address are held in locals: the compiler cannot
        // know that a seam call leaves this object alone, and would reload
        // both from memory on every poll.
        PortIo& io = io_;
        const std::uint16_t status = status_;
        for (std::int32_t left = kPollBudget; left > 0; --left) {
            const std::uint8_t value = io.in(status);
            if ((value & mask) != 0) {
                return left;
            }
        }
        return 0;
    }

    /// Polls Status until (Status & mask) == 0; results as waitStatusSet.
    std::int32_t waitStatusClear(std::uint8_t mask) noexcept {
        PortIo& io = io_;
        const std::uint16_t status = status_;
        for (std::int32_t left = kPollBudget; left > 0; --left) {
            const std::uint8_t value = io.in(status);
            if ((value & mask) == 0) {
                return left;
            }
        }
        return 0;
    }

    /// Clears the given Control lines: one read, one write of
    /// (Control AND (0x1F with the lines removed)).
    void clearControlBits(std::uint8_t lines) noexcept {
        writeControl(readControl() & static_cast<std::uint8_t>(kControlKeep & ~lines));
    }

    /// Sets the given Control lines: one read, one write of
    /// ((Control AND 0x1F) OR lines).
    void setControlBits(std::uint8_t lines) noexcept {
        writeControl(static_cast<std::uint8_t>((readControl() & kControlKeep) | lines));
    }

    /// The idle state: nAutoFd clear, nSelectIn clear, nInit set.
    void linkIdle() noexcept {
        clearControlBits(nAutoFd);
        clearControlBits(nSelectIn);
        setControlBits(nInit);
    }

    /// Hands one level byte to the box. The caller paces it on Busy.
    void strobeByte(std::uint8_t byte) noexcept {
        PortIo& io = io_; // held in locals, as in the waits
        const std::uint16_t control = control_;
        io.out(data_, byte);
        const std::uint8_t lines = io.in(control);
        io.out(control, static_cast<std::uint8_t>((lines & kControlKeep) | nStrobe));
        std::uint8_t value = 0;
        for (int i = 0; i < kStrobeReads; ++i) {
            value = io.in(control); // the strobe's width
        }
        io.out(control, value & static_cast<std::uint8_t>(kControlKeep & ~nStrobe));
    }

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

    /// The box turns busy (Busy reads 0), then ready again (Busy reads 1).
    bool busyTurn() noexcept { return waitStatusClear(Busy) != 0 && waitStatusSet(Busy) != 0; }

    /// Steps 1-8 of a nibble-mode byte, low nibble first. Returns false on a
    /// timeout. The caller takes `byte` before endNibbleByte.
    bool readNibbleByte(std::uint8_t& byte) noexcept;
    /// Steps 9-11: release the box and read its end mark.
    NibbleEnd endNibbleByte() noexcept {
        Link link = *this; // as in readNibbleByte
        link.clearControlBits(nAutoFd);
        if (link.waitStatusSet(nAck) == 0) {
            return NibbleEnd::Timeout;
        }
        return (link.readStatus() & nError) != 0 ? NibbleEnd::Last : NibbleEnd::More;
    }

    /// One Status read.
    std::uint8_t readStatus() noexcept { return io_.in(status_); }
    /// One Data write.
    void writeData(std::uint8_t value) noexcept { io_.out(data_, value); }

    /// A nibble from one Status read: nError, Select, PError and, in bit 3,
    /// the inverse of Busy (ORed with nAck, which reads 0 at that moment).
    static constexpr std::uint8_t decodeNibble(std::uint8_t status) noexcept {
        const auto shifted = static_cast<std::uint8_t>(status << 1U);
        const auto notBusy = static_cast<std::uint8_t>((status & Busy) == 0 ? 0x80 : 0x00);
        return static_cast<std::uint8_t>((shifted | notBusy) >> 4U);
    }

  private:
    static constexpr std::uint16_t address(std::int32_t base, std::uint16_t offset) noexcept {
        return static_cast<std::uint16_t>(static_cast<std::uint32_t>(base) + offset);
    }
    std::uint8_t readControl() noexcept { return io_.in(control_); }
    void writeControl(std::uint8_t value) noexcept { io_.out(control_, value); }

    /// Steps 3-8 of every request handshake, after its set-up.
    Handshake pulseRequest(std::int32_t* senseFlag) noexcept;

    PortIo& io_;
    std::uint16_t data_;
    std::uint16_t status_;
    std::uint16_t control_;
};

} // namespace lumenio::hw

#endif
