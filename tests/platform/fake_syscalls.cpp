/*
 * Simulates the Linux calls that a parallel-port backend makes, so that it can run without a port
 * or privileges. FakeSyscalls looks each path or descriptor up in tables filled by its setters,
 * and passes ioctls on open fake descriptors to the FakePpdev behind them. That object keeps the
 * claim state and a copy of Control, and turns accepted requests into reads and writes on a
 * PortIo. One mutex guards the FakeSyscalls state, and each simulated call is noted before its
 * outcome is known, so failed calls appear in the record too. Register ioctls work only between
 * PPCLAIM and PPRELEASE.
 */
#include "fake_syscalls.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/ppdev.h>
#include <ostream>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace lumenio::platform::testing {

namespace {
constexpr std::uint8_t kDirectionBit = 0x20;
constexpr std::uint8_t kPpdevWritable = 0x0F;
} // namespace

std::string ioctlName(unsigned long request) {
    switch (request) {
    case PPCLAIM:
        return "PPCLAIM";
    case PPRELEASE:
        return "PPRELEASE";
    case PPEXCL:
        return "PPEXCL";
    case PPDATADIR:
        return "PPDATADIR";
    case PPRSTATUS:
        return "PPRSTATUS";
    case PPRCONTROL:
        return "PPRCONTROL";
    case PPWCONTROL:
        return "PPWCONTROL";
    case PPRDATA:
        return "PPRDATA";
    case PPWDATA:
        return "PPWDATA";
    default:
        return "ioctl " + std::to_string(request);
    }
}

// GoogleTest finds this overload by its name and argument type, and uses it to show an Ioctl in
// failure messages. The switch back to std::dec keeps later numbers on the same stream decimal.
void PrintTo(const Ioctl& call, std::ostream* out) {
    *out << ioctlName(call.request) << "(0x" << std::hex << call.value << std::dec << ")";
}

// Control sits two above the base address, Status one above, and the data register at the base
// itself.
void FakePpdev::writeControl(std::uint8_t value) {
    port_->out(static_cast<std::uint16_t>(base_ + 2), value);
}

int FakePpdev::ioctl(unsigned long request, void* argument) {
    auto* byte = static_cast<unsigned char*>(argument);
    // Failures go to refused and never to log. The recorded value is the first byte of the
    // argument, or 0 when there is none, and the positive errno is negated for the caller.
    const auto refuse = [&](int error) {
        refused.push_back({request, byte != nullptr ? *byte : 0});
        return -error;
    };
    // Checked before anything else, so even PPRELEASE fails once the port is gone, and claimed
    // keeps its last value.
    if (unplugged) {
        return refuse(ENODEV);
    }
    // These two requests are handled ahead of the claim check because they are the ones valid on
    // an unclaimed port.
    switch (request) {
    case PPEXCL:
        if (claimed) {
            return refuse(EINVAL); // too late: the device is registered
        }
        exclusive = true;
        log.push_back({request, 0});
        return 0;
    case PPCLAIM:
        if (claimed) {
            return refuse(EINVAL);
        }
        // An injected error wins over the holder checks, so it is returned even when the port is
        // also held.
        if (claimError != 0) {
            return refuse(claimError);
        }
        // With otherDriver set and holder empty, only an exclusive claim fails; a shared one goes
        // on and succeeds.
        if (exclusive && (otherDriver || !holder.empty())) {
            return refuse(ENXIO); // "cannot grant exclusive access"
        }
        if (!holder.empty()) {
            ++sleptInClaim;
            return refuse(EINTR);
        }
        claimed = true;
        controlCopy = stateAtClaim;
        writeControl(controlCopy);
        log.push_back({request, 0});
        return 0;
    default:
        break;
    }
    // Unknown requests and PPRELEASE also end here while unclaimed and are counted; ENOTTY is
    // reached only after a claim.
    if (!claimed) {
        ++invalidBeforeClaim;
        return refuse(EINVAL); // "claim the port first"
    }
    switch (request) {
    case PPRELEASE:
        // exclusive and controlCopy stay as they are. The next claim overwrites controlCopy, while
        // exclusive lasts until an open finds the port unclaimed.
        claimed = false;
        log.push_back({request, 0});
        return 0;
    case PPDATADIR: {
        // This request carries an int, unlike the register requests, which carry one byte. With
        // controlCopy at 0x0C, a 1 gives 0x2C and a following 0 gives 0x0C again.
        const int reverse = *static_cast<int*>(argument);
        controlCopy = static_cast<std::uint8_t>((controlCopy & ~kDirectionBit) |
                                                (reverse != 0 ? kDirectionBit : 0));
        everReversed = everReversed || reverse != 0;
        writeControl(controlCopy);
        log.push_back({request, reverse});
        return 0;
    }
    case PPWCONTROL:
        if ((*byte & kDirectionBit) != 0) {
            // parport_pc: "you tried to set the direction bit!"; it reverses.
            controlCopy = static_cast<std::uint8_t>(controlCopy | kDirectionBit);
            everReversed = true;
        }
        // Bits 4-7 come from the copy, so a write can set the direction bit but cannot clear it.
        // From 0x0C, writing 0x2B first makes the copy 0x2C and then 0x2B; writing 0x03 after that
        // gives 0x23, still reversed.
        controlCopy =
            static_cast<std::uint8_t>((controlCopy & ~kPpdevWritable) | (*byte & kPpdevWritable));
        writeControl(controlCopy);
        // The log holds the byte as the caller passed it, not the merged value that went to the
        // port.
        log.push_back({request, *byte});
        return 0;
    case PPRCONTROL:
        *byte = static_cast<unsigned char>(controlCopy & kPpdevWritable);
        log.push_back({request, *byte});
        return 0;
    case PPRSTATUS:
        *byte = port_->in(static_cast<std::uint16_t>(base_ + 1));
        log.push_back({request, *byte});
        return 0;
    case PPRDATA:
        *byte = port_->in(base_);
        log.push_back({request, *byte});
        return 0;
    case PPWDATA:
        port_->out(base_, *byte);
        log.push_back({request, *byte});
        return 0;
    default:
        return refuse(ENOTTY);
    }
}

// The device pointer is stored, not owned, so the FakePpdev must outlive the calls that reach it.
// Each call also resets the shared spintime file, so a different text has to be set afterwards.
void FakeSyscalls::addParport(int n, std::string baseAddr, FakePpdev* device) {
    const std::lock_guard lock(mutex_);
    const std::string number = std::to_string(n);
    files_["/proc/sys/dev/parport/parport" + number + "/base-addr"] = std::move(baseAddr);
    files_["/proc/sys/dev/parport/default/spintime"] = "500\n";
    paths_.insert("/sys/bus/parport");
    paths_.insert("/sys/bus/parport/devices/parport" + number);
    if (device != nullptr) {
        nodes_["/dev/parport" + number] = device;
        activeFiles_["/proc/sys/dev/parport/parport" + number + "/devices/active"] = device;
    }
}

void FakeSyscalls::setFile(const std::string& path, std::string text) {
    const std::lock_guard lock(mutex_);
    files_[path] = std::move(text);
}

void FakeSyscalls::addPath(const std::string& path) {
    const std::lock_guard lock(mutex_);
    paths_.insert(path);
}

void FakeSyscalls::hide(const std::string& prefix) {
    const std::lock_guard lock(mutex_);
    hidden_.push_back(prefix);
}

// Matches whole path components: hiding /sys/bus hides /sys/bus and /sys/bus/parport, but not
// /sys/business. The prefix must therefore have no trailing slash. Callers already hold mutex_,
// which is not recursive, so this must not lock it.
bool FakeSyscalls::hidden(std::string_view path) const {
    return std::any_of(hidden_.begin(), hidden_.end(), [&](const std::string& prefix) {
        return path.starts_with(prefix) &&
               (path.size() == prefix.size() || path[prefix.size()] == '/');
    });
}

void FakeSyscalls::setClockStep(std::int64_t nanoseconds) {
    const std::lock_guard lock(mutex_);
    clockStep_ = nanoseconds;
}

void FakeSyscalls::setOpenError(const std::string& path, int error) {
    const std::lock_guard lock(mutex_);
    // Zero removes the entry instead of storing it, because open and readFile fail on the mere
    // presence of an entry and would otherwise return 0 as their result.
    if (error == 0) {
        openErrors_.erase(path);
    } else {
        openErrors_[path] = error;
    }
}

void FakeSyscalls::setIoperm(int result) {
    const std::lock_guard lock(mutex_);
    ioperm_ = result;
}

void FakeSyscalls::setPortHardware(PortIo* hardware) {
    const std::lock_guard lock(mutex_);
    hardware_ = hardware;
}

void FakeSyscalls::setDevMem(int fd) {
    const std::lock_guard lock(mutex_);
    devMem_ = fd;
}

void FakeSyscalls::setMmapError(int error) {
    const std::lock_guard lock(mutex_);
    mmapError_ = error;
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on making
// calls.
std::vector<FakeSyscalls::Call> FakeSyscalls::calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t FakeSyscalls::callCount() const {
    const std::lock_guard lock(mutex_);
    return calls_.size();
}

std::size_t FakeSyscalls::count(std::string_view what) const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        calls_.begin(), calls_.end(), [&](const Call& call) { return call.what == what; }));
}

std::size_t FakeSyscalls::openDevices() const {
    const std::lock_guard lock(mutex_);
    return devices_.size();
}

FakeSyscalls::MmapCall FakeSyscalls::lastMmap() const {
    const std::lock_guard lock(mutex_);
    return lastMmap_;
}

std::vector<std::pair<void*, std::size_t>> FakeSyscalls::munmaps() const {
    const std::lock_guard lock(mutex_);
    return munmaps_;
}

// The caller must hold mutex_; that keeps the order of entries in step with the order in which
// calls take effect.
void FakeSyscalls::note(std::string what, std::string path, unsigned long number, int value) {
    calls_.push_back(
        {std::move(what), std::move(path), number, value, std::this_thread::get_id(), now_});
}

int FakeSyscalls::open(const char* path, int flags) noexcept {
    const std::lock_guard lock(mutex_);
    note("open", path, 0, flags);
    // Injected errors come before hidden paths, so a path with both reports the injected one.
    if (const auto error = openErrors_.find(path); error != openErrors_.end()) {
        return -error->second;
    }
    if (hidden(path)) {
        return -ENOENT;
    }
    if (std::strcmp(path, "/dev/mem") == 0 && devMem_ >= 0) {
        // The caller gets its own real descriptor and can close it without closing the one given
        // to setDevMem.
        const int fd = ::dup(devMem_);
        return fd >= 0 ? fd : -errno;
    }
    const auto node = nodes_.find(path);
    if (node == nodes_.end()) {
        return -ENOENT;
    }
    // Numbers are not reused, so a descriptor that was closed keeps failing with EBADF instead of
    // reaching a later open.
    const int fd = nextFd_++;
    devices_[fd] = node->second;
    if (!node->second->claimed) {
        node->second->exclusive = false; // PPEXCL belongs to the descriptor that asked
    }
    return fd;
}

int FakeSyscalls::close(int fd) noexcept {
    const std::lock_guard lock(mutex_);
    note("close", {}, static_cast<unsigned long>(fd), 0);
    // Descriptors from 1000 up are the fake ones; lower ones, such as the /dev/mem duplicate, go
    // to the real close. Erasing the entry leaves the device's claimed flag alone, and a second
    // close of the same number gives EBADF.
    if (fd >= kFirstDeviceFd) {
        return devices_.erase(fd) == 1 ? 0 : -EBADF;
    }
    return ::close(fd) == 0 ? 0 : -errno;
}

int FakeSyscalls::ioctl(int fd, unsigned long request, void* argument) noexcept {
    const std::lock_guard lock(mutex_);
    note("ioctl", {}, request, 0);
    const auto device = devices_.find(fd);
    if (device == devices_.end()) {
        return -EBADF;
    }
    const int result = device->second->ioctl(request, argument);
    // The byte is copied after the driver ran, so reads show the result and writes the byte sent.
    // The entry is still the last one because mutex_ has been held since note. PPDATADIR is left
    // out as its argument is an int; its entry keeps 0, and the direction is in the device's log.
    if (argument != nullptr && request != PPDATADIR) {
        calls_.back().value = *static_cast<unsigned char*>(argument);
    }
    return result;
}

linux_::Syscalls::Mapping FakeSyscalls::mmap(std::size_t length, int protection, int flags, int fd,
                                             std::int64_t offset) noexcept {
    const std::lock_guard lock(mutex_);
    note("mmap", {}, static_cast<unsigned long>(offset), static_cast<int>(length));
    // Stored before the attempt with a null address, so a failed mapping still shows its
    // arguments.
    lastMmap_ = {length, protection, flags, offset, nullptr};
    if (mmapError_ != 0) {
        return {nullptr, mmapError_};
    }
    void* address = ::mmap(nullptr, length, protection, flags, fd, static_cast<off_t>(offset));
    if (address == MAP_FAILED) {
        // Mapping carries the positive errno, unlike the negative results of the int calls.
        return {nullptr, errno};
    }
    lastMmap_.address = address;
    return {address, 0};
}

int FakeSyscalls::munmap(void* address, std::size_t length) noexcept {
    const std::lock_guard lock(mutex_);
    note("munmap", {}, 0, static_cast<int>(length));
    munmaps_.emplace_back(address, length);
    return ::munmap(address, length) == 0 ? 0 : -errno;
}

int FakeSyscalls::ioperm(unsigned long from, unsigned long count, bool enable) noexcept {
    const std::lock_guard lock(mutex_);
    // The sign tells granting from revoking: a count of 3 is recorded as 3 when enabling and as -3
    // when disabling.
    note("ioperm", {}, from, static_cast<int>(count) * (enable ? 1 : -1));
    return ioperm_;
}

std::uint8_t FakeSyscalls::inb(std::uint16_t port) noexcept {
    const std::lock_guard lock(mutex_);
    note("inb", {}, port, 0);
    return hardware_ != nullptr ? hardware_->in(port) : std::uint8_t{0xFF};
}

void FakeSyscalls::outb(std::uint16_t port, std::uint8_t value) noexcept {
    const std::lock_guard lock(mutex_);
    note("outb", {}, port, value);
    if (hardware_ != nullptr) {
        hardware_->out(port, value);
    }
}

long FakeSyscalls::readFile(const char* path, char* buffer, std::size_t size) noexcept {
    const std::lock_guard lock(mutex_);
    note("readFile", path, 0, 0);
    if (const auto error = openErrors_.find(path); error != openErrors_.end()) {
        return -error->second;
    }
    if (hidden(path)) {
        return -ENOENT;
    }
    if (const auto active = activeFiles_.find(path); active != activeFiles_.end()) {
        const FakePpdev& device = *active->second;
        // Built from holder on each read, so a change of holder shows at the next read. This
        // lookup precedes files_, so text given to setFile for the same path is not served.
        const std::string text = (device.holder.empty() ? "none" : device.holder) + "\n";
        const std::size_t length = std::min(size, text.size());
        std::copy_n(text.data(), length, buffer);
        return static_cast<long>(length);
    }
    const auto file = files_.find(path);
    if (file == files_.end()) {
        return -ENOENT;
    }
    // Copies at most size bytes and adds no terminator; the caller must rely on the returned
    // length. The text "500\n" read with size 2 yields "50" and 2.
    const std::size_t length = std::min(size, file->second.size());
    std::copy_n(file->second.data(), length, buffer);
    return static_cast<long>(length);
}

int FakeSyscalls::exists(const char* path) noexcept {
    const std::lock_guard lock(mutex_);
    note("exists", path, 0, 0);
    if (hidden(path)) {
        return -ENOENT;
    }
    // Injected open errors are not consulted, so a path that cannot be opened can still exist.
    const bool found = paths_.contains(path) || files_.contains(path) || nodes_.contains(path) ||
                       activeFiles_.contains(path);
    return found ? 0 : -ENOENT;
}

std::int64_t FakeSyscalls::monotonicNanoseconds() noexcept {
    const std::lock_guard lock(mutex_);
    note("clock", {}, 0, 0);
    // Returns the time before the step, the same value note just recorded. With the defaults the
    // first reading is 1000000 and the second 1000250.
    const std::int64_t time = now_;
    now_ += clockStep_;
    return time;
}

} // namespace lumenio::platform::testing
