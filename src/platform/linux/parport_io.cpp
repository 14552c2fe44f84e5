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

/// Whether the kernel's parport driver is loaded at all.
bool parportLoaded(Syscalls& sys) noexcept {
    std::array<char, 16> text{};
    return sys.readFile("/proc/sys/dev/parport/default/spintime", text.data(), text.size() - 1) >=
           0;
}

/// The parport number whose base-addr file starts with `base` in decimal, or -1.
int findParport(Syscalls& sys, std::uint16_t base) noexcept {
    for (int n = 0; n < ParportIo::kMaxParports; ++n) {
        std::array<char, 96> path{};
        static_cast<void>(std::snprintf(path.data(), path.size(),
                                        "/proc/sys/dev/parport/parport%d/base-addr", n));
        std::array<char, 64> text{};
        const long length = sys.readFile(path.data(), text.data(), text.size() - 1);
        if (length <= 0) {
            continue;
        }
        // "888\t1912\n": the base, then the high base of an ECP port.
        std::size_t at = 0;
        const auto end = static_cast<std::size_t>(length);
        while (at < end && (text[at] == ' ' || text[at] == '\t')) {
            ++at;
        }
        unsigned long value = 0;
        std::size_t digits = 0;
        while (at < end && text[at] >= '0' && text[at] <= '9' && digits < 10) {
            value = value * 10 + static_cast<unsigned long>(text[at] - '0');
            ++at;
            ++digits;
        }
        const bool numberEnds = at == end || text[at] < '0' || text[at] > '9';
        if (digits > 0 && numberEnds && value == base) {
            return n;
        }
    }
    return -1;
}

/// Reads the name of the device holding parportN into `holder` ("" when the
/// file cannot be read). Returns whether a device holds the port: the file
/// reads "none" when nobody does.
bool heldBy(Syscalls& sys, int n, std::array<char, 24>& holder) noexcept {
    std::array<char, 96> path{};
    static_cast<void>(std::snprintf(path.data(), path.size(),
                                    "/proc/sys/dev/parport/parport%d/devices/active", n));
    std::array<char, 64> text{};
    const long length = sys.readFile(path.data(), text.data(), text.size() - 1);
    holder.fill('\0');
    if (length <= 0) {
        return false;
    }
    std::string_view name(text.data(), static_cast<std::size_t>(length));
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) {
        name.remove_suffix(1);
    }
    if (name.empty() || name == "none") {
        return false;
    }
    const std::size_t copied = std::min(name.size(), holder.size() - 1);
    std::memcpy(holder.data(), name.data(), copied);
    return true;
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
    Unavailable, ///< ppdev cannot serve this base at all: direct I/O may
    Refused,     ///< the kernel's driver has the port: nothing else may touch it
};

struct Attempt {
    Outcome outcome = Outcome::Unavailable;
    int fd = -1;
};

/// Opens /dev/parportN and claims it, never waiting (see parport_io.hpp).
Attempt claimPpdev(Syscalls& sys, const ParportOptions& options, PortStatus& status) noexcept {
    if (!parportLoaded(sys)) {
        status.ppdev = PpdevReason::NoDriver;
        return {};
    }
    const int n = findParport(sys, status.base);
    if (n < 0) {
        status.ppdev = PpdevReason::NoParport;
        return {};
    }
    status.device = n;
    const auto refuse = [&](PpdevReason reason, const char* call, int error) {
        status.ppdev = reason;
        status.failedCall = call;
        status.ppdevError = error;
        return Attempt{Outcome::Refused, -1};
    };
    if (heldBy(sys, n, status.holder)) {
        return refuse(PpdevReason::Held, "", 0);
    }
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
        // No node (ppdev not loaded): ppdev cannot serve the base at all.
        return {status.ppdev == PpdevReason::NoDeviceNode ? Outcome::Unavailable : Outcome::Refused,
                -1};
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
        // registered; a new descriptor starts over without PPEXCL.
        sys.close(fd);
        if (heldBy(sys, n, status.holder)) {
            return refuse(PpdevReason::Held, "", 0);
        }
        if (options.exclusive) {
            return refuse(PpdevReason::ClaimFailed, "PPEXCL", ENXIO);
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
    int reverse = 0;
    if (result = sys.ioctl(fd, PPDATADIR, &reverse); result < 0) {
        sys.ioctl(fd, PPRELEASE, nullptr);
        sys.close(fd);
        return refuse(PpdevReason::ClaimFailed, "PPDATADIR", -result);
    }
    status.ppdev = PpdevReason::Claimed;
    return {Outcome::Claimed, fd};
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
    PortBackend backend = port.backend.load(std::memory_order_relaxed);
    if (backend != PortBackend::Unopened) {
        return backend; // another thread opened it meanwhile
    }
    PortStatus status{};
    status.base = baseOf(index);
    const Attempt ppdev = claimPpdev(*sys_, options_, status);
    if (ppdev.outcome == Outcome::Claimed) {
        port.fd = ppdev.fd;
        backend = PortBackend::Ppdev;
    } else if (ppdev.outcome == Outcome::Refused) {
        status.directIo = DirectIoReason::KernelOwns;
        backend = PortBackend::Floating;
    } else if (!options_.directIo) {
        status.directIo = DirectIoReason::Disabled;
        backend = PortBackend::Floating;
    } else if (tryDirectIo(index, status)) {
        backend = PortBackend::DirectIo;
    } else {
        backend = PortBackend::Floating;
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
    unsigned long request = PPRCONTROL;
    const char* call = "PPRCONTROL";
    switch (address - baseOf(index)) {
    case reg::Data:
        request = PPRDATA;
        call = "PPRDATA";
        break;
    case reg::Status:
        request = PPRSTATUS;
        call = "PPRSTATUS";
        break;
    default:
        break;
    }
    unsigned char value = 0;
    const int fd = ports_[static_cast<std::size_t>(index)].fd;
    if (const int result = sys_->ioctl(fd, request, &value); result < 0) {
        lose(index, call, -result);
        return kFloatingBus;
    }
    return value;
}

template <class Sys>
void BasicParportIo<Sys>::writePpdev(int index, std::uint16_t address,
                                     std::uint8_t value) noexcept {
    unsigned long request = PPWCONTROL;
    const char* call = "PPWCONTROL";
    unsigned char byte = value & kPpdevControlMask;
    switch (address - baseOf(index)) {
    case reg::Data:
        request = PPWDATA;
        call = "PPWDATA";
        byte = value;
        break;
    case reg::Status:
        return; // read-only register
    default:
        break;
    }
    const int fd = ports_[static_cast<std::size_t>(index)].fd;
    if (const int result = sys_->ioctl(fd, request, &byte); result < 0) {
        lose(index, call, -result);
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
