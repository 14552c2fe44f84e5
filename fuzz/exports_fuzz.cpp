// Fuzz target: random sequences of the twenty exports, with random arguments,
// against a box and a card whose every answer comes from the fuzz input
// (Status values and how long each holds, Control read-back noise, window
// bytes, a card request byte that never clears). After every call it checks
// what must hold whatever the hardware does:
//
//   - the core touches only the registers of the call's own port, never
//     reads Data or writes Status, and every Control write is one of the
//     eight read-modify-writes of the last value read: bits 5-7 clear, bit 4
//     as read;
//   - a card access lies inside the call's window, bytes 0x01-0x605, and so
//     inside the upper memory area;
//   - no wait polls longer than its budget: a wait (told from the host's
//     last Control write, see WaitStreaks) reads at most kPollBudget Status
//     values that fail its condition; the card's request byte is read at
//     most kPollBudget times in a row;
//   - a call makes no more accesses than its waits and steps allow; a send
//     that met every wait made exactly its 12 accesses per level besides
//     the Status reads, and a capture, DMXIDENT or DMXREV whose reply ended
//     at the box's end mark exactly its request's and 8 per byte;
//   - values: the levels the box latched (Data writes) and the card's level
//     buffer received are exactly the caller's; the captured levels and
//     start code, and DMXREV's text, are exactly the bytes the hostile box
//     put on its lines in nibble mode (or the card's window held), and
//     DMXIDENT's version and ident number are those of the reply it sent;
//   - caller arrays are touched only within their documented sizes (guard
//     zones around them; sends read exactly-sized heap arrays, so the
//     address sanitizer sees any over-read);
//   - errorBits holds only LINK_SEND_TIMEOUT, LINK_COMMAND_TIMEOUT and
//     LINK_IDENT_FAILED, a card's stays 0, and every guard is back at 0;
//   - a call refused by its guard (made from inside the seam while a call of
//     the same export runs) makes no access and writes nothing.
//
// Once the input runs out the hardware answers every wait at once, so every
// input ends quickly; a timeout needs an explicit stall in the input, and at
// most kMaxStalls of them per seam are honoured per input. The core is built
// with a small poll budget for this target (fuzz/CMakeLists.txt), so a stall
// costs a few hundred reads. A Status value's length byte says how long the
// box holds it:
//   0x00-0xDF  1-8 reads (low three bits + 1)
//   0xE0-0xEF  kPollBudget - 2 + (low two bits): an answer at the budget's edge
//   0xF0-0xF7  (low three bits + 1) / 8 of the budget: a slow answer within it
//   0xF8-0xFF  a stall: until the core makes another access than a Status read
#include <lumenio/library.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace {

using lumenio::Guard;
using lumenio::kPollBudget;

constexpr int kMaxOps = 48;
constexpr int kMaxStalls = 4;
constexpr std::uint64_t kBudget = static_cast<std::uint64_t>(kPollBudget);
constexpr std::int32_t kSentinel = 0x5A5A5A5A;
constexpr std::size_t kGuardZone = 16;
constexpr std::int32_t kGuardValue = static_cast<std::int32_t>(0xC0FFEE11);

/// LUMENIO_FUZZ_TRACE=1 prints every call with its access count.
bool trace() {
    // Read once, before any thread could change the environment.
    static const bool on =
        std::getenv("LUMENIO_FUZZ_TRACE") != nullptr; // NOLINT(concurrency-mt-unsafe)
    return on;
}

[[noreturn]] void violation(const char* what) {
    (void)std::fprintf(stderr, "lumenio fuzz: invariant broken: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) {
        violation(what);
    }
}

/// The fuzz input: two bytes (high first) give the length of the calls
/// section that follows; the rest are the hardware's answers. Past the end of
/// either section its reads give 0.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size)
        : data_(data), size_(size), pos_(std::min<std::size_t>(2, size)),
          end_(std::min(size, pos_ + (size >= 2 ? (std::size_t{data[0]} << 8U) | data[1] : 0))),
          answer_(end_) {}
    /// No call left to read.
    [[nodiscard]] bool empty() const noexcept { return pos_ >= end_; }
    std::uint8_t byte() noexcept { return empty() ? 0 : data_[pos_++]; }
    std::uint16_t u16() noexcept {
        const std::uint8_t high = byte();
        return static_cast<std::uint16_t>((high << 8U) | byte());
    }
    std::int32_t i32() noexcept {
        const std::uint32_t high = u16();
        return static_cast<std::int32_t>((high << 16U) | u16());
    }
    /// The hardware has no answer left.
    [[nodiscard]] bool answered() const noexcept { return answer_ >= size_; }
    std::uint8_t answer() noexcept { return answered() ? 0 : data_[answer_++]; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_;
    std::size_t end_;
    std::size_t answer_;
};

/// Which wait a run of Status reads belongs to, from the host's last
/// Control write: nInit falling (a request taken) or nAutoFd rising (a
/// nibble asked for) are followed by a wait for nAck clear; nInit rising or
/// nAutoFd falling by a wait for nAck set; nStrobe falling by a wait for
/// Busy set; a write that changes none of those lines ends a request, and in
/// a call with a Busy turn the turn's waits for Busy clear, then Busy set
/// follow. A call starts with a wait for nAck set (a send: for Busy set).
///
/// A wait reads at most kPollBudget values that fail its condition. One read
/// more may fail it where the read before the wait belongs to the run:
/// DMXDRIVE's Select check before its first wait, and the last read of the
/// Busy turn's wait for Busy clear before the wait for Busy set. Once a
/// nested call has driven the same lines, only the run's length is bounded.
class WaitStreaks {
  public:
    WaitStreaks() noexcept = default;
    /// Set up for one call: whether it has a Busy turn, a Select check, and
    /// whether it is a send.
    WaitStreaks(bool busyTurn, bool selectCheck, bool send) noexcept
        : busyTurn_(busyTurn), expect_(send ? Expect::BusySet : Expect::AckSet),
          extraFirst_(selectCheck) {}

    /// A Control write, and the Control value its read-modify-write read.
    void controlWritten(std::uint8_t read, std::uint8_t value) noexcept {
        const auto rose = static_cast<std::uint8_t>(~read & value);
        const auto fell = static_cast<std::uint8_t>(read & ~value);
        if ((fell & 0x04U) != 0 || (rose & 0x02U) != 0) {
            expect_ = Expect::AckClear;
        } else if ((rose & 0x04U) != 0 || (fell & 0x02U) != 0) {
            expect_ = Expect::AckSet;
        } else if ((fell & 0x01U) != 0) {
            expect_ = Expect::BusySet;
        } else if ((rose & 0x01U) != 0) {
            expect_ = Expect::None;
        } else {
            expect_ = busyTurn_ ? Expect::Turn : Expect::None;
        }
        extraFirst_ = false;
        endRun();
    }

    /// Any other access than a Status read ends the run.
    void endRun() noexcept {
        fail_.fill(0);
        run_ = 0;
    }

    /// A call nested inside this one drove the same lines: this call's
    /// Control writes no longer tell its waits apart. From here on only
    /// the longest run any call can make holds: the Busy turn's two waits
    /// and the read after them.
    void nestedCallRan() noexcept { nested_ = true; }

    /// Takes one Status read; returns false if its wait polled past the
    /// budget. Sets `busySetTimeout` when a wait for Busy set ran out.
    bool take(std::uint8_t status, bool& busySetTimeout) noexcept {
        for (std::size_t c = 0; c < kConditions; ++c) {
            const std::uint8_t bit = c < 2 ? 0x40 : 0x80;
            const bool met = ((status & bit) != 0) == (c % 2 == 0);
            fail_[c] = met ? 0 : fail_[c] + 1;
        }
        ++run_;
        if (nested_) {
            return run_ <= 2 * kBudget + 1;
        }
        switch (expect_) {
        case Expect::AckSet:
            return fail_[kAckSet] <= kBudget + (extraFirst_ ? 1 : 0);
        case Expect::AckClear:
            return fail_[kAckClear] <= kBudget;
        case Expect::BusySet:
            busySetTimeout = busySetTimeout || fail_[kBusySet] >= kBudget;
            return fail_[kBusySet] <= kBudget;
        case Expect::Turn:
            return fail_[kBusyClear] <= kBudget && fail_[kBusySet] <= kBudget + 1;
        case Expect::None:
            break;
        }
        return true;
    }

  private:
    enum class Expect : std::uint8_t { AckSet, AckClear, BusySet, Turn, None };
    static constexpr std::size_t kConditions = 4;
    static constexpr std::size_t kAckSet = 0;
    static constexpr std::size_t kAckClear = 1;
    static constexpr std::size_t kBusySet = 2;
    static constexpr std::size_t kBusyClear = 3;

    bool busyTurn_ = false;
    Expect expect_ = Expect::AckSet;
    bool extraFirst_ = false; ///< the call's first run may have one read more
    bool nested_ = false;
    std::uint64_t run_ = 0; ///< Status reads in the current run
    std::array<std::uint64_t, kConditions> fail_{};
};

/// Follows the nibble-mode reply on the lines: after a Control write that
/// sets nAutoFd (the host asks for a nibble), a Status read that comes right
/// after the first one with nAck 0 is the host's sample of the nibble. (A
/// drive or capture request sets nAutoFd too, but writes Control again
/// before it reads Status.) Bytes go low nibble first.
class NibbleTap {
  public:
    /// A Control write, and the Control value its read-modify-write read:
    /// one that sets nAutoFd asks for a nibble.
    void controlWritten(std::uint8_t read, std::uint8_t value) noexcept {
        asking_ = (read & 0x02U) == 0 && (value & 0x02U) != 0;
        ackLow_ = false;
        sampled_ = false;
    }
    void otherAccess() noexcept { ackLow_ = false; }
    void statusRead(std::uint8_t status) {
        if (!asking_ || sampled_) {
            return;
        }
        if (ackLow_) {
            sampled_ = true;
            nibbles_.push_back(decode(status));
            return;
        }
        ackLow_ = (status & 0x40U) == 0;
    }
    /// The whole bytes sampled so far.
    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i + 1 < nibbles_.size(); i += 2) {
            out.push_back(static_cast<std::uint8_t>(nibbles_[i] | (nibbles_[i + 1] << 4U)));
        }
        return out;
    }

  private:
    /// nError = bit 0, Select = bit 1, PError = bit 2, Busy low = bit 3. The
    /// host takes nAck into bit 3 as well: a box holds it at 0 while a
    /// nibble stands, and one that does not sends bit 3 set.
    static std::uint8_t decode(std::uint8_t status) noexcept {
        std::uint8_t n = 0;
        n |= (status & 0x08U) != 0 ? 0x1U : 0U;
        n |= (status & 0x10U) != 0 ? 0x2U : 0U;
        n |= (status & 0x20U) != 0 ? 0x4U : 0U;
        n |= (status & 0x80U) == 0 || (status & 0x40U) != 0 ? 0x8U : 0U;
        return n;
    }
    bool asking_ = false;
    bool ackLow_ = false;
    bool sampled_ = false;
    std::vector<std::uint8_t> nibbles_;
};

/// What the call in progress may touch, and what it has touched.
struct CallContext {
    std::int32_t port = 0;
    bool lpt = false;             ///< port is a parallel-port base
    bool boxPath = false;         ///< the call may touch the box's registers
    bool cardPath = false;        ///< the call may touch the card window
    std::uint32_t windowBase = 0; ///< port * 256 when reachable, else 0
    std::uint64_t accesses = 0;
    std::optional<std::uint8_t> lastControlRead; ///< since the last Control write
    std::uint64_t consecutiveRequest = 0;        ///< reads of the card's 0x23 in a row
    WaitStreaks streaks{};
    // Box accesses other than Status reads, and the level bytes latched.
    std::uint64_t otherPortAccesses = 0;
    std::vector<std::uint8_t> dataWrites;
    bool busySetTimedOut = false; ///< a Busy-set wait met the budget's end
    // The nibble-mode transfer as the box put it on the lines.
    NibbleTap nibbles{};
    // Window bytes the call read and wrote, by offset (-1: not touched).
    std::array<std::int16_t, 0x606> windowRead{};
    std::array<std::int16_t, 0x606> windowWritten{};
    bool nestedRan = false; ///< a nested call ran inside this one
};

inline bool isLptBase(std::int32_t port) {
    return port == 0x378 || port == 0x278 || port == 0x3BC;
}

/// The window base the core may use for `port`, or 0.
inline std::uint32_t windowOf(std::int32_t port) {
    const std::int64_t base = static_cast<std::int64_t>(port) * 256;
    if (base < lumenio::kUpperMemoryBegin || base + 0x606 > lumenio::kUpperMemoryEnd) {
        return 0;
    }
    return static_cast<std::uint32_t>(base);
}

class Harness;

/// The box: Status values and their durations from the input.
class FuzzPort final : public lumenio::PortIo {
  public:
    FuzzPort(Input& input, Harness& harness) : input_(input), harness_(harness) {}

    std::uint8_t in(std::uint16_t address) noexcept override;
    void out(std::uint16_t address, std::uint8_t value) noexcept override;

    int stallsLeft = kMaxStalls;

    /// A stall lasts until the core makes another access (or the call ends).
    void endStall() noexcept {
        if (stalled_) {
            stalled_ = false;
            left_ = 0;
        }
    }

  private:
    std::uint8_t nextStatus() noexcept {
        if (stalled_) {
            return value_;
        }
        if (left_ == 0) {
            if (input_.answered()) {
                // Out of answers: alternate, so every wait ends at its first
                // or second read.
                value_ = toggle_ ? 0xFF : 0x00;
                toggle_ = !toggle_;
                left_ = 1;
            } else {
                value_ = input_.answer();
                left_ = holdFor(input_.answer());
                if (left_ == 0) {
                    stalled_ = true;
                    return value_;
                }
            }
        }
        --left_;
        return value_;
    }

    /// Reads the value holds for, from its length byte; 0: a stall.
    std::uint32_t holdFor(std::uint8_t length) noexcept {
        constexpr auto budget = static_cast<std::uint32_t>(kPollBudget);
        if (length >= 0xF8) {
            if (stallsLeft > 0) {
                --stallsLeft;
                return 0;
            }
            return 1;
        }
        if (length >= 0xF0) {
            return std::max<std::uint32_t>(1, budget * ((length & 0x07U) + 1U) / 8U);
        }
        if (length >= 0xE0) {
            return budget - 2U + (length & 0x03U);
        }
        return 1U + (length & 0x07U);
    }

    Input& input_;
    Harness& harness_;
    std::uint8_t value_ = 0;
    std::uint32_t left_ = 0;
    bool stalled_ = false;
    bool toggle_ = false;
    std::uint8_t control_ = 0x0C;
};

/// The card: window bytes from the input, or what a cooperative card holds.
class FuzzMemory final : public lumenio::PhysicalMemory {
  public:
    FuzzMemory(Input& input, Harness& harness)
        : input_(input), harness_(harness), shadow_(shadow()) {}
    /// Leaves the shared shadow all zero again for the next input.
    ~FuzzMemory() {
        for (const std::uint32_t address : written_) {
            at(address) = 0;
        }
    }
    FuzzMemory(const FuzzMemory&) = delete;
    FuzzMemory& operator=(const FuzzMemory&) = delete;
    FuzzMemory(FuzzMemory&&) = delete;
    FuzzMemory& operator=(FuzzMemory&&) = delete;

    std::uint8_t read(std::uint32_t address) noexcept override;
    void write(std::uint32_t address, std::uint8_t value) noexcept override;

    int stallsLeft = kMaxStalls;

  private:
    std::uint8_t answer(std::uint32_t address) noexcept;

    static constexpr std::uint32_t kSize = lumenio::kUpperMemoryEnd - lumenio::kUpperMemoryBegin;
    using Shadow = std::array<std::uint8_t, kSize>;
    /// The memory a cooperative card holds, shared by every input: zeroing
    /// 384 KiB per input would cost more than most inputs' calls.
    static Shadow& shadow() {
        static auto* const memory = new Shadow{};
        return *memory;
    }
    std::uint8_t& at(std::uint32_t address) {
        return shadow_[address - lumenio::kUpperMemoryBegin];
    }

    Input& input_;
    Harness& harness_;
    Shadow& shadow_;
    std::vector<std::uint32_t> written_; ///< addresses to zero again
    std::uint32_t stall_ = 0;
};

/// One export call with its arguments, parsed from the input.
struct Op {
    int which = 0; ///< ordinal 1-20
    std::int32_t port = 0;
    std::int32_t a = 0;       ///< channelCount or driveParameter
    std::int32_t b = 0;       ///< mode
    std::uint8_t seed = 0;    ///< fills the caller's array of a capture or DMXREV
    std::uint32_t nestAt = 0; ///< 0: none; else the access at which `nested` runs
};

std::optional<Guard> guardOf(int which) {
    switch (which) {
    case 3:
        return Guard::DMXSENSE;
    case 4:
        return Guard::DMXCAPTURE;
    case 5:
        return Guard::DMXSEND;
    case 6:
        return Guard::DMXPTCSND;
    case 13:
        return Guard::DMXPTCHSD;
    case 15:
        return Guard::DMXSEND2;
    case 16:
        return Guard::DMXPTCSND2;
    case 17:
        return Guard::DMXPTCHSD2;
    case 18:
        return Guard::DMXCAPTURE2;
    default:
        return std::nullopt;
    }
}

class Harness {
  public:
    Harness(const std::uint8_t* data, std::size_t size)
        : input_(data, size), port_(input_, *this), memory_(input_, *this),
          library_(port_, memory_) {}

    void run() {
        for (int i = 0; i < kMaxOps && !input_.empty(); ++i) {
            const Op op = parseOp();
            std::optional<Op> nested;
            if (op.nestAt != 0) {
                nested = parseOp();
                nested->nestAt = 0;
            }
            nested_ = nested;
            call(op);
            nested_.reset();
        }
    }

    CallContext& context() { return contexts_[static_cast<std::size_t>(depth_)]; }

    /// Called by the seams before each access: runs the nested call when
    /// its moment has come.
    void onAccess() {
        CallContext& ctx = context();
        ++ctx.accesses;
        if (depth_ == 1 && nested_ && nestAt_ != 0 && ctx.accesses == nestAt_) {
            const Op inner = *nested_;
            nested_.reset();
            ctx.nestedRan = true;
            ctx.streaks.nestedCallRan();
            call(inner);
        }
    }

  private:
    std::int32_t parsePort() {
        static constexpr std::array<std::int32_t, 15> kPorts{0x378, 0x278, 0x3BC, 0xD00, 0xE00,
                                                             0xF00, 0xC80, 0xA00, 0xFF9, 0xFFA,
                                                             0,     -1,    0x9FF, 0x379, 0xC00};
        const std::uint8_t b = input_.byte();
        return (b & 0x0F) < kPorts.size() ? kPorts[b & 0x0FU] : input_.i32();
    }

    std::int32_t parseCount() {
        static constexpr std::array<std::int32_t, 12> kCounts{
            0, 1, 2, 3, 24, 512, 513, -1, 0xFFFF, 0x10000, 0x7FFFFFFF, INT32_MIN};
        const std::uint8_t b = input_.byte();
        if (b < kCounts.size()) {
            return kCounts[b];
        }
        return b < 0xF0 ? b : static_cast<std::int32_t>(input_.u16());
    }

    Op parseOp() {
        Op op;
        const std::uint8_t code = input_.byte();
        op.which = code % 24 + 1;
        if (op.which > 20) {
            op.which = 1; // DMXINIT more often: everything else needs it
        }
        op.port = parsePort();
        switch (op.which) {
        case 1:
            op.a = parseCount();
            op.b = static_cast<std::int32_t>(input_.byte() % 4);
            break;
        case 2:
        case 14:
            op.a = static_cast<std::int32_t>(input_.u16()) - 0x100; // negative ones too
            break;
        case 4:
        case 9:
        case 18:
            op.seed = input_.byte();
            break;
        default:
            break;
        }
        if ((code & 0x80) != 0) {
            op.nestAt = 1U + input_.byte();
        }
        return op;
    }

    /// The channel count of the slot the core resolves `port` to (the
    /// library's own read-only lookup), or nullptr for port 0.
    [[nodiscard]] const std::int32_t* channelCountOf(std::int32_t port) const {
        const lumenio::Library::SlotView slot = library_.slotFor(port);
        if (slot.lpt != nullptr) {
            return &slot.lpt->channelCount;
        }
        return slot.card != nullptr ? &slot.card->channelCount : nullptr;
    }

    /// Levels a send reads: the slot's channel count, cut to the loop's
    /// limit (65535 on a box, 512 on a card); 0 or less reads none.
    [[nodiscard]] std::size_t sendLength(std::int32_t port) const {
        const std::int32_t* count = channelCountOf(port);
        if (count == nullptr || *count <= 0) {
            return 0;
        }
        return static_cast<std::size_t>(std::min(*count, isLptBase(port) ? 0xFFFF : 512));
    }

    /// The most waits, and other accesses, a call of `op` may make.
    [[nodiscard]] static std::uint64_t accessBound(const Op& op, std::size_t sendCount) {
        const bool lpt = isLptBase(op.port);
        std::uint64_t waits = 0;
        std::uint64_t steps = 0;
        constexpr std::uint64_t kReply = LUMENIO_MAX_REPLY_LENGTH;
        constexpr std::uint64_t kFrame = LUMENIO_MAX_LEVELS + 1;
        switch (op.which) {
        case 1:
            steps = 6;
            break;
        case 2:
            waits = lpt ? 5 : 0;
            steps = 32;
            break;
        case 3:
        case 11:
        case 12:
            waits = lpt ? 3 : 0;
            steps = 32;
            break;
        case 4:
            waits = lpt ? 5 + 4 * kFrame : 0;
            steps = 32 + 12 * kFrame + LUMENIO_MAX_LEVELS;
            break;
        case 5:
            waits = lpt ? sendCount + 1 : 0;
            steps = 12 * sendCount + 4;
            break;
        case 8:
            waits = lpt ? 5 + 4 * kReply + 3 : 1;
            steps = 64 + 12 * kReply;
            break;
        case 9:
            waits = lpt ? 5 + 4 * kReply : 0;
            steps = 64 + 12 * kReply;
            break;
        case 14:
        case 15:
        case 18:
            steps = lpt ? 0 : 8 + LUMENIO_MAX_LEVELS;
            break;
        default:
            break; // the disabled entries, LIBVER and DMXDEMO touch nothing
        }
        return waits * static_cast<std::uint64_t>(kPollBudget) + steps;
    }

    struct Array {
        std::vector<std::int32_t> storage;
        std::size_t size;
        std::vector<std::int32_t> before;

        Array(std::size_t n, std::uint8_t seed)
            : storage(n + 2 * kGuardZone, kGuardValue), size(n) {
            for (std::size_t i = 0; i < n; ++i) {
                storage[kGuardZone + i] = static_cast<std::int32_t>(
                    (0x01110000U | (i & 0xFFFFU)) ^ (static_cast<std::size_t>(seed) * 0x01010101U));
            }
            before = storage;
        }
        std::int32_t* data() { return storage.data() + kGuardZone; }
        [[nodiscard]] std::int32_t at(std::size_t i) const { return storage[kGuardZone + i]; }
        [[nodiscard]] bool guardsIntact() const {
            for (std::size_t i = 0; i < kGuardZone; ++i) {
                if (storage[i] != kGuardValue || storage[kGuardZone + size + i] != kGuardValue) {
                    return false;
                }
            }
            return true;
        }
        [[nodiscard]] bool unchangedFrom(std::size_t first) const {
            return std::equal(storage.begin() + static_cast<std::ptrdiff_t>(kGuardZone + first),
                              storage.end(),
                              before.begin() + static_cast<std::ptrdiff_t>(kGuardZone + first));
        }
        /// Bits 8-31 of elements [0, n) as the caller passed them.
        [[nodiscard]] bool highBitsKept(std::size_t n) const {
            for (std::size_t i = 0; i < n; ++i) {
                if (((storage[kGuardZone + i] ^ before[kGuardZone + i]) & ~0xFF) != 0) {
                    return false;
                }
            }
            return true;
        }
    };

    [[nodiscard]] std::optional<lumenio::LptSlot> lptSlotOf(std::int32_t port) const {
        for (std::size_t i = 0; i < lumenio::kLptBases.size(); ++i) {
            if (lumenio::kLptBases[i] == port) {
                return library_.slots().lpt[i];
            }
        }
        return std::nullopt;
    }

    /// The captured start code and levels are exactly the bytes the box put
    /// on its lines: the first one is the start code unless on a fast link.
    static void checkBoxCapture(const CallContext& ctx, const lumenio::LptSlot& before,
                                std::int32_t startCode, const Array& levels, std::size_t n) {
        const std::vector<std::uint8_t> sent = ctx.nibbles.bytes();
        const std::size_t first = before.fastLink != 0 ? 0 : 1;
        if (trace()) {
            (void)std::fprintf(stderr,
                               "  capture: start code %d, %zu levels; the box sent %zu bytes\n",
                               startCode, n, sent.size());
        }
        if (first == 1 && !sent.empty()) {
            check(startCode == sent[0], "captured start code is not the byte the box sent");
        } else {
            check(startCode == 0, "a start code where the box sent none");
        }
        check(n == 0 || first + n <= sent.size(), "captured more levels than the box sent");
        for (std::size_t i = 0; i < n; ++i) {
            check(levels.at(i) == sent[first + i], "captured level is not the byte the box sent");
        }
        if (n > 0) { // the frame ended at the box's end mark
            check(sent.size() == first + n, "a capture ended before the box's end mark");
            checkReplyAccesses(ctx, kCaptureRequest, first + n);
        }
    }

    // Accesses other than Status reads of a request that the box took: the
    // capture request's set-up and pulse (six Control read-modify-writes), a
    // command's (four, and the command byte on Data).
    static constexpr std::uint64_t kCaptureRequest = std::uint64_t{6} * 2;
    static constexpr std::uint64_t kCommandRequest = std::uint64_t{6} * 2 + 1;
    // Per nibble-mode byte: four Control read-modify-writes.
    static constexpr std::uint64_t kPerReplyByte = std::uint64_t{4} * 2;

    /// A reply that ended at its end mark after `bytes` bytes took exactly
    /// its request's and its bytes' Control and Data accesses.
    static void checkReplyAccesses(const CallContext& ctx, std::uint64_t request,
                                   std::size_t bytes) {
        check(ctx.otherPortAccesses == request + kPerReplyByte * bytes,
              "a reply made other than its request's and 8 accesses per byte besides Status "
              "reads");
    }

    /// The byte the call got from window offset `offset`: the last value it
    /// read there, 0xFF from a window the core never touches, -1 if unread.
    static std::int32_t windowByte(const CallContext& ctx, std::size_t offset) {
        return ctx.windowBase == 0 ? 0xFF : ctx.windowRead[offset];
    }

    /// A card capture returns the bytes the window held when the core read them.
    static void checkCardCapture(const CallContext& ctx, bool buffer400, std::int32_t startCode,
                                 const Array& levels, std::size_t n) {
        const std::uint32_t buffer = buffer400 ? 0x400 : 0x200;
        for (std::size_t i = 0; i < n; ++i) {
            check((levels.at(i) & 0xFF) == windowByte(ctx, buffer + i),
                  "card capture level is not the byte the window held");
        }
        // An offline card is not read; one the core cannot reach reads 0xFF
        // throughout, so its count (0xFFFF) gives 512 levels.
        const bool readStart = ctx.windowBase == 0 ? n > 0 : ctx.windowRead[0x19] >= 0;
        if (buffer400 && readStart) {
            check(startCode == windowByte(ctx, 0x19), "card start code is not the window's");
        } else {
            check(startCode == 0, "a start code without a read of the card's start code");
        }
    }

    /// The box latched exactly the caller's levels, in order; a send that met
    /// every wait latched all of them with 12 accesses each besides the
    /// Status reads. A card's level buffer received exactly the caller's.
    static void checkSent(const CallContext& ctx, int which,
                          const std::optional<lumenio::LptSlot>& before, const std::int32_t* levels,
                          std::size_t count) {
        if (before) {
            if (which != 5) {
                check(ctx.accesses == 0, "DMXSEND2 touched a box");
                return;
            }
            check(ctx.dataWrites.size() <= count, "the box latched more levels than the frame");
            for (std::size_t i = 0; i < ctx.dataWrites.size(); ++i) {
                check(ctx.dataWrites[i] == static_cast<std::uint8_t>(levels[i]),
                      "the box latched a level the caller did not send");
            }
            const bool sends = before->online != 0 && before->mode == 1 && count > 0;
            if (!sends) {
                check(ctx.accesses == 0, "a send that may not send touched the box");
            } else if (!ctx.busySetTimedOut) {
                check(ctx.dataWrites.size() == count, "a send met every wait but dropped levels");
                check(ctx.otherPortAccesses == 12 * count,
                      "a send made other than 12 accesses per level besides Status reads");
            }
            return;
        }
        if (ctx.windowBase == 0) {
            return;
        }
        const std::uint32_t buffer = which == 5 ? 0x200 : 0x400;
        std::size_t written = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::int16_t got = ctx.windowWritten[buffer + i];
            if (got >= 0) {
                ++written;
                check(got == static_cast<std::uint8_t>(levels[i]),
                      "the card received a level the caller did not send");
            }
        }
        check(written == 0 || written == count, "the card received part of a frame");
    }

    /// DMXIDENT's version and ident number are those of the reply the box sent.
    static void checkIdent(const CallContext& ctx, const std::array<std::int32_t, 5>& out) {
        const std::vector<std::uint8_t> sent = ctx.nibbles.bytes();
        if (out[0] != 0 || sent.empty() ||
            (out[1] != LUMENIO_KIND_BOX && out[1] != LUMENIO_KIND_BOX_FAST)) {
            return;
        }
        const auto byteAt = [&sent](std::size_t i) -> std::int32_t {
            return i < sent.size() ? sent[i] : -1;
        };
        const bool extended = byteAt(10) >= 0 && byteAt(10) != 0x20;
        std::uint32_t ident = 0;
        for (std::size_t k = 0; k < 5 && extended; ++k) {
            if (byteAt(19 + k) >= 0) {
                ident |= (static_cast<std::uint32_t>(byteAt(19 + k)) & 0x0FU) << (4 * (4 - k));
            }
        }
        check(out[4] == static_cast<std::int32_t>(ident), "ident number is not the reply's digits");
        check(out[2] == (byteAt(26) >= 0 ? byteAt(26) : kSentinel),
              "versionMajor is not byte 26 of the reply");
        auto minor = static_cast<std::uint32_t>(kSentinel);
        if (byteAt(28) >= 0) {
            minor = (minor & ~0xFF00U) | (static_cast<std::uint32_t>(byteAt(28)) << 8U);
        }
        if (byteAt(29) >= 0) {
            minor = (minor & ~0xFFU) | static_cast<std::uint32_t>(byteAt(29));
        }
        check(out[3] == static_cast<std::int32_t>(minor), "versionMinor is not bytes 28-29");
        checkReplyAccesses(ctx, kCommandRequest, sent.size());
    }

    void call(const Op& op) {
        ++depth_;
        check(depth_ < static_cast<int>(contexts_.size()), "calls nested too deep");
        CallContext& ctx = context();
        ctx = CallContext{};
        ctx.port = op.port;
        ctx.lpt = isLptBase(op.port);
        ctx.boxPath = ctx.lpt;
        ctx.cardPath = !ctx.lpt && op.port != 0;
        ctx.windowBase = windowOf(op.port);
        ctx.windowRead.fill(-1);
        // DMXDRIVE, DMXCAPTURE, DMXIDENT and DMXREV have a Busy turn; DMXDRIVE
        // reads Select first.
        ctx.streaks = WaitStreaks(op.which == 2 || op.which == 4 || op.which == 8 || op.which == 9,
                                  op.which == 2, op.which == 5);
        ctx.windowWritten.fill(-1);
        const std::optional<lumenio::LptSlot> lptBefore = lptSlotOf(op.port);
        if (op.nestAt != 0) {
            nestAt_ = op.nestAt;
        }
        const std::optional<Guard> guard = guardOf(op.which);
        const bool refused = guard && library_.busyGuard(*guard) != 0;
        if (trace()) {
            (void)std::fprintf(stderr, "%*sbegin %d port 0x%X\n", 2 * depth_, "", op.which,
                               static_cast<unsigned>(op.port));
        }

        std::array<std::int32_t, 5> out{};
        out.fill(kSentinel);
        const std::size_t sendCount = sendLength(op.port);
        const std::uint64_t bound = accessBound(op, sendCount);

        switch (op.which) {
        case 1:
            library_.DMXINIT(op.port, op.a, op.b);
            // (A call nested inside it may have registered the port again.)
            if (const std::int32_t* count = channelCountOf(op.port);
                op.port != 0 && op.nestAt == 0 && count != nullptr) {
                check(*count == op.a, "DMXINIT did not store channelCount");
            }
            break;
        case 2:
            library_.DMXDRIVE(op.port, op.a, out[0]);
            check(out[0] >= 0 && out[0] <= 2, "DMXDRIVE result out of range");
            break;
        case 3:
            library_.DMXSENSE(op.port, out[0], out[1]);
            if (!refused) {
                check((out[0] & ~(0x100 | 0xC4)) == 0, "DMXSENSE result has stray bits");
                check(out[1] == kSentinel || out[1] == 0 || out[1] == 1, "senseFlag out of range");
            }
            break;
        case 4:
        case 18: {
            Array levels(LUMENIO_MAX_LEVELS, op.seed);
            if (op.which == 4) {
                library_.DMXCAPTURE(op.port, out[0], out[1], levels.data());
            } else {
                library_.DMXCAPTURE2(op.port, out[0], out[1], levels.data());
            }
            check(levels.guardsIntact(), "capture wrote outside the 512 levels");
            if (!refused && !(op.which == 18 && ctx.lpt)) {
                check(out[0] >= 0 && out[0] <= 0xFF, "startCode out of range");
                check(out[1] >= 0 && out[1] <= LUMENIO_MAX_LEVELS, "levelCount out of range");
                const auto n = static_cast<std::size_t>(out[1]);
                if (!ctx.lpt) {
                    check(levels.unchangedFrom(n), "card capture wrote past levelCount");
                    check(levels.highBitsKept(n), "card capture changed bits 8-31");
                    checkCardCapture(ctx, op.which == 4, out[0], levels, n);
                } else if (n > 0) {
                    check(levels.unchangedFrom(n), "box capture wrote past levelCount");
                }
                if (ctx.lpt && !ctx.nestedRan && lptBefore) {
                    checkBoxCapture(ctx, *lptBefore, out[0], levels, n);
                }
            } else {
                check(out[0] == kSentinel && out[1] == kSentinel && levels.unchangedFrom(0),
                      "a capture that does nothing wrote");
            }
            break;
        }
        case 5:
        case 15: {
            // Exactly the elements a send may read, on the heap: any read
            // past them is an address-sanitizer finding.
            std::unique_ptr<std::int32_t[]> exact(new std::int32_t[sendCount]);
            for (std::size_t i = 0; i < sendCount; ++i) {
                exact[i] = static_cast<std::int32_t>(i * 37U);
            }
            if (op.which == 5) {
                library_.DMXSEND(op.port, exact.get());
            } else {
                library_.DMXSEND2(op.port, exact.get());
            }
            for (std::size_t i = 0; i < sendCount; ++i) {
                check(exact[i] == static_cast<std::int32_t>(i * 37U), "a send wrote its levels");
            }
            if (!refused && !ctx.nestedRan) {
                checkSent(ctx, op.which, lptBefore, exact.get(), sendCount);
            }
            break;
        }
        case 8:
            library_.DMXIDENT(op.port, out[0], out[1], out[2], out[3], out[4]);
            check(out[1] >= 0 && out[1] <= 4, "interfaceKind out of range");
            if (ctx.lpt && !ctx.nestedRan) {
                checkIdent(ctx, out);
            }
            break;
        case 9: {
            Array text(LUMENIO_MAX_REPLY_LENGTH, op.seed);
            library_.DMXREV(op.port, out[0], text.data());
            check(text.guardsIntact(), "DMXREV wrote outside LUMENIO_MAX_REPLY_LENGTH elements");
            check(out[0] >= 0 && out[0] <= LUMENIO_MAX_REPLY_LENGTH, "textLength out of range");
            if (out[0] > 0) {
                check(text.unchangedFrom(static_cast<std::size_t>(out[0])),
                      "DMXREV wrote past textLength");
            }
            if (!ctx.lpt) {
                check(out[0] == 0 || out[0] == 15, "card text is not 15 characters");
                check(text.unchangedFrom(15) && text.highBitsKept(15),
                      "card DMXREV wrote more than the low bytes of 15 elements");
                if (out[0] == 15) {
                    for (std::size_t i = 0; i < 10; ++i) {
                        check((text.at(i) & 0xFF) == windowByte(ctx, 1 + i),
                              "card DMXREV text is not the name field it read");
                    }
                }
            } else if (!ctx.nestedRan) {
                const std::vector<std::uint8_t> sent = ctx.nibbles.bytes();
                const auto n = static_cast<std::size_t>(out[0]);
                check(n <= sent.size(), "DMXREV returned more text than the box sent");
                for (std::size_t i = 0; i < n; ++i) {
                    check(text.at(i) == sent[i], "DMXREV text is not the bytes the box sent");
                }
                if (n > 0) { // the reply ended at the box's end mark
                    check(sent.size() == n, "DMXREV ended before the box's end mark");
                    checkReplyAccesses(ctx, kCommandRequest, n);
                }
            }
            break;
        }
        case 10:
            lumenio::Library::LIBVER(out[0]);
            check(out[0] == LUMENIO_LIBVER_VALUE, "LIBVER value");
            break;
        case 11:
            library_.DMXSTANDARD(op.port);
            break;
        case 12:
            library_.DMXRELAX(op.port);
            break;
        case 14:
            library_.DMXDRIVE2(op.port, op.a, out[0]);
            check(ctx.lpt ? out[0] == kSentinel : out[0] == 0, "DMXDRIVE2 result");
            break;
        case 6:
            library_.DMXPTCSND();
            break;
        case 13:
            library_.DMXPTCHSD();
            break;
        case 16:
            library_.DMXPTCSND2();
            break;
        case 17:
            library_.DMXPTCHSD2();
            break;
        case 7:
            lumenio::Library::DMXDELTACAP();
            break;
        case 19:
            lumenio::Library::DMXDELTACAP2();
            break;
        case 20:
            library_.DMXDEMO(op.port);
            break;
        default:
            violation("no such export");
        }

        if (trace()) {
            (void)std::fprintf(stderr, "%*scall %d port 0x%X args %d %d: %llu accesses%s\n",
                               2 * depth_, "", op.which, static_cast<unsigned>(op.port), op.a, op.b,
                               static_cast<unsigned long long>(context().accesses),
                               refused ? " (refused)" : "");
        }
        check(context().accesses <= bound, "a call made more accesses than its waits allow");
        if (refused) {
            check(context().accesses == 0, "a refused call touched the hardware");
            check(
                std::all_of(out.begin(), out.end(), [](std::int32_t v) { return v == kSentinel; }),
                "a refused call wrote an output");
        }
        --depth_;
        port_.endStall();
        checkState();
    }

    void checkState() const {
        const lumenio::SlotTable& t = library_.slots();
        for (const lumenio::LptSlot& s : t.lpt) {
            check((s.errorBits & ~(LINK_SEND_TIMEOUT | LINK_COMMAND_TIMEOUT | LINK_IDENT_FAILED)) ==
                      0,
                  "errorBits holds a bit other than 0x04, 0x40, 0x80");
            check(s.fastLink == 0 || s.fastLink == 0xFF, "fastLink not 0 or 0xFF");
            check(s.identExtended == 0 || s.identExtended == 0xFF, "identExtended not 0 or 0xFF");
            check((static_cast<std::uint32_t>(s.identValue) >> 20U) == 0, "identValue bits 20-31");
            check(s.online == 0 || s.online == 1, "online not 0 or 1");
            check(s.firstSense == 0 || s.firstSense == 1, "firstSense not 0 or 1");
        }
        for (const lumenio::CardSlot& s : t.card) {
            check(s.errorBits == 0, "a card slot recorded an error bit");
        }
        if (depth_ == 0) {
            for (std::size_t g = 0; g < lumenio::kGuardCount; ++g) {
                check(library_.busyGuard(static_cast<Guard>(g)) == 0, "a guard stayed taken");
            }
        }
    }

    Input input_;
    FuzzPort port_;
    FuzzMemory memory_;
    lumenio::Library library_;
    std::array<CallContext, 3> contexts_{};
    int depth_ = 0;
    std::optional<Op> nested_;
    std::uint32_t nestAt_ = 0;
};

std::uint8_t FuzzPort::in(std::uint16_t address) noexcept {
    harness_.onAccess();
    CallContext& ctx = harness_.context();
    check(ctx.boxPath, "a port read on a call that names no box");
    const auto base = static_cast<std::uint16_t>(ctx.port);
    check(address == base + 1 || address == base + 2, "a read of a register not Status or Control");
    if (address == base + 1) {
        const std::uint8_t status = nextStatus();
        check(ctx.streaks.take(status, ctx.busySetTimedOut),
              "a wait polled Status past its budget");
        ctx.nibbles.statusRead(status);
        return status;
    }
    endStall();
    ctx.streaks.endRun();
    ctx.nibbles.otherAccess();
    ++ctx.otherPortAccesses;
    // Bits 4-7 read back as the port likes (here: as the Status lines last
    // read): the core must clear 5-7 and keep 4.
    const auto value = static_cast<std::uint8_t>((control_ & 0x0FU) | (value_ & 0xF0U));
    ctx.lastControlRead = value;
    return value;
}

void FuzzPort::out(std::uint16_t address, std::uint8_t value) noexcept {
    harness_.onAccess();
    CallContext& ctx = harness_.context();
    check(ctx.boxPath, "a port write on a call that names no box");
    const auto base = static_cast<std::uint16_t>(ctx.port);
    check(address == base || address == base + 2, "a write to a register not Data or Control");
    endStall();
    ctx.streaks.endRun();
    ctx.nibbles.otherAccess();
    ++ctx.otherPortAccesses;
    if (address == base) {
        ctx.dataWrites.push_back(value);
    }
    if (address == base + 2) {
        check(ctx.lastControlRead.has_value(), "a Control write not preceded by a Control read");
        const std::uint8_t read = *ctx.lastControlRead;
        check((value & 0xE0U) == 0, "a Control write with bits 5-7 set");
        check((value & 0x10U) == (read & 0x10U), "a Control write that did not keep bit 4");
        const std::uint8_t kept = read & 0x1FU;
        const std::array<std::uint8_t, 8> allowed{
            static_cast<std::uint8_t>(kept & 0x1DU), static_cast<std::uint8_t>(kept & 0x17U),
            static_cast<std::uint8_t>(kept & 0x1BU), static_cast<std::uint8_t>(kept & 0x1EU),
            static_cast<std::uint8_t>(kept | 0x01U), static_cast<std::uint8_t>(kept | 0x02U),
            static_cast<std::uint8_t>(kept | 0x04U), static_cast<std::uint8_t>(kept | 0x08U)};
        check(std::find(allowed.begin(), allowed.end(), value) != allowed.end(),
              "a Control write that is not one of the eight read-modify-writes");
        ctx.lastControlRead.reset();
        ctx.nibbles.controlWritten(read, value);
        ctx.streaks.controlWritten(read, value);
        control_ = value;
    }
}

std::uint8_t FuzzMemory::read(std::uint32_t address) noexcept {
    harness_.onAccess();
    const std::uint8_t value = answer(address);
    CallContext& ctx = harness_.context();
    ctx.windowRead[address - ctx.windowBase] = value;
    return value;
}

std::uint8_t FuzzMemory::answer(std::uint32_t address) noexcept {
    CallContext& ctx = harness_.context();
    check(address >= lumenio::kUpperMemoryBegin && address < lumenio::kUpperMemoryEnd,
          "a window read outside the upper memory area");
    check(ctx.cardPath && ctx.windowBase != 0, "a window read on a call that names no card");
    check(address >= ctx.windowBase + 0x01 && address <= ctx.windowBase + 0x605,
          "a window read outside the call's window bytes 0x01-0x605");
    const std::uint32_t offset = address - ctx.windowBase;
    if (offset == 0x23) {
        check(++ctx.consecutiveRequest <= static_cast<std::uint64_t>(kPollBudget),
              "request byte polled past the budget");
    } else {
        ctx.consecutiveRequest = 0;
    }
    if (stall_ > 0) {
        --stall_;
        return 0x03; // the request byte does not clear
    }
    if (!input_.answered()) {
        const std::uint8_t b = input_.answer();
        if (b >= 0xF8 && stallsLeft > 0) {
            --stallsLeft;
            stall_ = static_cast<std::uint32_t>(kPollBudget);
            return 0x03;
        }
        if ((b & 0x80U) != 0) {
            return input_.answer();
        }
    }
    // A card that answers: its signature, its reply and a cleared request.
    static constexpr std::array<std::uint8_t, 6> kSignature{'D', 'M', 'X', 'O', 'E', 'M'};
    if (offset >= 0x01 && offset <= 0x06) {
        return kSignature[offset - 0x01];
    }
    if (offset >= 0x600 && offset <= 0x605) {
        return kSignature[offset - 0x600];
    }
    if (offset == 0x23) {
        return 0;
    }
    return at(address);
}

void FuzzMemory::write(std::uint32_t address, std::uint8_t value) noexcept {
    harness_.onAccess();
    CallContext& ctx = harness_.context();
    check(address >= lumenio::kUpperMemoryBegin && address < lumenio::kUpperMemoryEnd,
          "a window write outside the upper memory area");
    check(ctx.cardPath && ctx.windowBase != 0, "a window write on a call that names no card");
    check(address >= ctx.windowBase + 0x01 && address <= ctx.windowBase + 0x605,
          "a window write outside the call's window bytes 0x01-0x605");
    ctx.consecutiveRequest = 0;
    ctx.windowWritten[address - ctx.windowBase] = value;
    written_.push_back(address);
    at(address) = value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness harness(data, size);
    harness.run();
    return 0;
}
