// Linux backends of the two hardware seams, reached from user space without a
// kernel module of our own.
//
// Parallel ports (ParportIo). For each of the three bases the first access
// opens the port, once:
//   1. ppdev: the /dev/parportN whose /proc/sys/dev/parport/parportN/base-addr
//      starts with the base (printed in decimal) is opened, claimed with
//      PPCLAIM (shared with the kernel's other parport drivers unless
//      ParportOptions::exclusive asks for PPEXCL first) and set to the forward
//      direction with PPDATADIR. Needs read/write access to the device node,
//      normally membership of group `lp`; no root.
//   2. Direct I/O: where ppdev gives no port, ioperm(base, 3) and inb/outb.
//      Needs root or CAP_SYS_RAWIO and a kernel with ioperm (x86 only).
//   3. Otherwise the port floats: reads return 0xFF, writes are dropped, and
//      no system call is made for it again.
//
// How a register access becomes a ppdev ioctl (one ioctl per access):
//   read  base+0 (Data)    -> PPRDATA      (the core never reads Data)
//   read  base+1 (Status)  -> PPRSTATUS    (the status lines as they are)
//   read  base+2 (Control) -> PPRCONTROL   (the driver's copy of bits 0-3;
//                                           bits 4-7 read 0)
//   write base+0 (Data)    -> PPWDATA
//   write base+1 (Status)  -> dropped      (read-only register; ppdev has no
//                                           ioctl for it)
//   write base+2 (Control) -> PPWCONTROL with value & 0x0F
// ppdev writes only bits 0-3 of Control and turns the data lines around to
// reverse when it is handed bit 5, so bits 4-7 are never passed (bit 4, the
// interrupt enable, is ignored by ppdev anyway). The core's read-modify-write
// of Control reads bits 4-7 as 0 and writes them as 0, which is what it wants:
// bits 5-7 cleared, bit 4 written back as read. With direct I/O every access
// is the one inb/outb on the register itself.
//
// ioperm() grants I/O ports to the calling thread only. The direct-I/O backend
// therefore repeats it once in every thread that reaches a port, so a port
// opened on one thread does not fault on another.
//
// Card window (DevMemWindow). The first access inside the upper memory area
// maps all of 0xA0000-0xFFFFF from /dev/mem (O_RDWR | O_SYNC, MAP_SHARED),
// once; needs root or CAP_SYS_RAWIO. Nothing outside that area is ever mapped:
// accesses outside it float without opening anything. Each access is one
// volatile byte load or store on the mapping, so the compiler neither caches,
// merges, drops nor reorders window accesses against each other; a compiler
// barrier on each side of every access also keeps ordinary memory operations
// of the caller from moving across it. With O_SYNC the kernel maps the area
// uncached, where x86 performs the accesses in program order on the bus.
//
// Every backend records why it is what it is (PortStatus, MemoryStatus and
// describe()), which `lumenio probe` prints.
//
// All system calls go through Syscalls, which tests replace.
#ifndef LUMENIO_PLATFORM_LINUX_LINUX_HARDWARE_HPP
#define LUMENIO_PLATFORM_LINUX_LINUX_HARDWARE_HPP

#include <lumenio/physical_memory.hpp>
#include <lumenio/port_io.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace lumenio::platform::linux_ {

/// The system calls the backends make. Failures are returned as -errno, the
/// kernel's own convention, so that a replacement need not touch errno.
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
    /// ioctl(2): the call's non-negative result, or -errno.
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

  protected:
    ~Syscalls() = default;
};

/// The operating system's own calls. Stateless.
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
    std::uint8_t inb(std::uint16_t port) noexcept override;
    void outb(std::uint16_t port, std::uint8_t value) noexcept override;
    long readFile(const char* path, char* buffer, std::size_t size) noexcept override;
};

/// A process-wide RealSyscalls.
Syscalls& realSyscalls() noexcept;

// ---------------------------------------------------------------------------
// Parallel ports

/// What stands behind a parallel-port base.
enum class PortBackend : std::uint8_t {
    Unopened, ///< not accessed yet
    Ppdev,    ///< /dev/parportN through ppdev ioctls
    DirectIo, ///< inb/outb after ioperm
    Floating, ///< nothing: reads 0xFF, writes dropped
};

/// Why ppdev does or does not serve a base.
enum class PpdevReason : std::uint8_t {
    NotTried,         ///< the base has not been opened yet
    Claimed,          ///< "ppdev on /dev/parport0"
    NoParport,        ///< "no /dev/parportN has base 0x378"
    NoDeviceNode,     ///< "/dev/parport0 missing: load the ppdev module"
    PermissionDenied, ///< "permission denied on /dev/parport0: add the user to group lp"
    OpenFailed,       ///< "cannot open /dev/parport0: <error>"
    ClaimFailed,      ///< "PPCLAIM on /dev/parport0 failed: <error>" (or PPEXCL, PPDATADIR)
    Lost,             ///< "PPRSTATUS on /dev/parport0 failed: <error>": the port vanished
};

/// Why direct I/O does or does not serve a base.
enum class DirectIoReason : std::uint8_t {
    NotTried,    ///< not needed (ppdev serves the base) or not opened yet
    Granted,     ///< "direct I/O through ioperm"
    Disabled,    ///< "direct I/O not enabled" (ParportOptions::directIo false)
    NoPrivilege, ///< "no privilege for ioperm: run as root or grant CAP_SYS_RAWIO"
    NoIoperm,    ///< "kernel without ioperm"
    Failed,      ///< "ioperm failed: <error>"
};

/// The state of one parallel-port base, as the tool's probe prints it.
struct PortStatus {
    std::uint16_t base = 0;
    PortBackend backend = PortBackend::Unopened;
    PpdevReason ppdev = PpdevReason::NotTried;
    DirectIoReason directIo = DirectIoReason::NotTried;
    int device = -1;             ///< N of /dev/parportN, -1 when none was found
    int ppdevError = 0;          ///< errno of the failing ppdev call
    int directIoError = 0;       ///< errno of the failing ioperm
    const char* failedCall = ""; ///< ioctl name for ClaimFailed and Lost
};

/// One line of text: what serves the base, and why nothing better does.
/// Examples: "0x378: ppdev on /dev/parport0";
/// "0x278: absent: no /dev/parportN has base 0x278; no privilege for ioperm:
/// run as root or grant CAP_SYS_RAWIO".
std::string describe(const PortStatus& status);
std::string describe(PpdevReason reason, const PortStatus& status);
std::string describe(DirectIoReason reason, const PortStatus& status);

struct ParportOptions {
    bool exclusive = false; ///< PPEXCL before PPCLAIM: no other driver shares the port
    bool directIo = true;   ///< fall back to ioperm where ppdev gives no port
};

/// The three parallel-port bases over ppdev, direct I/O or nothing.
///
/// Construction makes no system call; each base is opened on its first
/// access, once, under a lock of its own, so different bases may be used
/// from different threads at once. After that an access costs one atomic
/// load plus the ioctl (or inb/outb); a floating base costs no system call.
/// Addresses other than base+0..2 of the three bases float. An ioctl that
/// fails on an opened port (the device went away) makes that base float.
class ParportIo final : public lumenio::PortIo {
  public:
    explicit constexpr ParportIo(Syscalls& sys, ParportOptions options = {}) noexcept
        : sys_(&sys), options_(options) {}
    /// Releases and closes the ppdev devices opened.
    ~ParportIo();
    ParportIo(const ParportIo&) = delete;
    ParportIo& operator=(const ParportIo&) = delete;
    ParportIo(ParportIo&&) = delete;
    ParportIo& operator=(ParportIo&&) = delete;

    std::uint8_t in(std::uint16_t address) noexcept override;
    void out(std::uint16_t address, std::uint8_t value) noexcept override;

    /// Opens `base` as its first access would (a no-op once opened) and
    /// returns its status. A base that is none of the three floats.
    PortStatus open(std::uint16_t base) noexcept;
    /// The status of `base` without opening it.
    [[nodiscard]] PortStatus status(std::uint16_t base) const noexcept;

    /// /proc/sys/dev/parport/parportN is searched for N in [0, kMaxParports).
    static constexpr int kMaxParports = 16;

  private:
    struct Port {
        std::atomic<PortBackend> backend{PortBackend::Unopened};
        mutable std::mutex mutex;
        int fd = -1;
        std::uint64_t grant = 0; ///< identifies this opening for the per-thread ioperm
        PortStatus status{};
    };

    PortBackend backendOf(int index) noexcept;
    PortBackend openPort(int index) noexcept;
    bool tryPpdev(int index, PortStatus& status) noexcept;
    bool tryDirectIo(int index, PortStatus& status) noexcept;
    bool grantThisThread(int index) noexcept;
    void lose(int index, const char* call, int error) noexcept;
    std::uint8_t readPpdev(int index, unsigned long request, const char* call) noexcept;
    void writePpdev(int index, unsigned long request, const char* call,
                    std::uint8_t value) noexcept;

    Syscalls* sys_;
    ParportOptions options_;
    std::array<Port, 3> ports_{};
};

// ---------------------------------------------------------------------------
// Card window

/// Why the card window is, or is not, mapped.
enum class MemoryReason : std::uint8_t {
    NotOpened,   ///< no card access yet
    Mapped,      ///< "0xA0000-0xFFFFF mapped from /dev/mem"
    NoDevMem,    ///< "no /dev/mem on this system"
    NoPrivilege, ///< "no privilege for /dev/mem: run as root or grant CAP_SYS_RAWIO"
    OpenFailed,  ///< "cannot open /dev/mem: <error>"
    MapFailed,   ///< "cannot map 0xA0000-0xFFFFF of /dev/mem: <error>"
};

struct MemoryStatus {
    MemoryReason reason = MemoryReason::NotOpened;
    int error = 0; ///< errno of the failing call
};

/// "card window: ..." with the text of the reason.
std::string describe(const MemoryStatus& status);

/// The upper memory area 0xA0000-0xFFFFF through one shared mapping of
/// /dev/mem, made on the first access inside it. Accesses outside the area,
/// and every access where the mapping cannot be made, float.
class DevMemWindow final : public lumenio::PhysicalMemory {
  public:
    static constexpr std::uint32_t kWindowBegin = lumenio::kUpperMemoryBegin;
    static constexpr std::uint32_t kWindowSize = lumenio::kUpperMemoryEnd - kWindowBegin;

    explicit constexpr DevMemWindow(Syscalls& sys) noexcept : sys_(&sys) {}
    /// Unmaps the window.
    ~DevMemWindow();
    DevMemWindow(const DevMemWindow&) = delete;
    DevMemWindow& operator=(const DevMemWindow&) = delete;
    DevMemWindow(DevMemWindow&&) = delete;
    DevMemWindow& operator=(DevMemWindow&&) = delete;

    std::uint8_t read(std::uint32_t address) noexcept override;
    void write(std::uint32_t address, std::uint8_t value) noexcept override;

    /// Maps the window as the first access would (a no-op once tried) and
    /// returns the status.
    MemoryStatus open() noexcept;
    [[nodiscard]] MemoryStatus status() const noexcept;

  private:
    enum class State : std::uint8_t { Unopened, Mapped, Floating };

    volatile std::uint8_t* window() noexcept;
    State openWindow() noexcept;

    Syscalls* sys_;
    std::atomic<State> state_{State::Unopened};
    mutable std::mutex mutex_;
    volatile std::uint8_t* window_ = nullptr;
    MemoryStatus status_{};
};

// ---------------------------------------------------------------------------
// The process-wide instances behind lumenio::host (the shared library's
// hardware), for the tool's probe. They live until the process ends.

ParportIo& hostPorts() noexcept;
DevMemWindow& hostMemory() noexcept;

} // namespace lumenio::platform::linux_

#endif
