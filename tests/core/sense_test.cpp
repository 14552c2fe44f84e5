// DMXSENSE: the sense request on a box with its PError sample, the signature
// test on a card, the first-sense rule and the sticky error bits.
#include "rig.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using lumenio::kPollBudget;
using lumenio::testing::controlOf;
using lumenio::testing::dataOf;
using lumenio::testing::kBases;
using lumenio::testing::Rig;
using lumenio::testing::statusOf;
using lumenio::testing::windowAt;
using namespace lumenio::sim;

constexpr std::int32_t kUntouched = 0x5A5A5A5A;

/// The lines a box is left with by every sense that reached the port:
/// nAutoFd clear, nSelectIn clear, nInit set.
constexpr std::uint8_t kIdle = 0x04;

std::string hex(std::int32_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << std::uppercase << static_cast<std::uint32_t>(value);
    return text.str();
}

struct Sense {
    std::int32_t result = kUntouched;
    std::int32_t flag = kUntouched;
};

Sense sense(Rig& rig, std::int32_t port) {
    Sense s;
    rig.lib.DMXSENSE(port, s.result, s.flag);
    return s;
}

/// Puts LINK_COMMAND_TIMEOUT into a box's sticky bits: a timing command the
/// box never takes.
void failTimingCommand(Rig& rig, std::int32_t base) {
    rig.box(base).setFault(BoxFault::NotTaken);
    rig.lib.DMXSTANDARD(base);
    rig.box(base).clearFault();
    ASSERT_NE(rig.lpt(base).errorBits & LINK_COMMAND_TIMEOUT, 0);
}

// ---- The sense request on the wire -------------------------------------------

// The request holds nAutoFd clear and nSelectIn set while nInit is low, puts
// nothing on Data, and samples PError while the box holds nAck low.
TEST(SenseBox, RequestLinesAndPErrorSampleOnEveryBase) {
    for (const std::int32_t base : kBases) {
        for (const bool paperError : {false, true}) {
            SCOPED_TRACE("base " + hex(base) + (paperError ? ", PError high" : ", PError low"));
            Rig rig;
            rig.init(base);
            rig.box(base).setPaperError(paperError);
            rig.clearRecords();

            const Sense s = sense(rig, base);

            EXPECT_EQ(s.result, 0);
            EXPECT_EQ(s.flag, paperError ? 1 : 0);
            const auto c = controlOf(base);
            EXPECT_EQ(rig.controlWrites(base), (Runs{Out(c, 0x04), Out(c, 0x0C), Out(c, 0x08),
                                                     Out(c, 0x0C) * 2, Out(c, 0x04)}));
            EXPECT_EQ(rig.ports.count(AccessKind::Out, dataOf(base)), 0U);
            // One ready wait, one taken wait, the sample, one released wait.
            EXPECT_EQ(rig.ports.count(AccessKind::In, statusOf(base)), 4U);
            EXPECT_EQ(rig.box(base).requests(), (std::vector<Request>{{RequestKind::Sense, 0}}));
            EXPECT_EQ(rig.box(base).control(), kIdle);
            EXPECT_EQ(rig.lpt(base).firstSense, 0);
            EXPECT_EQ(rig.lpt(base).online, 1);
        }
    }
}

// Which nAck wait times out decides what was written on the way, but every
// one ends with the lines idle, NOT_RESPONDING and no error bit recorded.
struct StallCase {
    const char* name;
    std::int32_t base;
    BoxFault fault;
    bool paperError;
    Runs control;      // Control writes, for base 0x378; rebased below
    std::int32_t flag; // senseFlag afterwards
};

Runs rebased(const Runs& runs, std::int32_t base) {
    Runs out = runs;
    for (Run& run : out) {
        run.access.address = run.access.address - 0x378 + static_cast<std::uint32_t>(base);
    }
    return out;
}

TEST(SenseBox, EveryStalledWaitEndsIdleAndNotResponding) {
    constexpr std::uint32_t c = 0x37A;
    const std::vector<StallCase> cases = {
        // nAck never reads 1: no line was touched before linkIdle.
        {"box not ready", 0x378, BoxFault::NotReady, true, {Out(c, 0x04) * 3}, kUntouched},
        // nInit went low but the box never pulled nAck low: no sample taken.
        {"request not taken",
         0x278,
         BoxFault::NotTaken,
         true,
         {Out(c, 0x04), Out(c, 0x0C), Out(c, 0x08) * 2, Out(c, 0x00), Out(c, 0x04)},
         kUntouched},
        // The box holds nAck low after the PError sample: the sample stays.
        {"nAck held low, PError high",
         0x3BC,
         BoxFault::NotReleased,
         true,
         {Out(c, 0x04), Out(c, 0x0C), Out(c, 0x08), Out(c, 0x0C) * 2, Out(c, 0x04) * 2},
         1},
        {"nAck held low, PError low",
         0x378,
         BoxFault::NotReleased,
         false,
         {Out(c, 0x04), Out(c, 0x0C), Out(c, 0x08), Out(c, 0x0C) * 2, Out(c, 0x04) * 2},
         0},
    };
    for (const StallCase& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " on " + hex(k.base));
        Rig rig;
        rig.init(k.base);
        rig.box(k.base).setPaperError(k.paperError);
        rig.box(k.base).setFault(k.fault);
        rig.clearRecords();

        const Sense s = sense(rig, k.base);

        EXPECT_EQ(s.result, NOT_RESPONDING);
        EXPECT_EQ(s.flag, k.flag);
        EXPECT_EQ(rig.controlWrites(k.base), rebased(k.control, k.base));
        EXPECT_EQ(rig.box(k.base).control(), kIdle);
        EXPECT_EQ(rig.ports.count(AccessKind::Out, dataOf(k.base)), 0U);
        EXPECT_EQ(rig.lpt(k.base).errorBits, 0);
    }
}

TEST(SenseBox, ABoxThatNeverAnswersUsesOneBudgetOfStatusReads) {
    Rig rig;
    rig.init(0x278);
    rig.box(0x278).setFault(BoxFault::NotReady);
    rig.clearRecords();

    EXPECT_EQ(sense(rig, 0x278).result, NOT_RESPONDING);
    EXPECT_EQ(rig.ports.count(AccessKind::In, statusOf(0x278)),
              static_cast<std::uint64_t>(kPollBudget));
}

TEST(SenseBox, UnpluggedBoxGoesOfflineAndIsNotAskedAgain) {
    for (const std::int32_t base : kBases) {
        SCOPED_TRACE(hex(base));
        Rig rig;
        rig.init(base);
        rig.box(base).setFault(BoxFault::Unplugged);

        EXPECT_EQ(sense(rig, base).result, NOT_RESPONDING);
        EXPECT_EQ(rig.lpt(base).online, 0);

        rig.clearRecords();
        const Sense again = sense(rig, base);
        EXPECT_EQ(again.result, 0);
        EXPECT_EQ(again.flag, kUntouched);
        EXPECT_EQ(rig.ports.total(), 0U);
    }
}

// ---- The first-sense rule --------------------------------------------------------

// The five rows of the slot's life under DMXSENSE. Rows with history carry
// LINK_COMMAND_TIMEOUT in the sticky bits, so that the result shows whether
// the bits are reported: a failed first sense reports NOT_RESPONDING alone.
struct StateRow {
    const char* name;
    bool registered; // false: the slot is offline (never registered)
    bool proven;     // an answered sense came first
    bool sticky;     // LINK_COMMAND_TIMEOUT in errorBits before the sense
    bool answers;    // the box answers this sense
    std::int32_t result;
    std::int32_t onlineAfter;
    std::int32_t firstSenseAfter;
};

const std::vector<StateRow> kStateTable = {
    {"offline: nothing asked", false, false, false, true, 0, 0, 0},
    {"first sense answered", true, false, true, true, LINK_COMMAND_TIMEOUT, 1, 0},
    {"first sense unanswered", true, false, true, false, NOT_RESPONDING, 0, 0},
    {"later sense answered", true, true, true, true, LINK_COMMAND_TIMEOUT, 1, 0},
    {"later sense unanswered", true, true, true, false, NOT_RESPONDING | LINK_COMMAND_TIMEOUT, 1,
     0},
};

TEST(SenseBox, FirstSenseStateTable) {
    for (const StateRow& row : kStateTable) {
        for (const std::int32_t base : kBases) {
            SCOPED_TRACE(std::string(row.name) + " on " + hex(base));
            Rig rig;
            if (row.registered) {
                rig.init(base);
            }
            if (row.proven) {
                ASSERT_EQ(sense(rig, base).result, 0);
            }
            if (row.sticky) {
                failTimingCommand(rig, base);
            }
            if (!row.answers) {
                rig.box(base).setFault(BoxFault::NotTaken);
            }
            rig.clearRecords();

            const Sense s = sense(rig, base);

            EXPECT_EQ(s.result, row.result) << hex(s.result);
            EXPECT_EQ(rig.lpt(base).online, row.onlineAfter);
            EXPECT_EQ(rig.lpt(base).firstSense, row.firstSenseAfter);
            // DMXSENSE neither sets nor clears a sticky bit.
            EXPECT_EQ(rig.lpt(base).errorBits, row.sticky ? LINK_COMMAND_TIMEOUT : 0);
            if (!row.registered) {
                EXPECT_EQ(s.flag, kUntouched);
                EXPECT_EQ(rig.ports.total(), 0U);
            }
        }
    }
}

// The sticky bits of DMXSEND and of the timing commands accumulate, are
// reported by every sense, and only DMXINIT clears them.
TEST(SenseBox, StickyBitsSurviveEverySenseUntilInit) {
    const std::int32_t base = 0x3BC;
    Rig rig;
    rig.started(base, 4);
    rig.box(base).setPaperError(true);
    rig.box(base).setFault(BoxFault::BusyStuckLow);
    const std::array<std::int32_t, 4> levels{1, 2, 3, 4};
    rig.lib.DMXSEND(base, levels.data());
    rig.box(base).clearFault();

    Sense s = sense(rig, base);
    EXPECT_EQ(s.result, LINK_SEND_TIMEOUT);
    EXPECT_EQ(s.flag, 1);
    EXPECT_EQ(sense(rig, base).result, LINK_SEND_TIMEOUT);

    failTimingCommand(rig, base);
    EXPECT_EQ(sense(rig, base).result, LINK_SEND_TIMEOUT | LINK_COMMAND_TIMEOUT);

    rig.init(base);
    s = sense(rig, base);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.flag, 1);
}

// ---- Cards ---------------------------------------------------------------------

/// Card ports under test: the three assignable slots, the overflow slot
/// (0xC80, the fourth window registered) and a window that no slot holds and
/// that therefore shares the overflow slot's state (0xC00).
constexpr std::array<std::int32_t, 5> kCardPorts{0xD00, 0xE00, 0xF00, 0xC80, 0xC00};

std::unique_ptr<Rig> cardRig() {
    auto rig = std::make_unique<Rig>();
    for (const std::int32_t window : {0xD00, 0xE00, 0xF00, 0xC80}) {
        rig->init(window);
    }
    rig->clearRecords();
    return rig;
}

Runs signatureReads(std::int32_t window, std::size_t count) {
    Runs runs;
    for (std::size_t i = 0; i < count; ++i) {
        runs.emplace_back(Read(windowAt(window, static_cast<std::uint32_t>(1 + i)),
                               static_cast<std::uint8_t>(kSignature[i])));
    }
    return runs;
}

TEST(SenseCard, MatchingSignatureAnswersAfterSixReads) {
    for (const std::int32_t window : kCardPorts) {
        SCOPED_TRACE(hex(window));
        auto rig = cardRig();

        const Sense s = sense(*rig, window);

        EXPECT_EQ(s.flag, 1);
        EXPECT_EQ(s.result, 0); // errorBits, always 0 on a card
        EXPECT_EQ(rig->memory.runs(), signatureReads(window, 6));
        EXPECT_EQ(rig->cardSlot(window).firstSense, 0);
        EXPECT_EQ(rig->cardSlot(window).online, 1);
    }
}

// The test stops at the first byte that differs; the window is never written.
TEST(SenseCard, MismatchStopsAtTheFirstDifferingByte) {
    for (const std::uint32_t wrong : {1U, 4U, 6U}) {
        for (const std::int32_t window : kCardPorts) {
            SCOPED_TRACE("byte " + std::to_string(wrong) + " on " + hex(window));
            auto rig = cardRig();
            rig->card(window).setFault(CardFault::WrongSignature, wrong);

            const Sense s = sense(*rig, window);

            EXPECT_EQ(s.result, NOT_RESPONDING);
            EXPECT_EQ(s.flag, kUntouched);
            Runs expected = signatureReads(window, wrong - 1);
            expected.emplace_back(Read(windowAt(window, wrong),
                                       static_cast<std::uint8_t>(kSignature[wrong - 1] ^ 0x20)));
            EXPECT_EQ(rig->memory.runs(), expected);
            EXPECT_EQ(rig->cardSlot(window).online, 0);
        }
    }
}

TEST(SenseCard, FirstSenseStateTable) {
    for (const StateRow& row : kStateTable) {
        for (const std::int32_t window : kCardPorts) {
            SCOPED_TRACE(std::string(row.name) + " on " + hex(window));
            auto rig = std::make_unique<Rig>();
            if (row.registered) {
                for (const std::int32_t w : {0xD00, 0xE00, 0xF00, 0xC80}) {
                    rig->init(w);
                }
            }
            if (row.proven) {
                ASSERT_EQ(sense(*rig, window).flag, 1);
            }
            if (!row.answers) {
                rig->card(window).setFault(CardFault::Absent);
            }
            rig->clearRecords();

            const Sense s = sense(*rig, window);

            // A card never records a sticky bit, so only NOT_RESPONDING shows.
            const std::int32_t expected = row.result & NOT_RESPONDING;
            EXPECT_EQ(s.result, expected) << hex(s.result);
            EXPECT_EQ(s.flag, row.registered && row.answers ? 1 : kUntouched);
            EXPECT_EQ(rig->cardSlot(window).online, row.onlineAfter);
            EXPECT_EQ(rig->cardSlot(window).firstSense, row.firstSenseAfter);
            EXPECT_EQ(rig->memory.count(AccessKind::Write), 0U);
            if (!row.registered) {
                EXPECT_EQ(rig->memory.total(), 0U);
            }
        }
    }
}

// The overflow slot serves every window no other slot holds: a failed first
// sense through one of them takes the shared slot offline for all.
TEST(SenseCard, OverflowSlotIsSharedByUnheldWindows) {
    auto rig = cardRig();
    rig->card(0xC00).setFault(CardFault::Absent);

    EXPECT_EQ(sense(*rig, 0xC00).result, NOT_RESPONDING);
    rig->clearRecords();

    const Sense s = sense(*rig, 0xC80); // its card answers, but the slot is offline now
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.flag, kUntouched);
    EXPECT_EQ(rig->memory.total(), 0U);
    EXPECT_EQ(rig->cardSlot(0xD00).online, 1);
}

} // namespace
