// The card-window backend on a memfd that stands in for physical memory: the
// fake system calls hand out the memfd for /dev/mem and map it for real, and
// a second process maps the same memfd and plays the card's firmware.
#include "fake_syscalls.hpp"

#include <lumenio/library.hpp>
#include <lumenio/sim/floating.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lumenio::platform::testing {
namespace {

using linux_::DevMemWindow;
using linux_::MemoryReason;
using linux_::MemoryStatus;

constexpr std::size_t kPhysicalSize = 0x100000; // the first MiB
constexpr std::int32_t kWindowNumber = 0xD00;
constexpr std::uint32_t kCard = 0xD0000;
/// A byte outside the upper memory area that the test uses to stop the child.
constexpr std::uint32_t kStopFlag = 0x1000;

/// A memfd of one MiB, mapped for the test's own inspection.
class PhysicalMemoryFile {
  public:
    PhysicalMemoryFile() : fd_(::memfd_create("lumenio-physical", MFD_CLOEXEC)) {
        if (fd_ < 0 || ::ftruncate(fd_, kPhysicalSize) != 0) {
            ADD_FAILURE() << "memfd: " << std::generic_category().message(errno);
            return;
        }
        void* bytes = ::mmap(nullptr, kPhysicalSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (bytes == MAP_FAILED) {
            ADD_FAILURE() << "mmap: " << std::generic_category().message(errno);
            return;
        }
        mapping_ = bytes;
        bytes_ = static_cast<volatile std::uint8_t*>(bytes);
    }
    ~PhysicalMemoryFile() {
        if (bytes_ != nullptr) {
            ::munmap(mapping_, kPhysicalSize);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    PhysicalMemoryFile(const PhysicalMemoryFile&) = delete;
    PhysicalMemoryFile& operator=(const PhysicalMemoryFile&) = delete;
    PhysicalMemoryFile(PhysicalMemoryFile&&) = delete;
    PhysicalMemoryFile& operator=(PhysicalMemoryFile&&) = delete;

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] bool ok() const { return bytes_ != nullptr; }
    volatile std::uint8_t& operator[](std::uint32_t address) { return bytes_[address]; }

  private:
    int fd_;
    void* mapping_ = nullptr;
    volatile std::uint8_t* bytes_ = nullptr;
};

// ---------------------------------------------------------------------------

TEST(CardWindow, MapsTheUpperMemoryAreaOnceAndNothingOutsideIt) {
    PhysicalMemoryFile physical;
    ASSERT_TRUE(physical.ok());
    FakeSyscalls sys;
    sys.setDevMem(physical.fd());
    physical[0x9FFFF] = 0x33;
    physical[0x100000 - 0x10000] = 0x44;
    {
        DevMemWindow window{sys};
        EXPECT_EQ(sys.callCount(), 0U);
        EXPECT_EQ(linux_::describe(window.status()), "card window 0xA0000-0xFFFFF: not opened yet");

        // Outside the area: refused without opening anything.
        for (const std::uint32_t address : {0x0U, 0x9FFFFU, 0x100000U, 0xFFFFFFFFU}) {
            EXPECT_EQ(window.read(address), 0xFF);
            window.write(address, 0x00);
        }
        EXPECT_EQ(sys.callCount(), 0U);
        EXPECT_EQ(physical[0x9FFFF], 0x33);

        // The first access inside maps the whole area.
        physical[kCard + 0x05] = 0x77;
        EXPECT_EQ(window.read(kCard + 0x05), 0x77);
        const std::vector<FakeSyscalls::Call> calls = sys.calls();
        ASSERT_EQ(calls.size(), 3U);
        EXPECT_EQ(calls[0].what, "open");
        EXPECT_EQ(calls[0].path, "/dev/mem");
        EXPECT_EQ(calls[0].value & O_ACCMODE, O_RDWR);
        EXPECT_EQ(calls[0].value & O_SYNC, O_SYNC);
        EXPECT_EQ(calls[1].what, "mmap");
        EXPECT_EQ(calls[2].what, "close") << "the mapping outlives the descriptor";
        const FakeSyscalls::MmapCall mapping = sys.lastMmap();
        EXPECT_EQ(mapping.length, 0x60000U);
        EXPECT_EQ(mapping.offset, 0xA0000);
        EXPECT_EQ(mapping.protection, PROT_READ | PROT_WRITE);
        EXPECT_EQ(mapping.flags, MAP_SHARED);
        EXPECT_EQ(window.status().reason, MemoryReason::Mapped);
        EXPECT_EQ(linux_::describe(window.status()),
                  "card window 0xA0000-0xFFFFF: mapped from /dev/mem");

        // Both ends of the area reach physical memory at their own address.
        window.write(0xA0000, 0x11);
        window.write(0xFFFFF, 0x22);
        EXPECT_EQ(physical[0xA0000], 0x11);
        EXPECT_EQ(physical[0xFFFFF], 0x22);
        EXPECT_EQ(window.read(0x100000 - 0x10000), 0x44);
        // Still refused outside, and no further system call.
        EXPECT_EQ(window.read(0x9FFFF), 0xFF);
        window.write(0x9FFFF, 0x00);
        EXPECT_EQ(physical[0x9FFFF], 0x33);
        EXPECT_EQ(sys.callCount(), 3U);
    }
    const auto unmapped = sys.munmaps();
    ASSERT_EQ(unmapped.size(), 1U);
    EXPECT_EQ(unmapped[0].first, sys.lastMmap().address);
    EXPECT_EQ(unmapped[0].second, 0x60000U);
}

TEST(CardWindow, WithoutDevMemTheWindowFloatsWithItsReason) {
    struct Case {
        const char* name;
        int openError;
        int mmapError;
        MemoryReason reason;
        std::string text;
        std::string lockdown{}; ///< /sys/kernel/security/lockdown ("" absent)
    };
    const std::string absent = "card window 0xA0000-0xFFFFF: absent: ";
    const std::vector<Case> cases{
        {"no /dev/mem", ENOENT, 0, MemoryReason::NoDevMem,
         absent + "no /dev/mem on this system (a kernel without CONFIG_DEVMEM)"},
        {"EACCES", EACCES, 0, MemoryReason::NoPrivilege,
         absent + "no privilege for /dev/mem: run as root or grant CAP_SYS_RAWIO"},
        {"EPERM", EPERM, 0, MemoryReason::NoPrivilege,
         absent + "no privilege for /dev/mem: run as root or grant CAP_SYS_RAWIO"},
        {"EPERM under lockdown: root is refused too", EPERM, 0, MemoryReason::LockedDown,
         absent + "the kernel's lockdown (integrity) forbids /dev/mem",
         "none [integrity] confidentiality\n"},
        {"EPERM, lockdown none", EPERM, 0, MemoryReason::NoPrivilege,
         absent + "no privilege for /dev/mem: run as root or grant CAP_SYS_RAWIO",
         "[none] integrity confidentiality\n"},
        {"other open error", EIO, 0, MemoryReason::OpenFailed,
         absent + "cannot open /dev/mem: Input/output error"},
        {"mmap refused", 0, EINVAL, MemoryReason::MapFailed,
         absent + "cannot map it from /dev/mem: Invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PhysicalMemoryFile physical;
        ASSERT_TRUE(physical.ok());
        FakeSyscalls sys;
        sys.setDevMem(physical.fd());
        if (c.openError != 0) {
            sys.setOpenError("/dev/mem", c.openError);
        }
        sys.setMmapError(c.mmapError);
        if (!c.lockdown.empty()) {
            sys.setFile("/sys/kernel/security/lockdown", c.lockdown);
        }
        physical[kCard + 1] = 'D';
        DevMemWindow window{sys};

        EXPECT_EQ(window.read(kCard + 1), 0xFF);
        const MemoryStatus status = window.status();
        EXPECT_EQ(status.reason, c.reason);
        EXPECT_EQ(linux_::describe(status), c.text);
        EXPECT_EQ(sys.count("close"), c.openError == 0 ? 1U : 0U);

        const std::size_t calls = sys.callCount();
        for (std::uint32_t i = 0; i < 100; ++i) {
            window.write(kCard + 0x200 + i, 0x55);
            EXPECT_EQ(window.read(kCard + 0x23), 0xFF);
        }
        EXPECT_EQ(sys.callCount(), calls);
        EXPECT_EQ(physical[kCard + 0x200], 0);
    }
}

TEST(CardWindow, ThreadsThatMeetOnTheFirstAccessMapOnce) {
    PhysicalMemoryFile physical;
    ASSERT_TRUE(physical.ok());
    FakeSyscalls sys;
    sys.setDevMem(physical.fd());
    DevMemWindow window{sys};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
            }
            window.write(kCard + 0x200 + t, static_cast<std::uint8_t>(t + 1));
        });
    }
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(sys.count("open"), 1U);
    EXPECT_EQ(sys.count("mmap"), 1U);
    for (std::uint32_t t = 0; t < 4; ++t) {
        EXPECT_EQ(physical[kCard + 0x200 + t], t + 1);
    }
}

// ---------------------------------------------------------------------------
// A second process as the card's firmware.

/// A forked child, killed and reaped when the test is done with it however
/// the test ends.
class Child {
  public:
    template <class Body> explicit Child(Body body) : pid_(::fork()) {
        if (pid_ == 0) {
            body();
            ::_exit(0);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&&) = delete;
    Child& operator=(Child&&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }

    /// The exit status, or -1 when the child had to be killed at `timeout`.
    int wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return -1; // the destructor kills it
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_;
};

/// A pipe whose ends close with the test.
struct Pipe {
    std::array<int, 2> fds{-1, -1};
    Pipe() {
        if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::generic_category().message(errno);
        }
    }
    ~Pipe() {
        for (const int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    Pipe(Pipe&&) = delete;
    Pipe& operator=(Pipe&&) = delete;

    /// Reads exactly `size` bytes within `timeout`.
    bool read(void* data, std::size_t size, std::chrono::milliseconds timeout) const {
        auto* bytes = static_cast<char*>(data);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (size > 0) {
            pollfd readable{fds[0], POLLIN, 0};
            if (::poll(&readable, 1, 10) < 0 && errno != EINTR) {
                return false;
            }
            if ((readable.revents & (POLLIN | POLLHUP)) != 0) {
                const ssize_t got = ::read(fds[0], bytes, size);
                if (got <= 0) {
                    return false;
                }
                bytes += got;
                size -= static_cast<std::size_t>(got);
            } else if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
        }
        return true;
    }
    void write(const void* data, std::size_t size) const {
        const ssize_t written = ::write(fds[1], data, size);
        static_cast<void>(written);
    }
};

/// Puts the test and its child on two different CPUs, where the process may
/// use two, so that the child watches the window while the test writes it
/// (a freshly forked child otherwise tends to wait on the test's own CPU).
/// Restores the test's CPUs at the end.
class CpuSplit {
  public:
    CpuSplit() {
        CPU_ZERO(&saved_);
        if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0 || CPU_COUNT(&saved_) < 2) {
            return;
        }
        int found = 0;
        for (std::size_t cpu = 0; cpu < std::size_t{CPU_SETSIZE} && found < 2; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                (found++ == 0 ? parentCpu_ : childCpu_) = cpu;
            }
        }
        cpu_set_t mine;
        CPU_ZERO(&mine);
        CPU_SET(parentCpu_, &mine);
        split_ = ::sched_setaffinity(0, sizeof mine, &mine) == 0;
    }
    ~CpuSplit() {
        if (split_) {
            ::sched_setaffinity(0, sizeof saved_, &saved_);
        }
    }
    CpuSplit(const CpuSplit&) = delete;
    CpuSplit& operator=(const CpuSplit&) = delete;
    CpuSplit(CpuSplit&&) = delete;
    CpuSplit& operator=(CpuSplit&&) = delete;

    /// Called in the child.
    void moveChild() const {
        if (split_) {
            cpu_set_t other;
            CPU_ZERO(&other);
            CPU_SET(childCpu_, &other);
            ::sched_setaffinity(0, sizeof other, &other);
        }
    }

  private:
    cpu_set_t saved_{};
    std::size_t parentCpu_ = 0;
    std::size_t childCpu_ = 0;
    bool split_ = false;
};

constexpr std::array<std::uint8_t, 6> kSignature{'D', 'M', 'X', 'O', 'E', 'M'};
constexpr auto kChildBudget = std::chrono::seconds(20);

bool pastBudget(std::chrono::steady_clock::time_point start) {
    return std::chrono::steady_clock::now() - start > kChildBudget;
}

/// The card's side of the identification request: signature and version in
/// the name field; on 0x03 in the request byte (with 0x21 in the command
/// byte) the reply "DMXOEM" at 0x600, then the request byte cleared.
void identFirmware(PhysicalMemoryFile& physical, const Pipe& ready, const Pipe& report) {
    volatile std::uint8_t* card = &physical[kCard];
    for (std::size_t i = 0; i < kSignature.size(); ++i) {
        card[1 + i] = kSignature[i];
    }
    card[0x0B] = 1;
    card[0x0C] = 2;
    ready.write("r", 1); // a system call: the bytes above are visible before it
    const auto start = std::chrono::steady_clock::now();
    int answered = 0;
    for (std::uint32_t spin = 0; physical[kStopFlag] == 0; ++spin) {
        if (card[0x23] == 0x03 && card[0x0D] == 0x21) {
            for (std::size_t i = 0; i < kSignature.size(); ++i) {
                card[0x600 + i] = kSignature[i];
            }
            // The reply before the clear, on any processor.
            __atomic_store_n(&card[0x23], std::uint8_t{0}, __ATOMIC_RELEASE);
            ++answered;
        }
        if ((spin & 0xFFF) == 0 && pastBudget(start)) {
            break;
        }
    }
    report.write(&answered, sizeof answered);
}

TEST(CardFirmware, IdentificationSeesTheAnswerWrittenByAnotherProcess) {
    PhysicalMemoryFile physical;
    ASSERT_TRUE(physical.ok());
    Pipe ready;
    Pipe report;
    const CpuSplit cpus;
    Child firmware{[&] {
        cpus.moveChild();
        identFirmware(physical, ready, report);
    }};
    ASSERT_TRUE(firmware.started());
    char byte = 0;
    ASSERT_TRUE(ready.read(&byte, 1, std::chrono::seconds(10)));

    FakeSyscalls sys;
    sys.setDevMem(physical.fd());
    DevMemWindow window{sys};
    sim::FloatingPortIo ports;
    Library lib{ports, window};
    std::int32_t result = -1;
    std::int32_t kind = -1;
    std::int32_t major = -1;
    std::int32_t minor = -1;
    std::int32_t number = -1;
    // The request byte is polled 2,097,151 times, a few milliseconds: a child
    // that was not scheduled in time makes one attempt fail, so three are
    // allowed. A backend whose reads were cached fails all three.
    int attempts = 0;
    do {
        ++attempts;
        lib.DMXINIT(kWindowNumber, 512, 1);
        lib.DMXIDENT(kWindowNumber, result, kind, major, minor, number);
    } while (kind != 4 && attempts < 3);
    physical[kStopFlag] = 1;

    int answered = 0;
    ASSERT_TRUE(report.read(&answered, sizeof answered, std::chrono::seconds(30)));
    EXPECT_EQ(firmware.wait(std::chrono::seconds(10)), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(kind, 4) << "card identified (attempts: " << attempts << ")";
    EXPECT_EQ(major, 0x31);
    EXPECT_EQ(minor, 0x3230);
    EXPECT_EQ(number, 0);
    EXPECT_GE(answered, 1);
    // The core cleared the reply area and the command byte again.
    for (std::uint32_t i = 0; i < kSignature.size(); ++i) {
        EXPECT_EQ(physical[kCard + 0x600 + i], 0);
    }
    EXPECT_EQ(physical[kCard + 0x0D], 0);
}

// Levels of frame f (1..kFrames) on channel i: f + i % 64, so every byte
// only grows from frame to frame and its value tells the frame it came from.
constexpr int kFrames = 190;
constexpr int kRounds = 20;
constexpr std::uint32_t kChannels = 512;
std::uint8_t levelOf(int frame, std::uint32_t channel) {
    return static_cast<std::uint8_t>(frame + static_cast<int>(channel % 64));
}

struct OrderReport {
    int rounds = 0;               ///< rounds whose last frame arrived whole
    std::uint32_t snapshots = 0;  ///< reads of the whole buffer
    std::uint32_t inFlight = 0;   ///< snapshots that caught a frame half written
    std::uint32_t violations = 0; ///< snapshots in which a channel was ahead of a lower one
    std::array<std::uint8_t, kChannels> last{};
};

/// Watches the level buffer at 0x200 for kRounds rounds of kFrames frames.
/// Each round it clears the buffer, tells the test to send, and reads the
/// buffer from the last channel down to the first, again and again, until
/// the last frame is there. DMXSEND writes the channels in ascending order,
/// so a channel read later (lower) must show a frame at least as new as any
/// read before it (higher).
void levelWatcher(PhysicalMemoryFile& physical, const Pipe& ready, const Pipe& report) {
    volatile std::uint8_t* buffer = &physical[kCard + 0x200];
    OrderReport r;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds && !pastBudget(start); ++round) {
        for (std::uint32_t i = 0; i < kChannels; ++i) {
            buffer[i] = 0;
        }
        ready.write("r", 1);
        bool complete = false;
        while (!complete && !pastBudget(start)) {
            std::array<std::uint8_t, kChannels> snapshot{};
            for (std::uint32_t i = kChannels; i-- > 0;) {
                snapshot[i] = buffer[i];
            }
            ++r.snapshots;
            int newest = 0; // the newest frame seen at a higher channel
            int oldest = kFrames;
            bool ordered = true;
            for (std::uint32_t i = kChannels; i-- > 0;) {
                const int frame = snapshot[i] == 0 ? 0 : snapshot[i] - static_cast<int>(i % 64);
                ordered = ordered && frame >= newest;
                newest = std::max(newest, frame);
                oldest = std::min(oldest, frame);
            }
            complete = oldest == kFrames;
            r.inFlight += oldest != newest ? 1U : 0U;
            r.violations += ordered ? 0U : 1U;
            r.last = snapshot;
        }
        r.rounds += complete ? 1 : 0;
    }
    report.write(&r, sizeof r);
}

TEST(CardFirmware, SentLevelsReachTheOtherProcessInChannelOrder) {
    PhysicalMemoryFile physical;
    ASSERT_TRUE(physical.ok());
    Pipe ready;
    Pipe report;
    const CpuSplit cpus;
    Child firmware{[&] {
        cpus.moveChild();
        levelWatcher(physical, ready, report);
    }};
    ASSERT_TRUE(firmware.started());

    FakeSyscalls sys;
    sys.setDevMem(physical.fd());
    DevMemWindow window{sys};
    sim::FloatingPortIo ports;
    Library lib{ports, window};
    lib.DMXINIT(kWindowNumber, static_cast<std::int32_t>(kChannels), 1);
    std::vector<std::int32_t> levels(kChannels);
    for (int round = 0; round < kRounds; ++round) {
        char byte = 0;
        ASSERT_TRUE(ready.read(&byte, 1, std::chrono::seconds(20))) << "round " << round;
        for (int frame = 1; frame <= kFrames; ++frame) {
            for (std::uint32_t i = 0; i < kChannels; ++i) {
                levels[i] = levelOf(frame, i);
            }
            lib.DMXSEND(kWindowNumber, levels.data());
        }
    }

    OrderReport r;
    ASSERT_TRUE(report.read(&r, sizeof r, std::chrono::seconds(30)));
    EXPECT_EQ(firmware.wait(std::chrono::seconds(10)), 0);
    EXPECT_EQ(r.rounds, kRounds) << "the last frame of a round never showed in the other process";
    EXPECT_EQ(r.violations, 0U) << r.violations << " of " << r.snapshots
                                << " snapshots out of channel order (" << r.inFlight
                                << " caught a frame in flight)";
    for (std::uint32_t i = 0; i < kChannels; ++i) {
        ASSERT_EQ(r.last[i], levelOf(kFrames, i)) << "channel " << i + 1;
    }
}

} // namespace
} // namespace lumenio::platform::testing
