// The parallel-port backend against a fake ppdev driver and a fake ioperm,
// with the simulated box behind them.
#include "fake_syscalls.hpp"

#include <lumenio/library.hpp>
#include <lumenio/sim/sim.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <linux/ppdev.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <vector>

namespace lumenio::platform::testing {
namespace {

using linux_::DirectIoReason;
using linux_::ParportIo;
using linux_::ParportOptions;
using linux_::PortBackend;
using linux_::PortStatus;
using linux_::PpdevReason;

// Runs the parallel-port backend on scripted system calls and checks which way it takes to a port,
// what it sends there and what it reports. A Library call becomes register accesses on ParportIo,
// which turns them into ioctls on a FakePpdev or into inb and outb, and both ways end at the same
// simulated registers. The tests then read the logs that the fakes and the recorder keep along
// that path and compare them entry by entry. The first access to a base opens it, so a test sets
// up its fakes before that access, and they have to outlive the ParportIo, which closes its device
// on destruction.
constexpr std::uint16_t kBase = 0x378;
constexpr std::uint16_t kData = kBase;
constexpr std::uint16_t kStatus = kBase + 1;
constexpr std::uint16_t kControl = kBase + 2;

/// How often the backend looked the base up in the kernel's view.
std::size_t lookUpsIn(const FakeSyscalls& sys) {
    // Every look-up starts by reading the spintime file, whatever it finds afterwards, so counting
    // that one path counts look-ups. The tests on opening again rely on this to tell a base that
    // was looked up anew from one that kept its state.
    std::size_t count = 0;
    for (const FakeSyscalls::Call& call : sys.calls()) {
        count += call.path == "/proc/sys/dev/parport/default/spintime" ? 1U : 0U;
    }
    return count;
}

/// How often `path` was opened.
std::size_t opensOf(const FakeSyscalls& sys, const std::string& path) {
    // The path alone is not enough here: reads of /proc files are logged as "readFile", and only
    // entries logged as "open" are device nodes being opened.
    std::size_t count = 0;
    for (const FakeSyscalls::Call& call : sys.calls()) {
        count += call.what == "open" && call.path == path ? 1U : 0U;
    }
    return count;
}

// ---------------------------------------------------------------------------
// The typical session, through ppdev and straight on the simulated box.

struct SessionResult {
    // Outputs start at -1 so that a call that leaves one unwritten shows up, since the tests
    // expect 0 for success and 0x100 for a box that is not reached.
    std::int32_t senseResult = -1, senseFlag = -1;
    std::int32_t identResult = -1, kind = -1, major = -1, minor = -1, number = -1;
    std::int32_t driveResult = -1;
    std::int32_t startCode = -1, levelCount = -1;
    std::vector<std::int32_t> captured;
    std::int32_t finalSense = -1, finalFlag = -1;
    sim::Box::Universe universe{};
    std::uint64_t framesCompleted = 0;
    // What the box itself recorded, so that two sessions compare equal only if the box was asked
    // the same things in the same order, not merely if the caller got the same answers.
    std::vector<sim::Request> requests;
    // The defaulted comparison takes in each member, so a field added here is compared between the
    // ppdev run and the reference run without further work.
    friend bool operator==(const SessionResult&, const SessionResult&) = default;
};

// Builds a full frame of 512 levels whose pattern gives away shifted or stale data. The factor 7
// is odd, so 256 neighbouring channels all differ, and another salt changes each channel. With
// salt 2, index 36 gives 252 + 2 = 254 and index 37 gives 261, which wraps to 5.
std::vector<std::int32_t> frameOfLevels(int salt) {
    std::vector<std::int32_t> levels(512);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        levels[i] = static_cast<std::int32_t>((i * 7 + static_cast<std::size_t>(salt)) & 0xFF);
    }
    return levels;
}

// The one box setup shared by the reference run and the runs through the backend. Comparing two
// sessions is only meaningful while both start from the same behaviour, so variants change a copy
// of it, as the tests for initialControl and frameLength do.
sim::BoxBehaviour sessionBox() {
    sim::BoxBehaviour behaviour = sim::behaviourFor(sim::ReplyFields{});
    behaviour.frameLength = 512;
    behaviour.inputFrame.startCode = 0;
    // The box's input carries 24 levels, 0xA0 to 0xB7. That is shorter than the 512 channels sent,
    // so a capture that returned the sent frame or the wrong length would be noticed.
    for (std::uint8_t i = 0; i < 24; ++i) {
        behaviour.inputFrame.levels.push_back(static_cast<std::uint8_t>(0xA0 + i));
    }
    behaviour.timing.byteBusyReads = 2;
    behaviour.timing.ackDelay = 3;
    return behaviour;
}

/// DMXINIT, DMXSENSE, DMXIDENT, DMXDRIVE, two frames of DMXSEND, DMXCAPTURE,
/// and a last DMXSENSE for the error bits.
SessionResult runSession(Library& lib, sim::Box& box) {
    // The order is fixed: the port is initialised first, the box is set to drive before frames are
    // sent, and the closing DMXSENSE comes after everything whose errors it has to report.
    SessionResult r;
    const std::int32_t port = kBase;
    lib.DMXINIT(port, 512, 0);
    lib.DMXSENSE(port, r.senseResult, r.senseFlag);
    lib.DMXIDENT(port, r.identResult, r.kind, r.major, r.minor, r.number);
    lib.DMXDRIVE(port, 0x2A, r.driveResult);
    // The temporary vector lives until the end of the full expression, so the pointer stays valid
    // for the whole call but no longer.
    lib.DMXSEND(port, frameOfLevels(1).data());
    lib.DMXSEND(port, frameOfLevels(2).data());
    // Taken right after the second frame, so it has to hold the levels of salt 2. Leftovers of the
    // first frame would be off by one in each channel.
    r.universe = box.universe();
    r.framesCompleted = box.framesCompleted();
    // Room for a full frame of 512, though the box sends 24 levels. The -1 filling cannot be
    // mistaken for a level, which lies between 0 and 255.
    r.captured.assign(512, -1);
    lib.DMXCAPTURE(port, r.startCode, r.levelCount, r.captured.data());
    lib.DMXSENSE(port, r.finalSense, r.finalFlag);
    // Copied last, so that the requests of the capture and of the closing DMXSENSE are part of the
    // comparison.
    r.requests = box.requests();
    return r;
}

/// The ioctls a register access becomes: none for a Control read, which the
/// backend answers from its copy.
std::vector<Ioctl> ioctlsFor(const sim::Access& access) {
    // Accesses are expected within base+0..2 of kBase: 0 is Data, 1 is Status, 2 is Control. On
    // the write side anything but Data is taken as Control, so this fits sessions that write only
    // those two registers.
    const auto offset = access.address - kBase;
    if (access.kind == sim::AccessKind::In) {
        if (offset == 2) {
            // An empty list also serves as the mark of a Control read: the session test counts the
            // empty results to learn how many such reads there were.
            return {};
        }
        return {{offset == 0 ? PPRDATA : PPRSTATUS, access.value}};
    }
    if (offset == 0) {
        return {{PPWDATA, access.value}};
    }
    // Only the four output lines go to the driver. A core write of 0x2C, for example, is expected
    // as PPWCONTROL with 0x0C.
    return {{PPWCONTROL, access.value & 0x0F}};
}

/// The ioctls of a claim: the exclusive registration, the forward direction
/// and the one Control read that seeds the backend's copy.
const std::vector<Ioctl> kClaim{{PPEXCL, 0}, {PPCLAIM, 0}, {PPDATADIR, 0}, {PPRCONTROL, 0x0C}};

// Runs one session twice, once with the core directly on the simulated registers and once through
// ParportIo and ppdev. Equal results show that the translation into ioctls is invisible to both
// the caller and the box, and the recorded accesses then predict the driver's log exactly.
TEST(ParportSession, ThroughPpdevTheBoxSeesWhatItSeesOnTheRegisters) {
    // Reference: the core straight on the simulated port.
    sim::Box directBox{sessionBox()};
    sim::PortBus directBus;
    directBus.attach(kBase, directBox);
    sim::FloatingMemory memory;
    Library direct{directBus, memory};
    const SessionResult expected = runSession(direct, directBox);

    // The same through ParportIo, the fake ppdev and the same kind of box.
    sim::Box box{sessionBox()};
    sim::PortBus bus;
    bus.attach(kBase, box);
    FakePpdev device{bus, kBase};
    FakeSyscalls sys;
    // The text is what base-addr reads as: decimal numbers separated by a tab. 888 is 0x378, which
    // is how the backend matches parport0 to the base the caller uses.
    sys.addParport(0, "888\t1912\n", &device);
    ParportIo ports{sys};
    // The recorder sits between the core and the backend, so it sees register accesses before they
    // become ioctls. The expected driver log below is derived from it.
    sim::RecordingPortIo recorder{ports};
    Library lib{recorder, memory};
    const SessionResult got = runSession(lib, box);

    // This compares the two runs only. Two sessions that both failed in the same way would also be
    // equal, hence the absolute checks that follow.
    EXPECT_EQ(got, expected);
    // And the session did what it should, not merely the same thing twice.
    EXPECT_EQ(got.senseResult, 0);
    EXPECT_EQ(got.identResult, 0);
    EXPECT_NE(got.kind, 0);
    EXPECT_EQ(got.driveResult, 0);
    EXPECT_EQ(got.framesCompleted, 2U);
    const auto second = frameOfLevels(2);
    for (std::size_t i = 0; i < second.size(); ++i) {
        ASSERT_EQ(got.universe[i], second[i]) << "channel " << i + 1;
    }
    // An assertion that stops the test, because the loop below reads as many captured levels as
    // this count promises.
    ASSERT_EQ(got.levelCount, 24);
    for (std::size_t i = 0; i < 24; ++i) {
        EXPECT_EQ(got.captured[i], 0xA0 + static_cast<std::int32_t>(i));
    }
    EXPECT_EQ(got.finalSense, 0) << "no error bits";

    // The driver: claimed, forward, never a register ioctl before PPCLAIM,
    // never reversed, and exactly one ioctl per register access that reaches
    // the lines: Control reads are answered from the backend's copy.
    EXPECT_TRUE(device.claimed);
    EXPECT_TRUE(device.exclusive) << "registered exclusively: the claim cannot wait";
    EXPECT_EQ(device.invalidBeforeClaim, 0);
    EXPECT_TRUE(device.refused.empty());
    EXPECT_FALSE(device.everReversed);
    EXPECT_EQ(box.control() & 0x20, 0) << "data lines driven by the PC";

    // The expected log starts with the claim, since the first register access triggers it, and
    // goes on with whatever each recorded access has to turn into, in the same order.
    std::vector<Ioctl> expectedIoctls = kClaim;
    std::size_t controlReads = 0;
    for (const sim::Access& access : recorder.accesses()) {
        const std::vector<Ioctl> ioctls = ioctlsFor(access);
        expectedIoctls.insert(expectedIoctls.end(), ioctls.begin(), ioctls.end());
        // ioctlsFor returns nothing for Control reads alone, so this counts exactly the reads the
        // backend answered itself.
        controlReads += ioctls.empty() ? 1U : 0U;
    }
    EXPECT_EQ(device.log, expectedIoctls);
    // The bound is 4608 reads over the 1024 levels of both frames, more than four for each level.
    // It makes sure that the equal logs above really cover many reads that produced no ioctl.
    EXPECT_GT(controlReads, 9U * 512U) << "two frames' strobes read Control from the copy";
    // Checked on the driver's log itself and not through ioctlsFor, whose own mask would hide the
    // upper bits from the expectation.
    for (const Ioctl& call : device.log) {
        if (call.request == PPWCONTROL) {
            ASSERT_EQ(call.value & 0xF0, 0) << "PPWCONTROL got bits 4-7";
        }
    }
}

TEST(ParportSession, OverDirectIoControlBitFourLeftSetChangesNothingForTheBox) {
    // A previous ppdev session leaves the interrupt enable (Control bit 4)
    // set; direct I/O keeps it as read. The box, and the core, never look
    // at it: the session ends the same and every access is the same except
    // bit 4 of the Control writes.
    struct Run {
        SessionResult result;
        std::vector<sim::Access> accesses;
    };
    // Runs the whole session on a fresh machine that differs only in the Control byte the box
    // starts with. No parport is added and ioperm succeeds, which leads the backend to direct I/O.
    const auto session = [](std::uint8_t initialControl) {
        sim::BoxBehaviour behaviour = sessionBox();
        behaviour.initialControl = initialControl;
        sim::Box box{behaviour};
        sim::PortBus bus;
        bus.attach(kBase, box);
        FakeSyscalls sys;
        sys.setIoperm(0);
        // What inb and outb reach once ioperm is granted: the bus with the box on it, so there is
        // no ppdev device in this path.
        sys.setPortHardware(&bus);
        ParportIo ports{sys};
        sim::RecordingPortIo recorder{ports};
        sim::FloatingMemory memory;
        Library lib{recorder, memory};
        // Braced initialisers are evaluated from left to right, so the session has finished before
        // the accesses are copied. With parentheses and a constructor call the order would not be
        // guaranteed.
        Run run{runSession(lib, box), recorder.accesses()};
        // Without this check the test could pass through another backend, where bit 4 does not
        // reach the port at all.
        EXPECT_EQ(ports.status(kBase).backend, PortBackend::DirectIo);
        return run;
    };
    // 0xCC and 0xDC are 1100 1100 and 1101 1100 in binary: they differ in bit 4 and nowhere else.
    const Run clear = session(0xCC);
    Run set = session(0xDC);
    EXPECT_EQ(set.result, clear.result);
    ASSERT_EQ(set.accesses.size(), clear.accesses.size());
    bool bitFourWritten = false;
    // Clears bit 4 in each Control access of the second run, reads and writes alike, so that the
    // rest can be compared strictly. A read of 0xDC becomes 0xCC, the value the first run saw.
    for (sim::Access& access : set.accesses) {
        if (access.address == kControl) {
            // Has to look at the value before the next statement masks it. Reads do not count:
            // only a write with bit 4 set shows that the backend passed the bit on.
            bitFourWritten = bitFourWritten ||
                             (access.kind == sim::AccessKind::Out && (access.value & 0x10) != 0);
            access.value = static_cast<std::uint8_t>(access.value & ~0x10);
        }
    }
    // If the bit had been lost on the way out, the two runs would match trivially, so its presence
    // in at least one write is required first.
    EXPECT_TRUE(bitFourWritten) << "bit 4 is kept as read";
    EXPECT_EQ(set.accesses, clear.accesses);
}

// On a port nobody else uses, asking for exclusive access gives the same opening sequence as the
// default options. The two part ways when another driver is registered: the default then falls
// back to a shared claim, while the exclusive option gives up, as the cases of ParportChoice show.
TEST(ParportSession, ExclusiveClaimAsksForPpexclFirst) {
    sim::FloatingPortIo hardware;
    FakePpdev device{hardware, kBase};
    FakeSyscalls sys;
    sys.addParport(0, "888\t1912\n", &device);
    ParportIo ports{sys, ParportOptions{.exclusive = true}};
    // The first access opens the base, so the claim's ioctls and the one for this read end up in
    // the log together.
    ports.in(kStatus);
    std::vector<Ioctl> expected = kClaim;
    // The floating hardware answers 0xFF, and the log entry carries the value the driver returned.
    expected.push_back({PPRSTATUS, 0xFF});
    EXPECT_EQ(device.log, expected);
    EXPECT_TRUE(device.exclusive);
    EXPECT_EQ(ports.status(kBase).backend, PortBackend::Ppdev);
}

// ---------------------------------------------------------------------------
// One register access, one ioctl, on every base.

/// A port whose registers read as fixed bytes.
class FixedPort final : public PortIo {
  public:
    std::uint8_t in(std::uint16_t address) noexcept override {
        // The low two address bits number the register, since 0x378, 0x278 and 0x3BC are all
        // multiples of four. Data reads 0x50, Status 0x51 and Control 0x52, so a returned byte
        // tells which register was reached.
        return static_cast<std::uint8_t>(0x50 + (address & 3));
    }
    void out(std::uint16_t /*address*/, std::uint8_t /*value*/) noexcept override {}
};

// Takes single accesses apart: each case runs on a freshly opened port, so whatever follows the
// claim in the log belongs to that access alone.
TEST(ParportRegisters, EachAccessOfTheLinesIsOneIoctlAndControlNeverCarriesBitsFourToSeven) {
    struct Case {
        const char* name;
        bool write;
        std::uint16_t offset;
        std::uint8_t value;
        std::vector<Ioctl> ioctls; ///< after the claim's
        int result;                ///< the byte read, -1 for a write
    };
    // The hardware's Control would read 0x52, so the expected 0x0C shows that the read came from
    // the copy made at the claim. In the write cases only the low four bits remain: 0x24 is 0010
    // 0100 and arrives as 0x04.
    const std::vector<Case> cases{
        {"read Data", false, 0, 0, {{PPRDATA, 0x50}}, 0x50},
        {"read Status", false, 1, 0, {{PPRSTATUS, 0x51}}, 0x51},
        {"read Control: the copy of the driver's bits 0-3, no ioctl", false, 2, 0, {}, 0x0C},
        {"write Data", true, 0, 0x5A, {{PPWDATA, 0x5A}}, -1},
        {"write Status: dropped", true, 1, 0x12, {}, -1},
        {"write Control 0x1F: bit 4 not passed", true, 2, 0x1F, {{PPWCONTROL, 0x0F}}, -1},
        {"write Control 0x24: bit 5 not passed", true, 2, 0x24, {{PPWCONTROL, 0x04}}, -1},
        {"write Control 0xFF", true, 2, 0xFF, {{PPWCONTROL, 0x0F}}, -1},
    };
    for (const std::uint16_t base :
         {std::uint16_t{0x378}, std::uint16_t{0x278}, std::uint16_t{0x3BC}}) {
        // Backend, driver and system calls are built anew for every case, since an open base keeps
        // its claim and its copy of Control.
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(base) + ": " + c.name);
            FixedPort hardware;
            FakePpdev device{hardware, base};
            FakeSyscalls sys;
            // Registered as parport2 with the base in decimal, for example "956" for 0x3BC. The
            // port is thus found by its address and not by a number that happens to go with it.
            sys.addParport(2, std::to_string(base) + "\t0\n", &device);
            ParportIo ports{sys};
            const auto address = static_cast<std::uint16_t>(base + c.offset);
            // Either branch is the first access to the base, so a write opens the port just as a
            // read does. Even the dropped Status write leaves the claim in the log, with nothing
            // after it.
            if (c.write) {
                ports.out(address, c.value);
            } else {
                EXPECT_EQ(ports.in(address), c.result);
            }
            std::vector<Ioctl> expected = kClaim;
            expected.insert(expected.end(), c.ioctls.begin(), c.ioctls.end());
            EXPECT_EQ(device.log, expected);
            EXPECT_FALSE(device.everReversed);
        }
    }
}

// ---------------------------------------------------------------------------
// Control through ppdev: the backend's copy, and the strobe's hold.

TEST(ParportControl, ReadsComeFromTheCopySeededAtTheClaimAndKeptByEveryWrite) {
    // The copy has to stay right by itself, because after the claim the driver is not asked for
    // Control again. Each case interleaves writes and reads and checks both what the caller reads
    // and what the driver was sent.
    struct Step {
        bool write;
        std::uint8_t value; ///< written, or expected from the read
    };
    struct Case {
        const char* name;
        std::uint8_t atClaim; ///< Control as the claim leaves it
        std::vector<Step> steps;
        std::vector<Ioctl> ioctls; ///< after the claim's
    };
    // Two small helpers that let a case read like a script: the argument is the expected byte for
    // a read and the byte sent for a write.
    const auto read = [](std::uint8_t expected) { return Step{false, expected}; };
    const auto write = [](std::uint8_t value) { return Step{true, value}; };
    // In the last case the core changes one line at a time. 0x0C & 0x1D stays 0x0C, as that bit
    // was clear already, yet the write is still sent; 0x0C & 0x17 gives 0x04; and 0x04 with 0x02
    // added gives 0x06. Each result depends on the read before it, so a stale copy would spoil the
    // writes after it.
    const std::vector<Case> cases{
        {"the driver's state at the claim", 0x0C, {read(0x0C), read(0x0C)}, {}},
        {"another state at the claim", 0x0B, {read(0x0B)}, {}},
        {"a write becomes the copy", 0x0C, {write(0x05), read(0x05)}, {{PPWCONTROL, 0x05}}},
        {"bits 4-7 of a write are not kept", 0x0C, {write(0xF4), read(0x04)}, {{PPWCONTROL, 0x04}}},
        {"the last of several writes",
         0x0C,
         {write(0x04), write(0x0E), read(0x0E), write(0x00), read(0x00), read(0x00)},
         {{PPWCONTROL, 0x04}, {PPWCONTROL, 0x0E}, {PPWCONTROL, 0x00}}},
        {"a read-modify-write of each line, as the core makes them",
         0x0C,
         {read(0x0C), write(0x0C & 0x1D), read(0x0C), write(0x0C & 0x17), read(0x04),
          write((0x04 & 0x1F) | 0x02), read(0x06)},
         {{PPWCONTROL, 0x0C}, {PPWCONTROL, 0x04}, {PPWCONTROL, 0x06}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Box box{sessionBox()};
        sim::PortBus bus;
        bus.attach(kBase, box);
        FakePpdev device{bus, kBase};
        // Set before the port is opened, because the backend reads the driver's Control just once,
        // during the claim.
        device.stateAtClaim = c.atClaim;
        FakeSyscalls sys;
        sys.addParport(0, "888\t1912\n", &device);
        ParportIo ports{sys};
        // Opened explicitly so that the claim is complete before the steps begin and its ioctls
        // can be counted separately.
        ports.open(kBase);
        // Stops the test if the claim was shorter than expected, since the slice below skips that
        // many entries of the log.
        ASSERT_EQ(device.log.size(), kClaim.size());
        EXPECT_EQ(device.log.back(), (Ioctl{PPRCONTROL, c.atClaim}));
        // Counted at the system-call level as well as in the driver's log, so that an ioctl
        // missing from the log would still be seen.
        const std::size_t ioctlsAtClaim = sys.count("ioctl");
        for (const Step& step : c.steps) {
            if (step.write) {
                ports.out(kControl, step.value);
                // Looks at the box, past backend and driver: the low four bits have to arrive on
                // the lines and not just in the copy.
                EXPECT_EQ(box.control() & 0x0F, step.value & 0x0F) << "the write reached the port";
            } else {
                EXPECT_EQ(ports.in(kControl), step.value);
            }
        }
        // The part of the log behind the claim. Reads leave no trace in it, so it has to equal the
        // writes of the case, each masked to four bits.
        const std::vector<Ioctl> after(device.log.begin() + static_cast<long>(kClaim.size()),
                                       device.log.end());
        EXPECT_EQ(after, c.ioctls);
        EXPECT_EQ(sys.count("ioctl") - ioctlsAtClaim, c.ioctls.size()) << "no ioctl per read";
    }
}

TEST(ParportControl, ThroughPpdevNStrobeStaysSetForTheHoldThroughDirectIoNothingWaits) {
    // The fake clock moves only when it is read, by `step` each time: a
    // strobe is as long as the backend makes it wait.
    struct Case {
        const char* name;
        // Nanoseconds the fake clock advances with every reading. It stands for both the cost and
        // the resolution of a clock, and the strobe is measured in the same time.
        std::int64_t step;
    };
    const std::vector<Case> cases{
        {"a fine clock", 250},
        {"a clock read that costs 1 us", 1000},
        {"a clock coarser than the hold", 20000},
    };
    constexpr std::int64_t kHold = ParportIo::kStrobeHoldNanoseconds;
    static_assert(kHold == 8000, "eight reads of a real port, about 1 us each");
    constexpr int kChannels = 24;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::BoxBehaviour behaviour = sessionBox();
        // A short frame keeps the log small and gives exactly 24 strobes to measure. It has to
        // agree with the length given to DMXINIT below.
        behaviour.frameLength = kChannels;
        sim::Box box{behaviour};
        sim::PortBus bus;
        bus.attach(kBase, box);
        FakePpdev device{bus, kBase};
        FakeSyscalls sys;
        sys.setClockStep(c.step);
        sys.addParport(0, "888\t1912\n", &device);
        ParportIo ports{sys};
        sim::FloatingMemory memory;
        Library lib{ports, memory};
        lib.DMXINIT(kBase, kChannels, 0);
        // Initialising writes Control too, so this also shows that the clock is read for strobes
        // and not for every Control write.
        EXPECT_EQ(sys.count("clock"), 0U) << "no strobe, no clock";
        std::int32_t result = -1;
        lib.DMXDRIVE(kBase, 0, result);
        ASSERT_EQ(result, 0);
        const std::vector<std::int32_t> levels = frameOfLevels(3);
        lib.DMXSEND(kBase, levels.data());
        ASSERT_EQ(box.framesCompleted(), 1U);
        for (std::size_t i = 0; i < kChannels; ++i) {
            ASSERT_EQ(box.universe()[i], levels[i]) << "channel " << i + 1;
        }

        // Each PPWCONTROL that sets nStrobe, and the next one, which clears it.
        std::vector<std::int64_t> widths;
        // Holds the time a strobe began while the line is set and is empty otherwise, which makes
        // the loop a two-state machine over the PPWCONTROL calls.
        std::optional<std::int64_t> setAt;
        for (const FakeSyscalls::Call& call : sys.calls()) {
            if (call.what != "ioctl" || call.number != PPWCONTROL) {
                continue;
            }
            // A Control write that finds the line already set leaves the start time alone, so a
            // strobe is measured from its first setting write.
            if ((call.value & 0x01) != 0 && !setAt) {
                setAt = call.time;
            } else if ((call.value & 0x01) == 0 && setAt) {
                widths.push_back(call.time - *setAt);
                // Back to the idle state, so that further writes with the bit clear do not count
                // as the end of another strobe.
                setAt.reset();
            }
        }
        // One measured strobe for each of the 24 levels. The count has to be checked first, since
        // the width checks below would pass on an empty list.
        ASSERT_EQ(widths.size(), static_cast<std::size_t>(kChannels)) << "one strobe a level";
        for (const std::int64_t width : widths) {
            EXPECT_GE(width, kHold);
            // Two clock steps of slack allow for readings around the ends of the wait. At 250 ns
            // the width lies between 8000 and 8500 ns, at 1000 ns between 8000 and 10000. At 20000
            // ns a single step already exceeds the hold, and the width comes to one or two whole
            // steps.
            EXPECT_LE(width, kHold + 2 * c.step) << "held no longer than the clock needs";
        }
    }

    // Direct I/O: the reads are the bus cycles; the backend reads no clock.
    sim::Box box{sessionBox()};
    sim::PortBus bus;
    bus.attach(kBase, box);
    FakeSyscalls sys;
    sys.setIoperm(0);
    sys.setPortHardware(&bus);
    ParportIo ports{sys};
    sim::FloatingMemory memory;
    Library lib{ports, memory};
    runSession(lib, box);
    EXPECT_EQ(ports.status(kBase).backend, PortBackend::DirectIo);
    EXPECT_EQ(box.framesCompleted(), 2U);
    // Two full frames were strobed without one clock reading, so the hold belongs to the ppdev
    // path alone.
    EXPECT_EQ(sys.count("clock"), 0U);
}

// ---------------------------------------------------------------------------
// Which backend serves a base, and why.

TEST(ParportChoice, InjectedFailuresGiveTheBackendAndTheReason) {
    // One machine and the outcome expected on it. The defaults describe a loaded driver with
    // nothing hidden and ioperm refused, ending in a floating base, so a case names only what
    // differs. Designated initialisers have to follow the order of declaration, which matters when
    // a field is added.
    struct Case {
        const char* name;
        // Each entry is the number N of a parportN and the text its base-addr file holds, which is
        // the base in decimal.
        std::vector<std::pair<int, std::string>> parports{}; ///< /proc entries with a device node
        bool driver = true;              ///< /proc/sys/dev/parport exists (parport loaded)
        int openError = 0;               ///< open(/dev/parportN) fails
        int claimError = 0;              ///< PPCLAIM fails
        bool otherDriver = false;        ///< another driver is registered on the port
        std::string holder{};            ///< devices/active: another driver holds the port
        int ioperm = -EPERM;             ///< 0 or -errno
        std::string lockdown{};          ///< /sys/kernel/security/lockdown ("" absent)
        std::vector<std::string> hide{}; ///< trees a tmpfs hides (a mount namespace's)
        std::string ioports{};           ///< /proc/ioports ("" absent)
        int baseAddrError = 0;           ///< reading each base-addr fails with it
        std::string baseAddrText{};      ///< each base-addr reads this instead
        int activeError = 0;             ///< reading each devices/active fails with it
        ParportOptions options{};
        // From here on the fields are expectations. A case that leaves out the backend expects the
        // base to float, and one that leaves out the direct I/O reason expects that ioperm was not
        // considered.
        PortBackend backend = PortBackend::Floating;
        PpdevReason ppdev = PpdevReason::NotTried;
        DirectIoReason direct = DirectIoReason::NotTried;
        std::string text{};
        // Counts refused claims as well as granted ones. The idle-driver case expects 2, an
        // exclusive attempt that is refused and then a shared one.
        std::size_t claims = 0; ///< PPCLAIMs made: never repeated
    };
    const std::string noPrivilege = "no privilege for ioperm: run as root or grant CAP_SYS_RAWIO";
    const std::string port0 = "888\t1912\n";
    // /proc/ioports as root and as a user see it, parport_pc's port at 0x378.
    const std::string ioportsRoot = "0000-0cf7 : PCI Bus 0000:00\n"
                                    "  0000-001f : dma1\n"
                                    "  0378-037a : parport0\n"
                                    "  037b-037f : parport0\n"
                                    "  03c0-03df : vga+\n"
                                    "0d00-ffff : PCI Bus 0000:00\n";
    // Ordinary users see the same lines with all addresses zeroed. The backend has to take that as
    // no information, not as a table in which the base is free.
    const std::string ioportsUser = "0000-0000 : PCI Bus 0000:00\n"
                                    "  0000-0000 : dma1\n"
                                    "  0000-0000 : parport0\n"
                                    "  0000-0000 : parport0\n"
                                    "0000-0000 : PCI Bus 0000:00\n";
    // Opening half of the message for a base whose owner is unknown. A case puts the files that
    // failed in the middle and closes with notAround.
    const std::string cannotTell = "0x378: absent: cannot tell whether a kernel driver has 0x378 (";
    const std::string notAround = "), so it is not written around one";
    // Shared by the cases in which a shared claim might sleep: another driver is registered, and
    // the file that would tell whether it holds the port cannot be read.
    const std::string mayBeHeld =
        "0x378: absent: /dev/parport0 may be held by another program: another driver is "
        "registered on it and its devices/active cannot be read, so it is not claimed";
    // The cases follow one rule: ppdev comes first, and direct I/O is tried only when the kernel's
    // view shows that no driver is using the base. Hence a granted ioperm does not help when the
    // node is forbidden, held or fails to claim. A missing node still lets ioperm be asked, but
    // only if devices/active can be read. Where /proc/sys/dev fails, /proc/ioports decides,
    // provided it shows addresses.
    const std::vector<Case> cases{
        {.name = "ppdev",
         .parports = {{0, port0}},
         .backend = PortBackend::Ppdev,
         .ppdev = PpdevReason::Claimed,
         .text = "0x378: ppdev on /dev/parport0",
         .claims = 1},
        {.name = "ppdev on parport1; parport0 is 0x278",
         .parports = {{0, "632\t1656\n"}, {1, port0}},
         .backend = PortBackend::Ppdev,
         .ppdev = PpdevReason::Claimed,
         .text = "0x378: ppdev on /dev/parport1",
         .claims = 1},
        {.name = "parport loaded, no port with the base, no privilege",
         .parports = {{0, "632\t1656\n"}},
         .ppdev = PpdevReason::NoParport,
         .direct = DirectIoReason::NoPrivilege,
         .text = "0x378: absent: no /dev/parportN has base 0x378; " + noPrivilege},
        {.name = "base 8880 is not base 888",
         .parports = {{0, "8880\t0\n"}},
         .ppdev = PpdevReason::NoParport,
         .direct = DirectIoReason::NoPrivilege,
         .text = "0x378: absent: no /dev/parportN has base 0x378; " + noPrivilege},
        {.name = "no parport driver, no privilege",
         .driver = false,
         .ppdev = PpdevReason::NoDriver,
         .direct = DirectIoReason::NoPrivilege,
         .text = "0x378: absent: the parallel-port driver is not loaded: modprobe parport_pc "
                 "ppdev; " +
                 noPrivilege},
        {.name = "no parport driver, ioperm granted",
         .driver = false,
         .ioperm = 0,
         .backend = PortBackend::DirectIo,
         .ppdev = PpdevReason::NoDriver,
         .direct = DirectIoReason::Granted,
         .text = "0x378: direct I/O through ioperm (ppdev: the parallel-port driver is not "
                 "loaded: modprobe parport_pc ppdev)"},
        {.name = "kernel without ioperm",
         .parports = {{0, "632\t1656\n"}},
         .ioperm = -ENOSYS,
         .ppdev = PpdevReason::NoParport,
         .direct = DirectIoReason::NoIoperm,
         .text = "0x378: absent: no /dev/parportN has base 0x378; kernel without ioperm "
                 "(CONFIG_X86_IOPL_IOPERM)"},
        {.name = "kernel without parport and without ioperm",
         .driver = false,
         .ioperm = -ENOSYS,
         .ppdev = PpdevReason::NoDriver,
         .direct = DirectIoReason::NoIoperm,
         .text = "0x378: absent: this kernel gives no access to parallel ports: it needs "
                 "CONFIG_PARPORT_PC and CONFIG_PPDEV (then modprobe parport_pc ppdev), or "
                 "CONFIG_X86_IOPL_IOPERM for direct I/O"},
        {.name = "lockdown refuses ioperm to root",
         .driver = false,
         .lockdown = "none [integrity] confidentiality\n",
         .ppdev = PpdevReason::NoDriver,
         .direct = DirectIoReason::LockedDown,
         .text = "0x378: absent: the parallel-port driver is not loaded: modprobe parport_pc "
                 "ppdev; the kernel's lockdown (integrity) forbids raw port access; ppdev "
                 "still works"},
        {.name = "lockdown file without lockdown",
         .driver = false,
         .lockdown = "[none] integrity confidentiality\n",
         .ppdev = PpdevReason::NoDriver,
         .direct = DirectIoReason::NoPrivilege,
         .text = "0x378: absent: the parallel-port driver is not loaded: modprobe parport_pc "
                 "ppdev; " +
                 noPrivilege},
        {.name = "ioperm granted, no parport with the base",
         .parports = {{0, "632\t1656\n"}},
         .ioperm = 0,
         .backend = PortBackend::DirectIo,
         .ppdev = PpdevReason::NoParport,
         .direct = DirectIoReason::Granted,
         .text = "0x378: direct I/O through ioperm (ppdev: no /dev/parportN has base 0x378)"},
        {.name = "node missing: ppdev not loaded",
         .parports = {{0, port0}},
         .openError = ENOENT,
         .ppdev = PpdevReason::NoDeviceNode,
         .direct = DirectIoReason::NoPrivilege,
         .text = "0x378: absent: /dev/parport0 missing: load the ppdev module; " + noPrivilege},
        {.name = "EACCES on the node: never around the driver, even with ioperm",
         .parports = {{0, port0}},
         .openError = EACCES,
         .ioperm = 0,
         .ppdev = PpdevReason::PermissionDenied,
         .direct = DirectIoReason::KernelOwns,
         .text = "0x378: absent: permission denied on /dev/parport0: add the user to group lp"},
        {.name = "held by another driver: no claim, no ioperm",
         .parports = {{0, port0}},
         .holder = "lp0",
         .ioperm = 0,
         .ppdev = PpdevReason::Held,
         .direct = DirectIoReason::KernelOwns,
         .text = "0x378: absent: /dev/parport0 is held by another program (lp0)"},
        {.name = "another driver registered but idle: shared claim",
         .parports = {{0, port0}},
         .otherDriver = true,
         .backend = PortBackend::Ppdev,
         .ppdev = PpdevReason::Claimed,
         .text = "0x378: ppdev on /dev/parport0",
         .claims = 2},
        {.name = "another driver registered, exclusive claim asked for",
         .parports = {{0, port0}},
         .otherDriver = true,
         .ioperm = 0,
         .options = {.exclusive = true},
         .ppdev = PpdevReason::ClaimFailed,
         .direct = DirectIoReason::KernelOwns,
         .text = "0x378: absent: PPEXCL on /dev/parport0 failed: No such device or address",
         .claims = 1},
        {.name = "PPCLAIM interrupted: not repeated",
         .parports = {{0, port0}},
         .claimError = EINTR,
         .ioperm = 0,
         .ppdev = PpdevReason::ClaimFailed,
         .direct = DirectIoReason::KernelOwns,
         .text = "0x378: absent: PPCLAIM on /dev/parport0 failed: Interrupted system call",
         .claims = 1},
        {.name = "PPCLAIM refused",
         .parports = {{0, port0}},
         .claimError = ENODEV,
         .ioperm = -ENOSYS,
         .ppdev = PpdevReason::ClaimFailed,
         .direct = DirectIoReason::KernelOwns,
         .text = "0x378: absent: PPCLAIM on /dev/parport0 failed: No such device",
         .claims = 1},
        {.name = "direct I/O not enabled",
         .driver = false,
         .ioperm = 0,
         .options = {.directIo = false},
         .ppdev = PpdevReason::NoDriver,
         .direct = DirectIoReason::Disabled,
         .text = "0x378: absent: the parallel-port driver is not loaded: modprobe parport_pc "
                 "ppdev; direct I/O not enabled"},

        // The kernel's view hidden or unreadable: a driver may have the base.
        {.name = "/proc/sys/dev hidden, no /proc/ioports: no direct I/O, even with ioperm",
         .parports = {{0, port0}},
         .ioperm = 0,
         .hide = {"/proc/sys/dev"},
         .ppdev = PpdevReason::ViewUnreadable,
         .direct = DirectIoReason::Unknown,
         .text = cannotTell +
                 "/proc/sys/dev/parport/parport0/base-addr cannot be read; /proc/ioports cannot "
                 "be read" +
                 notAround},
        {.name = "/proc/sys/dev hidden, /proc/ioports without addresses (not root)",
         .parports = {{0, port0}},
         .ioperm = 0,
         .hide = {"/proc/sys/dev"},
         .ioports = ioportsUser,
         .ppdev = PpdevReason::ViewUnreadable,
         .direct = DirectIoReason::Unknown,
         .text = cannotTell +
                 "/proc/sys/dev/parport/parport0/base-addr cannot be read; /proc/ioports shows "
                 "its addresses only to root" +
                 notAround},
        {.name = "/proc/sys/dev and /dev hidden, sysfs shows the parport driver",
         .parports = {{0, port0}},
         .ioperm = 0,
         .hide = {"/proc/sys/dev", "/sys/bus/parport/devices", "/dev"},
         .ppdev = PpdevReason::ViewUnreadable,
         .direct = DirectIoReason::Unknown,
         .text = cannotTell +
                 "/proc/sys/dev/parport is hidden or unreadable while the parport driver is "
                 "loaded; /proc/ioports cannot be read" +
                 notAround},
        {.name = "no parport driver and no sysfs to tell: no direct I/O",
         .driver = false,
         .ioperm = 0,
         .hide = {"/sys"},
         .ppdev = PpdevReason::ViewUnreadable,
         .direct = DirectIoReason::Unknown,
         .text = cannotTell +
                 "no /proc/sys/dev/parport, and no /sys/bus to tell whether the parport driver is "
                 "loaded; /proc/ioports cannot be read" +
                 notAround},
        {.name = "base-addr unreadable",
         .parports = {{0, port0}},
         .ioperm = 0,
         .baseAddrError = EACCES,
         .ppdev = PpdevReason::ViewUnreadable,
         .direct = DirectIoReason::Unknown,
         .text = cannotTell +
                 "/proc/sys/dev/parport/parport0/base-addr cannot be read; /proc/ioports cannot "
                 "be read" +
                 notAround},
        {.name = "base-addr garbled",
         .parports = {{0, port0}},
         .ioperm = 0,
         .baseAddrText = "?\n",
         .ppdev = PpdevReason::ViewUnreadable,
         .direct = DirectIoReason::Unknown,
         .text = cannotTell +
                 "/proc/sys/dev/parport/parport0/base-addr cannot be read; /proc/ioports cannot "
                 "be read" +
                 notAround},
        {.name = "/proc/sys/dev hidden, root's /proc/ioports names parport0: ppdev",
         .parports = {{0, port0}},
         .ioperm = 0,
         .hide = {"/proc/sys/dev"},
         .ioports = ioportsRoot,
         .backend = PortBackend::Ppdev,
         .ppdev = PpdevReason::Claimed,
         .text = "0x378: ppdev on /dev/parport0",
         .claims = 1},
        {.name = "base-addr unreadable, root's /proc/ioports names parport0: ppdev",
         .parports = {{0, port0}},
         .ioperm = 0,
         .ioports = ioportsRoot,
         .baseAddrError = EIO,
         .backend = PortBackend::Ppdev,
         .ppdev = PpdevReason::Claimed,
         .text = "0x378: ppdev on /dev/parport0",
         .claims = 1},
        {.name = "/proc/sys/dev hidden, /proc/ioports has parport0 at 0x278 only: direct I/O",
         .parports = {{0, "632\t1656\n"}},
         .ioperm = 0,
         .hide = {"/proc/sys/dev"},
         .ioports = "  0278-027a : parport0\n  03c0-03df : vga+\n",
         .backend = PortBackend::DirectIo,
         .ppdev = PpdevReason::NoParport,
         .direct = DirectIoReason::Granted,
         .text = "0x378: direct I/O through ioperm (ppdev: no /dev/parportN has base 0x378)"},
        {.name = "no parport driver, /proc/ioports without the base: direct I/O",
         .driver = false,
         .ioperm = 0,
         .ioports = "0000-0cf7 : PCI Bus 0000:00\n  03c0-03df : vga+\n",
         .backend = PortBackend::DirectIo,
         .ppdev = PpdevReason::NoDriver,
         .direct = DirectIoReason::Granted,
         .text = "0x378: direct I/O through ioperm (ppdev: the parallel-port driver is not "
                 "loaded: modprobe parport_pc ppdev)"},
        {.name = "another kernel driver reserves the base",
         .driver = false,
         .ioperm = 0,
         .ioports = "0000-0cf7 : PCI Bus 0000:00\n  0378-037f : some_card\n",
         .ppdev = PpdevReason::Reserved,
         .direct = DirectIoReason::KernelOwns,
         .text = "0x378: absent: 0x378 is reserved by another kernel driver (some_card in "
                 "/proc/ioports)"},

        // devices/active unreadable: only a claim that cannot wait.
        {.name = "devices/active unreadable, nobody else registered: exclusive claim",
         .parports = {{0, port0}},
         .activeError = EACCES,
         .backend = PortBackend::Ppdev,
         .ppdev = PpdevReason::Claimed,
         .text = "0x378: ppdev on /dev/parport0",
         .claims = 1},
        {.name = "devices/active unreadable, another driver registered: no shared claim",
         .parports = {{0, port0}},
         .otherDriver = true,
         .ioperm = 0,
         .activeError = EACCES,
         .ppdev = PpdevReason::HeldOrUnknown,
         .direct = DirectIoReason::KernelOwns,
         .text = mayBeHeld,
         .claims = 1},
        {.name = "devices/active unreadable while a holder has the port: no claim that sleeps",
         .parports = {{0, port0}},
         .holder = "ppdev1",
         .ioperm = 0,
         .activeError = EACCES,
         .ppdev = PpdevReason::HeldOrUnknown,
         .direct = DirectIoReason::KernelOwns,
         .text = mayBeHeld,
         .claims = 1},
        {.name = "/proc/sys/dev hidden, parport0 from /proc/ioports held: no claim that sleeps",
         .parports = {{0, port0}},
         .holder = "ppdev1",
         .ioperm = 0,
         .hide = {"/proc/sys/dev"},
         .ioports = ioportsRoot,
         .ppdev = PpdevReason::HeldOrUnknown,
         .direct = DirectIoReason::KernelOwns,
         .text = mayBeHeld,
         .claims = 1},
        {.name = "devices/active unreadable, no node: no direct I/O",
         .parports = {{0, port0}},
         .openError = ENOENT,
         .ioperm = 0,
         .activeError = EIO,
         .ppdev = PpdevReason::NoDeviceNode,
         .direct = DirectIoReason::Unknown,
         .text = "0x378: absent: /dev/parport0 missing: load the ppdev module; no direct I/O: "
                 "devices/active cannot be read, so a driver may hold the port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixedPort hardware;
        // The fake system keeps plain pointers to the devices. Owning each one separately keeps
        // its address valid while the vector grows.
        std::vector<std::unique_ptr<FakePpdev>> devices;
        FakeSyscalls sys;
        for (const auto& [n, text] : c.parports) {
            devices.push_back(std::make_unique<FakePpdev>(hardware, kBase));
            devices.back()->claimError = c.claimError;
            devices.back()->otherDriver = c.otherDriver;
            devices.back()->holder = c.holder;
            // The base-addr text is what tells the ports apart for the backend, as each fake
            // device is built on kBase. A garbled text replaces the real one for every port of the
            // case.
            sys.addParport(n, c.baseAddrText.empty() ? text : c.baseAddrText, devices.back().get());
            const std::string proc = "/proc/sys/dev/parport/parport" + std::to_string(n);
            if (c.openError != 0) {
                sys.setOpenError("/dev/parport" + std::to_string(n), c.openError);
            }
            // The failure is attached to the path, so a /proc file can exist and still be
            // unreadable, which is a different situation from a driver that is not loaded.
            if (c.baseAddrError != 0) {
                sys.setOpenError(proc + "/base-addr", c.baseAddrError);
            }
            if (c.activeError != 0) {
                sys.setOpenError(proc + "/devices/active", c.activeError);
            }
        }
        if (!c.driver) {
            // Guards the table and not the backend. The driver flag sets nothing up by itself;
            // listing no parports is what leaves the machine without a driver, so the two have to
            // agree.
            ASSERT_TRUE(c.parports.empty());
        }
        // Written only when the case gives a text, so that an empty field means the file does not
        // exist and not that it exists and is empty.
        if (!c.lockdown.empty()) {
            sys.setFile("/sys/kernel/security/lockdown", c.lockdown);
        }
        if (!c.ioports.empty()) {
            sys.setFile("/proc/ioports", c.ioports);
        }
        // Hiding comes after the files are in place and covers whole trees, so a path below
        // /proc/sys/dev disappears along with its parent.
        for (const std::string& tree : c.hide) {
            sys.hide(tree);
        }
        sys.setIoperm(c.ioperm);
        sys.setPortHardware(&hardware);
        ParportIo ports{sys, c.options};

        // The access that opens the base. It has to come before the status query, because asking
        // for the status does not open anything.
        const std::uint8_t status = ports.in(kStatus);
        const PortStatus s = ports.status(kBase);
        EXPECT_EQ(s.backend, c.backend);
        EXPECT_EQ(s.ppdev, c.ppdev);
        EXPECT_EQ(s.directIo, c.direct);
        EXPECT_EQ(linux_::describe(s), c.text);
        // 0x51 is the Status byte of FixedPort, and both working backends have to deliver it. A
        // floating base reads 0xFF without touching the hardware.
        EXPECT_EQ(status, c.backend == PortBackend::Floating ? 0xFF : 0x51);
        // The four reasons left over, granted, no privilege, no ioperm in the kernel and lockdown,
        // are those that come from an actual call. For the others the decision has to be made
        // without calling ioperm, since a grant alone would already open the way around a driver.
        const bool iopermAsked =
            c.direct != DirectIoReason::NotTried && c.direct != DirectIoReason::Disabled &&
            c.direct != DirectIoReason::KernelOwns && c.direct != DirectIoReason::Unknown;
        EXPECT_EQ(sys.count("ioperm"), iopermAsked ? 1U : 0U);
        if (c.backend != PortBackend::Ppdev) {
            EXPECT_EQ(sys.openDevices(), 0U) << "a device that was opened is closed again";
        }
        // Claims are summed over all devices and over both lists, because a refused ioctl is kept
        // apart from the log of those that went through.
        std::size_t claims = 0;
        for (const auto& device : devices) {
            // A claim that slept would hang a real program until the holder lets go, so no case
            // may get there, not even those that end in a refusal.
            EXPECT_EQ(device->sleptInClaim, 0) << "a claim that waits for the holder";
            for (const auto* calls : {&device->log, &device->refused}) {
                claims += static_cast<std::size_t>(
                    std::count_if(calls->begin(), calls->end(),
                                  [](const Ioctl& call) { return call.request == PPCLAIM; }));
            }
        }
        EXPECT_EQ(claims, c.claims);

        // The floating path makes no system call once the base has failed.
        const std::size_t callsAfterOpening = sys.callCount();
        for (int i = 0; i < 100; ++i) {
            ports.out(kControl, 0x04);
            ports.out(kData, 0x55);
            ports.in(kStatus);
            ports.in(kControl);
        }
        // The other backends do make calls in the loop, one for most accesses, so the count is
        // compared only for a base that floats.
        if (c.backend == PortBackend::Floating) {
            EXPECT_EQ(sys.callCount(), callsAfterOpening);
            // Control floats too: the value 0x04 written in the loop is not remembered, unlike on
            // a claimed port.
            EXPECT_EQ(ports.in(kControl), 0xFF);
        }
    }
}

// Covers a failure after a successful claim. The first ioctl that fails turns the base into a
// floating one, and the name of that ioctl, the node and the error become the stated reason.
TEST(ParportChoice, ADeviceThatGoesAwayMakesTheBaseFloatWithItsReason) {
    sim::FloatingPortIo hardware;
    FakePpdev device{hardware, kBase};
    FakeSyscalls sys;
    sys.addParport(0, "888\t1912\n", &device);
    ParportIo ports{sys};
    // Any access would do to open and claim the port; the assertion after it makes sure that there
    // is a working device to lose.
    ports.out(kData, 0x01);
    ASSERT_EQ(ports.status(kBase).backend, PortBackend::Ppdev);

    device.unplugged = true;
    // The floating hardware reads 0xFF as well, so the change of backend shows in the status and
    // its text below and not in this byte.
    EXPECT_EQ(ports.in(kStatus), 0xFF);
    const PortStatus s = ports.status(kBase);
    EXPECT_EQ(s.backend, PortBackend::Floating);
    EXPECT_EQ(s.ppdev, PpdevReason::Lost);
    EXPECT_EQ(linux_::describe(s),
              "0x378: absent: PPRSTATUS on /dev/parport0 failed: No such device");
    // From here on the base must not try the device again: neither a read nor a write may add an
    // ioctl.
    const std::size_t ioctls = sys.count("ioctl");
    ports.in(kStatus);
    ports.out(kControl, 0x04);
    EXPECT_EQ(sys.count("ioctl"), ioctls);
}

// ---------------------------------------------------------------------------
// Opening again: an absent base at its next DMXINIT, an opened one never.

TEST(ParportReopening, AnAbsentBaseIsOpenedAgainAtItsNextDmxInitAnOpenedOneNever) {
    // A machine that can change between two DMXINITs. The device refers to the bus, so the bus is
    // declared before it and is built first and destroyed last.
    struct World {
        World() { bus.attach(kBase, box); }
        sim::Box box{sessionBox()};
        sim::PortBus bus;
        FakePpdev device{bus, kBase};
        FakeSyscalls sys;
        // Kept apart from the constructor, so that a case can load the drivers at once, later or
        // not at all.
        void loadDrivers() { sys.addParport(0, "888\t1912\n", &device); }
    };
    struct Case {
        const char* name;
        std::function<void(World&)> before;               ///< the machine at the first DMXINIT
        // May be left empty, which means that nothing happens between the two calls. It gets the
        // backend as well, because a device is noticed as lost only when an access fails.
        std::function<void(World&, ParportIo&)> change{}; ///< what happens until the next
        PortBackend first = PortBackend::Floating;
        PortBackend second = PortBackend::Floating;
        bool reopened = false; ///< the next DMXINIT looked at the kernel's view again
        // Can be zero although the base was looked up again: when devices/active still names a
        // holder, the backend stops before it opens the node.
        std::size_t opens = 0; ///< /dev/parport0 opened by the next DMXINIT
    };
    // The rule in the table: a base that was absent is looked up afresh, while one that was opened
    // keeps its backend. Direct I/O stays in use even after the drivers are loaded, and a lost
    // device stays lost although it is plugged in again, so its second backend is the floating
    // default.
    const std::vector<Case> cases{
        {.name = "no parport driver, no privilege; then parport_pc and ppdev are loaded",
         .before = [](World& w) { w.sys.setIoperm(-EPERM); },
         .change = [](World& w, ParportIo&) { w.loadDrivers(); },
         .second = PortBackend::Ppdev,
         .reopened = true,
         .opens = 1},
        {.name = "held by another program; then it lets go",
         .before =
             [](World& w) {
                 w.sys.setIoperm(-EPERM);
                 w.loadDrivers();
                 w.device.holder = "lp0";
             },
         .change = [](World& w, ParportIo&) { w.device.holder.clear(); },
         .second = PortBackend::Ppdev,
         .reopened = true,
         .opens = 1},
        {.name = "held, and still held at the next DMXINIT",
         .before =
             [](World& w) {
                 w.loadDrivers();
                 w.device.holder = "lp0";
             },
         .reopened = true},
        {.name = "no permission on the node; then the user is in group lp",
         .before =
             [](World& w) {
                 w.loadDrivers();
                 w.sys.setOpenError("/dev/parport0", EACCES);
             },
         .change = [](World& w, ParportIo&) { w.sys.setOpenError("/dev/parport0", 0); },
         .second = PortBackend::Ppdev,
         .reopened = true,
         .opens = 1},
        {.name = "ppdev: the next DMXINIT opens nothing",
         .before = [](World& w) { w.loadDrivers(); },
         .first = PortBackend::Ppdev,
         .second = PortBackend::Ppdev},
        {.name = "direct I/O; then parport_pc and ppdev are loaded: still direct I/O",
         .before =
             [](World& w) {
                 w.sys.setIoperm(0);
                 w.sys.setPortHardware(&w.bus);
             },
         .change = [](World& w, ParportIo&) { w.loadDrivers(); },
         .first = PortBackend::DirectIo,
         .second = PortBackend::DirectIo},
        {.name = "ppdev, then the device goes away and comes back: lost for good",
         .before = [](World& w) { w.loadDrivers(); },
         .change =
             [](World& w, ParportIo& ports) {
                 w.device.unplugged = true;
                 ports.in(kStatus);
                 w.device.unplugged = false;
             },
         .first = PortBackend::Ppdev},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        c.before(w);
        // Declared after the machine and so destroyed before it, which lets the backend close its
        // device while the fake system still exists.
        ParportIo ports{w.sys};
        sim::FloatingMemory memory;
        Library lib{ports, memory};
        std::int32_t result = -1;
        std::int32_t flag = -1;
        lib.DMXINIT(kBase, 512, 0);
        EXPECT_EQ(lookUpsIn(w.sys), 1U) << "the first access opens the base, once";
        lib.DMXSENSE(kBase, result, flag);
        EXPECT_EQ(ports.status(kBase).backend, c.first);
        // 0x100 is the result the caller gets when no box answers, here because the base floats. A
        // port that works gives 0.
        EXPECT_EQ(result, c.first == PortBackend::Floating ? 0x100 : 0);

        if (c.change) {
            c.change(w, ports);
        }
        // The log is cumulative, so the counts before the second DMXINIT are subtracted from those
        // after it.
        const std::size_t before = lookUpsIn(w.sys);
        const std::size_t opensBefore = opensOf(w.sys, "/dev/parport0");
        lib.DMXINIT(kBase, 512, 0);
        EXPECT_EQ(lookUpsIn(w.sys) - before, c.reopened ? 1U : 0U);
        EXPECT_EQ(opensOf(w.sys, "/dev/parport0") - opensBefore, c.opens);
        EXPECT_EQ(ports.status(kBase).backend, c.second);

        // What the application sees: the box answers, its frames arrive.
        result = -1;
        // The result was reset to -1 just before, so the value checked below can only come from
        // this call and not from the first round.
        lib.DMXSENSE(kBase, result, flag);
        const bool reached = c.second != PortBackend::Floating;
        EXPECT_EQ(result, reached ? 0 : 0x100);
        std::int32_t driven = -1;
        lib.DMXDRIVE(kBase, 0, driven);
        const std::vector<std::int32_t> levels = frameOfLevels(5);
        lib.DMXSEND(kBase, levels.data());
        // The box counts its own frames, and this is the first one sent in the test: exactly one
        // arrives if the port works and none if it floats.
        EXPECT_EQ(w.box.framesCompleted(), reached ? 1U : 0U);
        if (reached) {
            // The last channel stands for the whole frame: with salt 5, index 511 gives 3577 + 5 =
            // 3582, which is 254 after the mask.
            EXPECT_EQ(w.box.universe()[511], levels[511]);
        }
        EXPECT_EQ(w.device.sleptInClaim, 0);
    }
}

// ---------------------------------------------------------------------------
// Opening: lazily, once per base, on any thread.

TEST(ParportOpening, NothingBeforeTheFirstAccessThenOnlyThatBaseOnce) {
    // Two ports with a node each, so that opening one can be told from opening the other.
    sim::FloatingPortIo hardware;
    FakePpdev lpt1{hardware, 0x378};
    FakePpdev lpt2{hardware, 0x278};
    FakeSyscalls sys;
    sys.addParport(0, "888\t1912\n", &lpt1);
    sys.addParport(1, "632\t1656\n", &lpt2);
    ParportIo ports{sys};
    // Neither the constructor nor the status queries below touch the system, so a program that
    // does not use a port leaves it alone.
    EXPECT_EQ(sys.callCount(), 0U);
    EXPECT_EQ(ports.status(0x378).backend, PortBackend::Unopened);
    EXPECT_EQ(linux_::describe(ports.status(0x378)), "0x378: not opened yet");

    // Addresses that are none of base+0..2 open nothing.
    for (const int address : {0x000, 0x377, 0x37B, 0x27F, 0x3BF, 0xFFFF}) {
        // The addresses include the one just below a base and base+3 for 0x378 and 0x3BC. They
        // read as an empty bus, and writes to them are dropped.
        EXPECT_EQ(ports.in(static_cast<std::uint16_t>(address)), 0xFF);
        ports.out(static_cast<std::uint16_t>(address), 0);
    }
    EXPECT_EQ(sys.callCount(), 0U);

    for (int i = 0; i < 10; ++i) {
        ports.in(0x379);
    }
    EXPECT_EQ(sys.count("open"), 1U);
    EXPECT_EQ(ports.status(0x278).backend, PortBackend::Unopened);
    // A write to the second port opens it in the same way as a read, and the first port is not
    // opened again.
    ports.out(0x27A, 0x04);
    EXPECT_EQ(sys.count("open"), 2U);
    // The status names the parport number found in the kernel's view, here 1 because 632 is 0x278.
    EXPECT_EQ(ports.status(0x278).device, 1);
    // An explicit open on a base that is open already only returns its status, as the unchanged
    // count after it shows.
    EXPECT_EQ(ports.open(0x378).backend, PortBackend::Ppdev);
    EXPECT_EQ(sys.count("open"), 2U);
}

// Six threads make the first accesses together, two on each base, so the opening has to be
// serialised within a base. A second open or claim would show in the counts.
TEST(ParportOpening, ThreadsOnAllBasesAtOnceOpenEachBaseOnce) {
    sim::FloatingPortIo hardware;
    std::array<FakePpdev, 3> devices{FakePpdev{hardware, 0x378}, FakePpdev{hardware, 0x278},
                                     FakePpdev{hardware, 0x3BC}};
    FakeSyscalls sys;
    sys.addParport(0, "888\t0\n", devices.data());
    sys.addParport(1, "632\t0\n", &devices[1]);
    sys.addParport(2, "956\t0\n", &devices[2]);
    ParportIo ports{sys};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // t % 3 spreads the threads over the three bases: threads 0 and 3 share the first, 1 and 4
        // the second, 2 and 5 the third.
        const auto base = static_cast<std::uint16_t>(kLptBases[static_cast<std::size_t>(t % 3)]);
        // The base is captured by value because it changes with each round of the outer loop,
        // while the backend is shared by reference on purpose.
        threads.emplace_back([&ports, base] {
            for (int i = 0; i < 200; ++i) {
                ports.in(static_cast<std::uint16_t>(base + 1));
                ports.out(static_cast<std::uint16_t>(base + 2), 0x04);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Read after all threads have been joined, so the logs no longer change while they are
    // examined.
    EXPECT_EQ(sys.count("open"), 3U);
    for (FakePpdev& device : devices) {
        EXPECT_EQ(device.invalidBeforeClaim, 0);
        // Four ioctls for the claim and 2 threads x 2 accesses x 200 rounds give 804. Repeating
        // the same Control value still costs an ioctl each time, as writes are not merged.
        EXPECT_EQ(device.log.size(), kClaim.size() + std::size_t{2} * 2 * 200)
            << "exclusive, claim, direction, Control, two threads' accesses";
    }
}

TEST(ParportOpening, DirectIoAsksForIopermOnceInEveryThreadThatUsesThePort) {
    // ioperm() grants ports to the calling thread only: a thread that has not
    // asked itself would fault on its first inb.
    FixedPort hardware;
    FakeSyscalls sys;
    sys.setIoperm(0);
    sys.setPortHardware(&hardware);
    ParportIo ports{sys};
    // Opens the base from the main thread, whose permission is asked for as part of the opening.
    EXPECT_EQ(ports.in(kStatus), 0x51);
    // 0xE4 has bits above the low four set. ppdev would be sent 0x04, so the full byte found
    // further down shows that direct I/O does not mask.
    ports.out(kControl, 0xE4);
    // Two reads from a second thread: the first has to ask for its own permission, the second must
    // find it remembered for this thread.
    std::thread other([&] {
        EXPECT_EQ(ports.in(kStatus), 0x51);
        EXPECT_EQ(ports.in(kStatus), 0x51);
    });
    other.join();
    // Back in the main thread, after another thread has asked, to show that the first grant is
    // still remembered.
    ports.in(kData);

    std::vector<FakeSyscalls::Call> portCalls;
    std::vector<std::thread::id> iopermThreads;
    for (const FakeSyscalls::Call& call : sys.calls()) {
        if (call.what == "ioperm") {
            EXPECT_EQ(call.number, kBase);
            EXPECT_EQ(call.value, 3) << "base+0..2, enabled";
            iopermThreads.push_back(call.thread);
        } else if (call.what == "inb" || call.what == "outb") {
            portCalls.push_back(call);
        }
    }
    // One request for each thread, in the order in which the threads first used the port.
    ASSERT_EQ(iopermThreads.size(), 2U);
    EXPECT_EQ(iopermThreads[0], std::this_thread::get_id());
    EXPECT_NE(iopermThreads[1], std::this_thread::get_id());
    // Direct I/O passes the register access as it is.
    ASSERT_EQ(portCalls.size(), 5U);
    EXPECT_EQ(portCalls[1].what, "outb");
    EXPECT_EQ(portCalls[1].number, kControl);
    EXPECT_EQ(portCalls[1].value, 0xE4);
    EXPECT_EQ(portCalls[4].number, kData);
}

// Permission is kept for each thread and not for the base as a whole: a refusal in one thread
// makes its own accesses float, while the thread that opened the port goes on working.
TEST(ParportOpening, AThreadRefusedIopermFloatsAndIsNotAskedAgain) {
    FixedPort hardware;
    FakeSyscalls sys;
    sys.setIoperm(0);
    sys.setPortHardware(&hardware);
    ParportIo ports{sys};
    EXPECT_EQ(ports.in(kStatus), 0x51);
    sys.setIoperm(-EPERM); // this thread's grant stays; a new thread is refused
    std::thread other([&] {
        // Three rounds with a read and a write each. The refusal has to be remembered after the
        // first, or the ioperm count below would grow with every access.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(ports.in(kStatus), 0xFF);
            ports.out(kControl, 0x04);
        }
    });
    other.join();
    // The main thread still reads the real Status byte, so the other thread's refusal has not
    // turned the shared base into a floating one.
    EXPECT_EQ(ports.in(kStatus), 0x51);
    EXPECT_EQ(sys.count("ioperm"), 2U) << "once on opening, once in the other thread";
    // The refused thread's writes were dropped before reaching the port. An outb without
    // permission would fault in a real process.
    EXPECT_EQ(sys.count("outb"), 0U);
    // These are the two reads of the main thread, one before and one after the other thread ran.
    EXPECT_EQ(sys.count("inb"), 2U);
}

TEST(ParportOpening, DestructionReleasesAndClosesTheDevice) {
    sim::FloatingPortIo hardware;
    FakePpdev device{hardware, kBase};
    FakeSyscalls sys;
    sys.addParport(0, "888\t1912\n", &device);
    {
        ParportIo ports{sys};
        ports.in(kStatus);
        // Confirms that there is an open device, without which the checks after the scope would
        // prove nothing.
        EXPECT_EQ(sys.openDevices(), 1U);
    }
    EXPECT_EQ(sys.openDevices(), 0U);
    // Released and not just closed: the driver no longer regards the port as claimed, so another
    // program can have it.
    EXPECT_FALSE(device.claimed);
    const std::vector<FakeSyscalls::Call> calls = sys.calls();
    ASSERT_FALSE(calls.empty());
    // The order of the look-up matters: is the driver there, which parport has the base, and does
    // someone hold it. All three are read before the node is opened, so a held port is recognised
    // without touching its device.
    EXPECT_EQ(calls[0].what, "readFile");
    EXPECT_EQ(calls[0].path, "/proc/sys/dev/parport/default/spintime");
    EXPECT_EQ(calls[1].path, "/proc/sys/dev/parport/parport0/base-addr");
    EXPECT_EQ(calls[2].path, "/proc/sys/dev/parport/parport0/devices/active");
    // Finds the first open in the log. The reads of /proc are logged under another name and do not
    // match.
    const auto open = std::find_if(calls.begin(), calls.end(), [](const FakeSyscalls::Call& call) {
        return call.what == "open";
    });
    ASSERT_NE(open, calls.end());
    EXPECT_EQ(open->path, "/dev/parport0");
    // The access mode is a small number within the flags and not a bit of its own, so it is masked
    // out before it is compared.
    EXPECT_EQ(open->value & O_ACCMODE, O_RDWR);
    // With close-on-exec a program started by the application does not inherit the descriptor,
    // which would keep the device open beyond the life of the backend.
    EXPECT_NE(open->value & O_CLOEXEC, 0);
}

} // namespace
} // namespace lumenio::platform::testing
