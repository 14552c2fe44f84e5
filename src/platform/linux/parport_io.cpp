// The parallel-port backend: ppdev, direct I/O, or a floating bus per base.
#include "platform/linux/linux_hardware.hpp"

#include <lumenio/library.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>

namespace lumenio::platform::linux_ {

namespace {

constexpr std::uint8_t kFloatingBus = 0xFF;

/// Register offsets from the base.
constexpr int kDataRegister = 0;
constexpr int kStatusRegister = 1;
constexpr int kControlRegister = 2;
constexpr unsigned long kRegisterCount = 3;

/// The Control bits ppdev writes: nStrobe, nAutoFd, nInit, nSelectIn. Bit 5
/// would turn the data lines around; bit 4 (interrupt enable) ppdev ignores.
constexpr std::uint8_t kPpdevControlMask = 0x0F;

struct Decoded {
    int index = -1; ///< slot of the base in kLptBases, -1 for no base
    int offset = 0; ///< register offset from the base
};

constexpr Decoded decode(std::uint16_t address) noexcept {
    for (std::size_t i = 0; i < kLptBases.size(); ++i) {
        const int offset = static_cast<int>(address) - kLptBases[i];
        if (offset >= 0 && offset <= kControlRegister) {
            return {static_cast<int>(i), offset};
        }
    }
    return {};
}

constexpr int indexOfBase(std::uint16_t base) noexcept {
    for (std::size_t i = 0; i < kLptBases.size(); ++i) {
        if (kLptBases[i] == base) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

constexpr std::uint16_t baseOf(int index) noexcept {
    return static_cast<std::uint16_t>(kLptBases[static_cast<std::size_t>(index)]);
}

/// Identifies one successful opening of a base for direct I/O; a thread that
/// has not called ioperm for the current one calls it before its first access.
constinit std::atomic<std::uint64_t> nextGrant{1};

struct ThreadGrant {
    std::uint64_t grant = 0;
    bool granted = false;
};
thread_local constinit std::array<ThreadGrant, 3> threadGrants{};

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

} // namespace

ParportIo::~ParportIo() {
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

PortBackend ParportIo::backendOf(int index) noexcept {
    const PortBackend backend =
        ports_[static_cast<std::size_t>(index)].backend.load(std::memory_order_acquire);
    return backend == PortBackend::Unopened ? openPort(index) : backend;
}

PortBackend ParportIo::openPort(int index) noexcept {
    Port& port = ports_[static_cast<std::size_t>(index)];
    const std::lock_guard lock(port.mutex);
    PortBackend backend = port.backend.load(std::memory_order_relaxed);
    if (backend != PortBackend::Unopened) {
        return backend; // another thread opened it meanwhile
    }
    PortStatus status{};
    status.base = baseOf(index);
    if (tryPpdev(index, status)) {
        backend = PortBackend::Ppdev;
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

bool ParportIo::tryPpdev(int index, PortStatus& status) noexcept {
    Port& port = ports_[static_cast<std::size_t>(index)];
    const int n = findParport(*sys_, status.base);
    if (n < 0) {
        status.ppdev = PpdevReason::NoParport;
        return false;
    }
    status.device = n;
    std::array<char, 32> path{};
    static_cast<void>(std::snprintf(path.data(), path.size(), "/dev/parport%d", n));
    const int fd = sys_->open(path.data(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        status.ppdev = openFailure(-fd);
        status.ppdevError = -fd;
        return false;
    }
    const auto fail = [&](const char* call, int result) {
        status.ppdev = PpdevReason::ClaimFailed;
        status.failedCall = call;
        status.ppdevError = -result;
        sys_->close(fd);
        return false;
    };
    // PPEXCL only has an effect before the port is claimed.
    if (options_.exclusive) {
        if (const int result = sys_->ioctl(fd, PPEXCL, nullptr); result < 0) {
            return fail("PPEXCL", result);
        }
    }
    // Every register ioctl of ppdev is refused (EINVAL) until the port is
    // claimed. A port that another driver is using at this moment (lp while
    // it prints) is waited for here.
    if (const int result = sys_->ioctl(fd, PPCLAIM, nullptr); result < 0) {
        return fail("PPCLAIM", result);
    }
    // Forward: the PC drives the data lines.
    int reverse = 0;
    if (const int result = sys_->ioctl(fd, PPDATADIR, &reverse); result < 0) {
        sys_->ioctl(fd, PPRELEASE, nullptr);
        return fail("PPDATADIR", result);
    }
    port.fd = fd;
    status.ppdev = PpdevReason::Claimed;
    return true;
}

bool ParportIo::tryDirectIo(int index, PortStatus& status) noexcept {
    Port& port = ports_[static_cast<std::size_t>(index)];
    const int result = sys_->ioperm(status.base, kRegisterCount, true);
    if (result < 0) {
        status.directIo = iopermFailure(-result);
        status.directIoError = -result;
        return false;
    }
    status.directIo = DirectIoReason::Granted;
    port.grant = nextGrant.fetch_add(1, std::memory_order_relaxed);
    threadGrants[static_cast<std::size_t>(index)] = {port.grant, true};
    return true;
}

bool ParportIo::grantThisThread(int index) noexcept {
    const std::uint64_t grant = ports_[static_cast<std::size_t>(index)].grant;
    ThreadGrant& mine = threadGrants[static_cast<std::size_t>(index)];
    if (mine.grant != grant) {
        // ioperm() is per thread: this thread has not been granted the port yet.
        mine = {grant, sys_->ioperm(baseOf(index), kRegisterCount, true) == 0};
    }
    return mine.granted;
}

void ParportIo::lose(int index, const char* call, int error) noexcept {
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

std::uint8_t ParportIo::readPpdev(int index, unsigned long request, const char* call) noexcept {
    unsigned char value = 0;
    const int fd = ports_[static_cast<std::size_t>(index)].fd;
    if (const int result = sys_->ioctl(fd, request, &value); result < 0) {
        lose(index, call, -result);
        return kFloatingBus;
    }
    return value;
}

void ParportIo::writePpdev(int index, unsigned long request, const char* call,
                           std::uint8_t value) noexcept {
    unsigned char byte = value;
    const int fd = ports_[static_cast<std::size_t>(index)].fd;
    if (const int result = sys_->ioctl(fd, request, &byte); result < 0) {
        lose(index, call, -result);
    }
}

std::uint8_t ParportIo::in(std::uint16_t address) noexcept {
    const Decoded at = decode(address);
    if (at.index < 0) {
        return kFloatingBus;
    }
    switch (backendOf(at.index)) {
    case PortBackend::Ppdev:
        switch (at.offset) {
        case kDataRegister:
            return readPpdev(at.index, PPRDATA, "PPRDATA");
        case kStatusRegister:
            return readPpdev(at.index, PPRSTATUS, "PPRSTATUS");
        default:
            return readPpdev(at.index, PPRCONTROL, "PPRCONTROL");
        }
        break;
    case PortBackend::DirectIo:
        return grantThisThread(at.index) ? sys_->inb(address) : kFloatingBus;
    case PortBackend::Unopened:
    case PortBackend::Floating:
        break;
    }
    return kFloatingBus;
}

void ParportIo::out(std::uint16_t address, std::uint8_t value) noexcept {
    const Decoded at = decode(address);
    if (at.index < 0) {
        return;
    }
    switch (backendOf(at.index)) {
    case PortBackend::Ppdev:
        switch (at.offset) {
        case kDataRegister:
            writePpdev(at.index, PPWDATA, "PPWDATA", value);
            return;
        case kStatusRegister:
            return; // read-only register
        default:
            writePpdev(at.index, PPWCONTROL, "PPWCONTROL",
                       static_cast<std::uint8_t>(value & kPpdevControlMask));
            return;
        }
        return;
    case PortBackend::DirectIo:
        if (grantThisThread(at.index)) {
            sys_->outb(address, value);
        }
        return;
    case PortBackend::Unopened:
    case PortBackend::Floating:
        return;
    }
}

PortStatus ParportIo::open(std::uint16_t base) noexcept {
    const int index = indexOfBase(base);
    if (index < 0) {
        PortStatus status{};
        status.base = base;
        status.backend = PortBackend::Floating;
        return status;
    }
    backendOf(index);
    return status(base);
}

PortStatus ParportIo::status(std::uint16_t base) const noexcept {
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

} // namespace lumenio::platform::linux_
