// The register and window map of the two kinds of interface: the offsets of
// the parallel port's registers from its base, the Control and Status lines,
// the command bytes a box understands, and the byte map of a card's window
// with its command values. docs/protocol.md tells the link's steps.
//
// The core, the benchmark's reference loops, the tests and the tool use these
// names; the simulator keeps a map of its own with the same names, on
// purpose, so that a wrong value here shows up against it.
#ifndef LUMENIO_REGISTERS_HPP
#define LUMENIO_REGISTERS_HPP

#include <array>
#include <cstdint>

namespace lumenio {

/// Offsets of the parallel port's registers from its base.
namespace reg {
inline constexpr std::uint16_t Data = 0;    ///< written only
inline constexpr std::uint16_t Status = 1;  ///< read only
inline constexpr std::uint16_t Control = 2; ///< read-modify-write only
} // namespace reg

/// Status register bits: the box's lines.
namespace status {
inline constexpr std::uint8_t nError = 0x08; ///< nibble data; after a byte: the end mark
inline constexpr std::uint8_t Select = 0x10; ///< nibble data; the box is already driving
inline constexpr std::uint8_t PError = 0x20; ///< nibble data; sampled by the sense request
inline constexpr std::uint8_t nAck = 0x40;   ///< the box's handshake line
inline constexpr std::uint8_t Busy = 0x80;   ///< nibble data (inverted); 1: the box is ready
} // namespace status

/// Control register bits: the PC's lines.
namespace control {
inline constexpr std::uint8_t nStrobe = 0x01;
inline constexpr std::uint8_t nAutoFd = 0x02;
inline constexpr std::uint8_t nInit = 0x04;
inline constexpr std::uint8_t nSelectIn = 0x08;
/// Every Control write keeps bit 4 as read and clears bits 5-7, so the port
/// stays in its output direction.
inline constexpr std::uint8_t kKeep = 0x1F;
} // namespace control

/// A nibble-mode byte from the box: each nibble is one Status read of
/// nError (bit 0), Select (bit 1), PError (bit 2) and the inverse of Busy
/// (bit 3), taken while nAck reads 0; the low nibble comes first.
namespace nibble {
/// The nibble in one Status read taken while nAck reads 0 (nAck, shifted
/// into bit 3 with the inverse of Busy, adds nothing then).
constexpr std::uint8_t decode(std::uint8_t statusRead) noexcept {
    const auto shifted = static_cast<std::uint8_t>(statusRead << 1U);
    const auto notBusy = static_cast<std::uint8_t>((statusRead & status::Busy) == 0 ? 0x80 : 0x00);
    return static_cast<std::uint8_t>((shifted | notBusy) >> 4U);
}
} // namespace nibble

/// The box's identification reply: the positions (from 0) of the bytes
/// that mean something, and the marks they are compared with.
namespace reply {
/// kShortReplyMark here: a short reply; anything else: an extended one.
inline constexpr std::int32_t kKindPosition = 10;
/// kFastLinkMark here in an extended reply: a fast-link box.
inline constexpr std::int32_t kFastLinkPosition = 14;
/// The five digits of the ident number, 19-23.
inline constexpr std::int32_t kFirstDigit = 19;
inline constexpr std::int32_t kLastDigit = 23;
inline constexpr std::int32_t kMajorPosition = 26;
inline constexpr std::int32_t kMinorHighPosition = 28;
inline constexpr std::int32_t kMinorLowPosition = 29;
inline constexpr std::uint8_t kShortReplyMark = 0x20; ///< ' '
inline constexpr std::uint8_t kFastLinkMark = 0x50;   ///< 'P'
} // namespace reply

/// Command bytes a box understands, sent with the command request.
namespace command {
inline constexpr std::uint8_t CMD_RELAX = 0x02;
inline constexpr std::uint8_t CMD_STANDARD = 0x03;
inline constexpr std::uint8_t CMD_IDENTIFY = 0x21;
} // namespace command

/// A card's window at window number * 256: offsets of the bytes the library
/// uses, and the values it writes into the command and request bytes.
namespace window {
inline constexpr std::uint16_t kName = 0x01; ///< 10-byte name field, begins with the signature
inline constexpr std::uint16_t kNameLength = 10;
inline constexpr std::uint16_t kVersionMajor = 0x0B; ///< a digit; OR 0x30 makes it a character
inline constexpr std::uint16_t kVersionMinor = 0x0C;
inline constexpr std::uint16_t kCommand = 0x0D;
inline constexpr std::uint16_t kDriveParameter = 0x0E;  ///< DMXDRIVE's
inline constexpr std::uint16_t kDriveParameter2 = 0x0F; ///< DMXDRIVE2's
inline constexpr std::uint16_t kChannelCount = 0x10;    ///< 16 bits, high byte first
inline constexpr std::uint16_t kTiming1 = 0x12;         ///< first timing pair, 2 bytes
inline constexpr std::uint16_t kTiming2 = 0x16;         ///< second timing pair, 2 bytes
inline constexpr std::uint16_t kStartCode = 0x19;       ///< of the frame in the buffer at 0x400
inline constexpr std::uint16_t kCount200 = 0x1A;        ///< 16 bits: levels received into 0x200
inline constexpr std::uint16_t kCount400 = 0x1C;        ///< 16 bits: levels received into 0x400
inline constexpr std::uint16_t kRequest = 0x23;
inline constexpr std::uint16_t kLevels200 = 0x200; ///< a level buffer, one byte per channel
inline constexpr std::uint16_t kLevels400 = 0x400; ///< the other level buffer
inline constexpr std::uint16_t kLevelBufferSize = 512;
inline constexpr std::uint16_t kReply = 0x600; ///< reply area, 6 bytes
/// One past the last byte of the window that the library ever touches.
inline constexpr std::uint32_t kExtent = 0x606;
/// The first and last window numbers whose window (from number * 256 to
/// kExtent past it) lies in the upper memory area, 0xA0000-0xFFFFF.
inline constexpr std::uint32_t kFirstNumber = 0xA00;
inline constexpr std::uint32_t kLastNumber = 0xFF9;

// Command byte values.
inline constexpr std::uint8_t CARD_START = 3;    ///< DMXDRIVE, DMXCAPTURE
inline constexpr std::uint8_t CARD_START2 = 4;   ///< DMXDRIVE2
inline constexpr std::uint8_t CARD_CAPTURE2 = 5; ///< DMXCAPTURE2
inline constexpr std::uint8_t CARD_IDENTIFY = 0x21;
/// Request byte value that asks the card to answer in its reply area.
inline constexpr std::uint8_t kRequestIdentify = 3;

/// The signature at kName and, as the card's answer, in the reply area.
inline constexpr std::array<std::uint8_t, 6> kSignature{'D', 'M', 'X', 'O', 'E', 'M'};
} // namespace window

} // namespace lumenio

#endif
