// A simulated memory-mapped DMX512 interface card: a window of card memory
// (kWindowSize bytes) and the firmware that works on it.
//
// Byte map of the window as the firmware keeps it (offsets hexadecimal):
//   0x01-0x0A  name field, beginning with the signature "DMXOEM" (CardBehaviour::name)
//   0x0B 0x0C  version digits, as numbers 0-9
//   0x0D       command byte: 3 start (output from 0x200, input into 0x400),
//              4 second start (output from both buffers), 5 input into both
//              buffers, 0x21 identification request posted
//   0x0E 0x0F  drive parameters; 0x10/0x11 channel count, high byte first
//   0x12 0x13, 0x16 0x17  timing pairs
//   0x19       start code of the frame at 0x400
//   0x1A/0x1B  levels received into 0x200; 0x1C/0x1D into 0x400 (high first)
//   0x23       request byte; 0x200-0x3FF, 0x400-0x5FF level buffers;
//   0x600-0x605 reply area. Every other byte is plain memory.
//
// Firmware:
//   - Input. When the command byte is written with 3 or 5, the card stores
//     the input frame (CardBehaviour::input) into the buffer at 0x400 (at
//     most 512 levels), its start code into 0x19 and its count into 0x1C/0x1D;
//     when it is written with 5 it also stores CardBehaviour::input2 into
//     0x200 and 0x1A/0x1B. The card keeps receiving: reset() and setInput()
//     store the frame into 0x400 at once (unless the command byte holds 4,
//     output on both buffers); setInput2() stores into 0x200 at once only
//     while the command byte holds 5.
//   - Identification. A write of a non-zero byte to 0x23 while the command
//     byte holds 0x21 starts the answer: after CardBehaviour::answerReads
//     reads of 0x23 that still show the request, the card writes "DMXOEM"
//     into 0x600-0x605 and clears 0x23 (0: at the write itself). A request
//     byte written while 0x0D holds anything else is ignored.
//   - Every write of the command byte is recorded: the latest
//     kCommandRecord values (commandsWritten()) and a count of all of them
//     (commandCount()), so the record stays bounded on long runs.
//
// Thread safety: a Card made with Sync::Locked (the default) locks its own
// mutex in every member function; one made with Sync::Unlocked takes no lock
// and is for one thread only (see box.hpp).
#ifndef LUMENIO_SIM_CARD_HPP
#define LUMENIO_SIM_CARD_HPP

#include <lumenio/sim/sync.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumenio::sim {

// The card's own window map, kept apart from <lumenio/registers.hpp> on
// purpose, with the same names: the simulator stands for the hardware, so a
// wrong offset in the library's map shows up against it.

/// Window offsets the firmware knows.
namespace window {
inline constexpr std::uint32_t kName = 0x01;
inline constexpr std::uint32_t kVersionMajor = 0x0B;
inline constexpr std::uint32_t kVersionMinor = 0x0C;
inline constexpr std::uint32_t kCommand = 0x0D;
inline constexpr std::uint32_t kDriveParameter = 0x0E;
inline constexpr std::uint32_t kDriveParameter2 = 0x0F;
inline constexpr std::uint32_t kChannelCount = 0x10;
inline constexpr std::uint32_t kTiming1 = 0x12;
inline constexpr std::uint32_t kTiming2 = 0x16;
inline constexpr std::uint32_t kStartCode = 0x19;
inline constexpr std::uint32_t kCount200 = 0x1A;
inline constexpr std::uint32_t kCount400 = 0x1C;
inline constexpr std::uint32_t kRequest = 0x23;
inline constexpr std::uint32_t kLevels200 = 0x200;
inline constexpr std::uint32_t kLevels400 = 0x400;
inline constexpr std::uint32_t kReply = 0x600;
} // namespace window

/// Card command byte values.
inline constexpr std::uint8_t CARD_START = 3;
inline constexpr std::uint8_t CARD_START2 = 4;
inline constexpr std::uint8_t CARD_CAPTURE2 = 5;
inline constexpr std::uint8_t CARD_IDENTIFY = 0x21;

inline constexpr std::string_view kSignature = "DMXOEM";

/// A frame the card received on its DMX512 input.
struct CardInput {
    std::uint8_t startCode = 0; ///< goes to 0x19 (buffer 0x400 only)
    std::vector<std::uint8_t> levels{};
    /// The count the card reports; default levels.size(). May exceed 512
    /// (only 512 levels are stored).
    std::optional<std::uint16_t> count{};
};

/// What the card is.
struct CardBehaviour {
    std::string name = "DMXOEM 512"; ///< name field 0x01-0x0A (10 bytes, padded with spaces)
    std::uint8_t versionMajor = 1;   ///< 0x0B
    std::uint8_t versionMinor = 2;   ///< 0x0C
    std::uint32_t answerReads = 0;   ///< reads of 0x23 before the card answers
    CardInput input{};               ///< received into 0x400 (commands 3 and 5)
    CardInput input2{};              ///< received into 0x200 (command 5)
};

enum class CardFault : std::uint8_t {
    None,
    WrongSignature, ///< the name byte at offset `offset` (0x01-0x06) reads wrong
    RequestStuck,   ///< the card never clears 0x23
    WrongReply,     ///< the card answers, but reply byte `offset` (0-5) is wrong
    Absent,         ///< no card: the window floats (reads 0xFF, writes dropped)
};

struct CardFaultSpec {
    CardFault fault = CardFault::None;
    std::uint32_t offset = 0;
    friend bool operator==(const CardFaultSpec&, const CardFaultSpec&) = default;
};

class Card {
  public:
    static constexpr std::uint32_t kWindowSize = 0x800;
    /// Command-byte writes kept in the record (the latest ones).
    static constexpr std::size_t kCommandRecord = 4096;
    using Buffer = std::array<std::uint8_t, 512>;

    explicit Card(CardBehaviour behaviour = {}, Sync sync = Sync::Locked);

    // Window interface, used by MemoryBus (offsets from the window start).
    std::uint8_t read(std::uint32_t offset) noexcept;
    void write(std::uint32_t offset, std::uint8_t value) noexcept;

    /// Power-on: the window is cleared, then name, version and input are
    /// written; the command byte reads 0. Behaviour and fault are kept.
    void reset();

    void setBehaviour(CardBehaviour behaviour); ///< also resets
    [[nodiscard]] CardBehaviour behaviour() const;
    void setInput(CardInput input);
    void setInput2(CardInput input);

    void setFault(CardFaultSpec fault);
    void setFault(CardFault fault, std::uint32_t offset = 0) { setFault({fault, offset}); }
    void clearFault() { setFault(CardFaultSpec{}); }
    [[nodiscard]] CardFaultSpec fault() const;

    /// A window byte as the memory holds it, without the firmware seeing a read.
    [[nodiscard]] std::uint8_t peek(std::uint32_t offset) const;
    /// Sets a window byte without the firmware seeing a write.
    void poke(std::uint32_t offset, std::uint8_t value);
    [[nodiscard]] Buffer levels200() const;
    [[nodiscard]] Buffer levels400() const;
    /// Window bytes 0x12, 0x13, 0x16, 0x17.
    [[nodiscard]] std::array<std::uint8_t, 4> timing() const;
    [[nodiscard]] std::uint8_t commandByte() const;
    /// The values written to the command byte, in order: the latest
    /// kCommandRecord of them.
    [[nodiscard]] std::vector<std::uint8_t> commandsWritten() const;
    /// Every command-byte write since the record was cleared, kept or not.
    [[nodiscard]] std::uint64_t commandCount() const;
    /// Identification requests answered.
    [[nodiscard]] std::uint64_t answers() const;
    void clearRecord();

  private:
    void resetLocked();
    void storeFrame(const CardInput& input, std::uint32_t buffer, std::uint32_t count);
    void storeInputs(std::uint8_t command);
    void answer();
    void clearCommands() noexcept;

    class Lock;

    mutable std::mutex mutex_;
    bool locked_;
    CardBehaviour behaviour_;
    CardFaultSpec fault_{};
    std::array<std::uint8_t, kWindowSize> memory_{};
    bool requestPending_ = false;
    std::uint32_t readsLeft_ = 0;
    std::array<std::uint8_t, kCommandRecord> commands_{}; ///< a ring of the latest
    std::uint64_t commandCount_ = 0;
    std::uint64_t answers_ = 0;
};

} // namespace lumenio::sim

#endif
