// The link primitives against a bare port whose Status lines are scripted
// and whose Control register reads back what was written.
#include "hw/link.hpp"

#include <lumenio/sim/recording.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <utility>

namespace lumenio::hw {
namespace {

using sim::In;
using sim::Out;
using sim::Runs;

constexpr std::int32_t kBase = 0x378;
constexpr std::uint16_t kData = 0x378;
constexpr std::uint16_t kStatus = 0x379;
constexpr std::uint16_t kControl = 0x37A;

/// Data and Control latch what is written; Status comes from a script that
/// sees how many Status reads came before.
class BarePort final : public PortIo {
  public:
    // Until a test installs its own script, Status reads 0xFF, with all eight bits set.
    std::function<std::uint8_t(std::uint64_t)> status = [](std::uint64_t) { return 0xFF; };
    std::uint8_t control = 0xFF;
    std::uint8_t data = 0;
    // Index of the next Status read. Installing a new script does not rewind it, so a test that
    // changes scripts part-way has to zero it before counting from the start again.
    std::uint64_t statusReads = 0;

    std::uint8_t in(std::uint16_t address) noexcept override {
        if (address == kStatus) {
            // The post-increment hands the script the number of earlier reads, so the first read
            // sees 0.
            return status(statusReads++);
        }
        return address == kControl ? control : std::uint8_t{0xFF};
    }
    void out(std::uint16_t address, std::uint8_t value) noexcept override {
        if (address == kControl) {
            control = value;
        } else if (address == kData) {
            data = value;
        }
    }
};

struct LinkTest : ::testing::Test {
    // Declaration order matters: recorder is built on port and link on recorder, and members are
    // initialised from top to bottom. Link therefore reaches the port through the recorder, while
    // a test that sets port fields directly leaves no trace in the runs.
    BarePort port;
    sim::RecordingPortIo recorder{port};
    Link link{recorder, kBase};

    void statusAlways(std::uint8_t value) {
        port.status = [value](std::uint64_t) { return value; };
    }
    /// Status reads `before` for the first `n` reads, then `after`.
    void statusAfter(std::uint64_t n, std::uint8_t before, std::uint8_t after) {
        // The count n is measured against port.statusReads, not from the moment of this call. The
        // values are captured by copy because the script outlives the call's parameters.
        port.status = [=](std::uint64_t read) { return read < n ? before : after; };
    }
};

// A wait returns the polls it had left, counting the successful one, so success on the first read
// gives the whole budget. Both waits read the same value from the same address, and the recorder
// folds them into one run of two.
TEST_F(LinkTest, WaitMetAtOnceReturnsTheFullBudgetAfterOneRead) {
    statusAlways(nAck | Busy);
    EXPECT_EQ(link.waitStatusSet(nAck), kPollBudget);
    EXPECT_EQ(link.waitStatusClear(nError), kPollBudget);
    EXPECT_EQ(recorder.runs(), (Runs{In(kStatus, 0xC0) * 2}));
}

TEST_F(LinkTest, WaitMetOnTheLastReadReturnsOne) {
    // Reads 0 to kPollBudget - 2 miss and read kPollBudget - 1 hits. That is the last poll
    // allowed, so 1 remains, which keeps a late success distinct from the 0 of a timeout.
    statusAfter(kPollBudget - 1, 0x00, nAck);
    EXPECT_EQ(link.waitStatusSet(nAck), 1);
    statusAfter(kPollBudget - 1, Busy, 0x00);
    // Without the rewind the counter would already be past the switch-over, and Busy would read
    // clear on the first poll.
    port.statusReads = 0;
    EXPECT_EQ(link.waitStatusClear(Busy), 1);
}

TEST_F(LinkTest, ANeverAnsweringWaitTimesOutAfterExactlyTheBudgetAndWritesNothing) {
    statusAlways(0x00);
    EXPECT_EQ(link.waitStatusSet(nAck), 0);
    EXPECT_EQ(recorder.runs(), (Runs{In(kStatus, 0x00) * kPollBudget}));
}

TEST_F(LinkTest, ControlWritesKeepBit4AndClearBits5To7) {
    struct Case {
        const char* name;
        std::uint8_t before;
        std::function<void(Link&)> change;
        std::uint8_t written;
    };
    // Each change is one read and one write of (before AND 0x1F) with the bit set or cleared. For
    // example 0x2F AND 0x1F is 0x0F, and clearing nStrobe gives 0x0E. Starting from 0x10 shows
    // that bit 4 survives, and from 0xE0 that the top three bits do not.
    const Case cases[] = {
        {"clear nAutoFd from 0xFF", 0xFF, [](Link& l) { l.clearControlBits(nAutoFd); }, 0x1D},
        {"clear nSelectIn from 0xFF", 0xFF, [](Link& l) { l.clearControlBits(nSelectIn); }, 0x17},
        {"clear nInit from 0xFF", 0xFF, [](Link& l) { l.clearControlBits(nInit); }, 0x1B},
        {"set nInit from 0xE0", 0xE0, [](Link& l) { l.setControlBits(nInit); }, 0x04},
        {"set nStrobe from 0x10", 0x10, [](Link& l) { l.setControlBits(nStrobe); }, 0x11},
        {"clear nStrobe from 0x2F", 0x2F, [](Link& l) { l.clearControlBits(nStrobe); }, 0x0E},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.clear();
        port.control = c.before;
        c.change(link);
        EXPECT_EQ(recorder.runs(), (Runs{In(kControl, c.before), Out(kControl, c.written)}));
    }
}

// linkIdle clears nAutoFd (0xFF to 0x1D), clears nSelectIn (0x15), then sets nInit, which is
// already set, so 0x15 is written again. Starting from all ones also shows that nStrobe is left as
// it was.
TEST_F(LinkTest, LinkIdleFromAllOnes) {
    port.control = 0xFF;
    link.linkIdle();
    EXPECT_EQ(recorder.runs(),
              (Runs{In(kControl, 0xFF), Out(kControl, 0x1D), In(kControl, 0x1D),
                    Out(kControl, 0x15), In(kControl, 0x15), Out(kControl, 0x15)}));
}

// Data must be on the port before nStrobe is set. The eight Control reads in between change
// nothing and only stretch the pulse. With the read that begins the set step they make nine;
// clearing nStrobe adds no read of its own.
TEST_F(LinkTest, StrobeByteLatchesDataAndPulsesNStrobeWithEightReads) {
    port.control = 0x04;
    link.strobeByte(0x7F);
    EXPECT_EQ(port.data, 0x7F);
    EXPECT_EQ(port.control & nStrobe, 0);
    EXPECT_EQ(recorder.runs(), (Runs{Out(kData, 0x7F), In(kControl, 0x04), Out(kControl, 0x05),
                                     In(kControl, 0x05) * 8, Out(kControl, 0x04)}));
    EXPECT_EQ(recorder.count(sim::AccessKind::In, kControl), 9U);
    EXPECT_EQ(recorder.count(sim::AccessKind::Out, kControl), 2U);
}

// The exchange is: wait for nAck high, clear nAutoFd and nSelectIn, write Data, clear nInit, wait
// for nAck low, set nInit, wait for nAck high, then clear the two lines again. Writes that leave
// Control at 0x04 still happen and are part of the expected trace.
TEST_F(LinkTest, SendCommandAgainstABoxThatAnswersEveryWait) {
    // nAck high for the first wait, low for the second, high for the third.
    port.status = [](std::uint64_t read) { return read == 1 ? std::uint8_t{0x00} : nAck; };
    port.control = 0x04;
    EXPECT_EQ(link.sendCommand(CMD_STANDARD), Handshake::Done);
    EXPECT_EQ(port.data, CMD_STANDARD);
    EXPECT_EQ(
        recorder.runs(),
        (Runs{In(kStatus, 0x40), In(kControl, 0x04), Out(kControl, 0x04), In(kControl, 0x04),
              Out(kControl, 0x04), Out(kData, 0x03), In(kControl, 0x04), Out(kControl, 0x00),
              In(kStatus, 0x00), In(kControl, 0x00), Out(kControl, 0x04), In(kStatus, 0x40),
              In(kControl, 0x04), Out(kControl, 0x04), In(kControl, 0x04), Out(kControl, 0x04)}));
}

TEST_F(LinkTest, SendCommandMasksInOrderFromAllOnes) {
    port.status = [](std::uint64_t read) { return read == 1 ? std::uint8_t{0x00} : nAck; };
    port.control = 0xFF;
    ASSERT_EQ(link.sendCommand(CMD_STANDARD), Handshake::Done);
    // AND 0x1D, AND 0x17, AND 0x1B, AND 0x1F OR 0x04, AND 0x1D, AND 0x17.
    EXPECT_EQ(recorder.select(sim::AccessKind::Out, kControl),
              (Runs{Out(kControl, 0x1D), Out(kControl, 0x15), Out(kControl, 0x11),
                    Out(kControl, 0x15) * 3}));
    EXPECT_EQ(recorder.count(sim::AccessKind::Out, kControl), 6U);
}

// The request kinds share one handshake and differ in the lines they hold during the nInit pulse
// and in whether they write Data.
TEST_F(LinkTest, RequestKindsHoldTheirLinesWhileNInitIsLow) {
    struct Case {
        const char* name;
        std::function<Handshake(Link&)> request;
        std::uint8_t linesDuringPulse; // Control while nInit is low, from 0x04
        bool dataWritten;
    };
    std::int32_t flag = -1;
    const Case cases[] = {
        {"command", [](Link& l) { return l.sendCommand(0x21); }, 0x00, true},
        {"drive", [](Link& l) { return l.driveRequest(0x5A, false); }, nAutoFd, true},
        {"drive on a fast link", [](Link& l) { return l.driveRequest(0x5A, true); }, nAutoFd,
         false},
        {"sense", [&flag](Link& l) { return l.senseRequest(flag); }, nSelectIn, false},
        {"capture", [](Link& l) { return l.captureRequest(); }, nAutoFd | nSelectIn, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.clear();
        port.statusReads = 0;
        port.status = [](std::uint64_t read) { return read == 1 ? std::uint8_t{0x00} : nAck; };
        // Starting with just nInit set means that any other bit seen during the pulse was put
        // there by the request itself.
        port.control = nInit;
        ASSERT_EQ(c.request(link), Handshake::Done);
        const Runs writes = recorder.select(sim::AccessKind::Out, kControl);
        // The pulse is the write that clears nInit; before it, the set-up.
        bool sawPulse = false;
        for (const sim::Run& w : writes) {
            // Stop at the first write with nInit low, since the later ones raise it again and
            // restore the idle lines.
            if ((w.access.value & nInit) == 0) {
                EXPECT_EQ(w.access.value, c.linesDuringPulse);
                sawPulse = true;
                break;
            }
        }
        EXPECT_TRUE(sawPulse);
        EXPECT_EQ(recorder.count(sim::AccessKind::Out, kData), c.dataWritten ? 1U : 0U);
        EXPECT_EQ(port.control, nInit) << "idle again afterwards";
    }
}

// The read totals show how far the handshake got: each wait that succeeds costs one read and the
// one that fails costs the whole budget. NotReleased is therefore one read for nAck high, one for
// nAck low, then the budget.
TEST_F(LinkTest, HandshakeReportsWhichWaitTimedOut) {
    struct Case {
        const char* name;
        std::function<std::uint8_t(std::uint64_t)> status;
        Handshake expected;
        std::uint64_t statusReads;
    };
    constexpr auto budget = static_cast<std::uint64_t>(kPollBudget);
    const Case cases[] = {
        {"nAck never high", [](std::uint64_t) { return std::uint8_t{0x00}; }, Handshake::NotReady,
         budget},
        {"nAck never low", [](std::uint64_t) { return nAck; }, Handshake::NotTaken, 1 + budget},
        {"nAck never released",
         [](std::uint64_t read) { return read == 0 ? nAck : std::uint8_t{0x00}; },
         Handshake::NotReleased, 2 + budget},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port.statusReads = 0;
        port.status = c.status;
        EXPECT_EQ(link.sendCommand(CMD_RELAX), c.expected);
        EXPECT_EQ(port.statusReads, c.statusReads);
    }
}

TEST_F(LinkTest, SenseRequestSamplesPErrorWhileNAckIsLow) {
    for (const std::uint8_t pError : {std::uint8_t{0x00}, PError}) {
        port.statusReads = 0;
        // Reads 1 and 2 keep nAck low, covering the wait and the sample. From read 3 PError reads
        // 0, so a sample taken after the release would give flag 0 and fail the second case.
        port.status = [pError](std::uint64_t read) {
            return read == 0 || read >= 3 ? nAck : pError;
        };
        std::int32_t flag = -1;
        EXPECT_EQ(link.senseRequest(flag), Handshake::Done);
        EXPECT_EQ(flag, pError != 0 ? 1 : 0);
    }
}

// Status bits 3, 4 and 5 become nibble bits 0, 1 and 2, and nibble bit 3 is set when Busy reads 0
// or nAck reads 1. So 0x10 gives 2 + 8 = 0xA, and 0xA8 gives 1 + 4 = 5. The low three Status bits
// are ignored, as 0x87 shows.
TEST(NibbleDecode, WorkedExamples) {
    EXPECT_EQ(Link::decodeNibble(0x10), 0xA);
    EXPECT_EQ(Link::decodeNibble(0xA8), 0x5);
    EXPECT_EQ(Link::decodeNibble(0x38), 0xF);
    EXPECT_EQ(Link::decodeNibble(0xB8), 0x7);
    EXPECT_EQ(Link::decodeNibble(0x87), 0x0);
    // Bit 3 is set when nAck reads 1, whatever Busy shows.
    EXPECT_EQ(Link::decodeNibble(0xC0), 0x8);
}

TEST_F(LinkTest, ReadNibbleByteAssemblesLowNibbleFirstAndReadsTheEndMark) {
    // Reads: wait(nAck 0), low nibble, wait(nAck 1), wait(nAck 0), high
    // nibble, wait(nAck 1), end mark.
    const std::uint8_t script[] = {0x10, 0x10, 0x40, 0xA8, 0xA8, 0x40, 0x48};
    port.status = [&script](std::uint64_t read) { return script[read]; };
    port.control = 0x04;
    std::uint8_t byte = 0;
    ASSERT_TRUE(link.readNibbleByte(byte));
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(link.endNibbleByte(), NibbleEnd::Last);
    EXPECT_EQ(
        recorder.select(sim::AccessKind::Out, kControl),
        (Runs{Out(kControl, 0x06), Out(kControl, 0x04), Out(kControl, 0x06), Out(kControl, 0x04)}));
}

TEST_F(LinkTest, NibbleEndMarkClearMeansMore) {
    const std::uint8_t script[] = {0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x40};
    port.status = [&script](std::uint64_t read) { return script[read]; };
    std::uint8_t byte = 0;
    ASSERT_TRUE(link.readNibbleByte(byte));
    EXPECT_EQ(byte, 0x88); // Busy 0 reads as nibble bit 3
    EXPECT_EQ(link.endNibbleByte(), NibbleEnd::More);
}

TEST_F(LinkTest, BusyTurnNeedsBusyLowThenHigh) {
    statusAlways(Busy);
    EXPECT_FALSE(link.busyTurn());
    // The failed turn above used up many reads. Unless the counter is rewound, statusAfter would
    // show Busy high at once and the low phase would never be seen.
    port.statusReads = 0;
    statusAfter(1, 0x00, Busy);
    EXPECT_TRUE(link.busyTurn());
    EXPECT_EQ(port.statusReads, 2U);
}

} // namespace
} // namespace lumenio::hw
