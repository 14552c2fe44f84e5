// Output: DMXDRIVE, DMXDRIVE2, DMXSEND, DMXSEND2, DMXSTANDARD and DMXRELAX on
// the simulated box and card.
#include "rig.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace lumenio::testing {
namespace {

using sim::AccessKind;
using sim::BoxFault;
using sim::In;
using sim::Out;
using sim::Read;
using sim::Runs;
using sim::Write;

constexpr std::uint8_t kIdleLines = 0x04; // nAutoFd, nSelectIn clear; nInit set

// Keeps the four line bits and drops bits 4 to 7, so a comparison with kIdleLines does not depend
// on them.
std::uint8_t lines(const sim::Box& box) {
    return box.control() & 0x0F;
}

/// Identifies the box at `base` as a fast-link box.
void makeFastLink(Rig& rig, std::int32_t base) {
    // The box's behaviour alone is not enough: the library learns of the fast link through
    // DMXIDENT, which marks the slot with 0xFF. The callers register the base first.
    sim::ReplyFields fields;
    fields.extended = true;
    fields.fastLink = true;
    rig.box(base).setBehaviour(sim::behaviourFor(fields));
    std::int32_t r = 0, k = 0, a = 0, b = 0, c = 0;
    rig.lib.DMXIDENT(base, r, k, a, b, c);
    // A failed ASSERT here returns from this helper only; the calling test carries on, with the
    // failure recorded.
    ASSERT_EQ(rig.lpt(base).fastLink, 0xFF);
    // Drops the accesses made by the identification, so callers can count from zero.
    rig.clearRecords();
}

// Element i holds i, without reduction to a byte. Channel 256 therefore goes out as 0 and the
// pattern repeats every 256 channels.
std::vector<std::int32_t> ramp(std::size_t n) {
    std::vector<std::int32_t> levels(n);
    std::iota(levels.begin(), levels.end(), 0);
    return levels;
}

// ---- DMXDRIVE on a box -------------------------------------------------------------

TEST(DriveBox, StartsTheBoxWithTheDriveRequestAndItsBusyTurn) {
    for (const std::int32_t base : kBases) {
        SCOPED_TRACE(base);
        Rig rig;
        rig.init(base, 512, 0);
        rig.clearRecords();
        // Seeded with a value that none of the checks expects, so a result that was never written
        // cannot pass for 0.
        std::int32_t result = -1;
        rig.lib.DMXDRIVE(base, 0x1A5, result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(rig.lpt(base).mode, 1);
        // Only the low byte of 0x1A5 reaches the box.
        EXPECT_EQ(rig.box(base).driveParameters(), (std::vector<std::uint8_t>{0xA5}));
        const std::uint32_t c = controlOf(base);
        // nAutoFd set, nSelectIn clear, nInit clear; nInit set; nAutoFd clear,
        // nSelectIn clear.
        EXPECT_EQ(rig.controlWrites(base),
                  (Runs{Out(c, 0x06) * 2, Out(c, 0x02), Out(c, 0x06), Out(c, 0x04) * 2}));
        EXPECT_EQ(lines(rig.box(base)), kIdleLines);
    }
}

// With Select already set the start needs no handshake: mode becomes 1 after a single Status read,
// and neither Data nor Control is touched.
TEST(DriveBox, ABoxAlreadyReportingSelectIsStartedAfterOneStatusRead) {
    Rig rig;
    rig.init(0x278);
    rig.box(0x278).setSelect(true);
    rig.clearRecords();
    std::int32_t result = -1;
    rig.lib.DMXDRIVE(0x278, 1, result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(rig.lpt(0x278).mode, 1);
    ASSERT_EQ(rig.ports.runs().size(), 1U);
    EXPECT_EQ(rig.ports.runs()[0].access.kind, AccessKind::In);
    EXPECT_EQ(rig.ports.runs()[0].access.address, statusOf(0x278));
    // One run may stand for many equal reads, so the total is needed to prove there was just one.
    EXPECT_EQ(rig.ports.total(), 1U);
}

TEST(DriveBox, OnAFastLinkTheDataRegisterKeepsWhatItHeld) {
    Rig rig;
    rig.init(0x3BC);
    makeFastLink(rig, 0x3BC);
    const std::uint8_t before = rig.box(0x3BC).data();
    std::int32_t result = -1;
    rig.lib.DMXDRIVE(0x3BC, 0x77, result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(rig.box(0x3BC).data(), before);
    // Comparing the register's value alone would miss a rewrite of the same byte; the count
    // catches it.
    EXPECT_EQ(rig.ports.count(AccessKind::Out, dataOf(0x3BC)), 0U);
}

TEST(DriveBox, FailuresReportTheirResultAndLeaveModeAlone) {
    struct Case {
        const char* name;
        BoxFault fault;
        std::int32_t result;
    };
    // The result tells the two phases apart: a failure in any of the three nAck waits gives the
    // no-ack code, and a failure in either half of the Busy turn gives the no-turn code.
    const Case cases[] = {
        {"nAck never high", BoxFault::NotReady, LUMENIO_DRIVE_NO_ACK},
        {"request never taken", BoxFault::NotTaken, LUMENIO_DRIVE_NO_ACK},
        {"nAck never released", BoxFault::NotReleased, LUMENIO_DRIVE_NO_ACK},
        {"never turns busy", BoxFault::BusyStuckHigh, LUMENIO_DRIVE_NO_TURN},
        {"never ready again", BoxFault::BusyStuckLow, LUMENIO_DRIVE_NO_TURN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Mode starts at 5, neither the idle 0 nor the started 1, so a change in either direction
        // would show.
        rig.init(0x378, 512, 5);
        rig.box(0x378).setFault(c.fault);
        std::int32_t result = -1;
        rig.lib.DMXDRIVE(0x378, 0, result);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(rig.lpt(0x378).mode, 5);
        // A failed start is reported through the result alone. The slot's error bits stay clear,
        // unlike after a failed send or timing command.
        EXPECT_EQ(rig.lpt(0x378).errorBits, 0);
        EXPECT_EQ(lines(rig.box(0x378)), kIdleLines);
    }
}

TEST(DriveBox, ABoxThatNeverRaisesNAckIsGivenUpAfterOneBudgetWithoutAControlWrite) {
    Rig rig;
    rig.init(0x378);
    rig.box(0x378).setFault(BoxFault::NotReady);
    rig.clearRecords();
    std::int32_t result = -1;
    rig.lib.DMXDRIVE(0x378, 0, result);
    // The Select test and the whole budget come first, then linkIdle's three
    // read-modify-writes and nothing else.
    const Runs& runs = rig.ports.runs();
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs[0].access.address, statusOf(0x378));
    // The Select test and the polls for nAck read the same unchanging Status value, so the
    // recorder merges them into one run of 1 + kPollBudget.
    EXPECT_EQ(runs[0].count, 1U + static_cast<std::uint64_t>(kPollBudget));
    EXPECT_EQ(rig.ports.count(AccessKind::In, statusOf(0x378)), runs[0].count);
    EXPECT_EQ(rig.ports.count(AccessKind::Out, controlOf(0x378)), 3U);
    // The 6 is three Control reads plus three Control writes. Any extra access, such as a Data
    // write, would break the total.
    EXPECT_EQ(rig.ports.total(), runs[0].count + 6U);
}

// No init is made, so the slot is offline. The call still writes 0 to the result, so a caller
// cannot tell this from a real start by the result.
TEST(DriveBox, OfflineSlotReportsStartedAndTouchesNothing) {
    Rig rig;
    std::int32_t result = -1;
    rig.lib.DMXDRIVE(0x378, 0, result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(rig.ports.total(), 0U);
}

// ---- DMXDRIVE and DMXDRIVE2 on a card ----------------------------------------------

TEST(DriveCard, PostsParameterCountAndCommandInThatOrder) {
    Rig rig;
    rig.init(0xD00, 0x1234);
    rig.clearRecords();
    std::int32_t result = -1;
    rig.lib.DMXDRIVE(0xD00, 0x1FF, result);
    EXPECT_EQ(result, 0);
    // The lone card lands in slot 0 whatever its window; the tests on 0xF00 look there too.
    EXPECT_EQ(rig.lib.slots().card[0].mode, 1);
    const auto at = [](std::uint32_t o) { return windowAt(0xD00, o); };
    // The parameter keeps its low byte, 0xFF, and the count 0x1234 is split with the high byte at
    // 0x10 and the low byte at 0x11. The command byte is read and written last, when the values it
    // goes with are already in place.
    EXPECT_EQ(rig.memory.runs(),
              (Runs{Write(at(0x0E), 0xFF), Write(at(0x10), 0x12), Write(at(0x11), 0x34),
                    Read(at(0x0D), 0x00), Write(at(0x0D), 0x03)}));
}

TEST(DriveCard, OnlyTheLow16BitsOfTheChannelCountReachTheWindow) {
    Rig rig;
    // 0x12345 loses its top digit and becomes 0x2345, posted as 0x23 and 0x45.
    rig.init(0xE00, 0x12345);
    std::int32_t result = -1;
    rig.lib.DMXDRIVE2(0xE00, 0, result);
    EXPECT_EQ(rig.card(0xE00).peek(0x10), 0x23);
    EXPECT_EQ(rig.card(0xE00).peek(0x11), 0x45);
}

TEST(DriveCard, CommandByteRules) {
    struct Case {
        std::uint8_t before;
        bool second; // DMXDRIVE2
        std::uint8_t after;
    };
    // DMXDRIVE writes 3 unless it finds 4, which it leaves alone. DMXDRIVE2 ends with 4 whatever
    // was there. Once DMXDRIVE2 has posted 4, a later DMXDRIVE therefore does not replace it with
    // 3.
    const Case cases[] = {{4, false, 4}, {5, false, 3}, {0, false, 3},
                          {3, true, 4},  {5, true, 4},  {0x21, true, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "command byte " << int{c.before}
                                          << (c.second ? " DMXDRIVE2" : " DMXDRIVE"));
        Rig rig;
        rig.init(0xF00, 24);
        // Poked after init, so this is the value the drive call finds.
        rig.card(0xF00).poke(0x0D, c.before);
        std::int32_t result = -1;
        if (c.second) {
            rig.lib.DMXDRIVE2(0xF00, 0x42, result);
            // DMXDRIVE2 puts its parameter at 0x0F, one byte above the place DMXDRIVE uses, and
            // also sets the slot's driving mark.
            EXPECT_EQ(rig.card(0xF00).peek(0x0F), 0x42);
            EXPECT_EQ(rig.lib.slots().card[0].driving, 1);
        } else {
            rig.lib.DMXDRIVE(0xF00, 0x42, result);
            EXPECT_EQ(rig.card(0xF00).peek(0x0E), 0x42);
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(rig.card(0xF00).commandByte(), c.after);
        EXPECT_EQ(rig.card(0xF00).peek(0x11), 24);
    }
}

// Reading the byte back would show 4 even if it had been rewritten, so the access record is
// compared instead. The parameter and the count are still posted.
TEST(DriveCard, ACommandByteOf4IsReadButNotWritten) {
    Rig rig;
    rig.init(0xD00, 0x0102);
    rig.card(0xD00).poke(0x0D, 4);
    rig.clearRecords();
    std::int32_t result = -1;
    rig.lib.DMXDRIVE(0xD00, 9, result);
    const auto at = [](std::uint32_t o) { return windowAt(0xD00, o); };
    EXPECT_EQ(rig.memory.runs(), (Runs{Write(at(0x0E), 9), Write(at(0x10), 1), Write(at(0x11), 2),
                                       Read(at(0x0D), 4)}));
}

TEST(DriveCard, Drive2OnAParallelPortWritesNothingNotEvenTheResult) {
    Rig rig;
    rig.init(0x378);
    rig.clearRecords();
    // The 7 must survive: for a parallel port DMXDRIVE2 returns before it stores a result, so the
    // caller keeps whatever was there.
    std::int32_t result = 7;
    rig.lib.DMXDRIVE2(0x378, 1, result);
    EXPECT_EQ(result, 7);
    EXPECT_EQ(rig.ports.total() + rig.memory.total(), 0U);
}

TEST(DriveCard, OfflineCardReportsStartedAndTouchesNothing) {
    Rig rig;
    rig.init(0xD00);
    // DMXDEMO takes the registered card offline. Both drive calls then report 0, whereas DMXDRIVE2
    // on a parallel port leaves the result unwritten.
    rig.lib.DMXDEMO(0xD00);
    rig.clearRecords();
    std::int32_t r1 = -1, r2 = -1;
    rig.lib.DMXDRIVE(0xD00, 1, r1);
    rig.lib.DMXDRIVE2(0xD00, 1, r2);
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(r2, 0);
    EXPECT_EQ(rig.memory.total(), 0U);
}

// ---- DMXSEND on a box --------------------------------------------------------------

TEST(SendBox, TheBoxReceivesExactlyTheFrameOnEveryBase) {
    for (const std::int32_t base : kBases) {
        for (const std::int32_t channels : {1, 24, 512}) {
            SCOPED_TRACE(::testing::Message() << base << " with " << channels << " channels");
            Rig rig;
            rig.started(base, channels);
            std::vector<std::int32_t> levels(static_cast<std::size_t>(channels));
            for (std::size_t i = 0; i < levels.size(); ++i) {
                // 37 is odd, so the values do not repeat within 256 channels, and a dropped or
                // swapped byte shows up. The first ones are 11, 48 and 85. All stay below 256, so
                // the narrowing to bytes below loses nothing.
                levels[i] = static_cast<std::int32_t>((i * 37 + 11) % 256);
            }
            rig.lib.DMXSEND(base, levels.data());
            const std::vector<std::uint8_t> expected(levels.begin(), levels.end());
            EXPECT_EQ(rig.box(base).strobed(), expected);
            EXPECT_EQ(rig.lpt(base).errorBits, 0);
        }
    }
}

TEST(SendBox, OnlyTheLowByteOfEachElementGoesOut) {
    Rig rig;
    rig.started(0x378, 4);
    // Values above 255 are cut to their low byte, not limited to 255: 0x101 goes out as 0x01 and
    // 0x1234 as 0x34.
    const std::vector<std::int32_t> levels{0x101, 0x02, 0xFF, 0x1234};
    rig.lib.DMXSEND(0x378, levels.data());
    EXPECT_EQ(rig.box(0x378).strobed(), (std::vector<std::uint8_t>{0x01, 0x02, 0xFF, 0x34}));
}

TEST(SendBox, PacesOnBusyBeforeEveryByteOrOncePerFrameOnAFastLink) {
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast link" : "normal link");
        Rig rig;
        rig.started(0x278, 3);
        if (fast) {
            makeFastLink(rig, 0x278);
        }
        const std::vector<std::int32_t> levels{7, 8, 9};
        rig.lib.DMXSEND(0x278, levels.data());
        const std::uint32_t s = statusOf(0x278), d = dataOf(0x278), c = controlOf(0x278);
        const Runs& runs = rig.ports.runs();
        ASSERT_FALSE(runs.empty());
        // The ready value is taken from the run itself, so the test fixes where and when Status is
        // read but not what the other Status bits show.
        const sim::Access ready = runs[0].access; // whatever an idle, ready box shows
        ASSERT_EQ(ready.address, s);
        // The lines with nStrobe clear, and with it set.
        const auto lc = static_cast<std::uint8_t>(rig.box(0x278).control() & 0x1E);
        const auto ls = static_cast<std::uint8_t>(lc | 0x01);
        const auto strobe = [&](std::uint8_t byte) {
            return Runs{Out(d, byte), In(c, lc), Out(c, ls), In(c, ls) * 8, Out(c, lc)};
        };
        Runs expected;
        for (const std::uint8_t byte : std::array<std::uint8_t, 3>{7, 8, 9}) {
            // A normal link polls before each of the three bytes. A fast link polls once, before
            // the first, which is the byte 7.
            if (!fast || byte == 7) {
                expected.emplace_back(ready);
            }
            const Runs one = strobe(byte);
            expected.insert(expected.end(), one.begin(), one.end());
        }
        EXPECT_EQ(runs, expected);
    }
}

TEST(SendBox, ABoxThatIsNeverReadySetsTheTimeoutAndSendsNothing) {
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast link" : "normal link");
        Rig rig;
        rig.started(0x3BC, 8);
        if (fast) {
            makeFastLink(rig, 0x3BC);
        }
        // Set after the start and the identification, so the send is the first call to meet it.
        rig.box(0x3BC).setFault(BoxFault::BusyStuckLow);
        const auto levels = ramp(8);
        rig.lib.DMXSEND(0x3BC, levels.data());
        // The total equals one budget, so there is one failed wait for the whole frame, not one
        // per channel, and no Data or Control access at all.
        EXPECT_EQ(rig.ports.total(), static_cast<std::uint64_t>(kPollBudget));
        EXPECT_EQ(rig.box(0x3BC).strobeCount(), 0U);
        EXPECT_EQ(rig.lpt(0x3BC).errorBits, LINK_SEND_TIMEOUT);
    }
}

TEST(SendBox, ABoxThatStopsBeingReadyDropsTheRestAndTheNextFrameStartsAgain) {
    Rig rig;
    rig.started(0x378, 24);
    // Ten bytes get through, channels 0 to 9, and the wait before the eleventh times out. The rest
    // of the frame is dropped without further polling for each byte.
    rig.box(0x378).setFault(BoxFault::StopsReadyAfter, 10);
    const auto levels = ramp(24);
    rig.lib.DMXSEND(0x378, levels.data());
    EXPECT_EQ(rig.box(0x378).strobed(), (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(rig.lpt(0x378).errorBits, LINK_SEND_TIMEOUT);
    EXPECT_EQ(rig.box(0x378).data(), 9) << "Data keeps the last byte sent";
    EXPECT_EQ(rig.box(0x378).control() & 0x01, 0) << "nStrobe already clear";

    rig.box(0x378).clearFault();
    rig.box(0x378).clearRecord();
    rig.lib.DMXSEND(0x378, levels.data());
    // The new frame begins at channel 0 and does not resume at channel 10, where the last one
    // broke off.
    EXPECT_EQ(rig.box(0x378).strobed().front(), 0);
    EXPECT_EQ(rig.box(0x378).strobed().size(), 24U);
    // A complete frame does not clear the bit, so it tells that some send has timed out, not that
    // the latest one did.
    EXPECT_EQ(rig.lpt(0x378).errorBits, LINK_SEND_TIMEOUT) << "sticky";
}

// One slot is taken through its modes in turn, and each stage relies on the state left by the one
// before: registered with mode 0, started, switched to capture, then registered again with mode 2.
TEST(SendBox, TransmitsOnlyWhileModeIsOne) {
    Rig rig;
    rig.init(0x378, 2, 0);
    rig.clearRecords();
    const std::vector<std::int32_t> levels{5, 6};
    rig.lib.DMXSEND(0x378, levels.data());
    EXPECT_EQ(rig.ports.total(), 0U) << "never started";

    std::int32_t result = -1;
    rig.lib.DMXDRIVE(0x378, 0, result);
    ASSERT_EQ(result, 0);
    rig.lib.DMXSEND(0x378, levels.data());
    EXPECT_EQ(rig.box(0x378).strobed(), (std::vector<std::uint8_t>{5, 6}));

    std::int32_t start = 0, count = 0;
    auto in = callerArray(512);
    rig.lib.DMXCAPTURE(0x378, start, count, in.data());
    // The frame sent earlier is still in the box's record and would hide whether this send adds
    // anything.
    rig.box(0x378).clearRecord();
    rig.lib.DMXSEND(0x378, levels.data());
    EXPECT_EQ(rig.box(0x378).strobeCount(), 0U) << "capture turned the box to input";
    // A send skipped because of the mode is silent: it does not count as a timeout.
    EXPECT_EQ(rig.lpt(0x378).errorBits, 0);

    rig.init(0x378, 2, 2);
    rig.clearRecords();
    rig.lib.DMXSEND(0x378, levels.data());
    EXPECT_EQ(rig.ports.total(), 0U) << "mode 2 is not 1";
}

TEST(SendBox, ChannelCountsOutsideOneTo65535) {
    struct Case {
        std::int32_t channelCount;
        std::uint64_t sent;
    };
    // The count is limited, not cut to 16 bits. Cutting would turn -1 into 65535 and 70000 into
    // 4464, while the expected counts are 0 and 65535.
    const Case cases[] = {{0, 0}, {-1, 0}, {-65536, 0}, {65535, 65535}, {70000, 65535}};
    // As long as the largest count in the table, so even a send without the limit would stay
    // inside the array.
    const auto levels = ramp(70000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channelCount);
        Rig rig;
        rig.started(0x278, c.channelCount);
        rig.lib.DMXSEND(0x278, levels.data());
        EXPECT_EQ(rig.box(0x278).strobeCount(), c.sent);
        if (c.sent == 0) {
            // With nothing to send, not even the ready poll is made.
            EXPECT_EQ(rig.ports.total(), 0U);
        }
    }
}

TEST(SendBox, OfflineBoxAndSend2OnABoxTouchNothing) {
    Rig rig;
    const auto levels = ramp(4);
    rig.lib.DMXSEND(0x378, levels.data()); // never registered
    rig.started(0x278, 4);
    rig.lib.DMXSEND2(0x278, levels.data());
    // The started box at 0x278 adds nothing to this total because the port record is empty once
    // rig.started returns. DMXSEND2 leaves a box alone even when it is running.
    EXPECT_EQ(rig.ports.total(), 0U);
}

// ---- DMXSEND and DMXSEND2 on a card --------------------------------------------------

TEST(SendCard, CopiesLowBytesIntoItsLevelBufferOnEveryCardSlot) {
    for (const std::int32_t window : kWindows) {
        SCOPED_TRACE(window);
        Rig rig;
        for (const std::int32_t w : kWindows) {
            rig.init(w, 4); // 0xC00 ends in the overflow slot
        }
        const std::vector<std::int32_t> levels{0x101, 0x02, 0xFF, 0x1234};
        rig.clearRecords();
        // DMXSEND fills the buffer at 0x200 and DMXSEND2 the one at 0x400, both from the same
        // array. Comparing the whole record also proves that no other window was written.
        rig.lib.DMXSEND(window, levels.data());
        rig.lib.DMXSEND2(window, levels.data());
        // 0xC80 reaches the overflow slot that 0xC00's registration holds.
        const auto at = [window](std::uint32_t o) { return windowAt(window, o); };
        EXPECT_EQ(rig.memory.runs(),
                  (Runs{Write(at(0x200), 0x01), Write(at(0x201), 0x02), Write(at(0x202), 0xFF),
                        Write(at(0x203), 0x34), Write(at(0x400), 0x01), Write(at(0x401), 0x02),
                        Write(at(0x402), 0xFF), Write(at(0x403), 0x34)}));
    }
}

TEST(SendCard, WritesExactlyChannelCountBytesAndNeverPastTheBuffer) {
    struct Case {
        std::int32_t channelCount;
        std::size_t written;
    };
    // The limit is the 512-byte buffer, far below the 65535 that a box accepts. Zero and negative
    // counts write nothing.
    const Case cases[] = {{3, 3}, {512, 512}, {513, 512}, {100000, 512}, {0, 0}, {-5, 0}};
    const auto levels = ramp(600);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channelCount);
        Rig rig;
        rig.init(0xD00, c.channelCount);
        // The filler covers the buffer at 0x200 and the one at 0x400 with a few bytes beyond. With
        // a count of 513, an unlimited copy would put element 512, low byte 0x00, at 0x400 and be
        // seen against 0xEE.
        for (std::uint32_t o = 0x200; o < 0x606; ++o) {
            rig.card(0xD00).poke(o, 0xEE);
        }
        rig.clearRecords();
        rig.lib.DMXSEND(0xD00, levels.data());
        // Needed beside the byte comparison: channels 238 and 494 carry 0xEE themselves, so a
        // skipped write there would look right in the buffer.
        EXPECT_EQ(rig.memory.total(), c.written);
        const auto buffer = rig.card(0xD00).levels200();
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], i < c.written ? static_cast<std::uint8_t>(i) : 0xEE) << i;
        }
        EXPECT_EQ(rig.card(0xD00).peek(0x400), 0xEE) << "the next buffer is untouched";
    }
}

// Both sends honour the offline state set by DMXDEMO, unlike the timing calls, which write to a
// card regardless.
TEST(SendCard, AnOfflineCardIsLeftUntouched) {
    Rig rig;
    rig.init(0xD00, 4);
    rig.lib.DMXDEMO(0xD00);
    rig.clearRecords();
    const auto levels = ramp(4);
    rig.lib.DMXSEND(0xD00, levels.data());
    rig.lib.DMXSEND2(0xD00, levels.data());
    EXPECT_EQ(rig.memory.total(), 0U);
}

// ---- DMXSTANDARD and DMXRELAX ----------------------------------------------------------

TEST(Timing, ABoxIsSentItsCommandOnEveryBase) {
    for (const std::int32_t base : kBases) {
        SCOPED_TRACE(base);
        Rig rig;
        rig.init(base);
        // The box records 0x02 for DMXRELAX and 0x03 for DMXSTANDARD, in the order of the calls.
        rig.lib.DMXRELAX(base);
        EXPECT_EQ(rig.box(base).timingMode(), sim::TimingMode::Relaxed);
        rig.lib.DMXSTANDARD(base);
        EXPECT_EQ(rig.box(base).timingMode(), sim::TimingMode::Standard);
        EXPECT_EQ(rig.box(base).commands(), (std::vector<std::uint8_t>{0x02, 0x03}));
        EXPECT_EQ(rig.lpt(base).errorBits, 0);
        EXPECT_EQ(lines(rig.box(base)), kIdleLines);
        EXPECT_EQ(rig.ports.count(AccessKind::In, statusOf(base)), 6U)
            << "three waits each, no Busy wait";
    }
}

// The fast-link box is online but is skipped all the same, and skipping leaves its error bits
// clear.
TEST(Timing, AFastLinkOrOfflineBoxIsNotTouched) {
    Rig rig;
    rig.init(0x378);
    makeFastLink(rig, 0x378);
    rig.lib.DMXSTANDARD(0x378);
    rig.lib.DMXRELAX(0x378);
    rig.lib.DMXRELAX(0x278); // never registered
    EXPECT_EQ(rig.ports.total(), 0U);
    EXPECT_EQ(rig.lpt(0x378).errorBits, 0);
}

TEST(Timing, AFailedHandshakeIdlesTheLinesAndSetsTheCommandTimeout) {
    struct Case {
        const char* name;
        BoxFault fault;
        bool dataWritten;
    };
    // Data goes out between the first wait and the nInit pulse, so a box that never raises nAck
    // sees no byte, while the two later failures leave the command 0x03 in the register.
    const Case cases[] = {{"nAck never high", BoxFault::NotReady, false},
                          {"request never taken", BoxFault::NotTaken, true},
                          {"nAck never released", BoxFault::NotReleased, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.init(0x278);
        rig.box(0x278).setFault(c.fault);
        rig.clearRecords();
        rig.lib.DMXSTANDARD(0x278);
        EXPECT_EQ(rig.lpt(0x278).errorBits, LINK_COMMAND_TIMEOUT);
        // The lines return to idle whichever wait failed, so the next request starts from the same
        // state.
        EXPECT_EQ(lines(rig.box(0x278)), kIdleLines);
        EXPECT_EQ(rig.ports.count(AccessKind::Out, dataOf(0x278)), c.dataWritten ? 1U : 0U);
        if (c.dataWritten) {
            EXPECT_EQ(rig.box(0x278).data(), 0x03);
        }
    }
}

TEST(Timing, ACardGetsItsFourBytesWhateverItsSlotSays) {
    Rig rig;
    rig.init(0xD00);
    rig.lib.DMXDEMO(0xD00);
    // Marker values for the two bytes that lie between the timing bytes at 0x12, 0x13 and those at
    // 0x16, 0x17.
    rig.card(0xD00).poke(0x14, 0xAB);
    rig.card(0xD00).poke(0x15, 0xCD);
    rig.clearRecords();
    rig.lib.DMXRELAX(0xD00);
    const auto at = [](std::uint32_t o) { return windowAt(0xD00, o); };
    EXPECT_EQ(rig.memory.runs(), (Runs{Write(at(0x12), 0x01), Write(at(0x13), 0x90),
                                       Write(at(0x16), 0x2D), Write(at(0x17), 0xA6)}));
    rig.lib.DMXSTANDARD(0xD00);
    EXPECT_EQ(rig.card(0xD00).timing(), (std::array<std::uint8_t, 4>{0x00, 0xC8, 0x00, 0x00}));
    // DMXSTANDARD is checked through the card's memory and not the access record, so the markers
    // are what shows that it too skips 0x14 and 0x15.
    EXPECT_EQ(rig.card(0xD00).peek(0x14), 0xAB);
    EXPECT_EQ(rig.card(0xD00).peek(0x15), 0xCD);
}

} // namespace
} // namespace lumenio::testing
