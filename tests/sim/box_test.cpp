// The simulated box against hand-written register transcripts and a small
// host-side driver: the handshakes, the Busy turn, nibble replies, strobes,
// frame boundaries, answer delays and every fault.
#include "host.hpp"

#include <lumenio/sim/bus.hpp>
#include <lumenio/sim/recording.hpp>

#include <gtest/gtest.h>

#include <numeric>
#include <sstream>
#include <string>

namespace lumenio::sim {
namespace {

using testing::Host;
using testing::Step;

/// Plays `script` on the bus: Out entries are written, In entries read.
/// Returns what was seen, in the same notation, so that a test compares it
/// with the script itself.
Runs play(PortIo& bus, const Runs& script) {
    // Out entries are copied as scripted, so a comparison with the script can differ in what the
    // In entries returned. Each repeat of a run is a separate bus access, which matters because
    // the box counts Status reads to time its answers.
    std::vector<Access> seen;
    for (const Run& run : script) {
        for (std::uint64_t i = 0; i < run.count; ++i) {
            const auto address = static_cast<std::uint16_t>(run.access.address);
            if (run.access.kind == AccessKind::Out) {
                bus.out(address, run.access.value);
                seen.push_back(run.access);
            } else {
                // The value scripted for the read is ignored here. What the bus really returned is
                // stored, so a wrong answer shows up as a difference in the caller's comparison.
                seen.push_back(In(address, bus.in(address)));
            }
        }
    }
    // Equal neighbours are merged, so a script has to be written in merged form too: two identical
    // reads in a row must appear as one entry times 2, or the comparison fails on an exchange that
    // was right.
    return collapse(seen);
}

// Status values of a box with Select and PError low.
constexpr std::uint8_t kIdle = 0xC8;     // nAck 1, Busy 1 (ready), nError 1
// Status bits used here: 0x80 Busy (inverted in the register), 0x40 nAck, 0x20 PError, 0x10
// Select, 0x08 nError. Clearing nAck in 0xC8 gives 0x88.
constexpr std::uint8_t kAckLow = 0x88;   // nAck 0
constexpr std::uint8_t kTurnBusy = 0x48; // Busy 0
// In a reply this value says that more follows. Straight after the Busy turn of a capture the same
// value means the opposite, that there is nothing to read.
constexpr std::uint8_t kMore = 0xC0;     // released, nError 0: more bytes follow

/// The register transcripts, written for any base.
struct Transcript {
    std::uint16_t base;
    [[nodiscard]] std::uint16_t d() const { return base; }
    [[nodiscard]] std::uint16_t s() const { return static_cast<std::uint16_t>(base + 1); }
    [[nodiscard]] std::uint16_t c() const { return static_cast<std::uint16_t>(base + 2); }

    // A command needs an idle box, then puts the byte on Data while nInit (Control 0x04) is high.
    // Dropping nInit to 0x00 makes the request, the box answers with nAck low, and raising nInit
    // lets nAck go high again. Ending in idle is what allows a second command to follow directly.
    [[nodiscard]] Runs command(std::uint8_t byte) const {
        return {In(s(), kIdle),   Out(c(), 0x04) * 2, Out(d(), byte), Out(c(), 0x00),
                In(s(), kAckLow), Out(c(), 0x04),     In(s(), kIdle), Out(c(), 0x04) * 2};
    }
    // With the default timing the turn lasts one Status read: the first read shows Busy 0, the
    // second shows the box ready. Commands that only set the timing mode have no such turn.
    [[nodiscard]] Runs busyTurn() const { return {In(s(), kTurnBusy), In(s(), kIdle)}; }
};

/// The parts one after the other, as one collapsed list.
Runs join(std::initializer_list<Runs> parts) {
    // Runs are expanded before being collapsed again, so equal accesses that meet at the border of
    // two parts merge. A part ending in a write times 2, followed by a part starting with the same
    // write, gives one run of 3, as play() would report it.
    std::vector<Access> all;
    for (const Runs& part : parts) {
        for (const Run& run : part) {
            all.insert(all.end(), static_cast<std::size_t>(run.count), run.access);
        }
    }
    return collapse(all);
}

// Runs each transcript at each base in PortBus::kBases. The box is declared before the bus, so the
// bus that refers to it is destroyed first.
class BoxAtBase : public ::testing::TestWithParam<std::uint16_t> {
  protected:
    void SetUp() override { bus.attach(GetParam(), box); }
    Transcript t{GetParam()};
    Box box;
    PortBus bus;
};

TEST_P(BoxAtBase, TimingCommandsHandshake) {
    const Runs script = t.command(CMD_STANDARD);
    EXPECT_EQ(play(bus, script), script);
    EXPECT_EQ(box.timingMode(), TimingMode::Standard);
    // The second command starts with an idle read of its own, so it also proves that the first
    // handshake left the box at rest.
    const Runs relax = t.command(CMD_RELAX);
    EXPECT_EQ(play(bus, relax), relax);
    EXPECT_EQ(box.timingMode(), TimingMode::Relaxed);
    EXPECT_EQ(box.commands(), (std::vector<std::uint8_t>{CMD_STANDARD, CMD_RELAX}));
}

TEST_P(BoxAtBase, DriveRequestThenBusyTurn) {
    // Control bits 0x02 and 0x08, held while nInit falls, select the kind of request: neither is a
    // command (0x00), 0x02 a drive, 0x08 a sense and 0x0A a capture.
    const Runs script =
        join({{Out(t.d(), 0x5A), Out(t.c(), 0x06) * 2, Out(t.c(), 0x02), In(t.s(), kAckLow),
               Out(t.c(), 0x06), In(t.s(), kIdle), Out(t.c(), 0x04) * 2},
              t.busyTurn()});
    EXPECT_EQ(play(bus, script), script);
    EXPECT_EQ(box.requests(), (std::vector<Request>{{RequestKind::Drive, 0x5A}}));
    EXPECT_EQ(box.driveParameters(), std::vector<std::uint8_t>{0x5A});
    // The same Data byte with bit 0x02 clear would have been a command, so the empty list shows
    // that the box tells the two kinds apart by Control.
    EXPECT_TRUE(box.commands().empty());
}

TEST_P(BoxAtBase, SenseShowsPErrorOnlyWhileNAckIsLow) {
    box.setPaperError(true);
    // The answer 0xA8 is the usual 0x88 with PError (0x20) added. The reads before and after it
    // give plain 0xC8 although the paper error stays set, and no Busy turn follows a sense.
    const Runs script{In(t.s(), kIdle), Out(t.c(), 0x04), Out(t.c(), 0x0C), Out(t.c(), 0x08),
                      In(t.s(), 0xA8),  Out(t.c(), 0x0C), In(t.s(), kIdle), Out(t.c(), 0x0C),
                      Out(t.c(), 0x04), In(t.s(), kIdle)};
    EXPECT_EQ(play(bus, script), script);
    EXPECT_EQ(box.requests().at(0).kind, RequestKind::Sense);
}

TEST_P(BoxAtBase, IdentifyRepliesInNibbleMode) {
    box.setIdentReply({0x5A});
    // The byte 0x5A: low nibble 0xA on Status 0x10, high nibble 0x5 on 0xA8.
    const Runs script =
        join({t.command(CMD_IDENTIFY),
              t.busyTurn(),
              {Out(t.c(), 0x06), In(t.s(), 0x10), Out(t.c(), 0x04), In(t.s(), kMore),
               Out(t.c(), 0x06), In(t.s(), 0xA8), Out(t.c(), 0x04), In(t.s(), kIdle)}});
    EXPECT_EQ(play(bus, script), script);
    EXPECT_FALSE(box.replying());
}

TEST_P(BoxAtBase, StrobeLatchesDataWhenThePulseEnds) {
    // Control 0x05 starts the strobe pulse and 0x04 ends it, with nInit high throughout so that no
    // request is made. The idle read right after shows that the default timing adds no busy time
    // per byte.
    const Runs script{Out(t.d(), 0x7F), Out(t.c(), 0x05), Out(t.c(), 0x04), In(t.s(), kIdle)};
    EXPECT_EQ(play(bus, script), script);
    EXPECT_EQ(box.strobed(), std::vector<std::uint8_t>{0x7F});
    EXPECT_EQ(box.universe()[0], 0x7F);
    EXPECT_EQ(box.data(), 0x7F);
    EXPECT_EQ(box.control(), 0x04);
}

TEST_P(BoxAtBase, EmptyCaptureFrameShowsNErrorLow) {
    box.setFastLink(true); // no start code, no levels: nothing to send
    // The transcript ends in 0xC0 instead of 0xC8: nError low after the Busy turn tells the host
    // not to start reading nibbles.
    const Runs script{In(t.s(), kIdle),   Out(t.c(), 0x06),     Out(t.c(), 0x0E), Out(t.c(), 0x0A),
                      In(t.s(), kAckLow), Out(t.c(), 0x0E),     In(t.s(), kIdle), Out(t.c(), 0x0C),
                      Out(t.c(), 0x04),   In(t.s(), kTurnBusy), In(t.s(), kMore)};
    EXPECT_EQ(play(bus, script), script);
}

TEST_P(BoxAtBase, OtherBasesAndOffsetsFloat) {
    for (const std::uint16_t other : PortBus::kBases) {
        if (other != GetParam()) {
            EXPECT_EQ(bus.in(static_cast<std::uint16_t>(other + 1)), 0xFF);
        }
    }
    // The box claims three addresses, Data, Status and Control. The neighbours on both sides read
    // as 0xFF like an empty bus.
    EXPECT_EQ(bus.in(static_cast<std::uint16_t>(GetParam() + 3)), 0xFF);
    EXPECT_EQ(bus.in(static_cast<std::uint16_t>(GetParam() - 1)), 0xFF);
    bus.out(static_cast<std::uint16_t>(GetParam() + 3), 0x00);
    // Nothing has written Control since the box was attached, so a write that leaked from base + 3
    // would show as a change from the initial value.
    EXPECT_EQ(box.control(), box.behaviour().initialControl);
}

INSTANTIATE_TEST_SUITE_P(Bases, BoxAtBase, ::testing::ValuesIn(PortBus::kBases),
                         [](const ::testing::TestParamInfo<std::uint16_t>& test) {
                             // Test names must be unique and alphanumeric, so the base is printed
                             // in hex without a prefix: 0x3BC becomes Base3BC.
                             std::ostringstream name;
                             name << "Base" << std::hex << std::uppercase << test.param;
                             return name.str();
                         });

// ---- registers and bus glue ------------------------------------------------

TEST(BoxRegisters, ControlReadsBackAndStartsAtItsConfiguredValue) {
    BoxBehaviour behaviour;
    behaviour.initialControl = 0xFF;
    Box box(behaviour);
    PortBus bus;
    bus.attach(0x278, box);
    EXPECT_EQ(bus.in(0x27A), 0xFF);
    bus.out(0x27A, 0x1D);
    EXPECT_EQ(bus.in(0x27A), 0x1D);
    bus.out(0x279, 0x00); // Status is read-only
    EXPECT_EQ(bus.in(0x279), kIdle);
    bus.out(0x27A, 0x00);
    // Reset returns Control to the configured 0xFF, not to the last value written, and leaves the
    // box attached to the bus.
    box.reset();
    EXPECT_EQ(bus.in(0x27A), 0xFF);
}

TEST(BoxRegisters, BusRejectsNonParallelPortBasesAndFloatsDetachedOnes) {
    Box box;
    PortBus bus;
    // 0x3F8 is the usual base of a PC serial port, so it stands for a plausible address that is
    // still not a parallel port.
    EXPECT_THROW(bus.attach(0x3F8, box), std::invalid_argument);
    bus.attach(0x3BC, box);
    EXPECT_EQ(bus.boxAt(0x3BC), &box);
    bus.detach(0x3BC);
    EXPECT_EQ(bus.in(0x3BD), 0xFF);
}

// ---- replies through the host driver ---------------------------------------

class BoxHost : public ::testing::Test {
  protected:
    void SetUp() override { bus.attach(0x378, box); }
    // Runs the whole exchange and returns the first step that did not succeed, so a test sees
    // where it stopped. The reply is read with the driver's default limit.
    Step identify(std::vector<std::uint8_t>& reply) {
        if (const Step step = host.request(RequestKind::Command, CMD_IDENTIFY);
            step != Step::Done) {
            return step;
        }
        if (const Step step = host.busyTurn(); step != Step::Done) {
            return step;
        }
        return host.readReply(reply);
    }
    Step capture(std::vector<std::uint8_t>& frame) {
        if (const Step step = host.request(RequestKind::Capture); step != Step::Done) {
            return step;
        }
        if (const Step step = host.busyTurn(); step != Step::Done) {
            return step;
        }
        // nError low at this point means an empty frame. Reading on would wait for a nibble that
        // does not come, so the call succeeds and leaves the vector as it was.
        if ((host.status() & status::nError) == 0) {
            return Step::Done;
        }
        // A full frame is a start code and 512 levels, 513 bytes, which the default limit of 64
        // would cut short.
        return host.readReply(frame, 600);
    }
    Box box;
    PortBus bus;
    // The host is built with the fixture's members, before SetUp() attaches the box to the bus.
    Host host{bus, 0x378};
};

TEST_F(BoxHost, EveryByteValueSurvivesTheNibbleEncoding) {
    std::vector<std::uint8_t> all(256);
    std::iota(all.begin(), all.end(), std::uint8_t{0});
    box.setIdentReply(all);
    std::vector<std::uint8_t> reply;
    ASSERT_EQ(host.readReply(reply), Step::NoLowNibble); // nothing before a request
    ASSERT_EQ(identify(reply), Step::Done);
    // Reaching the limit counts as Done, not as a failure. The box still holds the other 192
    // bytes, which the loop below fetches one at a time until `last` is set.
    EXPECT_EQ(reply.size(), 64U); // the driver's limit
    std::vector<std::uint8_t> rest;
    bool last = false;
    while (!last) {
        std::uint8_t byte = 0;
        ASSERT_EQ(host.readByte(byte, last), Step::Done);
        rest.push_back(byte);
    }
    reply.insert(reply.end(), rest.begin(), rest.end());
    EXPECT_EQ(reply, all);
}

TEST_F(BoxHost, CaptureSendsStartCodeUnlessOnAFastLink) {
    box.setInputFrame({0x00, {0x10, 0x20, 0xFF}});
    std::vector<std::uint8_t> frame;
    ASSERT_EQ(capture(frame), Step::Done);
    EXPECT_EQ(frame, (std::vector<std::uint8_t>{0x00, 0x10, 0x20, 0xFF}));
    // A fast link leaves out the start code, so the same input frame now arrives one byte shorter.
    box.setFastLink(true);
    frame.clear();
    ASSERT_EQ(capture(frame), Step::Done);
    EXPECT_EQ(frame, (std::vector<std::uint8_t>{0x10, 0x20, 0xFF}));
}

TEST_F(BoxHost, ExtendedReplyCarriesItsFieldsAtTheirPositions) {
    const auto reply = makeIdentReply({.extended = true,
                                       .fastLink = true,
                                       .identDigits = "12345",
                                       .versionMajor = '2',
                                       .versionMinorHigh = '0',
                                       .versionMinorLow = '7'});
    ASSERT_EQ(reply.size(), 30U);
    // Position 10 marks a fast link and is a space otherwise; position 14 holds 'P' for an
    // extended box. The two flags are independent, as the checks on the default and the
    // non-extended reply show.
    EXPECT_NE(reply[10], ' ');
    EXPECT_EQ(reply[14], 'P');
    EXPECT_EQ(std::string(reply.begin() + 19, reply.begin() + 24), "12345");
    EXPECT_EQ(reply[26], '2');
    EXPECT_EQ(reply[28], '0');
    EXPECT_EQ(reply[29], '7');
    EXPECT_EQ(makeIdentReply()[10], ' ');
    EXPECT_NE(makeIdentReply({.extended = false, .fastLink = true})[14], 'P');
    EXPECT_TRUE(behaviourFor({.extended = true, .fastLink = true}).fastLink);
}

TEST_F(BoxHost, DelayedAnswersNeedPolling) {
    // Delays are counted in Status reads, not in time, so the number of polls can be predicted
    // exactly.
    box.setTiming({.ackDelay = 3, .busyReads = 2, .byteBusyReads = 2});
    // The recorder sits between this second host and the bus. Accesses by the fixture's own host
    // bypass it and do not disturb the counts.
    RecordingPortIo recorder(bus);
    Host slow(recorder, 0x378);
    ASSERT_EQ(slow.request(RequestKind::Drive, 0x01), Step::Done);
    ASSERT_EQ(slow.busyTurn(), Step::Done);
    // nAck falls on the 4th read after nInit fell and rises on the 4th after
    // nInit rose (the host's PError sample is one of the reads in between);
    // the Busy turn waits three reads, then shows Busy 0 for two.
    EXPECT_EQ(recorder.select(AccessKind::In, 0x379),
              (Runs{In(0x379, kIdle) * 4, In(0x379, kAckLow) * 5, In(0x379, kIdle) * 4,
                    In(0x379, kTurnBusy) * 2, In(0x379, kIdle)}));
    recorder.clear();
    slow.strobe(0x11);
    ASSERT_TRUE(slow.waitSet(status::Busy));
    EXPECT_EQ(recorder.select(AccessKind::In, 0x379),
              (Runs{In(0x379, kTurnBusy) * 2, In(0x379, kIdle)}));
    box.setFastLink(true); // a fast link takes the frame at strobe pace
    slow.strobe(0x12);
    // On a fast link the per-byte delay of two reads does not apply, so the very first read after
    // the strobe is idle.
    EXPECT_EQ(host.status(), kIdle);
    EXPECT_EQ(box.overruns(), 0U);
}

TEST_F(BoxHost, StrobesWhileBusyAreCountedAsOverruns) {
    box.setTiming({.byteBusyReads = 5});
    // No Status is read between the two strobes, so the busy time of the first byte has not run
    // down when the second arrives. The late byte is still recorded; it just raises the count.
    host.strobe(1);
    host.strobe(2);
    EXPECT_EQ(box.strobed(), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(box.overruns(), 1U);
}

// ---- frames of levels --------------------------------------------------------

TEST_F(BoxHost, FramesEndAtTheirLengthAtARequestPulseAndAtStartFrame) {
    BoxBehaviour behaviour;
    behaviour.frameLength = 3;
    box.setBehaviour(behaviour);
    std::vector<Box::Universe> frames;
    box.setFrameCallback([&](const Box::Universe& u) { frames.push_back(u); });
    // With a frame length of 3, levels 1 to 3 complete a frame and 4 opens the next one. Hence one
    // callback, a position of 1, and 4 in the first channel.
    for (const int level : {1, 2, 3, 4}) {
        host.strobe(static_cast<std::uint8_t>(level));
    }
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0][2], 3);
    EXPECT_EQ(box.framesCompleted(), 1U);
    EXPECT_EQ(box.universePosition(), 1U);
    EXPECT_EQ(box.universe()[0], 4);

    // A request pulse also ends the frame in progress, so the next level goes to the first channel
    // again.
    ASSERT_EQ(host.request(RequestKind::Sense), Step::Done);
    EXPECT_EQ(box.universePosition(), 0U);
    host.strobe(9);
    box.startFrame();
    EXPECT_EQ(box.universePosition(), 0U);
    host.strobe(8);
    EXPECT_EQ(box.universe()[0], 8);
    // The raw record runs on across frame boundaries, whatever ended the frame.
    EXPECT_EQ(box.strobed(), (std::vector<std::uint8_t>{1, 2, 3, 4, 9, 8}));
}

// The callback runs with the box's mutex released, so that it may ask the
// box what it likes (a box that kept the mutex would hang here), on a
// thread-safe box and on an unsynchronised one alike.
TEST(BoxFrames, TheCallbackMayAskTheBoxItself) {
    for (const Sync sync : {Sync::Locked, Sync::Unlocked}) {
        SCOPED_TRACE(sync == Sync::Locked ? "locked" : "unlocked");
        BoxBehaviour behaviour;
        behaviour.frameLength = 2;
        Box box(behaviour, sync);
        PortBus bus;
        bus.attach(0x378, box);
        std::vector<std::uint64_t> seen;
        box.setFrameCallback([&](const Box::Universe& u) {
            // The frame passed in must match what the box reports at that moment, so the levels
            // may not be cleared before the callback has run.
            EXPECT_EQ(u[1], box.universe()[1]);
            seen.push_back(box.framesCompleted());
        });
        for (const int level : {1, 2, 3, 4, 5}) {
            bus.out(0x378, static_cast<std::uint8_t>(level));
            bus.out(0x37A, 0x05); // nStrobe set, nInit held high
            bus.out(0x37A, 0x04); // nStrobe clear: the byte is taken
        }
        // Five levels at two per frame make two full frames and one left over. The count seen
        // inside the callback already includes the frame being reported.
        EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
        EXPECT_EQ(box.strobeCount(), 5U);
    }
}

TEST_F(BoxHost, ChannelsPast512AreCountedNotKept) {
    BoxBehaviour behaviour;
    // Limits the raw record, separately from the 512 channels of the universe. Of 700 strobes, 600
    // stay in the record while the position and the strobe count reach 700.
    behaviour.rawLimit = 600;
    box.setBehaviour(behaviour);
    for (int i = 0; i < 700; ++i) {
        host.strobe(static_cast<std::uint8_t>(i % 250 + 1));
    }
    EXPECT_EQ(box.universePosition(), 700U);
    // The expected level is 12. If later levels were written over the last channel, it would hold
    // 699 % 250 + 1 = 200 instead.
    EXPECT_EQ(box.universe()[511], 511 % 250 + 1); // channel 512
    EXPECT_EQ(box.strobed().size(), 600U);
    EXPECT_EQ(box.strobeCount(), 700U);
}

// ---- faults ----------------------------------------------------------------

enum class Operation : std::uint8_t { Command, Drive, Sense, Capture, Identify, Send };

// One row of the fault table: the fault to set, the exchange to try, the step at which it must
// stop and how far the data got.
struct FaultCase {
    const char* name;
    FaultSpec fault;
    Operation operation;
    Step expected;
    std::size_t bytes; ///< bytes received or sent before the failure
};

/// The box has a two-byte reply and a frame of start code and two levels.
std::pair<Step, std::size_t> run(Operation operation, Host& host) {
    std::vector<std::uint8_t> bytes;
    // The Busy turn is tried only after a successful request, so a failed request is reported
    // under its own step.
    auto withTurn = [&](RequestKind kind, std::uint8_t byte) {
        Step step = host.request(kind, byte);
        return step == Step::Done ? host.busyTurn() : step;
    };
    Step step = Step::Done;
    switch (operation) {
    case Operation::Command:
        step = host.request(RequestKind::Command, CMD_STANDARD);
        break;
    case Operation::Sense:
        step = host.request(RequestKind::Sense);
        break;
    case Operation::Drive:
        step = withTurn(RequestKind::Drive, 0);
        break;
    case Operation::Identify:
        step = withTurn(RequestKind::Command, CMD_IDENTIFY);
        // The limit of 100 ends a reply that would otherwise never finish; such a read returns
        // Done with 100 bytes.
        step = step == Step::Done ? host.readReply(bytes, 100) : step;
        break;
    case Operation::Capture:
        step = withTurn(RequestKind::Capture, 0);
        step = step == Step::Done ? host.readReply(bytes, 100) : step;
        break;
    case Operation::Send:
        for (const std::uint8_t level : std::vector<std::uint8_t>{7, 8, 9}) {
            // Readiness is checked before each strobe, so the count returned covers the levels
            // already sent and not the one refused.
            if (!host.waitSet(status::Busy)) {
                return {Step::ByteNotReady, bytes.size()};
            }
            host.strobe(level);
            bytes.push_back(level);
        }
        break;
    }
    return {step, bytes.size()};
}

class BoxFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(BoxFaults, StopTheExchangeAtTheirStep) {
    BoxBehaviour behaviour;
    behaviour.identReply = {0x41, 0x42};
    behaviour.inputFrame = {0x00, {0x10, 0x20}};
    Box box(behaviour);
    PortBus bus;
    bus.attach(0x3BC, box);
    Host host(bus, 0x3BC);
    box.setFault(GetParam().fault);

    const auto [step, bytes] = run(GetParam().operation, host);
    EXPECT_EQ(step, GetParam().expected);
    EXPECT_EQ(bytes, GetParam().bytes);

    // Once the fault is gone the same box answers the next exchange in full.
    box.clearFault();
    // A failed exchange can stop in the middle of its pulses, so the host goes back to idle before
    // it starts another.
    host.idle();
    // Only the step is compared this time, since the byte counts in the table belong to the faulty
    // run.
    EXPECT_EQ(run(GetParam().operation, host).first, Step::Done);
}

// `after` is how much still succeeds before the fault strikes: bytes for StopsReadyAfter, single
// answers for ReplyStallsAfter. The other rows leave it at 0.
constexpr FaultSpec fault(BoxFault f, std::uint64_t after = 0) {
    return {f, after};
}

// A reply byte takes four answers: low nibble, release, high nibble, release. Stall0 to Stall3 hit
// one each, and Stall4 fails on the second byte with one received. StallFrame allows 2 * 4 + 2 =
// 10 answers, so two bytes arrive and the third lacks its high nibble. An unplugged port reads
// 0xFF, which looks ready, so the sense fails only when nAck does not fall.
INSTANTIATE_TEST_SUITE_P(
    Table, BoxFaults,
    ::testing::Values(
        FaultCase{"NotReadyCommand", fault(BoxFault::NotReady), Operation::Command, Step::NotReady,
                  0},
        FaultCase{"NotReadySense", fault(BoxFault::NotReady), Operation::Sense, Step::NotReady, 0},
        FaultCase{"NotTakenCommand", fault(BoxFault::NotTaken), Operation::Command, Step::NotTaken,
                  0},
        FaultCase{"NotTakenDrive", fault(BoxFault::NotTaken), Operation::Drive, Step::NotTaken, 0},
        FaultCase{"NotTakenSense", fault(BoxFault::NotTaken), Operation::Sense, Step::NotTaken, 0},
        FaultCase{"NotTakenCapture", fault(BoxFault::NotTaken), Operation::Capture, Step::NotTaken,
                  0},
        FaultCase{"UnpluggedSense", fault(BoxFault::Unplugged), Operation::Sense, Step::NotTaken,
                  0},
        FaultCase{"NotReleasedCommand", fault(BoxFault::NotReleased), Operation::Command,
                  Step::NotReleased, 0},
        FaultCase{"NotReleasedIdentify", fault(BoxFault::NotReleased), Operation::Identify,
                  Step::NotReleased, 0},
        FaultCase{"BusyHighDrive", fault(BoxFault::BusyStuckHigh), Operation::Drive,
                  Step::TurnNotBusy, 0},
        FaultCase{"BusyHighCapture", fault(BoxFault::BusyStuckHigh), Operation::Capture,
                  Step::TurnNotBusy, 0},
        FaultCase{"BusyLowDrive", fault(BoxFault::BusyStuckLow), Operation::Drive,
                  Step::TurnNotReady, 0},
        FaultCase{"BusyLowSend", fault(BoxFault::BusyStuckLow), Operation::Send, Step::ByteNotReady,
                  0},
        FaultCase{"StopsReadySend", fault(BoxFault::StopsReadyAfter, 2), Operation::Send,
                  Step::ByteNotReady, 2},
        FaultCase{"Stall0", fault(BoxFault::ReplyStallsAfter, 0), Operation::Identify,
                  Step::NoLowNibble, 0},
        FaultCase{"Stall1", fault(BoxFault::ReplyStallsAfter, 1), Operation::Identify,
                  Step::LowNotReleased, 0},
        FaultCase{"Stall2", fault(BoxFault::ReplyStallsAfter, 2), Operation::Identify,
                  Step::NoHighNibble, 0},
        FaultCase{"Stall3", fault(BoxFault::ReplyStallsAfter, 3), Operation::Identify,
                  Step::HighNotReleased, 0},
        FaultCase{"Stall4", fault(BoxFault::ReplyStallsAfter, 4), Operation::Identify,
                  Step::NoLowNibble, 1},
        FaultCase{"StallFrame", fault(BoxFault::ReplyStallsAfter, 2 * kAnswersPerByte + 2),
                  Operation::Capture, Step::NoHighNibble, 2},
        FaultCase{"ForeverIdentify", fault(BoxFault::SendsForever), Operation::Identify, Step::Done,
                  100},
        FaultCase{"ForeverCapture", fault(BoxFault::SendsForever), Operation::Capture, Step::Done,
                  100}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(BoxFault, SendsForeverRepeatsTheReply) {
    Box box({.identReply = {1, 2, 3}});
    PortBus bus;
    bus.attach(0x378, box);
    Host host(bus, 0x378);
    box.setFault(BoxFault::SendsForever);
    ASSERT_EQ(host.request(RequestKind::Command, CMD_IDENTIFY), Step::Done);
    ASSERT_EQ(host.busyTurn(), Step::Done);
    std::vector<std::uint8_t> reply;
    // Seven bytes from a reply of three show the wrap twice, and the limit is what ends the read.
    ASSERT_EQ(host.readReply(reply, 7), Step::Done);
    EXPECT_EQ(reply, (std::vector<std::uint8_t>{1, 2, 3, 1, 2, 3, 1}));
}

TEST(BoxFault, UnpluggedMidReplyFloatsThenStartsAfresh) {
    Box box({.identReply = {1, 2, 3}});
    PortBus bus;
    bus.attach(0x378, box);
    Host host(bus, 0x378);
    ASSERT_EQ(host.request(RequestKind::Command, CMD_IDENTIFY), Step::Done);
    ASSERT_EQ(host.busyTurn(), Step::Done);
    std::uint8_t byte = 0;
    bool last = false;
    ASSERT_EQ(host.readByte(byte, last), Step::Done);

    box.setFault(BoxFault::Unplugged);
    EXPECT_EQ(bus.in(0x378), 0xFF);
    EXPECT_EQ(bus.in(0x379), 0xFF);
    EXPECT_EQ(bus.in(0x37A), 0xFF);
    // Kept to show that the write below does not reach the unplugged box, although 0x00 would
    // otherwise pull nInit low and start a request.
    const std::uint8_t control = box.control();
    bus.out(0x37A, 0x00);
    EXPECT_EQ(box.control(), control);

    box.clearFault();
    EXPECT_EQ(bus.in(0x37A), control) << "Control reads back its last write again";
    // Two of the three bytes were still unread. Plugging the box back in drops them, so the host
    // must ask again.
    EXPECT_FALSE(box.replying());
    EXPECT_EQ(host.status(), kIdle);
    EXPECT_EQ(box.commands(), std::vector<std::uint8_t>{CMD_IDENTIFY}); // the record survives
}

TEST(BoxFault, CountsStartWhenTheFaultIsSet) {
    Box box({.identReply = {1, 2, 3}});
    PortBus bus;
    bus.attach(0x378, box);
    Host host(bus, 0x378);
    ASSERT_EQ(host.request(RequestKind::Command, CMD_IDENTIFY), Step::Done);
    ASSERT_EQ(host.busyTurn(), Step::Done);
    std::uint8_t byte = 0;
    bool last = false;
    ASSERT_EQ(host.readByte(byte, last), Step::Done);
    // The byte read before this has already used four answers. They do not count, so the second
    // byte still arrives whole and the third stalls at its low nibble; counting from the start of
    // the reply would stall the second.
    box.setFault(BoxFault::ReplyStallsAfter, kAnswersPerByte);
    ASSERT_EQ(host.readByte(byte, last), Step::Done);
    EXPECT_EQ(byte, 2);
    EXPECT_EQ(host.readByte(byte, last), Step::NoLowNibble);
}

} // namespace
} // namespace lumenio::sim
