// Fuzz target: random sequences of the twenty exports, with random arguments,
// against a box and a card whose every answer comes from the fuzz input
// (hostile.hpp). After every call it checks what must hold whatever the
// hardware does (invariants.hpp):
//
//   - the core touches only the registers of the call's own port, never
//     reads Data or writes Status, and every Control write is one of the
//     eight read-modify-writes of the last value read: bits 5-7 clear, bit 4
//     as read;
//   - a card access lies inside the call's window, bytes 0x01-0x605, and so
//     inside the upper memory area;
//   - no wait polls longer than its budget: a wait (told from the host's
//     last Control write, see WaitStreaks) reads at most kBudget Status
//     values that fail its condition; the card's request byte is read at
//     most kBudget times in a row;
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
// This file is the target itself: it reads the calls from the input, makes
// them (a call may run nested inside another, from inside the seam) and
// hands their results to the checks.
#include "hostile.hpp"
#include "invariants.hpp"

#include <lumenio/library.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

using namespace lumenio::fuzz; // NOLINT(google-build-using-namespace): the target's own parts
using lumenio::Guard;

constexpr int kMaxOps = 48;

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

/// The records of the call in progress and of the calls nested in it. Made
/// once for all inputs: each call's start forgets only what the last one
/// touched.
std::array<CallContext, 3>& contexts() {
    static auto* const records = new std::array<CallContext, 3>{};
    return *records;
}

/// Reads the calls from the input and makes them.
class Ops {
  public:
    explicit Ops(Input& input) : input_(input) {}

    Op next() {
        Op op;
        const std::uint8_t code = input_.byte();
        op.which = code % 24 + 1;
        if (op.which > 20) {
            op.which = 1; // DMXINIT more often: everything else needs it
        }
        op.port = port();
        switch (op.which) {
        case 1:
            op.a = count();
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

  private:
    std::int32_t port() {
        static constexpr std::array<std::int32_t, 15> kPorts{0x378, 0x278, 0x3BC, 0xD00, 0xE00,
                                                             0xF00, 0xC80, 0xA00, 0xFF9, 0xFFA,
                                                             0,     -1,    0x9FF, 0x379, 0xC00};
        const std::uint8_t b = input_.byte();
        return (b & 0x0F) < kPorts.size() ? kPorts[b & 0x0FU] : input_.i32();
    }

    std::int32_t count() {
        static constexpr std::array<std::int32_t, 12> kCounts{
            0, 1, 2, 3, 24, 512, 513, -1, 0xFFFF, 0x10000, 0x7FFFFFFF, INT32_MIN};
        const std::uint8_t b = input_.byte();
        if (b < kCounts.size()) {
            return kCounts[b];
        }
        return b < 0xF0 ? b : static_cast<std::int32_t>(input_.u16());
    }

    Input& input_;
};

class Harness final : public CallWatch {
  public:
    Harness(const std::uint8_t* data, std::size_t size)
        : input_(data, size), ops_(input_), box_(input_, *this), card_(input_, *this),
          library_(box_, card_) {
        current_ = contexts().data();
    }

    void run() {
        for (int i = 0; i < kMaxOps && !input_.empty(); ++i) {
            const Op op = ops_.next();
            std::optional<Op> nested;
            if (op.nestAt != 0) {
                nested = ops_.next();
                nested->nestAt = 0;
            }
            nested_ = nested;
            call(op);
            nested_.reset();
            arm();
        }
    }

  private:
    void runNested() override {
        const Op inner = *nested_;
        nested_.reset();
        arm();
        current_->nestedCallRan();
        call(inner);
    }

    CallContext& context() { return *current_; }
    /// Enters (+1) or leaves (-1) a call.
    void nest(int step) {
        depth_ += step;
        check(depth_ < static_cast<int>(contexts().size()), "calls nested too deep");
        current_ = &contexts()[static_cast<std::size_t>(depth_)];
        arm();
    }
    /// A nested call runs only inside an outermost call, once, at its access nestAt_.
    void arm() noexcept { trigger_ = depth_ == 1 && nested_ && nestAt_ != 0 ? nestAt_ : 0; }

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

    [[nodiscard]] std::optional<lumenio::LptSlot> lptSlotOf(std::int32_t port) const {
        for (std::size_t i = 0; i < lumenio::kLptBases.size(); ++i) {
            if (lumenio::kLptBases[i] == port) {
                return library_.slots().lpt[i];
            }
        }
        return std::nullopt;
    }

    /// What one call starts from and ends with.
    struct Call {
        const Op& op;
        bool refused = false;                   ///< its guard was taken
        std::optional<lumenio::LptSlot> before; ///< its box's slot before it
        std::array<std::int32_t, 5> out{};
    };

    void call(const Op& op) {
        nest(+1);
        // DMXDRIVE, DMXCAPTURE, DMXIDENT and DMXREV have a Busy turn; DMXDRIVE
        // reads Select first.
        context().begin(
            op.port, WaitStreaks(op.which == 2 || op.which == 4 || op.which == 8 || op.which == 9,
                                 op.which == 2, op.which == 5));
        Call c{.op = op, .refused = false, .before = lptSlotOf(op.port), .out = {}};
        c.out.fill(kSentinel);
        if (op.nestAt != 0) {
            nestAt_ = op.nestAt;
            arm();
        }
        const std::optional<Guard> guard = guardOf(op.which);
        c.refused = guard && library_.busyGuard(*guard) != 0;
        if (trace()) {
            (void)std::fprintf(stderr, "%*sbegin %d port 0x%X\n", 2 * depth_, "", op.which,
                               static_cast<unsigned>(op.port));
        }
        const std::size_t sendCount = sendLength(op.port);
        const std::uint64_t bound = accessBound(op.which, op.port, sendCount);

        make(c, sendCount);

        const CallContext& ctx = context();
        if (trace()) {
            (void)std::fprintf(stderr, "%*scall %d port 0x%X args %d %d: %llu accesses%s\n",
                               2 * depth_, "", op.which, static_cast<unsigned>(op.port), op.a, op.b,
                               static_cast<unsigned long long>(ctx.accesses()),
                               c.refused ? " (refused)" : "");
        }
        check(ctx.accesses() <= bound, "a call made more accesses than its waits allow");
        if (c.refused) {
            check(ctx.accesses() == 0, "a refused call touched the hardware");
            check(std::all_of(c.out.begin(), c.out.end(),
                              [](std::int32_t v) { return v == kSentinel; }),
                  "a refused call wrote an output");
        }
        nest(-1);
        box_.endStall();
        checkState(library_, depth_ == 0);
    }

    /// Makes the call and checks what it returned.
    void make(Call& c, std::size_t sendCount) {
        const Op& op = c.op;
        std::array<std::int32_t, 5>& out = c.out;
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
            if (!c.refused) {
                check((out[0] & ~(0x100 | 0xC4)) == 0, "DMXSENSE result has stray bits");
                check(out[1] == kSentinel || out[1] == 0 || out[1] == 1, "senseFlag out of range");
            }
            break;
        case 4:
        case 18:
            capture(c);
            break;
        case 5:
        case 15:
            send(c, sendCount);
            break;
        case 8:
            library_.DMXIDENT(op.port, out[0], out[1], out[2], out[3], out[4]);
            check(out[1] >= 0 && out[1] <= 4, "interfaceKind out of range");
            if (context().lpt() && !context().nestedRan()) {
                checkIdent(context(), out);
            }
            break;
        case 9: {
            CallerArray text(LUMENIO_MAX_REPLY_LENGTH, op.seed);
            library_.DMXREV(op.port, out[0], text.data());
            check(text.guardsIntact(), "DMXREV wrote outside LUMENIO_MAX_REPLY_LENGTH elements");
            check(out[0] >= 0 && out[0] <= LUMENIO_MAX_REPLY_LENGTH, "textLength out of range");
            if (out[0] > 0) {
                check(text.unchangedFrom(static_cast<std::size_t>(out[0])),
                      "DMXREV wrote past textLength");
            }
            checkRevision(context(), out[0], text);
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
            check(context().lpt() ? out[0] == kSentinel : out[0] == 0, "DMXDRIVE2 result");
            break;
        default:
            makeInert(op);
        }
    }

    /// The disabled entries and DMXDEMO: they touch no hardware.
    void makeInert(const Op& op) {
        switch (op.which) {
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
    }

    void capture(Call& c) {
        const Op& op = c.op;
        std::array<std::int32_t, 5>& out = c.out;
        CallerArray levels(LUMENIO_MAX_LEVELS, op.seed);
        if (op.which == 4) {
            library_.DMXCAPTURE(op.port, out[0], out[1], levels.data());
        } else {
            library_.DMXCAPTURE2(op.port, out[0], out[1], levels.data());
        }
        check(levels.guardsIntact(), "capture wrote outside the 512 levels");
        const CallContext& ctx = context();
        if (c.refused || (op.which == 18 && ctx.lpt())) {
            check(out[0] == kSentinel && out[1] == kSentinel && levels.unchangedFrom(0),
                  "a capture that does nothing wrote");
            return;
        }
        check(out[0] >= 0 && out[0] <= 0xFF, "startCode out of range");
        check(out[1] >= 0 && out[1] <= LUMENIO_MAX_LEVELS, "levelCount out of range");
        const auto n = static_cast<std::size_t>(out[1]);
        if (!ctx.lpt()) {
            check(levels.unchangedFrom(n), "card capture wrote past levelCount");
            check(levels.highBitsKept(n), "card capture changed bits 8-31");
            checkCardCapture(ctx, op.which == 4, out[0], levels, n);
        } else if (n > 0) {
            check(levels.unchangedFrom(n), "box capture wrote past levelCount");
        }
        if (ctx.lpt() && !ctx.nestedRan() && c.before) {
            checkBoxCapture(ctx, *c.before, out[0], levels, n);
        }
    }

    void send(Call& c, std::size_t sendCount) {
        const Op& op = c.op;
        // Exactly the elements a send may read, on the heap: any read
        // past them is an address-sanitizer finding.
        const std::unique_ptr<std::int32_t[]> exact(new std::int32_t[sendCount]);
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
        if (!c.refused && !context().nestedRan()) {
            checkSent(context(), op.which, c.before, exact.get(), sendCount);
        }
    }

    Input input_;
    Ops ops_;
    HostileBox box_;
    HostileCard card_;
    lumenio::Library library_;
    int depth_ = 0;
    std::optional<Op> nested_;
    std::uint32_t nestAt_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness harness(data, size);
    harness.run();
    return 0;
}
