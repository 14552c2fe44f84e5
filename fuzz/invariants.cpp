/*
 * Judges the core by its accesses, and ends the process at the first check that fails.
 * CallContext::begin() resets a record, the hardware then reports each access to it, and the
 * record checks the address and the Control rules while WaitStreaks and NibbleTap follow the
 * lines. After the call, the check functions compare its outputs and the caller's arrays with what
 * the record gathered. They need the record of exactly one call, so begin() must come before the
 * first access and may not reuse the record until they have run.
 */
#include "invariants.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace lumenio::fuzz {

bool trace() {
    // Read once, before any thread could change the environment.
    static const bool on =
        std::getenv("LUMENIO_FUZZ_TRACE") != nullptr; // NOLINT(concurrency-mt-unsafe)
    return on;
}

void violation(const char* what) {
    (void)std::fprintf(stderr, "lumenio fuzz: invariant broken: %s\n", what);
    // Aborting makes the fuzzer stop and keep the input that led here.
    std::abort();
}

std::uint32_t windowOf(std::int32_t port) {
    // The product is taken in 64 bits so that no port, however large or negative, wraps into the
    // area. Port 0xD00 gives 0xD0000. Near the top, 0xFF9 still fits, since 0xFF900 + 0x606 is
    // 0xFFF06, but 0xFFA would end at 0x100006 and gets 0, which the callers take as "no reachable
    // window".
    const std::int64_t base = static_cast<std::int64_t>(port) * 256;
    if (base < kUpperMemoryBegin || base + 0x606 > kUpperMemoryEnd) {
        return 0;
    }
    return static_cast<std::uint32_t>(base);
}

// ---- waits and nibbles -------------------------------------------------------

void WaitStreaks::controlWritten(std::uint8_t read, std::uint8_t value) noexcept {
    // The line that changed tells which answer the core must wait for next. Reading 0x0C and
    // writing 0x08 drops bit 2, so the wait is for Ack to clear. portWrite() has already made sure
    // that at most one of bits 0-3 changed, so the order of the tests does not matter. Noise in
    // bits 5-7 can show up in `fell`, but no mask looks at it.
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
    // Each Control write starts a new wait, so failed reads counted for the one before must not
    // add to its budget.
    endRun();
}

std::vector<std::uint8_t> NibbleTap::bytes() const {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < nibbles_.size(); i += 2) {
        // The low nibble arrives first: 0x5 then 0xA make 0xA5. The loop stops before an unpaired
        // last nibble, so a byte cut off halfway is not reported.
        out.push_back(static_cast<std::uint8_t>(nibbles_[i] | (nibbles_[i + 1] << 4U)));
    }
    return out;
}

// ---- one call's record ---------------------------------------------------------

void CallContext::begin(std::int32_t port, const WaitStreaks& streaks) {
    port_ = port;
    lpt_ = isLptBase(port);
    boxPath_ = lpt_;
    // Port 0 names neither a box nor a card, so with both paths false any access made for it is a
    // violation.
    cardPath_ = !lpt_ && port != 0;
    windowBase_ = windowOf(port);
    accesses_ = 0;
    lastControlRead_.reset();
    consecutiveRequest_ = 0;
    streaks_ = streaks;
    otherPortAccesses_ = 0;
    dataWrites_.clear();
    busySetTimedOut_ = false;
    nibbles_.reset();
    // -1 means "not accessed in this call". Only the offsets listed in touched_ can hold anything
    // else, which is why the list is cleared after this loop and not before.
    for (const std::uint16_t offset : touched_) {
        windowRead_[offset] = -1;
        windowWritten_[offset] = -1;
    }
    touched_.clear();
    nestedRan_ = false;
}

void CallContext::portWrite(std::uint16_t address, std::uint8_t value) {
    check(boxPath_, "a port write on a call that names no box");
    const auto base = static_cast<std::uint16_t>(port_);
    check(address == base || address == base + 2, "a write to a register not Data or Control");
    streaks_.endRun();
    nibbles_.otherAccess();
    ++otherPortAccesses_;
    if (address == base) {
        dataWrites_.push_back(value);
    }
    if (address == base + 2) {
        check(lastControlRead_.has_value(), "a Control write not preceded by a Control read");
        const std::uint8_t read = *lastControlRead_;
        check((value & 0xE0U) == 0, "a Control write with bits 5-7 set");
        check((value & 0x10U) == (read & 0x10U), "a Control write that did not keep bit 4");
        // The eight read-modify-writes clear or set one of bits 0-3 of the
        // value read (bits 0-4 kept): the write differs from it in at most
        // one of those bits.
        const auto changed = static_cast<std::uint8_t>(value ^ (read & 0x1FU));
        // A value with at most one bit set has nothing in common with itself minus one. After a
        // read of 0xEC, writing 0x08 changes 0x04 and passes; writing 0x09 changes 0x05, and 0x05
        // & 0x04 is not 0.
        check((changed & ~0x0FU) == 0 && (changed & (changed - 1U)) == 0,
              "a Control write that is not one of the eight read-modify-writes");
        // The read is used up here, so a second write needs a fresh Control read even if it stores
        // the same value.
        lastControlRead_.reset();
        nibbles_.controlWritten(read, value);
        streaks_.controlWritten(read, value);
    }
}

void CallContext::windowAccess(std::uint32_t address, const char* outsideUpper, const char* noCard,
                               const char* outsideWindow) const {
    check(address >= kUpperMemoryBegin && address < kUpperMemoryEnd, outsideUpper);
    check(cardPath_ && windowBase_ != 0, noCard);
    // Past this check the offset from windowBase_ is 0x01-0x605, which the callers rely on when
    // they index the per-offset arrays.
    check(address >= windowBase_ + 0x01 && address <= windowBase_ + 0x605, outsideWindow);
}

void CallContext::windowReadAt(std::uint32_t address) {
    windowAccess(address, "a window read outside the upper memory area",
                 "a window read on a call that names no card",
                 "a window read outside the call's window bytes 0x01-0x605");
    if (address - windowBase_ == 0x23) {
        // The read that brings the count to kBudget is still allowed; the next one is not. Any
        // other window read, or any write, starts the count again.
        check(++consecutiveRequest_ <= kBudget, "request byte polled past the budget");
    } else {
        consecutiveRequest_ = 0;
    }
}

void CallContext::touched(std::size_t offset) {
    // Must run before the caller stores its value: it lists an offset only while both entries are
    // still -1. Called later it would list nothing, and begin() would leave the old value for the
    // next call.
    if (windowRead_[offset] < 0 && windowWritten_[offset] < 0) {
        touched_.push_back(static_cast<std::uint16_t>(offset));
    }
}

void CallContext::windowRead(std::uint32_t address, std::uint8_t value) {
    const std::size_t offset = address - windowBase_;
    touched(offset);
    windowRead_[offset] = value;
}

void CallContext::windowWrite(std::uint32_t address, std::uint8_t value) {
    windowAccess(address, "a window write outside the upper memory area",
                 "a window write on a call that names no card",
                 "a window write outside the call's window bytes 0x01-0x605");
    consecutiveRequest_ = 0;
    const std::size_t offset = address - windowBase_;
    touched(offset);
    windowWritten_[offset] = value;
}

// ---- the caller's arrays ------------------------------------------------------

CallerArray::CallerArray(std::size_t n, std::uint8_t seed)
    : storage_(n + 2 * kGuardZone), size_(n), seed_(seed) {
    for (std::size_t i = 0; i < storage_.size(); ++i) {
        // before(i) can give the starting content of an element again at any time, so the later
        // comparisons need no second copy of the array.
        storage_[i] = before(i);
    }
}

bool CallerArray::guardsIntact() const {
    for (std::size_t i = 0; i < kGuardZone; ++i) {
        if (storage_[i] != kGuardValue || storage_[kGuardZone + size_ + i] != kGuardValue) {
            return false;
        }
    }
    return true;
}

bool CallerArray::unchangedFrom(std::size_t first) const {
    // Runs to the end of the storage, so it covers the back guard zone as well as the elements
    // from `first` on, but not the front guard zone.
    for (std::size_t i = kGuardZone + first; i < storage_.size(); ++i) {
        if (storage_[i] != before(i)) {
            return false;
        }
    }
    return true;
}

bool CallerArray::highBitsKept(std::size_t n) const {
    for (std::size_t i = kGuardZone; i < kGuardZone + n; ++i) {
        if (((storage_[i] ^ before(i)) & ~0xFF) != 0) {
            return false;
        }
    }
    return true;
}

// ---- a call's results ---------------------------------------------------------

std::uint64_t accessBound(int which, std::int32_t port, std::size_t sendCount) {
    const bool lpt = isLptBase(port);
    std::uint64_t waits = 0;
    std::uint64_t steps = 0;
    constexpr std::uint64_t kReply = LUMENIO_MAX_REPLY_LENGTH;
    // A frame is the start code and the levels.
    constexpr std::uint64_t kFrame = LUMENIO_MAX_LEVELS + 1;
    switch (which) {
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
        // Each byte of the frame may cost four waits, on top of five for the request around it.
        // With 513 bytes that is 2057 waits.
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
    // An upper limit, not an exact count: every wait is charged its whole budget. A box send of 3
    // levels may make 4 * kBudget + 40 accesses.
    return waits * kBudget + steps;
}

namespace {

// Accesses other than Status reads of a request that the box took: the
// capture request's set-up and pulse (six Control read-modify-writes), a
// command's (four, and the command byte on Data).
constexpr std::uint64_t kCaptureRequest = std::uint64_t{6} * 2;
constexpr std::uint64_t kCommandRequest = std::uint64_t{6} * 2 + 1;
// Per nibble-mode byte: four Control read-modify-writes.
constexpr std::uint64_t kPerReplyByte = std::uint64_t{4} * 2;

/// A reply that ended at its end mark after `bytes` bytes took exactly
/// its request's and its bytes' Control and Data accesses.
void checkReplyAccesses(const CallContext& ctx, std::uint64_t request, std::size_t bytes) {
    // Status reads are left out because their number depends on how long the box holds its values.
    // A capture of 3 bytes must show 12 + 8 * 3 = 36 other accesses.
    check(ctx.otherPortAccesses() == request + kPerReplyByte * bytes,
          "a reply made other than its request's and 8 accesses per byte besides Status "
          "reads");
}

} // namespace

void checkBoxCapture(const CallContext& ctx, const LptSlot& before, std::int32_t startCode,
                     const CallerArray& levels, std::size_t n) {
    const std::vector<std::uint8_t> sent = ctx.nibbles().bytes();
    // The index of the first level in the reply. With fastLink set the reply has no start code and
    // the levels begin at byte 0. The flag is taken from the slot as it was before the call.
    const std::size_t first = before.fastLink != 0 ? 0 : 1;
    if (trace()) {
        (void)std::fprintf(stderr, "  capture: start code %d, %zu levels; the box sent %zu bytes\n",
                           startCode, n, sent.size());
    }
    if (first == 1 && !sent.empty()) {
        check(startCode == sent[0], "captured start code is not the byte the box sent");
    } else {
        check(startCode == 0, "a start code where the box sent none");
    }
    // No levels is a valid result even if bytes came, as when a wait ran out midway, so the tests
    // of the reply's length apply only when n is above 0.
    check(n == 0 || first + n <= sent.size(), "captured more levels than the box sent");
    for (std::size_t i = 0; i < n; ++i) {
        check(levels.at(i) == sent[first + i], "captured level is not the byte the box sent");
    }
    if (n > 0) { // the frame ended at the box's end mark
        check(sent.size() == first + n, "a capture ended before the box's end mark");
        checkReplyAccesses(ctx, kCaptureRequest, first + n);
    }
}

void checkCardCapture(const CallContext& ctx, bool buffer400, std::int32_t startCode,
                      const CallerArray& levels, std::size_t n) {
    const std::uint32_t buffer = buffer400 ? 0x400 : 0x200;
    for (std::size_t i = 0; i < n; ++i) {
        // Only the low byte is compared, because a card capture leaves bits 8-31 of the caller's
        // element alone.
        check((levels.at(i) & 0xFF) == ctx.windowByte(buffer + i),
              "card capture level is not the byte the window held");
    }
    // An offline card is not read; one the core cannot reach reads 0xFF
    // throughout, so its count (0xFFFF) gives 512 levels.
    const bool readStart = ctx.windowBase() == 0 ? n > 0 : ctx.windowReadValue(0x19) >= 0;
    // Only the capture from 0x400 reports a start code; the one from 0x200 must give 0 whatever
    // the window holds.
    if (buffer400 && readStart) {
        check(startCode == ctx.windowByte(0x19), "card start code is not the window's");
    } else {
        check(startCode == 0, "a start code without a read of the card's start code");
    }
}

void checkSent(const CallContext& ctx, int which, const std::optional<LptSlot>& before,
               const std::int32_t* levels, std::size_t count) {
    // A slot is present only for a box's port, so from here to the return is the box, and the rest
    // is the card.
    if (before) {
        if (which != 5) {
            check(ctx.accesses() == 0, "DMXSEND2 touched a box");
            return;
        }
        const std::vector<std::uint8_t>& latched = ctx.dataWrites();
        // Fewer is allowed, since a send may give up at a wait; what was latched must then be the
        // front of the frame, in order.
        check(latched.size() <= count, "the box latched more levels than the frame");
        for (std::size_t i = 0; i < latched.size(); ++i) {
            // The box gets the low byte of each element: a level of 259 (0x103) must arrive as
            // 0x03.
            check(latched[i] == static_cast<std::uint8_t>(levels[i]),
                  "the box latched a level the caller did not send");
        }
        // Judged by the slot before the call, as the call itself may change it.
        const bool sends = before->online != 0 && before->mode == 1 && count > 0;
        if (!sends) {
            check(ctx.accesses() == 0, "a send that may not send touched the box");
        } else if (!ctx.busySetTimedOut()) {
            // Only a send whose waits were all met owes the whole frame. After a timeout just the
            // comparison above applies.
            check(latched.size() == count, "a send met every wait but dropped levels");
            check(ctx.otherPortAccesses() == 12 * count,
                  "a send made other than 12 accesses per level besides Status reads");
        }
        return;
    }
    if (ctx.windowBase() == 0) {
        return;
    }
    const std::uint32_t buffer = which == 5 ? 0x200 : 0x400;
    std::size_t written = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int16_t got = ctx.windowWrittenValue(buffer + i);
        if (got >= 0) {
            ++written;
            check(got == static_cast<std::uint8_t>(levels[i]),
                  "the card received a level the caller did not send");
        }
    }
    // Unlike the box, the card has no wait in the middle of a frame that could cut it short, so it
    // gets all levels or none.
    check(written == 0 || written == count, "the card received part of a frame");
}

void checkIdent(const CallContext& ctx, const std::array<std::int32_t, 5>& out) {
    const std::vector<std::uint8_t> sent = ctx.nibbles().bytes();
    // Only a successful identification of a box has a reply to compare; otherwise the outputs are
    // not derived from these bytes.
    if (out[0] != 0 || sent.empty() ||
        (out[1] != LUMENIO_KIND_BOX && out[1] != LUMENIO_KIND_BOX_FAST)) {
        return;
    }
    const auto byteAt = [&sent](std::size_t i) -> std::int32_t {
        return i < sent.size() ? sent[i] : -1;
    };
    // A space (0x20) in byte 10, or a reply too short to have one, means there is no ident number,
    // and 0 is expected.
    const bool extended = byteAt(10) >= 0 && byteAt(10) != 0x20;
    std::uint32_t ident = 0;
    for (std::size_t k = 0; k < 5 && extended; ++k) {
        if (byteAt(19 + k) >= 0) {
            // Bytes 19-23 each give their low four bits, the first one the highest: the characters
            // 1 2 3 4 5 (0x31-0x35) make 0x12345. A digit the reply lacks leaves its four bits 0.
            ident |= (static_cast<std::uint32_t>(byteAt(19 + k)) & 0x0FU) << (4 * (4 - k));
        }
    }
    check(out[4] == static_cast<std::int32_t>(ident), "ident number is not the reply's digits");
    // A reply that ends before byte 26 must leave the caller's variable as it was.
    check(out[2] == (byteAt(26) >= 0 ? byteAt(26) : kSentinel),
          "versionMajor is not byte 26 of the reply");
    auto minor = static_cast<std::uint32_t>(kSentinel);
    if (byteAt(28) >= 0) {
        // Bytes 28 and 29 replace bits 8-15 and 0-7 separately, so a short reply may set just the
        // upper one. Bits 16-31 keep the sentinel: 0x31 and 0x32 give 0x3132 in the low half.
        minor = (minor & ~0xFF00U) | (static_cast<std::uint32_t>(byteAt(28)) << 8U);
    }
    if (byteAt(29) >= 0) {
        minor = (minor & ~0xFFU) | static_cast<std::uint32_t>(byteAt(29));
    }
    check(out[3] == static_cast<std::int32_t>(minor), "versionMinor is not bytes 28-29");
    checkReplyAccesses(ctx, kCommandRequest, sent.size());
}

void checkRevision(const CallContext& ctx, std::int32_t textLength, const CallerArray& text) {
    if (!ctx.lpt()) {
        check(textLength == 0 || textLength == 15, "card text is not 15 characters");
        check(text.unchangedFrom(15) && text.highBitsKept(15),
              "card DMXREV wrote more than the low bytes of 15 elements");
        if (textLength == 15) {
            // Only the first ten characters can be compared with the window's bytes 0x01-0x0A; the
            // last five are held to the length and low-byte checks alone.
            for (std::size_t i = 0; i < 10; ++i) {
                check((text.at(i) & 0xFF) == ctx.windowByte(1 + i),
                      "card DMXREV text is not the name field it read");
            }
        }
        return;
    }
    if (ctx.nestedRan()) {
        return;
    }
    const std::vector<std::uint8_t> sent = ctx.nibbles().bytes();
    const auto n = static_cast<std::size_t>(textLength);
    // The caller has already checked that textLength is not negative, so the conversion to an
    // unsigned count keeps its value.
    check(n <= sent.size(), "DMXREV returned more text than the box sent");
    for (std::size_t i = 0; i < n; ++i) {
        check(text.at(i) == sent[i], "DMXREV text is not the bytes the box sent");
    }
    // An empty text proves nothing about the reply, which may have broken off after some bytes.
    if (n > 0) { // the reply ended at the box's end mark
        check(sent.size() == n, "DMXREV ended before the box's end mark");
        checkReplyAccesses(ctx, kCommandRequest, n);
    }
}

void checkState(const Library& library, bool outermost) {
    const SlotTable& t = library.slots();
    for (const LptSlot& s : t.lpt) {
        check((s.errorBits & ~(LINK_SEND_TIMEOUT | LINK_COMMAND_TIMEOUT | LINK_IDENT_FAILED)) == 0,
              "errorBits holds a bit other than 0x04, 0x40, 0x80");
        check(s.fastLink == 0 || s.fastLink == 0xFF, "fastLink not 0 or 0xFF");
        check(s.identExtended == 0 || s.identExtended == 0xFF, "identExtended not 0 or 0xFF");
        // Five digits of four bits each fill bits 0-19.
        check((static_cast<std::uint32_t>(s.identValue) >> 20U) == 0, "identValue bits 20-31");
        check(s.online == 0 || s.online == 1, "online not 0 or 1");
        check(s.firstSense == 0 || s.firstSense == 1, "firstSense not 0 or 1");
    }
    for (const CardSlot& s : t.card) {
        check(s.errorBits == 0, "a card slot recorded an error bit");
    }
    // After a nested call the call around it is still running and may hold its own guard, so the
    // guards are tested only once no call is left.
    if (outermost) {
        for (std::size_t g = 0; g < kGuardCount; ++g) {
            check(library.busyGuard(static_cast<Guard>(g)) == 0, "a guard stayed taken");
        }
    }
}

} // namespace lumenio::fuzz
