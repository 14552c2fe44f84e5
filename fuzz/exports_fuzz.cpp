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
//   - no wait polls longer than its budget, and a call makes no more
//     accesses than its waits and steps allow;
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
// most kMaxStalls of them per seam are honoured per input.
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
constexpr int kMaxStalls = 1;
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

/// What the call in progress may touch, and what it has touched.
struct CallContext {
    std::int32_t port = 0;
    bool lpt = false;             ///< port is a parallel-port base
    bool boxPath = false;         ///< the call may touch the box's registers
    bool cardPath = false;        ///< the call may touch the card window
    std::uint32_t windowBase = 0; ///< port * 256 when reachable, else 0
    std::uint64_t accesses = 0;
    std::optional<std::uint8_t> lastControlRead; ///< since the last Control write
    std::uint64_t consecutiveStatus = 0;         ///< Status reads in a row
    std::uint64_t consecutiveRequest = 0;        ///< reads of the card's 0x23 in a row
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

  private:
    std::uint8_t nextStatus() noexcept {
        if (left_ == 0) {
            if (input_.answered()) {
                // Out of answers: alternate, so every wait ends at its first
                // or second read.
                value_ = toggle_ ? 0xFF : 0x00;
                toggle_ = !toggle_;
                left_ = 1;
            } else {
                value_ = input_.answer();
                const std::uint8_t length = input_.answer();
                if (length >= 0xF8 && stallsLeft > 0) {
                    --stallsLeft;
                    left_ = static_cast<std::uint32_t>(kPollBudget) + 1; // any wait on it times out
                } else {
                    left_ = 1U + (length & 0x07U);
                }
            }
        }
        --left_;
        return value_;
    }

    Input& input_;
    Harness& harness_;
    std::uint8_t value_ = 0;
    std::uint32_t left_ = 0;
    bool toggle_ = false;
    std::uint8_t control_ = 0x0C;
};

/// The card: window bytes from the input, or what a cooperative card holds.
class FuzzMemory final : public lumenio::PhysicalMemory {
  public:
    FuzzMemory(Input& input, Harness& harness) : input_(input), harness_(harness) {
        shadow_ = std::make_unique<std::array<std::uint8_t, kSize>>();
        shadow_->fill(0);
    }

    std::uint8_t read(std::uint32_t address) noexcept override;
    void write(std::uint32_t address, std::uint8_t value) noexcept override;

    int stallsLeft = kMaxStalls;

  private:
    static constexpr std::uint32_t kSize = lumenio::kUpperMemoryEnd - lumenio::kUpperMemoryBegin;
    std::uint8_t& at(std::uint32_t address) {
        return (*shadow_)[address - lumenio::kUpperMemoryBegin];
    }

    Input& input_;
    Harness& harness_;
    std::unique_ptr<std::array<std::uint8_t, kSize>> shadow_;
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

    /// The slot the core resolves `port` to, as the slot table lookup does.
    [[nodiscard]] const std::int32_t* channelCountOf(std::int32_t port) const {
        const lumenio::SlotTable& t = library_.slots();
        if (port == 0) {
            return nullptr;
        }
        for (std::size_t i = 0; i < lumenio::kLptBases.size(); ++i) {
            if (lumenio::kLptBases[i] == port) {
                return &t.lpt[i].channelCount;
            }
        }
        for (std::size_t i = 0; i < lumenio::SlotTable::kOverflow; ++i) {
            if (t.card[i].port == port) {
                return &t.card[i].channelCount;
            }
        }
        return &t.card[lumenio::SlotTable::kOverflow].channelCount;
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
        if (op.nestAt != 0) {
            nestAt_ = op.nestAt;
        }
        const std::optional<Guard> guard = guardOf(op.which);
        const bool refused = guard && library_.busyGuard(*guard) != 0;

        std::array<std::int32_t, 5> out{};
        out.fill(kSentinel);
        const std::size_t sendCount = sendLength(op.port);
        const std::uint64_t bound = accessBound(op, sendCount);

        switch (op.which) {
        case 1:
            library_.DMXINIT(op.port, op.a, op.b);
            // (A call nested inside it may have registered the port again.)
            if (op.port != 0 && op.nestAt == 0 && channelCountOf(op.port) != nullptr) {
                check(*channelCountOf(op.port) == op.a, "DMXINIT did not store channelCount");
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
                } else if (n > 0) {
                    check(levels.unchangedFrom(n), "box capture wrote past levelCount");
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
            break;
        }
        case 8:
            library_.DMXIDENT(op.port, out[0], out[1], out[2], out[3], out[4]);
            check(out[1] >= 0 && out[1] <= 4, "interfaceKind out of range");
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
        check(++ctx.consecutiveStatus <= 2 * static_cast<std::uint64_t>(kPollBudget) + 1,
              "Status polled past the budget");
        return nextStatus();
    }
    ctx.consecutiveStatus = 0;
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
    ctx.consecutiveStatus = 0;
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
        control_ = value;
    }
}

std::uint8_t FuzzMemory::read(std::uint32_t address) noexcept {
    harness_.onAccess();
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
    at(address) = value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness harness(data, size);
    harness.run();
    return 0;
}
