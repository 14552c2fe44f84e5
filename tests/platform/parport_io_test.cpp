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
#include <linux/ppdev.h>
#include <memory>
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

constexpr std::uint16_t kBase = 0x378;
constexpr std::uint16_t kData = kBase;
constexpr std::uint16_t kStatus = kBase + 1;
constexpr std::uint16_t kControl = kBase + 2;

// ---------------------------------------------------------------------------
// The typical session, through ppdev and straight on the simulated box.

struct SessionResult {
    std::int32_t senseResult = -1, senseFlag = -1;
    std::int32_t identResult = -1, kind = -1, major = -1, minor = -1, number = -1;
    std::int32_t driveResult = -1;
    std::int32_t startCode = -1, levelCount = -1;
    std::vector<std::int32_t> captured;
    std::int32_t finalSense = -1, finalFlag = -1;
    sim::Box::Universe universe{};
    std::uint64_t framesCompleted = 0;
    std::vector<sim::Request> requests;
    friend bool operator==(const SessionResult&, const SessionResult&) = default;
};

std::vector<std::int32_t> frameOfLevels(int salt) {
    std::vector<std::int32_t> levels(512);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        levels[i] = static_cast<std::int32_t>((i * 7 + static_cast<std::size_t>(salt)) & 0xFF);
    }
    return levels;
}

sim::BoxBehaviour sessionBox() {
    sim::BoxBehaviour behaviour = sim::behaviourFor(sim::ReplyFields{});
    behaviour.frameLength = 512;
    behaviour.inputFrame.startCode = 0;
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
    SessionResult r;
    const std::int32_t port = kBase;
    lib.DMXINIT(port, 512, 0);
    lib.DMXSENSE(port, r.senseResult, r.senseFlag);
    lib.DMXIDENT(port, r.identResult, r.kind, r.major, r.minor, r.number);
    lib.DMXDRIVE(port, 0x2A, r.driveResult);
    lib.DMXSEND(port, frameOfLevels(1).data());
    lib.DMXSEND(port, frameOfLevels(2).data());
    r.universe = box.universe();
    r.framesCompleted = box.framesCompleted();
    r.captured.assign(512, -1);
    lib.DMXCAPTURE(port, r.startCode, r.levelCount, r.captured.data());
    lib.DMXSENSE(port, r.finalSense, r.finalFlag);
    r.requests = box.requests();
    return r;
}

/// The ioctl a register access becomes.
Ioctl ioctlFor(const sim::Access& access) {
    const auto offset = access.address - kBase;
    if (access.kind == sim::AccessKind::In) {
        const unsigned long reads[] = {PPRDATA, PPRSTATUS, PPRCONTROL};
        return {reads[offset], access.value};
    }
    if (offset == 0) {
        return {PPWDATA, access.value};
    }
    return {PPWCONTROL, access.value & 0x0F};
}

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
    sys.addParport(0, "888\t1912\n", &device);
    ParportIo ports{sys};
    sim::RecordingPortIo recorder{ports};
    Library lib{recorder, memory};
    const SessionResult got = runSession(lib, box);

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
    ASSERT_EQ(got.levelCount, 24);
    for (std::size_t i = 0; i < 24; ++i) {
        EXPECT_EQ(got.captured[i], 0xA0 + static_cast<std::int32_t>(i));
    }
    EXPECT_EQ(got.finalSense, 0) << "no error bits";

    // The driver: claimed, forward, never a register ioctl before PPCLAIM,
    // never reversed, and exactly one ioctl per register access.
    EXPECT_TRUE(device.claimed);
    EXPECT_TRUE(device.exclusive) << "registered exclusively: the claim cannot wait";
    EXPECT_EQ(device.invalidBeforeClaim, 0);
    EXPECT_TRUE(device.refused.empty());
    EXPECT_FALSE(device.everReversed);
    EXPECT_EQ(box.control() & 0x20, 0) << "data lines driven by the PC";

    std::vector<Ioctl> expectedIoctls{{PPEXCL, 0}, {PPCLAIM, 0}, {PPDATADIR, 0}};
    for (const sim::Access& access : recorder.accesses()) {
        expectedIoctls.push_back(ioctlFor(access));
    }
    EXPECT_EQ(device.log, expectedIoctls);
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
    const auto session = [](std::uint8_t initialControl) {
        sim::BoxBehaviour behaviour = sessionBox();
        behaviour.initialControl = initialControl;
        sim::Box box{behaviour};
        sim::PortBus bus;
        bus.attach(kBase, box);
        FakeSyscalls sys;
        sys.setIoperm(0);
        sys.setPortHardware(&bus);
        ParportIo ports{sys};
        sim::RecordingPortIo recorder{ports};
        sim::FloatingMemory memory;
        Library lib{recorder, memory};
        Run run{runSession(lib, box), recorder.accesses()};
        EXPECT_EQ(ports.status(kBase).backend, PortBackend::DirectIo);
        return run;
    };
    const Run clear = session(0xCC);
    Run set = session(0xDC);
    EXPECT_EQ(set.result, clear.result);
    ASSERT_EQ(set.accesses.size(), clear.accesses.size());
    bool bitFourWritten = false;
    for (sim::Access& access : set.accesses) {
        if (access.address == kControl) {
            bitFourWritten = bitFourWritten ||
                             (access.kind == sim::AccessKind::Out && (access.value & 0x10) != 0);
            access.value = static_cast<std::uint8_t>(access.value & ~0x10);
        }
    }
    EXPECT_TRUE(bitFourWritten) << "bit 4 is kept as read";
    EXPECT_EQ(set.accesses, clear.accesses);
}

TEST(ParportSession, ExclusiveClaimAsksForPpexclFirst) {
    sim::FloatingPortIo hardware;
    FakePpdev device{hardware, kBase};
    FakeSyscalls sys;
    sys.addParport(0, "888\t1912\n", &device);
    ParportIo ports{sys, ParportOptions{.exclusive = true}};
    ports.in(kStatus);
    EXPECT_EQ(device.log,
              (std::vector<Ioctl>{{PPEXCL, 0}, {PPCLAIM, 0}, {PPDATADIR, 0}, {PPRSTATUS, 0xFF}}));
    EXPECT_TRUE(device.exclusive);
    EXPECT_EQ(ports.status(kBase).backend, PortBackend::Ppdev);
}

// ---------------------------------------------------------------------------
// One register access, one ioctl, on every base.

/// A port whose registers read as fixed bytes.
class FixedPort final : public PortIo {
  public:
    std::uint8_t in(std::uint16_t address) noexcept override {
        return static_cast<std::uint8_t>(0x50 + (address & 3));
    }
    void out(std::uint16_t /*address*/, std::uint8_t /*value*/) noexcept override {}
};

TEST(ParportRegisters, EachAccessIsOneIoctlAndControlNeverCarriesBitsFourToSeven) {
    struct Case {
        const char* name;
        bool write;
        std::uint16_t offset;
        std::uint8_t value;
        std::vector<Ioctl> ioctls; ///< after PPEXCL, PPCLAIM, PPDATADIR
        int result;                ///< the byte read, -1 for a write
    };
    const std::vector<Case> cases{
        {"read Data", false, 0, 0, {{PPRDATA, 0x50}}, 0x50},
        {"read Status", false, 1, 0, {{PPRSTATUS, 0x51}}, 0x51},
        {"read Control: the driver's bits 0-3", false, 2, 0, {{PPRCONTROL, 0x0C}}, 0x0C},
        {"write Data", true, 0, 0x5A, {{PPWDATA, 0x5A}}, -1},
        {"write Status: dropped", true, 1, 0x12, {}, -1},
        {"write Control 0x1F: bit 4 not passed", true, 2, 0x1F, {{PPWCONTROL, 0x0F}}, -1},
        {"write Control 0x24: bit 5 not passed", true, 2, 0x24, {{PPWCONTROL, 0x04}}, -1},
        {"write Control 0xFF", true, 2, 0xFF, {{PPWCONTROL, 0x0F}}, -1},
    };
    for (const std::uint16_t base :
         {std::uint16_t{0x378}, std::uint16_t{0x278}, std::uint16_t{0x3BC}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(base) + ": " + c.name);
            FixedPort hardware;
            FakePpdev device{hardware, base};
            FakeSyscalls sys;
            sys.addParport(2, std::to_string(base) + "\t0\n", &device);
            ParportIo ports{sys};
            const auto address = static_cast<std::uint16_t>(base + c.offset);
            if (c.write) {
                ports.out(address, c.value);
            } else {
                EXPECT_EQ(ports.in(address), c.result);
            }
            std::vector<Ioctl> expected{{PPEXCL, 0}, {PPCLAIM, 0}, {PPDATADIR, 0}};
            expected.insert(expected.end(), c.ioctls.begin(), c.ioctls.end());
            EXPECT_EQ(device.log, expected);
            EXPECT_FALSE(device.everReversed);
        }
    }
}

// ---------------------------------------------------------------------------
// Which backend serves a base, and why.

TEST(ParportChoice, InjectedFailuresGiveTheBackendAndTheReason) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> parports{}; ///< /proc entries with a device node
        bool driver = true;       ///< /proc/sys/dev/parport exists (parport loaded)
        int openError = 0;        ///< open(/dev/parportN) fails
        int claimError = 0;       ///< PPCLAIM fails
        bool otherDriver = false; ///< another driver is registered on the port
        std::string holder{};     ///< devices/active: another driver holds the port
        int ioperm = -EPERM;      ///< 0 or -errno
        std::string lockdown{};   ///< /sys/kernel/security/lockdown ("" absent)
        ParportOptions options{};
        PortBackend backend = PortBackend::Floating;
        PpdevReason ppdev = PpdevReason::NotTried;
        DirectIoReason direct = DirectIoReason::NotTried;
        std::string text{};
        std::size_t claims = 0; ///< PPCLAIMs made: never repeated
    };
    const std::string noPrivilege = "no privilege for ioperm: run as root or grant CAP_SYS_RAWIO";
    const std::string port0 = "888\t1912\n";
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixedPort hardware;
        std::vector<std::unique_ptr<FakePpdev>> devices;
        FakeSyscalls sys;
        for (const auto& [n, text] : c.parports) {
            devices.push_back(std::make_unique<FakePpdev>(hardware, kBase));
            devices.back()->claimError = c.claimError;
            devices.back()->otherDriver = c.otherDriver;
            devices.back()->holder = c.holder;
            sys.addParport(n, text, devices.back().get());
            if (c.openError != 0) {
                sys.setOpenError("/dev/parport" + std::to_string(n), c.openError);
            }
        }
        if (!c.driver) {
            ASSERT_TRUE(c.parports.empty());
        }
        if (!c.lockdown.empty()) {
            sys.setFile("/sys/kernel/security/lockdown", c.lockdown);
        }
        sys.setIoperm(c.ioperm);
        sys.setPortHardware(&hardware);
        ParportIo ports{sys, c.options};

        const std::uint8_t status = ports.in(kStatus);
        const PortStatus s = ports.status(kBase);
        EXPECT_EQ(s.backend, c.backend);
        EXPECT_EQ(s.ppdev, c.ppdev);
        EXPECT_EQ(s.directIo, c.direct);
        EXPECT_EQ(linux_::describe(s), c.text);
        EXPECT_EQ(status, c.backend == PortBackend::Floating ? 0xFF : 0x51);
        const bool iopermAsked = c.direct != DirectIoReason::NotTried &&
                                 c.direct != DirectIoReason::Disabled &&
                                 c.direct != DirectIoReason::KernelOwns;
        EXPECT_EQ(sys.count("ioperm"), iopermAsked ? 1U : 0U);
        if (c.backend != PortBackend::Ppdev) {
            EXPECT_EQ(sys.openDevices(), 0U) << "a device that was opened is closed again";
        }
        std::size_t claims = 0;
        for (const auto& device : devices) {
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
        if (c.backend == PortBackend::Floating) {
            EXPECT_EQ(sys.callCount(), callsAfterOpening);
            EXPECT_EQ(ports.in(kControl), 0xFF);
        }
    }
}

TEST(ParportChoice, ADeviceThatGoesAwayMakesTheBaseFloatWithItsReason) {
    sim::FloatingPortIo hardware;
    FakePpdev device{hardware, kBase};
    FakeSyscalls sys;
    sys.addParport(0, "888\t1912\n", &device);
    ParportIo ports{sys};
    ports.out(kData, 0x01);
    ASSERT_EQ(ports.status(kBase).backend, PortBackend::Ppdev);

    device.unplugged = true;
    EXPECT_EQ(ports.in(kStatus), 0xFF);
    const PortStatus s = ports.status(kBase);
    EXPECT_EQ(s.backend, PortBackend::Floating);
    EXPECT_EQ(s.ppdev, PpdevReason::Lost);
    EXPECT_EQ(linux_::describe(s),
              "0x378: absent: PPRSTATUS on /dev/parport0 failed: No such device");
    const std::size_t ioctls = sys.count("ioctl");
    ports.in(kStatus);
    ports.out(kControl, 0x04);
    EXPECT_EQ(sys.count("ioctl"), ioctls);
}

// ---------------------------------------------------------------------------
// Opening: lazily, once per base, on any thread.

TEST(ParportOpening, NothingBeforeTheFirstAccessThenOnlyThatBaseOnce) {
    sim::FloatingPortIo hardware;
    FakePpdev lpt1{hardware, 0x378};
    FakePpdev lpt2{hardware, 0x278};
    FakeSyscalls sys;
    sys.addParport(0, "888\t1912\n", &lpt1);
    sys.addParport(1, "632\t1656\n", &lpt2);
    ParportIo ports{sys};
    EXPECT_EQ(sys.callCount(), 0U);
    EXPECT_EQ(ports.status(0x378).backend, PortBackend::Unopened);
    EXPECT_EQ(linux_::describe(ports.status(0x378)), "0x378: not opened yet");

    // Addresses that are none of base+0..2 open nothing.
    for (const int address : {0x000, 0x377, 0x37B, 0x27F, 0x3BF, 0xFFFF}) {
        EXPECT_EQ(ports.in(static_cast<std::uint16_t>(address)), 0xFF);
        ports.out(static_cast<std::uint16_t>(address), 0);
    }
    EXPECT_EQ(sys.callCount(), 0U);

    for (int i = 0; i < 10; ++i) {
        ports.in(0x379);
    }
    EXPECT_EQ(sys.count("open"), 1U);
    EXPECT_EQ(ports.status(0x278).backend, PortBackend::Unopened);
    ports.out(0x27A, 0x04);
    EXPECT_EQ(sys.count("open"), 2U);
    EXPECT_EQ(ports.status(0x278).device, 1);
    EXPECT_EQ(ports.open(0x378).backend, PortBackend::Ppdev);
    EXPECT_EQ(sys.count("open"), 2U);
}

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
        const auto base = static_cast<std::uint16_t>(kLptBases[static_cast<std::size_t>(t % 3)]);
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
    EXPECT_EQ(sys.count("open"), 3U);
    for (FakePpdev& device : devices) {
        EXPECT_EQ(device.invalidBeforeClaim, 0);
        EXPECT_EQ(device.log.size(), 3U + 2 * 2 * 200)
            << "exclusive, claim, direction, two threads' accesses";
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
    EXPECT_EQ(ports.in(kStatus), 0x51);
    ports.out(kControl, 0xE4);
    std::thread other([&] {
        EXPECT_EQ(ports.in(kStatus), 0x51);
        EXPECT_EQ(ports.in(kStatus), 0x51);
    });
    other.join();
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

TEST(ParportOpening, AThreadRefusedIopermFloatsAndIsNotAskedAgain) {
    FixedPort hardware;
    FakeSyscalls sys;
    sys.setIoperm(0);
    sys.setPortHardware(&hardware);
    ParportIo ports{sys};
    EXPECT_EQ(ports.in(kStatus), 0x51);
    sys.setIoperm(-EPERM); // this thread's grant stays; a new thread is refused
    std::thread other([&] {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(ports.in(kStatus), 0xFF);
            ports.out(kControl, 0x04);
        }
    });
    other.join();
    EXPECT_EQ(ports.in(kStatus), 0x51);
    EXPECT_EQ(sys.count("ioperm"), 2U) << "once on opening, once in the other thread";
    EXPECT_EQ(sys.count("outb"), 0U);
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
        EXPECT_EQ(sys.openDevices(), 1U);
    }
    EXPECT_EQ(sys.openDevices(), 0U);
    EXPECT_FALSE(device.claimed);
    const std::vector<FakeSyscalls::Call> calls = sys.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].what, "readFile");
    EXPECT_EQ(calls[0].path, "/proc/sys/dev/parport/default/spintime");
    EXPECT_EQ(calls[1].path, "/proc/sys/dev/parport/parport0/base-addr");
    EXPECT_EQ(calls[2].path, "/proc/sys/dev/parport/parport0/devices/active");
    const auto open = std::find_if(calls.begin(), calls.end(), [](const FakeSyscalls::Call& call) {
        return call.what == "open";
    });
    ASSERT_NE(open, calls.end());
    EXPECT_EQ(open->path, "/dev/parport0");
    EXPECT_EQ(open->value & O_ACCMODE, O_RDWR);
    EXPECT_NE(open->value & O_CLOEXEC, 0);
}

} // namespace
} // namespace lumenio::platform::testing
