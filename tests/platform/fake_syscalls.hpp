// A replacement for the system calls of the Linux backends.
//
// FakePpdev behaves as the kernel's ppdev driver over a PC-style port does
// (drivers/char/ppdev.c on top of parport_pc):
//   - every register ioctl fails with EINVAL until the port is claimed;
//     PPEXCL is only accepted before PPCLAIM;
//   - PPCLAIM registers the device: after PPEXCL that fails with ENXIO
//     while another driver is registered on the port (otherDriver) or holds
//     it (holder); a shared PPCLAIM on a port another driver holds would
//     sleep until the holder lets go: the fake counts it (sleptInClaim) and
//     returns EINTR, as a signal would end that sleep;
//   - claiming restores the device's saved port state: Control 0x0C (nInit,
//     nSelectIn), data lines forward;
//   - PPRCONTROL returns the driver's copy of Control bits 0-3; bits 4-7 read 0;
//   - PPWCONTROL changes only bits 0-3 of the driver's copy and writes the
//     whole copy to the port; a value with bit 5 set first turns the data
//     lines around to reverse, as parport_pc does;
//   - PPDATADIR sets the direction (bit 5 of the port's Control);
//   - PPRSTATUS and PPRDATA read the port, PPWDATA writes it.
// The "port" is any PortIo, normally a simulated box on a sim::PortBus.
//
// FakeSyscalls serves files (/proc/sys/dev/parport/..., /proc/ioports),
// device nodes (each with a FakePpdev behind it), the paths that exist
// (/sys/bus, and /sys/bus/parport/... for each parport added), hidden trees
// (a tmpfs mounted over them: nothing below exists), injected errors,
// ioperm/inb/outb over a PortIo, /dev/mem as a duplicate of a memfd, whose
// mmap is the real one, and a monotonic clock that advances by a fixed step
// at every reading and never otherwise. It records every call in order with
// the clock's time and is safe to use from several threads.
#ifndef LUMENIO_TESTS_PLATFORM_FAKE_SYSCALLS_HPP
#define LUMENIO_TESTS_PLATFORM_FAKE_SYSCALLS_HPP

#include "platform/linux/linux_hardware.hpp"

#include <lumenio/port_io.hpp>

#include <cerrno>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lumenio::platform::testing {

/// One ioctl as the driver saw it: the request and the byte (or int) it
/// carried in or out.
struct Ioctl {
    unsigned long request = 0;
    int value = 0;
    friend bool operator==(const Ioctl&, const Ioctl&) = default;
};
std::string ioctlName(unsigned long request);
void PrintTo(const Ioctl& call, std::ostream* out);

class FakePpdev {
  public:
    FakePpdev(PortIo& port, std::uint16_t base) noexcept : port_(&port), base_(base) {}

    /// The ioctl as the driver handles it: 0 or -errno.
    int ioctl(unsigned long request, void* argument);

    // Injected behaviour.
    int claimError = 0;       ///< PPCLAIM fails with -claimError
    bool unplugged = false;   ///< every ioctl fails with ENODEV (the port went away)
    bool otherDriver = false; ///< another driver (lp, an idle ppdev client) is registered
    std::string holder;       ///< the driver holding the port ("" none), as devices/active names it
    std::uint8_t stateAtClaim = 0x0C; ///< Control as the claim restores it (nInit, nSelectIn)

    // What the driver saw.
    std::vector<Ioctl> log;     ///< every ioctl that succeeded, in order
    std::vector<Ioctl> refused; ///< every ioctl that failed, in order
    int invalidBeforeClaim = 0; ///< register ioctls refused with EINVAL before PPCLAIM
    bool claimed = false;
    bool exclusive = false;
    int sleptInClaim = 0;         ///< PPCLAIMs that would have slept until the holder let go
    bool everReversed = false;    ///< the data lines were turned to reverse at some point
    std::uint8_t controlCopy = 0; ///< the driver's copy of the Control register

  private:
    void writeControl(std::uint8_t value);

    PortIo* port_;
    std::uint16_t base_;
};

class FakeSyscalls final : public linux_::Syscalls {
  public:
    /// One call as the fake saw it.
    struct Call {
        std::string what; ///< "open", "ioctl", "ioperm", "inb", "clock", ...
        std::string path;
        unsigned long number = 0; ///< ioctl request, port address, ioperm base
        int value = 0;            ///< open flags, byte written or read, ...
        std::thread::id thread;
        std::int64_t time = 0; ///< the fake clock when the call was made
    };

    /// Shows /proc/sys/dev/parport/parport<n>/base-addr with `baseAddr`, the
    /// parport driver's /proc/sys/dev/parport/default, a device node
    /// /dev/parport<n> with `device` behind it (none: nullptr) and its
    /// devices/active file (the device's holder, or "none").
    void addParport(int n, std::string baseAddr, FakePpdev* device);
    void setFile(const std::string& path, std::string text);
    /// The path exists (a directory, say) without being a file.
    void addPath(const std::string& path);
    /// Nothing at or below `prefix` exists any more, as under a tmpfs
    /// mounted there (devices/active files included).
    void hide(const std::string& prefix);
    /// open(path), and so reading it, fails with -error (0: no longer).
    void setOpenError(const std::string& path, int error);
    /// The clock's step per reading, in nanoseconds (default 250).
    void setClockStep(std::int64_t nanoseconds);
    /// ioperm's result: 0 or -errno.
    void setIoperm(int result);
    /// What inb/outb reach once ioperm granted a port.
    void setPortHardware(PortIo* hardware);
    /// open("/dev/mem") returns a duplicate of `fd`.
    void setDevMem(int fd);
    /// mmap fails with `error`.
    void setMmapError(int error);

    [[nodiscard]] std::vector<Call> calls() const;
    [[nodiscard]] std::size_t callCount() const;
    [[nodiscard]] std::size_t count(std::string_view what) const;
    /// Fake descriptors that are open.
    [[nodiscard]] std::size_t openDevices() const;
    /// The last mmap's arguments.
    struct MmapCall {
        std::size_t length = 0;
        int protection = 0;
        int flags = 0;
        std::int64_t offset = 0;
        void* address = nullptr;
    };
    [[nodiscard]] MmapCall lastMmap() const;
    [[nodiscard]] std::vector<std::pair<void*, std::size_t>> munmaps() const;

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
    int exists(const char* path) noexcept override;
    std::int64_t monotonicNanoseconds() noexcept override;

  private:
    static constexpr int kFirstDeviceFd = 1000;

    void note(std::string what, std::string path, unsigned long number, int value);
    [[nodiscard]] bool hidden(std::string_view path) const;

    mutable std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::map<std::string, FakePpdev*> nodes_;
    std::map<std::string, FakePpdev*> activeFiles_; ///< devices/active of each node
    std::map<std::string, int> openErrors_;
    std::set<std::string> paths_{"/sys/bus"};
    std::vector<std::string> hidden_;
    std::int64_t now_ = 1'000'000;
    std::int64_t clockStep_ = 250;
    std::map<int, FakePpdev*> devices_; ///< open fake descriptors
    int nextFd_ = kFirstDeviceFd;
    int ioperm_ = -ENOSYS;
    PortIo* hardware_ = nullptr;
    int devMem_ = -1;
    int mmapError_ = 0;
    std::vector<Call> calls_;
    MmapCall lastMmap_{};
    std::vector<std::pair<void*, std::size_t>> munmaps_;
};

} // namespace lumenio::platform::testing

#endif
