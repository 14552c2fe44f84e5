/*
 * Simulates an interface card as an array of window bytes in which two bytes have side effects.
 * Writing the command byte records the command and may load the configured input frames into the
 * level buffers. Writing a nonzero request byte under CARD_IDENTIFY starts an exchange, which is
 * finished at once or by later reads of that byte, when the signature appears in the reply area.
 * The public members take the card's lock, while the helpers they share, such as resetLocked and
 * answer, expect it to be held already.
 */
#include <lumenio/sim/card.hpp>
#include <lumenio/sim/floating.hpp>

#include <algorithm>
#include <utility>

namespace lumenio::sim {

namespace {
constexpr std::size_t kNameLength = 10;
constexpr std::size_t kBufferSize = 512;
constexpr std::uint8_t kSpace = 0x20;
/// Flipping the case bit turns any byte into a different one.
constexpr std::uint8_t kCorruption = 0x20;

std::uint8_t highByte(std::size_t value) {
    return static_cast<std::uint8_t>((value >> 8) & 0xFF);
}
std::uint8_t lowByte(std::size_t value) {
    return static_cast<std::uint8_t>(value & 0xFF);
}
} // namespace

/// The card's mutex, taken only by a card made with Sync::Locked.
class Card::Lock : public SyncLock {
  public:
    // A null mutex pointer stands for an unlocked card, so members can create a Lock without
    // checking the mode.
    explicit Lock(const Card& card) noexcept : SyncLock(card.locked_ ? &card.mutex_ : nullptr) {}
};

Card::Card(CardBehaviour behaviour, Sync sync)
    : locked_(sync == Sync::Locked), behaviour_(std::move(behaviour)) {
    // No lock is needed here, because no other thread can know the card before its constructor
    // ends.
    resetLocked();
}

// Resetting the count is enough to empty the record: commandsWritten derives from it which entries
// of commands_ are valid.
void Card::clearCommands() noexcept {
    commandCount_ = 0;
    answers_ = 0;
}

// Rebuilds the window from behaviour_ and drops a pending request and the record. The caller holds
// the lock. fault_ is left as it is, so a fault survives a reset until it is changed separately.
void Card::resetLocked() {
    memory_.fill(0);
    for (std::size_t i = 0; i < kNameLength; ++i) {
        // The name fills exactly ten bytes: a shorter one is padded with spaces, so three
        // characters are followed by seven spaces, and a longer one is cut.
        memory_[window::kName + i] =
            i < behaviour_.name.size() ? static_cast<std::uint8_t>(behaviour_.name[i]) : kSpace;
    }
    memory_[window::kVersionMajor] = behaviour_.versionMajor;
    memory_[window::kVersionMinor] = behaviour_.versionMinor;
    requestPending_ = false;
    readsLeft_ = 0;
    clearCommands();
    // Just the first input is shown after a reset; the other level buffer stays zero until
    // CARD_CAPTURE2 loads it.
    storeFrame(behaviour_.input, window::kLevels400, window::kCount400);
    memory_[window::kStartCode] = behaviour_.input.startCode;
}

void Card::storeFrame(const CardInput& input, std::uint32_t buffer, std::uint32_t count) {
    // At most 512 levels are copied, and bytes beyond a shorter frame keep their earlier contents.
    const std::size_t stored = std::min(input.levels.size(), kBufferSize);
    std::copy_n(input.levels.begin(), stored, memory_.begin() + buffer);
    // The reported count is independent of what was stored. An explicit count wins; otherwise 600
    // levels store 512 bytes but report 600, which is 0x0258, as bytes 0x02 and 0x58.
    const std::size_t reported = input.count.value_or(
        static_cast<std::uint16_t>(std::min<std::size_t>(input.levels.size(), 0xFFFF)));
    memory_[count] = highByte(reported);
    memory_[count + 1] = lowByte(reported);
}

void Card::storeInputs(std::uint8_t command) {
    storeFrame(behaviour_.input, window::kLevels400, window::kCount400);
    memory_[window::kStartCode] = behaviour_.input.startCode;
    if (command == CARD_CAPTURE2) {
        storeFrame(behaviour_.input2, window::kLevels200, window::kCount200);
    }
}

// Completes an identify exchange: the reply is written, then the request byte is cleared, which is
// what tells the host to look.
void Card::answer() {
    for (std::size_t i = 0; i < kSignature.size(); ++i) {
        auto byte = static_cast<std::uint8_t>(kSignature[i]);
        // This offset counts from the start of the reply, and the altered byte stays in memory.
        // WrongSignature in read instead uses a window offset and changes just the value returned.
        if (fault_.fault == CardFault::WrongReply && fault_.offset == i) {
            byte ^= kCorruption;
        }
        memory_[window::kReply + i] = byte;
    }
    memory_[window::kRequest] = 0;
    requestPending_ = false;
    ++answers_;
}

std::uint8_t Card::read(std::uint32_t offset) noexcept {
    const Lock lock(*this);
    if (fault_.fault == CardFault::Absent || offset >= kWindowSize) {
        return kFloatingByte;
    }
    // The value is taken before answer can clear it. With answerReads at 2, two reads return the
    // request, the second one triggers the answer, and the third read gives 0.
    std::uint8_t value = memory_[offset];
    if (fault_.fault == CardFault::WrongSignature && offset == fault_.offset) {
        value ^= kCorruption;
    }
    if (offset == window::kRequest && requestPending_ && fault_.fault != CardFault::RequestStuck) {
        // This read still shows the request; the card answers after it.
        if (readsLeft_ > 0) {
            --readsLeft_;
        }
        if (readsLeft_ == 0) {
            answer();
        }
    }
    return value;
}

void Card::write(std::uint32_t offset, std::uint8_t value) noexcept {
    const Lock lock(*this);
    if (fault_.fault == CardFault::Absent || offset >= kWindowSize) {
        return;
    }
    memory_[offset] = value;
    if (offset == window::kCommand) {
        // commands_ is a ring: commandCount_ keeps growing, and its remainder picks the slot,
        // overwriting the oldest entry once the ring is full.
        commands_[static_cast<std::size_t>(commandCount_ % kCommandRecord)] = value;
        ++commandCount_;
        if (value == CARD_START || value == CARD_CAPTURE2) {
            storeInputs(value);
        }
    } else if (offset == window::kRequest) {
        if (value == 0) {
            requestPending_ = false; // the host gave up
        } else if (memory_[window::kCommand] == CARD_IDENTIFY) {
            requestPending_ = true;
            readsLeft_ = behaviour_.answerReads;
            if (readsLeft_ == 0 && fault_.fault != CardFault::RequestStuck) {
                answer();
            }
        }
    }
}

void Card::reset() {
    const Lock lock(*this);
    resetLocked();
}

void Card::setBehaviour(CardBehaviour behaviour) {
    const Lock lock(*this);
    behaviour_ = std::move(behaviour);
    resetLocked();
}

CardBehaviour Card::behaviour() const {
    const Lock lock(*this);
    return behaviour_;
}

void Card::setInput(CardInput input) {
    const Lock lock(*this);
    behaviour_.input = std::move(input);
    // While the command byte holds CARD_START2, the new input is kept but not shown. A later
    // CARD_START, CARD_CAPTURE2 or reset copies it into the window.
    if (memory_[window::kCommand] != CARD_START2) {
        storeFrame(behaviour_.input, window::kLevels400, window::kCount400);
        memory_[window::kStartCode] = behaviour_.input.startCode;
    }
}

void Card::setInput2(CardInput input) {
    const Lock lock(*this);
    behaviour_.input2 = std::move(input);
    // Under another command the frame waits in behaviour_ until CARD_CAPTURE2 is written.
    if (memory_[window::kCommand] == CARD_CAPTURE2) {
        storeFrame(behaviour_.input2, window::kLevels200, window::kCount200);
    }
}

void Card::setFault(CardFaultSpec fault) {
    const Lock lock(*this);
    fault_ = fault;
}

CardFaultSpec Card::fault() const {
    const Lock lock(*this);
    return fault_;
}

// Reads memory directly, so faults do not alter the value and a pending request is not counted
// down. An offset outside the array throws, unlike in read.
std::uint8_t Card::peek(std::uint32_t offset) const {
    const Lock lock(*this);
    return memory_.at(offset);
}

// Stores without side effects: a command poked here is not recorded and a request starts no
// exchange.
void Card::poke(std::uint32_t offset, std::uint8_t value) {
    const Lock lock(*this);
    memory_.at(offset) = value;
}

Card::Buffer Card::levels200() const {
    const Lock lock(*this);
    Buffer buffer{};
    std::copy_n(memory_.begin() + window::kLevels200, buffer.size(), buffer.begin());
    return buffer;
}

Card::Buffer Card::levels400() const {
    const Lock lock(*this);
    Buffer buffer{};
    std::copy_n(memory_.begin() + window::kLevels400, buffer.size(), buffer.begin());
    return buffer;
}

std::array<std::uint8_t, 4> Card::timing() const {
    const Lock lock(*this);
    return {memory_[window::kTiming1], memory_[window::kTiming1 + 1], memory_[window::kTiming2],
            memory_[window::kTiming2 + 1]};
}

std::uint8_t Card::commandByte() const {
    const Lock lock(*this);
    return memory_[window::kCommand];
}

std::vector<std::uint8_t> Card::commandsWritten() const {
    const Lock lock(*this);
    const std::uint64_t kept = std::min<std::uint64_t>(commandCount_, kCommandRecord);
    std::vector<std::uint8_t> commands;
    commands.reserve(static_cast<std::size_t>(kept));
    // Walks the last kept writes, oldest first. With a ring of 4 and 6 writes, i runs from 2 to 5
    // and visits slots 2, 3, 0 and 1.
    for (std::uint64_t i = commandCount_ - kept; i < commandCount_; ++i) {
        commands.push_back(commands_[static_cast<std::size_t>(i % kCommandRecord)]);
    }
    return commands;
}

std::uint64_t Card::commandCount() const {
    const Lock lock(*this);
    return commandCount_;
}

std::uint64_t Card::answers() const {
    const Lock lock(*this);
    return answers_;
}

void Card::clearRecord() {
    const Lock lock(*this);
    clearCommands();
}

} // namespace lumenio::sim
