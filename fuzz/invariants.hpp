// What must hold after every call of the exports, whatever the hardware
// does (the list is at the top of exports_fuzz.cpp): the record of one call
// (CallContext), which the hostile hardware feeds with every access it sees
// and which checks each access as it comes, and the checks of a call's
// results against that record.
//
// A CallContext is made once and reused for every call and every input: a
// call's start forgets only what the previous call touched (the window
// bytes it read or wrote, the level bytes and nibbles it saw), so a call
// that touches nothing costs nothing to forget.
#ifndef LUMENIO_FUZZ_INVARIANTS_HPP
#define LUMENIO_FUZZ_INVARIANTS_HPP

#include "hw/wait_budget.hpp"

#include <lumenio/library.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace lumenio::fuzz {

/// The reads of one wait in this target's own build of the core: the small
/// budget fuzz/CMakeLists.txt gives it, not the shipped kPollBudget.
inline constexpr std::uint64_t kBudget = static_cast<std::uint64_t>(hw::kWaitBudget);
/// What an output holds before the call: a call that must not write it
/// leaves it so.
inline constexpr std::int32_t kSentinel = 0x5A5A5A5A;

/// LUMENIO_FUZZ_TRACE=1 prints every call with its access count.
bool trace();

[[noreturn]] void violation(const char* what);

inline void check(bool ok, const char* what) {
    if (!ok) {
        violation(what);
    }
}

inline bool isLptBase(std::int32_t port) {
    return port == 0x378 || port == 0x278 || port == 0x3BC;
}

/// The window base the core may use for `port`, or 0.
std::uint32_t windowOf(std::int32_t port);

/// Which wait a run of Status reads belongs to, from the host's last
/// Control write: nInit falling (a request taken) or nAutoFd rising (a
/// nibble asked for) are followed by a wait for nAck clear; nInit rising or
/// nAutoFd falling by a wait for nAck set; nStrobe falling by a wait for
/// Busy set; a write that changes none of those lines ends a request, and in
/// a call with a Busy turn the turn's waits for Busy clear, then Busy set
/// follow. A call starts with a wait for nAck set (a send: for Busy set).
///
/// A wait reads at most kBudget values that fail its condition. One read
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
    void controlWritten(std::uint8_t read, std::uint8_t value) noexcept;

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
    /// Forgets the nibbles of the last call.
    void reset() noexcept {
        asking_ = false;
        ackLow_ = false;
        sampled_ = false;
        nibbles_.clear();
    }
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
    [[nodiscard]] std::vector<std::uint8_t> bytes() const;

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

/// What the call in progress may touch, and what it has touched. The
/// access hooks (statusRead() ... windowWrite()) check each access as the
/// hostile hardware sees it.
class CallContext {
  public:
    /// Window bytes a call can touch: offsets 0x01-0x605.
    static constexpr std::size_t kWindowBytes = 0x606;

    CallContext() {
        windowRead_.fill(-1);
        windowWritten_.fill(-1);
    }

    /// Starts a call on `port` with the waits `streaks` tells apart,
    /// forgetting the last call's record.
    void begin(std::int32_t port, const WaitStreaks& streaks);

    // The access hooks. A port read is checked before the box answers it
    // (true: a Status read), then its answer is taken.
    bool portReadAt(std::uint16_t address) const {
        check(boxPath_, "a port read on a call that names no box");
        const auto base = static_cast<std::uint16_t>(port_);
        check(address == base + 1 || address == base + 2,
              "a read of a register not Status or Control");
        return address == base + 1;
    }
    void statusRead(std::uint8_t status) {
        check(streaks_.take(status, busySetTimedOut_), "a wait polled Status past its budget");
        nibbles_.statusRead(status);
    }
    void controlRead(std::uint8_t value) {
        streaks_.endRun();
        nibbles_.otherAccess();
        ++otherPortAccesses_;
        lastControlRead_ = value;
    }
    void portWrite(std::uint16_t address, std::uint8_t value);
    /// Checks a window read before the card answers it.
    void windowReadAt(std::uint32_t address);
    void windowRead(std::uint32_t address, std::uint8_t value);
    void windowWrite(std::uint32_t address, std::uint8_t value);

    /// One more access of the call (or of one nested in it).
    void counted() noexcept { ++accesses_; }
    void nestedCallRan() noexcept {
        nestedRan_ = true;
        streaks_.nestedCallRan();
    }

    [[nodiscard]] std::int32_t port() const noexcept { return port_; }
    [[nodiscard]] bool lpt() const noexcept { return lpt_; }
    [[nodiscard]] std::uint32_t windowBase() const noexcept { return windowBase_; }
    [[nodiscard]] std::uint64_t accesses() const noexcept { return accesses_; }
    [[nodiscard]] bool nestedRan() const noexcept { return nestedRan_; }
    [[nodiscard]] std::uint64_t otherPortAccesses() const noexcept { return otherPortAccesses_; }
    [[nodiscard]] const std::vector<std::uint8_t>& dataWrites() const noexcept {
        return dataWrites_;
    }
    [[nodiscard]] bool busySetTimedOut() const noexcept { return busySetTimedOut_; }
    [[nodiscard]] const NibbleTap& nibbles() const noexcept { return nibbles_; }
    /// The byte the call got from window offset `offset`: the last value it
    /// read there, 0xFF from a window the core never touches, -1 if unread.
    [[nodiscard]] std::int32_t windowByte(std::size_t offset) const noexcept {
        return windowBase_ == 0 ? 0xFF : windowRead_[offset];
    }
    /// The last value the call read at window offset `offset`, -1 if unread.
    [[nodiscard]] std::int16_t windowReadValue(std::size_t offset) const noexcept {
        return windowRead_[offset];
    }
    /// The last value the call wrote at window offset `offset`, -1 if none.
    [[nodiscard]] std::int16_t windowWrittenValue(std::size_t offset) const noexcept {
        return windowWritten_[offset];
    }

  private:
    void windowAccess(std::uint32_t address, const char* outsideUpper, const char* noCard,
                      const char* outsideWindow) const;
    void touched(std::size_t offset);

    std::int32_t port_ = 0;
    bool lpt_ = false;             ///< port is a parallel-port base
    bool boxPath_ = false;         ///< the call may touch the box's registers
    bool cardPath_ = false;        ///< the call may touch the card window
    std::uint32_t windowBase_ = 0; ///< port * 256 when reachable, else 0
    std::uint64_t accesses_ = 0;
    std::optional<std::uint8_t> lastControlRead_; ///< since the last Control write
    std::uint64_t consecutiveRequest_ = 0;        ///< reads of the card's 0x23 in a row
    WaitStreaks streaks_{};
    // Box accesses other than Status reads, and the level bytes latched.
    std::uint64_t otherPortAccesses_ = 0;
    std::vector<std::uint8_t> dataWrites_;
    bool busySetTimedOut_ = false; ///< a Busy-set wait met the budget's end
    // The nibble-mode transfer as the box put it on the lines.
    NibbleTap nibbles_{};
    // Window bytes the call read and wrote, by offset (-1: not touched), and
    // the offsets touched, to forget them at the next call's start.
    std::array<std::int16_t, kWindowBytes> windowRead_{};
    std::array<std::int16_t, kWindowBytes> windowWritten_{};
    std::vector<std::uint16_t> touched_;
    bool nestedRan_ = false; ///< a nested call ran inside this one
};

/// A caller's array on the heap (so the address sanitizer guards it too),
/// with guard zones around its `size` elements; what it held before the
/// call follows from its seed.
class CallerArray {
  public:
    CallerArray(std::size_t n, std::uint8_t seed);
    std::int32_t* data() { return storage_.data() + kGuardZone; }
    [[nodiscard]] std::int32_t at(std::size_t i) const { return storage_[kGuardZone + i]; }
    [[nodiscard]] bool guardsIntact() const;
    /// Elements from `first` on hold what the caller passed.
    [[nodiscard]] bool unchangedFrom(std::size_t first) const;
    /// Bits 8-31 of elements [0, n) as the caller passed them.
    [[nodiscard]] bool highBitsKept(std::size_t n) const;

  private:
    static constexpr std::size_t kGuardZone = 16;
    static constexpr std::int32_t kGuardValue = static_cast<std::int32_t>(0xC0FFEE11);

    /// What storage_[i] held before the call.
    [[nodiscard]] std::int32_t before(std::size_t i) const noexcept {
        if (i < kGuardZone || i >= kGuardZone + size_) {
            return kGuardValue;
        }
        const std::size_t element = i - kGuardZone;
        return static_cast<std::int32_t>((0x01110000U | (element & 0xFFFFU)) ^
                                         (std::size_t{seed_} * 0x01010101U));
    }

    std::vector<std::int32_t> storage_;
    std::size_t size_;
    std::uint8_t seed_;
};

/// The most accesses a call of export `which` on `port` may make: its waits'
/// budgets and its other steps. `sendCount`: the levels a send reads.
std::uint64_t accessBound(int which, std::int32_t port, std::size_t sendCount);

/// The captured start code and levels are exactly the bytes the box put
/// on its lines: the first one is the start code unless on a fast link.
void checkBoxCapture(const CallContext& ctx, const LptSlot& before, std::int32_t startCode,
                     const CallerArray& levels, std::size_t n);
/// A card capture returns the bytes the window held when the core read them.
void checkCardCapture(const CallContext& ctx, bool buffer400, std::int32_t startCode,
                      const CallerArray& levels, std::size_t n);
/// The box latched exactly the caller's levels, in order; a send that met
/// every wait latched all of them with 12 accesses each besides the
/// Status reads. A card's level buffer received exactly the caller's.
void checkSent(const CallContext& ctx, int which, const std::optional<LptSlot>& before,
               const std::int32_t* levels, std::size_t count);
/// DMXIDENT's version and ident number are those of the reply the box sent.
void checkIdent(const CallContext& ctx, const std::array<std::int32_t, 5>& out);
/// DMXREV's text is the bytes the box sent, or the card's name field.
void checkRevision(const CallContext& ctx, std::int32_t textLength, const CallerArray& text);
/// The library's records hold only values they can hold; with `outermost`,
/// every guard is back at 0.
void checkState(const Library& library, bool outermost);

} // namespace lumenio::fuzz

#endif
