// The parallel-port backend: for each of the three bases, ppdev, direct I/O
// or a floating bus.
//
// The first access of a base opens it:
//   1. ppdev: the /dev/parportN whose /proc/sys/dev/parport/parportN/base-addr
//      starts with the base (printed in decimal) is opened, claimed with
//      PPCLAIM and set to the forward direction with PPDATADIR. Needs
//      read/write access to the device node, normally membership of group
//      `lp`; no root. Where /proc/sys/dev/parport cannot be read (hidden by
//      a mount namespace or a container), the kernel's I/O-port reservations
//      in /proc/ioports, which show their addresses to root, name the
//      parportN that has the base.
//   2. Direct I/O: only where it is known that no kernel driver has the base
//      (no parport driver loaded, no parport with the base, or a parport
//      without a /dev/parportN node that nobody holds): ioperm(base, 3) and
//      inb/outb. Needs root or CAP_SYS_RAWIO and a kernel with ioperm (x86
//      only) and without lockdown. A port that the kernel's parport driver
//      has is never written around it: where ppdev refuses the port (held by
//      another program, no permission, a failed claim) the base floats.
//   3. Otherwise the port floats: reads return 0xFF, writes are dropped, and
//      no system call is made for it until the next DMXINIT of the base.
//
// Whether a kernel driver has the base is read from the kernel's own view:
// the parports' base-addr files, /proc/ioports (a driver such as parport_pc
// reserves the registers it drives), /sys/bus/parport and the /dev/parportN
// nodes. Where that view cannot be read (base-addr unreadable, or
// /proc/sys/dev/parport missing while the parport driver is loaded, and
// /proc/ioports without addresses), the base floats with that reason: it
// may be a driver's.
//
// A base that floats after its opening (no driver, no access, held) is
// opened again when DMXINIT registers it (PortIo::registering), so a port
// whose driver was loaded or whose holder let go since is picked up then. A
// base that was opened (ppdev or direct I/O) stays so for the life of the
// object, and so does one whose device went away (its descriptor may still
// be in use by another thread).
//
// The claim never waits. ppdev's PPCLAIM sleeps for as long as another
// device holds the port, and ppdev serialises every ioctl of every port on
// one lock, so a waiting claim also stalls the holder. Therefore:
//   - /proc/sys/dev/parport/parportN/devices/active names the holder: a port
//     that shows one is reported held, without any ioctl (where it cannot
//     be read, only the exclusive registration below is tried);
//   - the device is registered exclusively (PPEXCL, then PPCLAIM). The
//     kernel grants that only when no other driver is registered on the port,
//     and then nobody else can hold or later claim it, so the claim cannot
//     wait. The exclusive registration also keeps later clients off the
//     port: their registration fails at once instead of waiting;
//   - where another driver is registered (lp, an idle ppdev client), the
//     registration fails with ENXIO; only if `active` is read again and
//     shows no holder is the port claimed shared on a new descriptor
//     (ParportOptions::exclusive forbids this). Where `active` cannot be
//     read, the port may be held: it is reported so and not claimed.
//     Between reading `active` and the shared claim another driver could
//     take the port; the kernel offers no claim that fails instead of
//     waiting, so this window of a few system calls remains.
//   - an interrupted PPCLAIM (EINTR) is never repeated: the descriptor is
//     closed, which takes the device off the port's wait list, and the base
//     floats. Repeating it puts the device on the wait list twice, and the
//     6.1 kernel then dereferences a null pointer in parport_release when the
//     holder lets go.
//
// How a register access becomes a ppdev ioctl (one ioctl per access that
// reaches the lines):
//   read  base+0 (Data)    -> PPRDATA      (the core never reads Data)
//   read  base+1 (Status)  -> PPRSTATUS    (the status lines as they are)
//   read  base+2 (Control) -> no ioctl     (our copy of bits 0-3; bits 4-7
//                                           read 0, as PPRCONTROL gives them)
//   write base+0 (Data)    -> PPWDATA
//   write base+1 (Status)  -> dropped      (read-only register; ppdev has no
//                                           ioctl for it)
//   write base+2 (Control) -> PPWCONTROL with value & 0x0F; the copy becomes
//                             value & 0x0F
// PPRCONTROL never reaches the port either: the driver answers it from its
// own copy. So the backend reads it once, at the claim, to seed its copy,
// and answers every later Control read itself, which saves an ioctl for 9 of
// the 13 accesses of a level byte.
//
// The strobe keeps its length. A level byte's nStrobe pulse is timed by
// eight Control reads, about 8 us on a real port, where each read is a bus
// cycle of about 1 us. Through ppdev those reads reach no port, so a Control
// write that clears nStrobe waits, spinning on the monotonic clock, until
// kStrobeHoldNanoseconds have passed since the write that set it returned.
// Direct I/O needs no hold: its reads are the bus cycles themselves.
//
// ppdev writes only bits 0-3 of Control and turns the data lines around to
// reverse when it is handed bit 5, so bits 4-7 are never passed. What the
// port sees in bit 4 is the driver's: ppdev sets the interrupt enable at the
// claim and keeps it in every Control write. At the claim the kernel itself
// writes Control (its saved state, nInit and nSelectIn set, interrupt enable
// on) before the library's first access. With direct I/O every access is the
// one inb/outb on the register itself, and Control writes keep bit 4 as read
// (a previous ppdev session may have left it set). The core never looks at
// bit 4 (see src/hw/link.hpp): a box sees the same lines either way.
//
// ioperm() grants I/O ports to the calling thread only. The direct-I/O backend
// therefore repeats it once in every thread that reaches a port, so a port
// opened on one thread does not fault on another. Which thread holds which
// grant is one word per base in initial-exec thread-local storage, so the
// per-access check is a load and a compare, with no call.
#ifndef LUMENIO_PLATFORM_LINUX_PARPORT_IO_HPP
#define LUMENIO_PLATFORM_LINUX_PARPORT_IO_HPP

#include "platform/linux/syscalls.hpp"

#include <lumenio/port_io.hpp>
#include <lumenio/registers.hpp>
#include <lumenio/slots.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace lumenio::platform::linux_ {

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
    NoDriver,         ///< no /proc/sys/dev/parport: "modprobe parport_pc ppdev"
    NoParport,        ///< "no /dev/parportN has base 0x378"
    NoDeviceNode,     ///< "/dev/parport0 missing: load the ppdev module"
    PermissionDenied, ///< "permission denied on /dev/parport0: add the user to group lp"
    OpenFailed,       ///< "cannot open /dev/parport0: <error>"
    Held,             ///< "/dev/parport0 is held by another program (lp0)"
    HeldOrUnknown,    ///< another driver is registered and devices/active cannot be read
    ClaimFailed,      ///< "PPCLAIM on /dev/parport0 failed: <error>" (or PPEXCL, PPDATADIR)
    Lost,             ///< "PPRSTATUS on /dev/parport0 failed: <error>": the port vanished
    Reserved,         ///< another kernel driver reserves the base in /proc/ioports
    ViewUnreadable,   ///< the kernel's view cannot tell whether a driver has the base
};

/// What of the kernel's view of the parallel ports could not be read, for
/// PpdevReason::ViewUnreadable.
enum class ViewGap : std::uint8_t {
    None,
    BaseAddr, ///< parportN's base-addr (N in PortStatus::gapParport)
    Tree,     ///< /proc/sys/dev/parport, while the parport driver is loaded
    NoSysfs,  ///< no /proc/sys/dev/parport, and no /sys/bus to tell whether parport is loaded
};

/// What /proc/ioports gave.
enum class IoportsView : std::uint8_t {
    NotRead,     ///< not needed: the base-addr files answered
    Unreadable,  ///< missing, empty or cut off before the base
    NoAddresses, ///< read, but its addresses are shown only to root
    Read,        ///< read with the reservations' addresses
};

/// Why direct I/O does or does not serve a base.
enum class DirectIoReason : std::uint8_t {
    NotTried,    ///< not needed (ppdev serves the base) or not opened yet
    Granted,     ///< "direct I/O through ioperm"
    Disabled,    ///< "direct I/O not enabled" (ParportOptions::directIo false)
    KernelOwns,  ///< the kernel's parport driver has the port: never written around it
    Unknown,     ///< the kernel's view cannot rule out a driver on the port
    NoPrivilege, ///< "no privilege for ioperm: run as root or grant CAP_SYS_RAWIO"
    LockedDown,  ///< the kernel's lockdown refuses ioperm, even to root
    NoIoperm,    ///< "kernel without ioperm"
    Failed,      ///< "ioperm failed: <error>"
};

/// The state of one parallel-port base, as the tool's probe prints it.
struct PortStatus {
    std::uint16_t base = 0;
    PortBackend backend = PortBackend::Unopened;
    PpdevReason ppdev = PpdevReason::NotTried;
    DirectIoReason directIo = DirectIoReason::NotTried;
    Lockdown lockdown = Lockdown::None; ///< for DirectIoReason::LockedDown
    ViewGap gap = ViewGap::None;        ///< for PpdevReason::ViewUnreadable
    IoportsView ioports = IoportsView::NotRead;
    int device = -1;             ///< N of /dev/parportN, -1 when none was found
    int gapParport = -1;         ///< N of the parport whose base-addr cannot be read
    int ppdevError = 0;          ///< errno of the failing ppdev call
    int directIoError = 0;       ///< errno of the failing ioperm
    const char* failedCall = ""; ///< ioctl name for ClaimFailed and Lost
    /// The holder's name from devices/active for Held, the reserving
    /// driver's from /proc/ioports for Reserved ("" when unknown).
    std::array<char, 24> holder{};
};

struct ParportOptions {
    /// Claim only with an exclusive registration (PPEXCL): where another
    /// driver is registered on the port, ppdev does not serve it.
    bool exclusive = false;
    bool directIo = true; ///< use ioperm where ppdev cannot serve the base at all
};

namespace detail {
/// Per thread, for each base: the grant (see BasicParportIo::Port::grant)
/// this thread's ioperm holds, or that grant + 1 when ioperm refused it here.
[[gnu::tls_model("initial-exec")]] extern thread_local constinit std::array<std::uint64_t, 3>
    threadGrants;
} // namespace detail

/// The three parallel-port bases over ppdev, direct I/O or nothing.
///
/// Construction makes no system call; each base is opened on its first
/// access (again at a DMXINIT while it floats, see registering), under a
/// lock of its own, so different bases may be used from different threads
/// at once. After that an access costs one atomic load plus the ioctl (or,
/// with direct I/O, a thread-local load, a compare and the inb/outb); a
/// ppdev Control read costs no ioctl, a floating base no system call.
/// Addresses other than base+0..2 of the three bases float. An ioctl that
/// fails on an opened port (the device went away) makes that base float.
///
/// `Sys` is Syscalls (tests replace the calls) or RealSyscalls, whose inb
/// and outb the compiler then puts inline into every access.
template <class Sys> class BasicParportIo final : public lumenio::PortIo {
  public:
    explicit constexpr BasicParportIo(Sys& sys, ParportOptions options = {}) noexcept
        : sys_(&sys), options_(options) {}
    /// Releases and closes the ppdev devices opened.
    ~BasicParportIo();
    BasicParportIo(const BasicParportIo&) = delete;
    BasicParportIo& operator=(const BasicParportIo&) = delete;
    BasicParportIo(BasicParportIo&&) = delete;
    BasicParportIo& operator=(BasicParportIo&&) = delete;

    std::uint8_t in(std::uint16_t address) noexcept override {
        const int index = indexOf(address);
        if (index < 0) {
            return kFloatingBus;
        }
        const Port& port = ports_[static_cast<std::size_t>(index)];
        switch (port.backend.load(std::memory_order_acquire)) {
        case PortBackend::DirectIo:
            if (detail::threadGrants[static_cast<std::size_t>(index)] == port.grant) [[likely]] {
                return sys_->inb(address);
            }
            return grantThisThread(index) ? sys_->inb(address) : kFloatingBus;
        case PortBackend::Ppdev:
            return readPpdev(index, address);
        case PortBackend::Unopened:
            openPort(index);
            return in(address);
        case PortBackend::Floating:
            break;
        }
        return kFloatingBus;
    }

    void out(std::uint16_t address, std::uint8_t value) noexcept override {
        const int index = indexOf(address);
        if (index < 0) {
            return;
        }
        const Port& port = ports_[static_cast<std::size_t>(index)];
        switch (port.backend.load(std::memory_order_acquire)) {
        case PortBackend::DirectIo:
            if (detail::threadGrants[static_cast<std::size_t>(index)] == port.grant ||
                grantThisThread(index)) [[likely]] {
                sys_->outb(address, value);
            }
            return;
        case PortBackend::Ppdev:
            writePpdev(index, address, value);
            return;
        case PortBackend::Unopened:
            openPort(index);
            out(address, value);
            return;
        case PortBackend::Floating:
            return;
        }
    }

    /// DMXINIT registers `base`: a base that floats since its opening (no
    /// driver, no access, held; not one whose device went away) is opened
    /// again now. An unopened base waits for its first access, an opened
    /// one stays as it is.
    void registering(std::uint16_t base) noexcept override;

    /// Opens `base` as its first access would (a no-op once opened) and
    /// returns its status. A base that is none of the three floats.
    PortStatus open(std::uint16_t base) noexcept;
    /// The status of `base` without opening it.
    [[nodiscard]] PortStatus status(std::uint16_t base) const noexcept;

    /// /proc/sys/dev/parport/parportN is searched for N in [0, kMaxParports).
    static constexpr int kMaxParports = 16;
    /// Through ppdev, nStrobe stays set at least this long (eight reads of
    /// a real port).
    static constexpr std::int64_t kStrobeHoldNanoseconds = 8000;

  private:
    static constexpr std::uint8_t kFloatingBus = 0xFF;

    struct Port {
        std::atomic<PortBackend> backend{PortBackend::Unopened};
        mutable std::mutex mutex;
        int fd = -1;
        /// Identifies this opening for direct I/O (even, never 0); a thread
        /// whose detail::threadGrants entry differs calls ioperm first.
        std::uint64_t grant = 0;
        PortStatus status{};
        /// ppdev: the Control register as the port has it (bits 0-3), which
        /// Control reads return.
        std::atomic<std::uint8_t> control{0};
        /// ppdev: the monotonic time at which the write that set nStrobe
        /// returned.
        std::atomic<std::int64_t> strobeSetAt{0};
    };

    /// Slot of the base `address` belongs to (base+0..2), or -1.
    static constexpr int indexOf(std::uint16_t address) noexcept {
        for (std::size_t i = 0; i < kLptBases.size(); ++i) {
            const int offset = static_cast<int>(address) - kLptBases[i];
            if (offset >= 0 && offset <= reg::Control) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    PortBackend openPort(int index) noexcept;
    PortBackend openLocked(int index) noexcept;
    void holdStrobe(const Port& port) noexcept;
    bool tryDirectIo(int index, PortStatus& status) noexcept;
    bool grantThisThread(int index) noexcept;
    void lose(int index, const char* call, int error) noexcept;
    std::uint8_t readPpdev(int index, std::uint16_t address) noexcept;
    void writePpdev(int index, std::uint16_t address, std::uint8_t value) noexcept;

    Sys* sys_;
    ParportOptions options_;
    std::array<Port, 3> ports_{};
};

extern template class BasicParportIo<Syscalls>;
extern template class BasicParportIo<RealSyscalls>;

/// The backend over replaceable system calls (the tool's probe, tests).
using ParportIo = BasicParportIo<Syscalls>;

} // namespace lumenio::platform::linux_

#endif
