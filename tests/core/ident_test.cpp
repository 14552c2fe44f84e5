// DMXIDENT: the identification request and its reply read by position, the
// fallback through DMXSENSE, the card mailbox request, and what fastLink
// changes in the operations that follow.
#include "rig.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using lumenio::Guard;
using lumenio::kPollBudget;
using lumenio::testing::controlOf;
using lumenio::testing::dataOf;
using lumenio::testing::kBases;
using lumenio::testing::Rig;
using lumenio::testing::statusOf;
using lumenio::testing::windowAt;
using namespace lumenio::sim;

constexpr std::int32_t kUntouched = 0x5A5A5A5A;
constexpr std::size_t kMaxReply = LUMENIO_MAX_REPLY_LENGTH;

std::string hex(std::int32_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << std::uppercase << static_cast<std::uint32_t>(value);
    return text.str();
}

struct Ident {
    std::int32_t result = kUntouched;
    std::int32_t kind = kUntouched;
    std::int32_t major = kUntouched;
    std::int32_t minor = kUntouched;
    std::int32_t number = kUntouched;
};

Ident ident(Rig& rig, std::int32_t port, Ident in = {}) {
    rig.lib.DMXIDENT(port, in.result, in.kind, in.major, in.minor, in.number);
    return in;
}

/// A reply of `size` bytes of plain text with the given bytes at their
/// positions.
std::vector<std::uint8_t> reply(std::size_t size, const std::map<std::size_t, std::uint8_t>& at) {
    std::vector<std::uint8_t> bytes(size, 'x');
    for (const auto& [position, byte] : at) {
        if (position < size) {
            bytes[position] = byte;
        }
    }
    return bytes;
}

/// An extended reply ('-' at 10) with `mark` at 14, the digits at 19-23 and
/// the version characters at 26, 28 and 29.
std::vector<std::uint8_t> extended(std::size_t size, std::uint8_t mark, const char* digits,
                                   const char* version = "3.07") {
    std::map<std::size_t, std::uint8_t> at{{10, '-'}, {14, mark}};
    for (std::size_t i = 0; i < 5 && digits[i] != '\0'; ++i) {
        at[19 + i] = static_cast<std::uint8_t>(digits[i]);
    }
    at[26] = static_cast<std::uint8_t>(version[0]);
    at[28] = static_cast<std::uint8_t>(version[2]);
    at[29] = static_cast<std::uint8_t>(version[3]);
    return reply(size, at);
}

/// Control writes of the identification request from idle: nAutoFd and
/// nSelectIn cleared, nInit pulsed, both cleared again.
Runs identRequest(std::uint32_t c) {
    return {Out(c, 0x04) * 2, Out(c, 0x00), Out(c, 0x04) * 3};
}

void appendNibbleBytes(Runs& runs, std::uint32_t c, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        runs.insert(runs.end(), {Out(c, 0x06), Out(c, 0x04), Out(c, 0x06), Out(c, 0x04)});
    }
}

// ---- Box: the request and the reply --------------------------------------------------

TEST(IdentBox, RequestIsCommand0x21FollowedByTheNibbleReply) {
    for (const std::int32_t base : kBases) {
        SCOPED_TRACE(hex(base));
        Rig rig;
        rig.init(base);
        rig.box(base).setIdentReply(extended(30, 'S', "00001"));
        rig.clearRecords();

        const Ident id = ident(rig, base);

        EXPECT_EQ(id.result, 0);
        const auto c = controlOf(base);
        Runs expected{Out(c, 0x04) * 2, Out(dataOf(base), CMD_IDENTIFY), Out(c, 0x00),
                      Out(c, 0x04) * 3};
        appendNibbleBytes(expected, c, 30);
        EXPECT_EQ(rig.ports.select(AccessKind::Out), expected);
        EXPECT_EQ(rig.box(base).commands(), std::vector<std::uint8_t>{CMD_IDENTIFY});
    }
}

struct ReplyCase {
    const char* name;
    std::vector<std::uint8_t> reply;
    std::int32_t kind;
    std::int32_t number;
    std::int32_t major;
    std::int32_t minor;
    std::int32_t fastLink;
    std::int32_t identExtended;
};

TEST(IdentBox, ReplyIsReadByPosition) {
    const std::vector<ReplyCase> cases = {
        // A short reply: position 14 and the digits mean nothing.
        {"short reply",
         reply(30, {{10, ' '}, {14, 'P'}, {19, '1'}, {20, '2'}, {26, '3'}, {28, '0'}, {29, '7'}}),
         LUMENIO_KIND_BOX, 0, 0x33, 0x5A5A3037, 0, 0},
        {"extended reply with P", extended(30, 'P', "12345"), LUMENIO_KIND_BOX_FAST, 0x12345, 0x33,
         0x5A5A3037, 0xFF, 0xFF},
        {"extended reply without P", extended(30, 'S', "98760", "1.25"), LUMENIO_KIND_BOX, 0x98760,
         0x31, 0x5A5A3235, 0, 0xFF},
        // Only the low four bits of each digit position count.
        {"digit bytes keep bits 0-3",
         reply(30, {{10, 0x00}, {19, 0xF1}, {20, 0x3A}, {21, 0x7F}, {22, 0x00}, {23, 0xE5}}),
         LUMENIO_KIND_BOX, 0x1AF05, 'x', 0x5A5A7878, 0, 0xFF},
        // The reply ends after position 20: two digits, versions as passed.
        {"ends after position 20", extended(21, 'S', "12"), LUMENIO_KIND_BOX, 0x12000, kUntouched,
         kUntouched, 0, 0xFF},
        {"ends after position 28", extended(29, 'P', "00300", "7.89"), LUMENIO_KIND_BOX_FAST,
         0x00300, 0x37, 0x5A5A385A, 0xFF, 0xFF},
        {"one byte", reply(1, {}), LUMENIO_KIND_BOX, 0, kUntouched, kUntouched, 0, 0},
        {"the longest reply read", extended(kMaxReply, 'P', "24680", "2.01"), LUMENIO_KIND_BOX_FAST,
         0x24680, 0x32, 0x5A5A3031, 0xFF, 0xFF},
    };
    for (const ReplyCase& k : cases) {
        for (const std::int32_t base : kBases) {
            SCOPED_TRACE(std::string(k.name) + " on " + hex(base));
            Rig rig;
            rig.init(base);
            rig.box(base).setIdentReply(k.reply);
            rig.clearRecords();

            const Ident id = ident(rig, base);

            EXPECT_EQ(id.result, 0);
            EXPECT_EQ(id.kind, k.kind);
            EXPECT_EQ(id.number, k.number) << hex(id.number);
            EXPECT_EQ(id.major, k.major) << hex(id.major);
            EXPECT_EQ(id.minor, k.minor) << hex(id.minor);
            EXPECT_EQ(rig.lpt(base).fastLink, k.fastLink);
            EXPECT_EQ(rig.lpt(base).identExtended, k.identExtended);
            EXPECT_EQ(rig.lpt(base).identValue, k.number);
            EXPECT_EQ(rig.lpt(base).errorBits, 0);
            EXPECT_EQ(rig.box(base).control(), 0x04);
            EXPECT_EQ(rig.ports.count(AccessKind::Out, controlOf(base)), 6 + 4 * k.reply.size());
        }
    }
}

// Nothing in DMXIDENT clears fastLink: a later reply without P still reports
// a fast-link box, while identValue and identExtended start afresh.
TEST(IdentBox, FastLinkStaysUntilInit) {
    Rig rig;
    rig.init(0x278);
    rig.box(0x278).setIdentReply(extended(30, 'P', "11111"));
    ident(rig, 0x278);
    rig.box(0x278).setIdentReply(reply(30, {{10, ' '}}));

    const Ident again = ident(rig, 0x278);
    EXPECT_EQ(again.kind, LUMENIO_KIND_BOX_FAST);
    EXPECT_EQ(again.number, 0);
    EXPECT_EQ(rig.lpt(0x278).identExtended, 0);

    rig.init(0x278);
    EXPECT_EQ(rig.lpt(0x278).fastLink, 0);
    EXPECT_EQ(rig.lpt(0x278).identValue, 0); // the last reply's, kept by DMXINIT
    EXPECT_EQ(ident(rig, 0x278).kind, LUMENIO_KIND_BOX);
}

// ---- Box: failures -----------------------------------------------------------------

struct FailCase {
    const char* name;
    std::int32_t base;
    FaultSpec fault;
    std::vector<std::uint8_t> reply;
    bool priorCommandTimeout; // LINK_COMMAND_TIMEOUT already among the sticky bits
    std::size_t wholeBytes;   // reply bytes read completely (-1: request not taken)
    Runs control;             // Control writes, for 0x37A
    std::int32_t identValue;
    std::int32_t fastLink;
};

TEST(IdentBox, FailuresSetLinkIdentFailed) {
    constexpr std::uint32_t c = 0x37A;
    const auto fast = extended(30, 'P', "12345");
    Runs stalled = identRequest(c);
    appendNibbleBytes(stalled, c, 21);
    stalled.emplace_back(Out(c, 0x06));
    Runs endless = identRequest(c);
    appendNibbleBytes(endless, c, kMaxReply);
    Runs silent = identRequest(c);
    silent.emplace_back(Out(c, 0x06));

    const std::vector<FailCase> cases = {
        // Not ready for the request: idle lines, and the bits so far reported.
        {"box not ready", 0x378, {BoxFault::NotReady}, fast, true, 0, {Out(c, 0x04) * 3}, 0, 0},
        {"nAck never released",
         0x278,
         {BoxFault::NotReleased},
         fast,
         false,
         0,
         {Out(c, 0x04) * 2, Out(c, 0x00), Out(c, 0x04) * 4},
         0,
         0},
        // From the Busy turn on the lines stay where the reply stopped.
        {"never turns busy",
         0x3BC,
         {BoxFault::BusyStuckHigh},
         fast,
         false,
         0,
         identRequest(c),
         0,
         0},
        {"no reply at all", 0x378, {}, {}, false, 0, silent, 0, 0},
        {"stall after position 20",
         0x278,
         {BoxFault::ReplyStallsAfter, 21 * kAnswersPerByte},
         fast,
         false,
         21,
         stalled,
         0x12000,
         0xFF},
        // A reply one byte longer than the longest read, and one that never
        // ends: read up to the maximum, then treated as stalled.
        {"reply past the maximum",
         0x3BC,
         {},
         extended(kMaxReply + 1, 'S', "12345"),
         false,
         kMaxReply,
         endless,
         0x12345,
         0},
        {"sends forever",
         0x378,
         {BoxFault::SendsForever},
         fast,
         false,
         kMaxReply,
         endless,
         0x12345,
         0xFF},
    };
    for (const FailCase& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " on " + hex(k.base));
        Rig rig;
        rig.init(k.base);
        rig.box(k.base).setIdentReply(k.reply);
        rig.box(k.base).setFault(k.fault);
        if (k.priorCommandTimeout) {
            rig.lib.DMXSTANDARD(k.base);
            ASSERT_EQ(rig.lpt(k.base).errorBits, LINK_COMMAND_TIMEOUT);
        }
        rig.clearRecords();

        const Ident id = ident(rig, k.base);

        const std::int32_t bits =
            LINK_IDENT_FAILED | (k.priorCommandTimeout ? LINK_COMMAND_TIMEOUT : 0);
        EXPECT_EQ(id.result, bits) << hex(id.result);
        EXPECT_EQ(rig.lpt(k.base).errorBits, bits);
        EXPECT_EQ(id.kind, 0);
        EXPECT_EQ(id.major, 0);
        EXPECT_EQ(id.minor, 0);
        EXPECT_EQ(id.number, 0);
        Runs control = k.control;
        for (lumenio::sim::Run& run : control) {
            run.access.address = controlOf(k.base);
        }
        EXPECT_EQ(rig.controlWrites(k.base), control);
        EXPECT_EQ(rig.lpt(k.base).identValue, k.identValue) << hex(rig.lpt(k.base).identValue);
        EXPECT_EQ(rig.lpt(k.base).fastLink, k.fastLink);
    }
}

// ---- Box: the fallback through DMXSENSE -------------------------------------------------

/// Makes the box refuse the identification request only: it takes no request
/// from the Data write of CMD_IDENTIFY until the fallback's linkIdle has set
/// nInit again, and answers the sense that follows (unless `senseFails`).
void refuseIdentOnly(Rig& rig, std::int32_t base, bool senseFails) {
    auto armed = std::make_shared<bool>(false);
    rig.ports.setObserver([&rig, base, senseFails, armed](const Access& a) {
        if (a == Out(dataOf(base), CMD_IDENTIFY)) {
            rig.box(base).setFault(BoxFault::NotTaken);
            *armed = true;
        } else if (*armed && a == Out(controlOf(base), 0x04)) {
            if (!senseFails) {
                rig.box(base).clearFault();
            }
            *armed = false;
        }
    });
}

struct FallbackCase {
    const char* name;
    std::int32_t base;
    bool paperError;
    bool sendTimeout; // LINK_SEND_TIMEOUT among the sticky bits: the sense returns 0x04
    bool senseFails;
    std::int32_t result;
    std::int32_t kind;
    std::int32_t fastLink;
};

TEST(IdentBox, FallbackThroughSense) {
    const std::vector<FallbackCase> cases = {
        {"sense answers, PError low", 0x378, false, false, false, 0, LUMENIO_KIND_BOX_SENSED, 0xFF},
        {"sense answers, PError high", 0x278, true, false, false, 0, LUMENIO_KIND_BOX_FAST, 0xFF},
        {"sense reports LINK_SEND_TIMEOUT", 0x3BC, true, true, false, LINK_SEND_TIMEOUT, 0, 0},
        {"sense unanswered", 0x278, true, false, true, NOT_RESPONDING, 0, 0},
    };
    for (const FallbackCase& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " on " + hex(k.base));
        Rig rig;
        rig.started(k.base);
        if (k.sendTimeout) {
            rig.box(k.base).setFault(BoxFault::BusyStuckLow);
            const std::array<std::int32_t, 1> levels{0};
            rig.lib.DMXSEND(k.base, levels.data());
            rig.box(k.base).clearFault();
            ASSERT_EQ(rig.lpt(k.base).errorBits, LINK_SEND_TIMEOUT);
        }
        rig.box(k.base).setPaperError(k.paperError);
        rig.box(k.base).setIdentReply(extended(30, 'S', "12345"));
        refuseIdentOnly(rig, k.base, k.senseFails);
        rig.clearRecords();

        const Ident id = ident(rig, k.base);

        EXPECT_EQ(id.result, k.result) << hex(id.result);
        EXPECT_EQ(id.kind, k.kind);
        EXPECT_EQ(id.major, 0);
        EXPECT_EQ(id.minor, 0);
        EXPECT_EQ(id.number, kUntouched); // not written on the fallback
        EXPECT_EQ(rig.lpt(k.base).fastLink, k.fastLink);
        // No bit of its own: the sticky bits are what they were.
        EXPECT_EQ(rig.lpt(k.base).errorBits, k.sendTimeout ? LINK_SEND_TIMEOUT : 0);
        EXPECT_EQ(rig.lpt(k.base).online, k.senseFails ? 0 : 1);
        EXPECT_EQ(rig.lpt(k.base).firstSense, 0);
        const auto c = controlOf(k.base);
        if (!k.senseFails) {
            // The request, linkIdle, then the whole sense request.
            EXPECT_EQ(rig.controlWrites(k.base),
                      (Runs{Out(c, 0x04) * 2, Out(c, 0x00) * 3, Out(c, 0x04) * 2, Out(c, 0x0C),
                            Out(c, 0x08), Out(c, 0x0C) * 2, Out(c, 0x04)}));
            EXPECT_EQ(rig.box(k.base).requests(),
                      (std::vector<Request>{{RequestKind::Sense, CMD_IDENTIFY}}));
        }
        EXPECT_EQ(rig.box(k.base).control(), 0x04);
    }
}

// The fallback's sense runs on its own, not through DMXSENSE's guard. Here
// it runs while another DMXSENSE is in progress (DMXIDENT is entered from
// inside that sense's first Status read): the box is sensed all the same, so
// what the caller preset in result and interfaceKind never decides the
// outcome, and the accesses at 0x378 are those of the same call made alone.
TEST(IdentBox, FallbackSensesEvenWhileTheSenseGuardIsTaken) {
    struct Row {
        std::int32_t result; // as the caller passed them
        std::int32_t kind;
    };
    const std::vector<Row> rows = {
        {0, 0},
        {0, 1},
        {NOT_RESPONDING, 1},
    };
    // The same box, the same call, no other thread: what the call must give.
    Rig alone;
    alone.init(0x378);
    alone.box(0x378).setFault(BoxFault::NotTaken);
    alone.clearRecords();
    const Ident expected = ident(alone, 0x378);
    ASSERT_EQ(expected.result, NOT_RESPONDING);
    ASSERT_EQ(expected.kind, 0);
    for (const Row& row : rows) {
        SCOPED_TRACE("caller's result " + hex(row.result) + ", kind " + hex(row.kind));
        Rig rig;
        rig.init(0x278);
        rig.init(0x378);
        rig.box(0x378).setFault(BoxFault::NotTaken);
        Ident inner{row.result, row.kind, kUntouched, kUntouched, kUntouched};
        bool entered = false;
        rig.ports.setObserver([&](const Access& a) {
            if (!entered && a.address == statusOf(0x278)) {
                entered = true;
                EXPECT_EQ(rig.lib.busyGuard(Guard::DMXSENSE), 1);
                inner = ident(rig, 0x378, inner);
            }
        });
        rig.clearRecords();

        std::int32_t outerResult = kUntouched;
        std::int32_t outerFlag = kUntouched;
        rig.lib.DMXSENSE(0x278, outerResult, outerFlag);
        rig.ports.setObserver({});

        ASSERT_TRUE(entered);
        EXPECT_EQ(inner.result, expected.result) << hex(inner.result);
        EXPECT_EQ(inner.kind, expected.kind);
        EXPECT_EQ(inner.major, 0);
        EXPECT_EQ(inner.minor, 0);
        EXPECT_EQ(inner.number, kUntouched);
        EXPECT_EQ(rig.lpt(0x378).fastLink, 0);
        // The box at 0x378 saw the request, linkIdle, and the whole sense,
        // exactly as alone; the unanswered first sense took it offline.
        EXPECT_EQ(rig.controlWrites(0x378), alone.controlWrites(0x378));
        EXPECT_EQ(rig.ports.count(AccessKind::In, statusOf(0x378)),
                  alone.ports.count(AccessKind::In, statusOf(0x378)));
        EXPECT_EQ(rig.lpt(0x378).firstSense, 0);
        EXPECT_EQ(rig.lpt(0x378).online, 0);
        // The outer sense ran to its end and left its guard free.
        EXPECT_EQ(outerResult, 0);
        EXPECT_EQ(outerFlag, 0);
        EXPECT_EQ(rig.lib.busyGuard(Guard::DMXSENSE), 0);
    }
}

TEST(IdentBox, OfflineSlotWritesZerosAndTouchesNothing) {
    for (const std::int32_t base : kBases) {
        SCOPED_TRACE(hex(base));
        Rig rig; // never registered
        const Ident id = ident(rig, base);
        EXPECT_EQ(id.result, 0);
        EXPECT_EQ(id.kind, 0);
        EXPECT_EQ(id.major, 0);
        EXPECT_EQ(id.minor, 0);
        EXPECT_EQ(id.number, 0);
        EXPECT_EQ(rig.ports.total(), 0U);
    }
}

// ---- fastLink end to end ----------------------------------------------------------------

// After DMXIDENT has found a fast-link box, DMXDRIVE leaves the Data register
// alone, DMXSEND waits for Busy once per frame, DMXSTANDARD and DMXRELAX send
// nothing, and DMXCAPTURE takes no start code. The same steps against a box
// that is not on a fast link are the reference.
TEST(IdentBox, FastLinkChangesTheOperationsThatFollow) {
    for (const bool fast : {true, false}) {
        for (const std::int32_t base : kBases) {
            SCOPED_TRACE(std::string(fast ? "fast link" : "plain link") + " on " + hex(base));
            Rig rig;
            rig.init(base, 3, 0);
            Box& box = rig.box(base);
            box.setBehaviour(behaviourFor({.extended = true, .fastLink = fast}));
            box.setInputFrame({0x77, {9, 8, 7}});
            ASSERT_EQ(ident(rig, base).kind, fast ? LUMENIO_KIND_BOX_FAST : LUMENIO_KIND_BOX);
            ASSERT_EQ(rig.lpt(base).fastLink, fast ? 0xFF : 0);
            const auto data = dataOf(base);
            const auto status = statusOf(base);

            rig.clearRecords();
            std::int32_t result = -1;
            rig.lib.DMXDRIVE(base, 0x42, result);
            EXPECT_EQ(result, 0);
            EXPECT_EQ(rig.ports.count(AccessKind::Out, data), fast ? 0U : 1U);
            EXPECT_EQ(box.driveParameters(),
                      std::vector<std::uint8_t>{fast ? CMD_IDENTIFY : std::uint8_t{0x42}});

            rig.clearRecords();
            const std::array<std::int32_t, 3> levels{0x101, 0x02, 0xFF};
            rig.lib.DMXSEND(base, levels.data());
            EXPECT_EQ(box.strobed(), (std::vector<std::uint8_t>{0x01, 0x02, 0xFF}));
            EXPECT_EQ(rig.ports.count(AccessKind::In, status), fast ? 1U : 3U);

            rig.clearRecords();
            rig.lib.DMXSTANDARD(base);
            rig.lib.DMXRELAX(base);
            if (fast) {
                EXPECT_EQ(rig.ports.total(), 0U);
                EXPECT_EQ(box.timingMode(), TimingMode::Unset);
            } else {
                EXPECT_EQ(box.commands(), (std::vector<std::uint8_t>{CMD_STANDARD, CMD_RELAX}));
                EXPECT_EQ(box.timingMode(), TimingMode::Relaxed);
            }
            EXPECT_EQ(rig.lpt(base).errorBits, 0);

            rig.clearRecords();
            std::int32_t startCode = -1;
            std::int32_t levelCount = -1;
            std::vector<std::int32_t> in(LUMENIO_MAX_LEVELS, -1);
            rig.lib.DMXCAPTURE(base, startCode, levelCount, in.data());
            EXPECT_EQ(startCode, fast ? 0 : 0x77);
            EXPECT_EQ(levelCount, 3);
            EXPECT_EQ((std::vector<std::int32_t>{in[0], in[1], in[2], in[3]}),
                      (std::vector<std::int32_t>{9, 8, 7, -1}));
            EXPECT_EQ(rig.ports.count(AccessKind::Out, controlOf(base)), fast ? 18U : 22U);

            // DMXINIT takes the slot back to the plain link.
            rig.init(base, 3, 0);
            rig.clearRecords();
            rig.lib.DMXSTANDARD(base);
            EXPECT_EQ(box.commands(), std::vector<std::uint8_t>{CMD_STANDARD});
        }
    }
}

// ---- Cards ------------------------------------------------------------------------------

/// The three assignable slots, the overflow slot (0xC80) and a window that
/// no slot holds and that reaches the overflow slot (0xC00).
constexpr std::array<std::int32_t, 5> kCardPorts{0xD00, 0xE00, 0xF00, 0xC80, 0xC00};

std::unique_ptr<Rig> cardRig() {
    auto rig = std::make_unique<Rig>();
    for (const std::int32_t window : {0xD00, 0xE00, 0xF00, 0xC80}) {
        rig->init(window);
    }
    rig->clearRecords();
    return rig;
}

void appendSignatureReads(Runs& runs, std::int32_t w, std::uint32_t offset, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        runs.emplace_back(Read(windowAt(w, offset + static_cast<std::uint32_t>(i)),
                               static_cast<std::uint8_t>(kSignature[i])));
    }
}

void appendReplyClear(Runs& runs, std::int32_t w) {
    for (std::uint32_t i = 0; i < 6; ++i) {
        runs.emplace_back(Write(windowAt(w, 0x600 + i), 0));
    }
}

/// The window accesses up to and including the card's answer in 0x23.
Runs requestAccesses(std::int32_t w, std::uint64_t answerReads) {
    Runs runs;
    appendSignatureReads(runs, w, 0x01, 6);
    appendReplyClear(runs, w);
    runs.emplace_back(Write(windowAt(w, 0x0D), 0x21));
    runs.emplace_back(Write(windowAt(w, 0x23), 0x03));
    if (answerReads > 0) {
        runs.emplace_back(Read(windowAt(w, 0x23), 0x03) * answerReads);
    }
    runs.emplace_back(Read(windowAt(w, 0x23), 0x00));
    runs.emplace_back(Write(windowAt(w, 0x0D), 0x00));
    return runs;
}

TEST(IdentCard, MailboxRequestInWindowOrder) {
    struct Row {
        std::uint8_t major, minor;
        std::uint32_t answerReads;
        std::int32_t versionMajor, versionMinor;
    };
    const std::vector<Row> rows = {
        {1, 2, 0, 0x31, 0x3230}, {2, 5, 3, 0x32, 0x3530}, {0, 9, 1000, 0x30, 0x3930}};
    for (const Row& row : rows) {
        for (const std::int32_t w : kCardPorts) {
            SCOPED_TRACE("version " + std::to_string(row.major) + "." + std::to_string(row.minor) +
                         " on " + hex(w));
            auto rig = cardRig();
            CardBehaviour behaviour;
            behaviour.versionMajor = row.major;
            behaviour.versionMinor = row.minor;
            behaviour.answerReads = row.answerReads;
            rig->card(w).setBehaviour(behaviour);

            const Ident id = ident(*rig, w);

            EXPECT_EQ(id.result, 0);
            EXPECT_EQ(id.kind, LUMENIO_KIND_CARD);
            EXPECT_EQ(id.major, row.versionMajor);
            EXPECT_EQ(id.minor, row.versionMinor) << hex(id.minor);
            EXPECT_EQ(id.number, 0);
            Runs expected = requestAccesses(w, row.answerReads);
            appendSignatureReads(expected, w, 0x01, 6);
            appendSignatureReads(expected, w, 0x600, 6);
            appendReplyClear(expected, w);
            expected.emplace_back(Read(windowAt(w, 0x0B), row.major));
            expected.emplace_back(Read(windowAt(w, 0x0C), row.minor));
            EXPECT_EQ(rig->memory.runs(), expected);
            EXPECT_EQ(rig->card(w).commandByte(), 0);
            EXPECT_EQ(rig->cardSlot(w).online, 1);
            EXPECT_EQ(rig->ports.total(), 0U);
        }
    }
}

TEST(IdentCard, EveryFailedCheckTakesTheCardOffline) {
    struct Row {
        const char* name;
        CardFaultSpec fault;
        bool signatureGoneAfterRequest;
        Runs (*accesses)(std::int32_t w);
    };
    const std::vector<Row> rows = {
        {"signature differs",
         {CardFault::WrongSignature, 1},
         false,
         [](std::int32_t w) { return Runs{Read(windowAt(w, 0x01), 'd')}; }},
        {"no card",
         {CardFault::Absent},
         false,
         [](std::int32_t w) { return Runs{Read(windowAt(w, 0x01), 0xFF)}; }},
        // The request byte never returns to 0: the library gives up.
        {"request byte stuck",
         {CardFault::RequestStuck},
         false,
         [](std::int32_t w) {
             Runs runs;
             appendSignatureReads(runs, w, 0x01, 6);
             appendReplyClear(runs, w);
             runs.insert(runs.end(),
                         {Write(windowAt(w, 0x0D), 0x21), Write(windowAt(w, 0x23), 0x03),
                          Read(windowAt(w, 0x23), 0x03) * kPollBudget,
                          Write(windowAt(w, 0x23), 0x00), Write(windowAt(w, 0x0D), 0x00)});
             return runs;
         }},
        {"reply area does not read DMXOEM",
         {CardFault::WrongReply, 2},
         false,
         [](std::int32_t w) {
             Runs runs = requestAccesses(w, 0);
             appendSignatureReads(runs, w, 0x01, 6);
             appendSignatureReads(runs, w, 0x600, 2);
             runs.emplace_back(Read(windowAt(w, 0x602), 'x'));
             return runs;
         }},
        {"signature gone after the request",
         {},
         true,
         [](std::int32_t w) {
             Runs runs = requestAccesses(w, 0);
             appendSignatureReads(runs, w, 0x01, 5);
             runs.emplace_back(Read(windowAt(w, 0x06), '?'));
             return runs;
         }},
    };
    for (const Row& row : rows) {
        for (const std::int32_t w : {0xD00, 0xC80}) {
            SCOPED_TRACE(std::string(row.name) + " on " + hex(w));
            auto rig = cardRig();
            Card& card = rig->card(w);
            card.setFault(row.fault);
            if (row.signatureGoneAfterRequest) {
                rig->memory.setObserver([&card, w](const Access& a) {
                    if (a.kind == AccessKind::Write && a.address == windowAt(w, 0x23)) {
                        card.poke(0x06, '?');
                    }
                });
            }

            const Ident id = ident(*rig, w);

            EXPECT_EQ(id.result, 0);
            EXPECT_EQ(id.kind, 0);
            EXPECT_EQ(id.major, 0);
            EXPECT_EQ(id.minor, 0);
            EXPECT_EQ(id.number, 0);
            EXPECT_EQ(rig->memory.runs(), row.accesses(w));
            EXPECT_EQ(rig->cardSlot(w).online, 0);
            if (row.fault.fault != CardFault::Absent) {
                EXPECT_EQ(card.commandByte(), 0);
            }
        }
    }
}

// A card taken offline by DMXIDENT is skipped until DMXINIT.
// versionMinor from a box is two bytes written as their reply positions
// arrive, so bits 16-31 keep whatever the caller had there; a card writes
// the whole variable. A caller that presets -1 sees the difference.
TEST(IdentVersionMinor, ABoxWritesBits0To15AndACardTheWholeValue) {
    struct Row {
        const char* name;
        std::int32_t port;
        std::int32_t minor;
    };
    const std::vector<Row> rows = {
        {"box", 0x378, static_cast<std::int32_t>(0xFFFF3037U)},
        {"card", 0xD00, 0x3230},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto rig = cardRig();
        rig->init(0x378);
        rig->box(0x378).setIdentReply(extended(30, 'S', "12345"));
        Ident preset;
        preset.minor = -1;

        const Ident id = ident(*rig, row.port, preset);

        EXPECT_EQ(id.result, 0);
        EXPECT_EQ(id.minor, row.minor) << hex(id.minor);
    }
}

TEST(IdentCard, OfflineAfterAFailedReplyUntilInit) {
    auto rig = cardRig();
    rig->card(0xF00).setFault(CardFault::WrongReply, 0);
    ident(*rig, 0xF00);
    rig->clearRecords();

    const std::array<std::int32_t, 512> levels{0x11};
    rig->lib.DMXSEND(0xF00, levels.data());
    EXPECT_EQ(rig->memory.total(), 0U);
    const Ident offline = ident(*rig, 0xF00);
    EXPECT_EQ(offline.kind, 0);
    EXPECT_EQ(rig->memory.total(), 0U);

    rig->init(0xF00, 1);
    rig->lib.DMXSEND(0xF00, levels.data());
    EXPECT_EQ(rig->memory.runs(), (Runs{Write(windowAt(0xF00, 0x200), 0x11)}));
}

} // namespace
