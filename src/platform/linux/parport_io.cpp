// The parallel-port backend: ppdev, direct I/O, or a floating bus per base.
// See parport_io.hpp for the rules, above all how the claim stays bounded.
#include "platform/linux/parport_io.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/ppdev.h>
#include <optional>
#include <string_view>
#include <sys/ioctl.h>

namespace lumenio::platform::linux_ {

namespace detail {
[[gnu::tls_model("initial-exec")]] thread_local constinit std::array<std::uint64_t, 3>
    threadGrants{};
} // namespace detail

namespace {

/// The registers ioperm grants: Data, Status, Control.
constexpr unsigned long kRegisterCount = reg::Control + 1;

/// The Control bits ppdev writes: nStrobe, nAutoFd, nInit, nSelectIn. Bit 5
/// would turn the data lines around; bit 4 (interrupt enable) is the driver's.
constexpr std::uint8_t kPpdevControlMask = 0x0F;

/// nStrobe, the Control bit whose set time the ppdev path holds.
constexpr std::uint8_t kStrobe = 0x01;

/// Spins on the clock at most this often waiting out a strobe's hold: a
/// clock that stands still cannot hang a Control write.
constexpr int kMaxHoldReads = 1 << 20;

/// Grants are even and never 0, so that neither a thread that never called
/// ioperm (0) nor one that was refused (grant + 1) matches.
constinit std::atomic<std::uint64_t> nextGrant{2};

constexpr int indexOfBase(std::uint16_t base) noexcept {
    const std::optional<std::size_t> index = lptIndex(base);
    return index ? static_cast<int>(*index) : -1;
}

constexpr std::uint16_t baseOf(int index) noexcept {
    return static_cast<std::uint16_t>(kLptBases[static_cast<std::size_t>(index)]);
}

/// What /proc/sys/dev/parport/default/spintime says of the parport driver.
enum class Tree : std::uint8_t {
    Present,    ///< the driver is loaded and its sysctl tree readable
    Absent,     ///< no tree: the driver is not loaded, or the tree is hidden
    Unreadable, ///< the tree is there but cannot be read
};

Tree parportTree(Syscalls& sys) noexcept {
    std::array<char, 16> text{};
    const long result =
        sys.readFile("/proc/sys/dev/parport/default/spintime", text.data(), text.size() - 1);
    if (result >= 0) {
        return Tree::Present;
    }
    return result == -ENOENT ? Tree::Absent : Tree::Unreadable;
}

/// Parses an unsigned number in `base` (10 or 16) at `at`, at most 16
/// digits; advances `at` past it. False when there is no digit.
bool parseNumber(std::string_view text, std::size_t& at, unsigned base,
                 std::uint64_t& value) noexcept {
    value = 0;
    std::size_t digits = 0;
    while (at < text.size() && digits < 16) {
        const char c = text[at];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            break;
        }
        value = value * base + digit;
        ++at;
        ++digits;
    }
    return digits > 0;
}

/// The parport number whose base-addr file starts with `base` in decimal, or
/// -1. `unknown` gets the first N whose base cannot be read although the port
/// exists (its file unreadable or garbled, or the file missing while sysfs
/// or /dev shows parportN), else stays -1.
int findParport(Syscalls& sys, std::uint16_t base, int& unknown) noexcept {
    unknown = -1;
    for (int n = 0; n < ParportIo::kMaxParports; ++n) {
        std::array<char, 96> path{};
        static_cast<void>(std::snprintf(path.data(), path.size(),
                                        "/proc/sys/dev/parport/parport%d/base-addr", n));
        std::array<char, 64> text{};
        const long length = sys.readFile(path.data(), text.data(), text.size() - 1);
        if (length == -ENOENT) {
            // No such port, or its directory is hidden: sysfs and /dev still
            // know the ports that exist.
            std::array<char, 64> other{};
            static_cast<void>(
                std::snprintf(other.data(), other.size(), "/sys/bus/parport/devices/parport%d", n));
            bool exists = sys.exists(other.data()) == 0;
            static_cast<void>(std::snprintf(other.data(), other.size(), "/dev/parport%d", n));
            exists = exists || sys.exists(other.data()) == 0;
            if (exists && unknown < 0) {
                unknown = n;
            }
            continue;
        }
        // "888\t1912\n": the base, then the high base of an ECP port.
        const std::string_view all(text.data(), length > 0 ? static_cast<std::size_t>(length) : 0);
        std::size_t at = 0;
        while (at < all.size() && (all[at] == ' ' || all[at] == '\t')) {
            ++at;
        }
        std::uint64_t value = 0;
        if (!parseNumber(all, at, 10, value)) {
            if (unknown < 0) {
                unknown = n; // unreadable, empty or garbled
            }
            continue;
        }
        const bool numberEnds = at == all.size() || all[at] < '0' || all[at] > '9';
        if (numberEnds && value == base) {
            return n;
        }
    }
    return -1;
}

/// N of a reservation named "parportN" (parport_pc names its regions so), or -1.
int parportNumber(std::string_view name) noexcept {
    constexpr std::string_view kPrefix = "parport";
    if (!name.starts_with(kPrefix)) {
        return -1;
    }
    std::size_t at = kPrefix.size();
    std::uint64_t n = 0;
    if (!parseNumber(name, at, 10, n) || n >= ParportIo::kMaxParports) {
        return -1;
    }
    return at == name.size() || name[at] == ' ' ? static_cast<int>(n) : -1;
}

/// What /proc/ioports says of the registers base..base+2.
struct Reservations {
    IoportsView view = IoportsView::Unreadable;
    int parport = -1;             ///< the parportN reserving them, -1 none
    bool parportListed = false;   ///< some parportN is listed at all
    std::array<char, 24> other{}; ///< another driver reserving them ("" none)
};

Reservations reservationsAt(Syscalls& sys, std::uint16_t base) noexcept {
    // "  0378-037a : parport0": nested reservations, in address order. The
    // legacy ports come first, so the start of the file is enough.
    constexpr std::size_t kSize = 8192;
    std::array<char, kSize> text{};
    Reservations found;
    const long length = sys.readFile("/proc/ioports", text.data(), text.size());
    if (length <= 0) {
        return found;
    }
    const std::string_view all(text.data(), static_cast<std::size_t>(length));
    const std::uint64_t last = base + reg::Control;
    bool addresses = false;
    bool pastBase = false;
    std::size_t lines = 0;
    for (std::size_t begin = 0; begin < all.size();) {
        const std::size_t end = all.find('\n', begin);
        if (end == std::string_view::npos) {
            break; // cut off by the buffer
        }
        const std::string_view line = all.substr(begin, end - begin);
        begin = end + 1;
        std::size_t at = line.find_first_not_of(' ');
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        if (at == std::string_view::npos || !parseNumber(line, at, 16, from) ||
            line.substr(at, 1) != "-") {
            continue;
        }
        ++at;
        if (!parseNumber(line, at, 16, to) || line.substr(at, 3) != " : ") {
            continue;
        }
        ++lines;
        const std::string_view name = line.substr(at + 3);
        addresses = addresses || from != 0 || to != 0;
        pastBase = pastBase || from > last;
        const int n = parportNumber(name);
        found.parportListed = found.parportListed || n >= 0;
        // A device's registers, not a bus window around them.
        if (from <= last && to >= base && to >= from && to - from < 8) {
            if (n >= 0) {
                found.parport = found.parport < 0 ? n : found.parport;
            } else if (found.other[0] == '\0') {
                const std::size_t copied = std::min(name.size(), found.other.size() - 1);
                std::memcpy(found.other.data(), name.data(), copied);
            }
        }
    }
    const bool cutOff = static_cast<std::size_t>(length) == text.size() && !pastBase;
    if (lines == 0 || (addresses && cutOff)) {
        return Reservations{};
    }
    found.view = addresses ? IoportsView::Read : IoportsView::NoAddresses;
    return found;
}

/// What parportN's devices/active says.
enum class Active : std::uint8_t {
    None,    ///< read: nobody holds the port
    Held,    ///< read: a device holds it
    Unknown, ///< cannot be read
};

/// Reads devices/active of parportN; `holder` gets the holder's name for Held.
Active activeOf(Syscalls& sys, int n, std::array<char, 24>& holder) noexcept {
    std::array<char, 96> path{};
    static_cast<void>(std::snprintf(path.data(), path.size(),
                                    "/proc/sys/dev/parport/parport%d/devices/active", n));
    std::array<char, 64> text{};
    const long length = sys.readFile(path.data(), text.data(), text.size() - 1);
    holder.fill('\0');
    if (length <= 0) {
        return Active::Unknown;
    }
    std::string_view name(text.data(), static_cast<std::size_t>(length));
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) {
        name.remove_suffix(1);
    }
    if (name.empty()) {
        return Active::Unknown;
    }
    if (name == "none") {
        return Active::None;
    }
    const std::size_t copied = std::min(name.size(), holder.size() - 1);
    std::memcpy(holder.data(), name.data(), copied);
    return Active::Held;
}

PpdevReason openFailure(int error) noexcept {
    switch (error) {
    case EACCES:
    case EPERM:
        return PpdevReason::PermissionDenied;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return PpdevReason::NoDeviceNode;
    default:
        return PpdevReason::OpenFailed;
    }
}

DirectIoReason iopermFailure(int error) noexcept {
    switch (error) {
    case EPERM:
    case EACCES:
        return DirectIoReason::NoPrivilege;
    case ENOSYS:
        return DirectIoReason::NoIoperm;
    default:
        return DirectIoReason::Failed;
    }
}

/// What the ppdev attempt left.
enum class Outcome : std::uint8_t {
    Claimed,     ///< the port is ours
    Unavailable, ///< no kernel driver has this base: direct I/O may
    Refused,     ///< the kernel's driver has the port: nothing else may touch it
    Unknown,     ///< the kernel's view cannot rule out a driver: nothing may touch it
};

struct Attempt {
    Outcome outcome = Outcome::Unavailable;
    int fd = -1;
    std::uint8_t control = 0; ///< PPRCONTROL at the claim
};

/// Which parport has the base, from the kernel's view (see parport_io.hpp):
/// N, or -1 with the reason and an outcome in `status` and `attempt`.
int lookUp(Syscalls& sys, PortStatus& status, Attempt& attempt) noexcept {
    const std::uint16_t base = status.base;
    const Tree tree = parportTree(sys);
    int unknown = -1;
    if (const int n = findParport(sys, base, unknown); n >= 0) {
        return n;
    }
    const Reservations reserved = reservationsAt(sys, base);
    status.ioports = reserved.view;
    if (reserved.parport >= 0) {
        return reserved.parport; // its base-addr is hidden, its reservation is not
    }
    if (reserved.other[0] != '\0') {
        status.ppdev = PpdevReason::Reserved;
        status.holder = reserved.other;
        attempt.outcome = Outcome::Refused;
        return -1;
    }
    const auto loaded = [&] {
        return tree == Tree::Present || reserved.parportListed ||
               sys.exists("/sys/bus/parport") == 0;
    };
    if (reserved.view == IoportsView::Read) {
        // Every low-level parport driver reserves its registers: none has
        // these.
        status.ppdev = loaded() ? PpdevReason::NoParport : PpdevReason::NoDriver;
        return -1;
    }
    const auto unreadable = [&](ViewGap gap) {
        status.ppdev = PpdevReason::ViewUnreadable;
        status.gap = gap;
        status.gapParport = unknown;
        attempt.outcome = Outcome::Unknown;
        return -1;
    };
    if (unknown >= 0) {
        return unreadable(ViewGap::BaseAddr);
    }
    if (tree == Tree::Present) {
        status.ppdev = PpdevReason::NoParport; // every port's base was read
        return -1;
    }
    if (tree == Tree::Absent && !loaded()) {
        if (sys.exists("/sys/bus") == 0) {
            status.ppdev = PpdevReason::NoDriver;
            return -1;
        }
        return unreadable(ViewGap::NoSysfs);
    }
    return unreadable(ViewGap::Tree);
}

/// Opens /dev/parportN and claims it, never waiting (see parport_io.hpp).
Attempt claimPpdev(Syscalls& sys, const ParportOptions& options, PortStatus& status) noexcept {
    Attempt attempt;
    const int n = lookUp(sys, status, attempt);
    if (n < 0) {
        return attempt;
    }
    status.device = n;
    const auto refuse = [&](PpdevReason reason, const char* call, int error) {
        status.ppdev = reason;
        status.failedCall = call;
        status.ppdevError = error;
        return Attempt{Outcome::Refused, -1};
    };
    const Active active = activeOf(sys, n, status.holder);
    if (active == Active::Held) {
        return refuse(PpdevReason::Held, "", 0);
    }
    // Where devices/active cannot be read, only the exclusive registration
    // below, which cannot wait, is tried.
    std::array<char, 32> path{};
    static_cast<void>(std::snprintf(path.data(), path.size(), "/dev/parport%d", n));
    const auto openDevice = [&]() {
        const int fd = sys.open(path.data(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            status.ppdev = openFailure(-fd);
            status.ppdevError = -fd;
        }
        return fd;
    };
    int fd = openDevice();
    if (fd < 0) {
        if (status.ppdev != PpdevReason::NoDeviceNode) {
            return {Outcome::Refused, -1};
        }
        // No node (ppdev not loaded): ppdev cannot serve the base. Direct
        // I/O only where devices/active showed that nobody holds the port.
        return {active == Active::None ? Outcome::Unavailable : Outcome::Unknown, -1};
    }
    // The exclusive registration happens in PPCLAIM: granted only where no
    // other driver is registered, and then the claim cannot wait.
    int result = sys.ioctl(fd, PPEXCL, nullptr);
    if (result < 0) {
        sys.close(fd);
        return refuse(PpdevReason::ClaimFailed, "PPEXCL", -result);
    }
    result = sys.ioctl(fd, PPCLAIM, nullptr);
    if (result == -ENXIO) {
        // Another driver is registered on the port. The device was not
        // registered; a new descriptor starts over without PPEXCL, but only
        // where devices/active, read again, shows that nobody holds the
        // port: a shared claim sleeps while a holder has it.
        sys.close(fd);
        const Active again = activeOf(sys, n, status.holder);
        if (again == Active::Held) {
            return refuse(PpdevReason::Held, "", 0);
        }
        if (options.exclusive) {
            return refuse(PpdevReason::ClaimFailed, "PPEXCL", ENXIO);
        }
        if (again != Active::None) {
            return refuse(PpdevReason::HeldOrUnknown, "", 0);
        }
        fd = openDevice();
        if (fd < 0) {
            return {Outcome::Refused, -1};
        }
        result = sys.ioctl(fd, PPCLAIM, nullptr);
    }
    if (result < 0) {
        // Also for EINTR: closing takes the device off the port's wait list;
        // the claim is never repeated.
        sys.close(fd);
        return refuse(PpdevReason::ClaimFailed, "PPCLAIM", -result);
    }
    // Forward: the PC drives the data lines.
    const auto release = [&](const char* call, int error) {
        sys.ioctl(fd, PPRELEASE, nullptr);
        sys.close(fd);
        return refuse(PpdevReason::ClaimFailed, call, error);
    };
    int reverse = 0;
    if (result = sys.ioctl(fd, PPDATADIR, &reverse); result < 0) {
        return release("PPDATADIR", -result);
    }
    // The driver's copy of Control, once: from now on ours answers.
    unsigned char control = 0;
    if (result = sys.ioctl(fd, PPRCONTROL, &control); result < 0) {
        return release("PPRCONTROL", -result);
    }
    status.ppdev = PpdevReason::Claimed;
    return {Outcome::Claimed, fd, static_cast<std::uint8_t>(control & kPpdevControlMask)};
}

} // namespace

template <class Sys> BasicParportIo<Sys>::~BasicParportIo() {
    for (Port& port : ports_) {
        if (port.fd >= 0) {
            if (port.backend.load(std::memory_order_acquire) == PortBackend::Ppdev) {
                sys_->ioctl(port.fd, PPRELEASE, nullptr);
            }
            sys_->close(port.fd);
            port.fd = -1;
        }
    }
}

template <class Sys> PortBackend BasicParportIo<Sys>::openPort(int index) noexcept {
    Port& port = ports_[static_cast<std::size_t>(index)];
    const std::lock_guard lock(port.mutex);
    const PortBackend backend = port.backend.load(std::memory_order_relaxed);
    if (backend != PortBackend::Unopened) {
        return backend; // another thread opened it meanwhile
    }
    return openLocked(index);
}

template <class Sys> void BasicParportIo<Sys>::registering(std::uint16_t base) noexcept {
    const int index = indexOfBase(base);
    if (index < 0) {
        return;
    }
    Port& port = ports_[static_cast<std::size_t>(index)];
    if (port.backend.load(std::memory_order_acquire) != PortBackend::Floating) {
        return; // not opened yet (its first access will), or opened for good
    }
    const std::lock_guard lock(port.mutex);
    if (port.backend.load(std::memory_order_relaxed) != PortBackend::Floating ||
        port.status.ppdev == PpdevReason::Lost) {
        return; // a lost device's descriptor may still be in use
    }
    openLocked(index);
}

template <class Sys> PortBackend BasicParportIo<Sys>::openLocked(int index) noexcept {
    Port& port = ports_[static_cast<std::size_t>(index)];
    PortBackend backend = PortBackend::Floating;
    PortStatus status{};
    status.base = baseOf(index);
    const Attempt ppdev = claimPpdev(*sys_, options_, status);
    if (ppdev.outcome == Outcome::Claimed) {
        port.fd = ppdev.fd;
        port.control.store(ppdev.control, std::memory_order_relaxed);
        if ((ppdev.control & kStrobe) != 0) {
            // Set before the claim: held from now on.
            port.strobeSetAt.store(sys_->monotonicNanoseconds(), std::memory_order_relaxed);
        }
        backend = PortBackend::Ppdev;
    } else if (ppdev.outcome == Outcome::Refused) {
        status.directIo = DirectIoReason::KernelOwns;
    } else if (ppdev.outcome == Outcome::Unknown) {
        status.directIo = DirectIoReason::Unknown;
    } else if (!options_.directIo) {
        status.directIo = DirectIoReason::Disabled;
    } else if (tryDirectIo(index, status)) {
        backend = PortBackend::DirectIo;
    }
    status.backend = backend;
    port.status = status;
    port.backend.store(backend, std::memory_order_release);
    return backend;
}

template <class Sys> bool BasicParportIo<Sys>::tryDirectIo(int index, PortStatus& status) noexcept {
    Port& port = ports_[static_cast<std::size_t>(index)];
    const int result = sys_->ioperm(status.base, kRegisterCount, true);
    if (result < 0) {
        status.directIo = iopermFailure(-result);
        status.directIoError = -result;
        if (status.directIo == DirectIoReason::NoPrivilege) {
            status.lockdown = lockdownOf(*sys_);
            if (status.lockdown != Lockdown::None) {
                status.directIo = DirectIoReason::LockedDown;
            }
        }
        return false;
    }
    status.directIo = DirectIoReason::Granted;
    port.grant = nextGrant.fetch_add(2, std::memory_order_relaxed);
    detail::threadGrants[static_cast<std::size_t>(index)] = port.grant;
    return true;
}

template <class Sys> bool BasicParportIo<Sys>::grantThisThread(int index) noexcept {
    const std::uint64_t grant = ports_[static_cast<std::size_t>(index)].grant;
    std::uint64_t& mine = detail::threadGrants[static_cast<std::size_t>(index)];
    if (mine == grant) {
        return true;
    }
    if (mine == grant + 1) {
        return false; // refused in this thread before: not asked again
    }
    // ioperm() is per thread: this thread has not been granted the port yet.
    const bool granted = sys_->ioperm(baseOf(index), kRegisterCount, true) == 0;
    mine = granted ? grant : grant + 1;
    return granted;
}

template <class Sys>
void BasicParportIo<Sys>::lose(int index, const char* call, int error) noexcept {
    Port& port = ports_[static_cast<std::size_t>(index)];
    const std::lock_guard lock(port.mutex);
    if (port.backend.load(std::memory_order_relaxed) != PortBackend::Ppdev) {
        return;
    }
    // The descriptor stays open until destruction: another thread may be in
    // an ioctl on it right now.
    port.status.backend = PortBackend::Floating;
    port.status.ppdev = PpdevReason::Lost;
    port.status.failedCall = call;
    port.status.ppdevError = error;
    port.backend.store(PortBackend::Floating, std::memory_order_release);
}

template <class Sys>
std::uint8_t BasicParportIo<Sys>::readPpdev(int index, std::uint16_t address) noexcept {
    const Port& port = ports_[static_cast<std::size_t>(index)];
    unsigned long request = PPRSTATUS;
    const char* call = "PPRSTATUS";
    switch (address - baseOf(index)) {
    case reg::Data:
        request = PPRDATA;
        call = "PPRDATA";
        break;
    case reg::Status:
        break;
    default:
        // The driver, too, answers from a copy: ours saves the ioctl.
        return port.control.load(std::memory_order_relaxed);
    }
    unsigned char value = 0;
    if (const int result = sys_->ioctl(port.fd, request, &value); result < 0) {
        lose(index, call, -result);
        return kFloatingBus;
    }
    return value;
}

template <class Sys> void BasicParportIo<Sys>::holdStrobe(const Port& port) noexcept {
    const std::int64_t until =
        port.strobeSetAt.load(std::memory_order_relaxed) + kStrobeHoldNanoseconds;
    for (int i = 0; i < kMaxHoldReads && sys_->monotonicNanoseconds() < until; ++i) {
    }
}

template <class Sys>
void BasicParportIo<Sys>::writePpdev(int index, std::uint16_t address,
                                     std::uint8_t value) noexcept {
    Port& port = ports_[static_cast<std::size_t>(index)];
    unsigned char byte = value;
    switch (address - baseOf(index)) {
    case reg::Data:
        if (const int result = sys_->ioctl(port.fd, PPWDATA, &byte); result < 0) {
            lose(index, "PPWDATA", -result);
        }
        return;
    case reg::Status:
        return; // read-only register
    default:
        break;
    }
    byte = value & kPpdevControlMask;
    const std::uint8_t before = port.control.load(std::memory_order_relaxed);
    if ((before & kStrobe) != 0 && (byte & kStrobe) == 0) {
        holdStrobe(port);
    }
    if (const int result = sys_->ioctl(port.fd, PPWCONTROL, &byte); result < 0) {
        lose(index, "PPWCONTROL", -result);
        return;
    }
    port.control.store(byte, std::memory_order_relaxed);
    if ((before & kStrobe) == 0 && (byte & kStrobe) != 0) {
        port.strobeSetAt.store(sys_->monotonicNanoseconds(), std::memory_order_relaxed);
    }
}

template <class Sys> PortStatus BasicParportIo<Sys>::open(std::uint16_t base) noexcept {
    const int index = indexOfBase(base);
    if (index < 0) {
        PortStatus status{};
        status.base = base;
        status.backend = PortBackend::Floating;
        return status;
    }
    if (ports_[static_cast<std::size_t>(index)].backend.load(std::memory_order_acquire) ==
        PortBackend::Unopened) {
        openPort(index);
    }
    return status(base);
}

template <class Sys> PortStatus BasicParportIo<Sys>::status(std::uint16_t base) const noexcept {
    const int index = indexOfBase(base);
    if (index < 0) {
        PortStatus status{};
        status.base = base;
        status.backend = PortBackend::Floating;
        return status;
    }
    const Port& port = ports_[static_cast<std::size_t>(index)];
    const std::lock_guard lock(port.mutex);
    PortStatus status = port.status;
    status.base = base;
    return status;
}

template class BasicParportIo<Syscalls>;
template class BasicParportIo<RealSyscalls>;

} // namespace lumenio::platform::linux_
