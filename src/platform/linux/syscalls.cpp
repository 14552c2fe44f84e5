// The operating system's own calls behind the Linux backends.
#include "platform/linux/syscalls.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumenio::platform::linux_ {

namespace {

/// Repeats a call that a signal interrupted; returns its result or -errno.
/// Only for calls that are safe to repeat (open and read of files).
template <class Call> long retrying(Call call) noexcept {
    for (;;) {
        const long result = call();
        if (result >= 0) {
            return result;
        }
        if (errno != EINTR) {
            return -errno;
        }
    }
}

} // namespace

int RealSyscalls::open(const char* path, int flags) noexcept {
    return static_cast<int>(retrying([&] { return static_cast<long>(::open(path, flags)); }));
}

int RealSyscalls::close(int fd) noexcept {
    // close() is not retried on EINTR: on Linux the descriptor is gone anyway.
    return ::close(fd) == 0 ? 0 : -errno;
}

int RealSyscalls::ioctl(int fd, unsigned long request, void* argument) noexcept {
    // Never retried: repeating an interrupted PPCLAIM queues the device on
    // the port's wait list a second time, which the kernel does not survive.
    const int result = ::ioctl(fd, request, argument);
    return result >= 0 ? result : -errno;
}

Syscalls::Mapping RealSyscalls::mmap(std::size_t length, int protection, int flags, int fd,
                                     std::int64_t offset) noexcept {
    void* address = ::mmap(nullptr, length, protection, flags, fd, static_cast<off_t>(offset));
    if (address == MAP_FAILED) {
        return {nullptr, errno};
    }
    return {address, 0};
}

int RealSyscalls::munmap(void* address, std::size_t length) noexcept {
    return ::munmap(address, length) == 0 ? 0 : -errno;
}

#if defined(__i386__) || defined(__x86_64__)
int RealSyscalls::ioperm(unsigned long from, unsigned long count, bool enable) noexcept {
    return ::ioperm(from, count, enable ? 1 : 0) == 0 ? 0 : -errno;
}
#else
int RealSyscalls::ioperm(unsigned long /*from*/, unsigned long /*count*/,
                         bool /*enable*/) noexcept {
    return -ENOSYS;
}
#endif

long RealSyscalls::readFile(const char* path, char* buffer, std::size_t size) noexcept {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fd;
    }
    std::size_t length = 0;
    long result = 0;
    while (length < size) {
        result =
            retrying([&] { return static_cast<long>(::read(fd, buffer + length, size - length)); });
        if (result <= 0) {
            break;
        }
        length += static_cast<std::size_t>(result);
    }
    close(fd);
    return result < 0 ? result : static_cast<long>(length);
}

int RealSyscalls::exists(const char* path) noexcept {
    struct stat info {};
    return ::stat(path, &info) == 0 ? 0 : -errno;
}

std::int64_t RealSyscalls::monotonicNanoseconds() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

RealSyscalls& realSyscalls() noexcept {
    static constinit RealSyscalls instance;
    return instance;
}

Lockdown lockdownOf(Syscalls& sys) noexcept {
    // "none [integrity] confidentiality\n": the level in force is bracketed.
    std::array<char, 96> text{};
    const long length = sys.readFile("/sys/kernel/security/lockdown", text.data(), text.size() - 1);
    if (length <= 0) {
        return Lockdown::None;
    }
    const std::string_view all(text.data(), static_cast<std::size_t>(length));
    if (all.find("[integrity]") != std::string_view::npos) {
        return Lockdown::Integrity;
    }
    if (all.find("[confidentiality]") != std::string_view::npos) {
        return Lockdown::Confidentiality;
    }
    return Lockdown::None;
}

} // namespace lumenio::platform::linux_
