// The system calls the Linux backends make, behind one class that tests
// replace, and the kernel facts the backends' reasons depend on.
#ifndef LUMENIO_PLATFORM_LINUX_SYSCALLS_HPP
#define LUMENIO_PLATFORM_LINUX_SYSCALLS_HPP

#include <cstddef>
#include <cstdint>

#if defined(__i386__) || defined(__x86_64__)
#include <sys/io.h>
#endif

namespace lumenio::platform::linux_ {

/// The system calls the backends make. Failures are returned as -errno, the
/// kernel's own convention, so that a replacement need not touch errno.
/// Nothing is retried on EINTR: a caller that may be interrupted decides
/// itself (an interrupted PPCLAIM must never be repeated, see parport_io.hpp).
class Syscalls {
  public:
    Syscalls() = default;
    Syscalls(const Syscalls&) = delete;
    Syscalls& operator=(const Syscalls&) = delete;
    Syscalls(Syscalls&&) = delete;
    Syscalls& operator=(Syscalls&&) = delete;

    /// Result of mmap: the address, or nullptr and the errno.
    struct Mapping {
        void* address = nullptr;
        int error = 0;
    };

    /// open(2): a file descriptor, or -errno.
    virtual int open(const char* path, int flags) noexcept = 0;
    /// close(2): 0 or -errno.
    virtual int close(int fd) noexcept = 0;
    /// ioctl(2): the call's non-negative result, or -errno (-EINTR included).
    virtual int ioctl(int fd, unsigned long request, void* argument) noexcept = 0;
    /// mmap(2) of `length` bytes of `fd` at `offset`.
    virtual Mapping mmap(std::size_t length, int protection, int flags, int fd,
                         std::int64_t offset) noexcept = 0;
    /// munmap(2): 0 or -errno.
    virtual int munmap(void* address, std::size_t length) noexcept = 0;
    /// ioperm(2) for the calling thread: 0 or -errno (-ENOSYS where the
    /// kernel or the architecture has none).
    virtual int ioperm(unsigned long from, unsigned long count, bool enable) noexcept = 0;
    /// One byte from an I/O port; only called after ioperm granted it.
    virtual std::uint8_t inb(std::uint16_t port) noexcept = 0;
    /// One byte to an I/O port; only called after ioperm granted it.
    virtual void outb(std::uint16_t port, std::uint8_t value) noexcept = 0;
    /// Reads at most `size` bytes of a (small) file: the count read, or -errno.
    virtual long readFile(const char* path, char* buffer, std::size_t size) noexcept = 0;
    /// Whether `path` exists: 0, -ENOENT where it does not, another -errno
    /// where that cannot be told.
    virtual int exists(const char* path) noexcept = 0;
    /// The monotonic clock (CLOCK_MONOTONIC), in nanoseconds.
    virtual std::int64_t monotonicNanoseconds() noexcept = 0;

  protected:
    ~Syscalls() = default;
};

/// The operating system's own calls. Stateless. inb and outb are defined
/// here so that a backend over RealSyscalls itself (not over Syscalls) does
/// each port access as the one instruction.
class RealSyscalls final : public Syscalls {
  public:
    constexpr RealSyscalls() noexcept = default;

    int open(const char* path, int flags) noexcept override;
    int close(int fd) noexcept override;
    int ioctl(int fd, unsigned long request, void* argument) noexcept override;
    Mapping mmap(std::size_t length, int protection, int flags, int fd,
                 std::int64_t offset) noexcept override;
    int munmap(void* address, std::size_t length) noexcept override;
    int ioperm(unsigned long from, unsigned long count, bool enable) noexcept override;
#if defined(__i386__) || defined(__x86_64__)
    std::uint8_t inb(std::uint16_t port) noexcept override {
        return ::inb(port);
    }
    void outb(std::uint16_t port, std::uint8_t value) noexcept override {
        ::outb(value, port); // glibc's order: value first
    }
#else
    std::uint8_t inb(std::uint16_t /*port*/) noexcept override {
        return 0xFF;
    }
    void outb(std::uint16_t /*port*/, std::uint8_t /*value*/) noexcept override {}
#endif
    long readFile(const char* path, char* buffer, std::size_t size) noexcept override;
    int exists(const char* path) noexcept override;
    std::int64_t monotonicNanoseconds() noexcept override;
};

/// A process-wide RealSyscalls.
RealSyscalls& realSyscalls() noexcept;

/// The kernel's lockdown level (/sys/kernel/security/lockdown). Under
/// "integrity" and above the kernel refuses ioperm and /dev/mem even to root;
/// ppdev is not affected.
enum class Lockdown : std::uint8_t {
    None,            ///< no lockdown, or the file cannot be read
    Integrity,       ///< "[integrity]"
    Confidentiality, ///< "[confidentiality]"
};

/// Reads the lockdown level through `sys`.
Lockdown lockdownOf(Syscalls& sys) noexcept;

} // namespace lumenio::platform::linux_

#endif
