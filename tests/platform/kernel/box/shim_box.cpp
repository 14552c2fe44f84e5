// The simulated box of the QEMU shim: a BoxHost answering the ppdev ioctls
// that QEMU's parallel character device makes, with the host's monotonic
// clock for the strobe times.
#include "shim_box.h"

#include "box_host.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <linux/ioctl.h>
#include <linux/ppdev.h>
#include <memory>

namespace {

using lumenio::kernel_box::BoxHost;

// Holds stderr when no log file could be opened, so it must not be closed blindly.
std::FILE* logFile = nullptr;
// Set from lumenio_box_start to lumenio_box_finish; while it is null, ioctls get -EIO and marks
// are dropped.
std::unique_ptr<BoxHost> host;

std::uint64_t monotonicNs() {
    timespec t{};
    (void)clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ULL +
           static_cast<std::uint64_t>(t.tv_nsec);
}

std::uint8_t byteArg(void* arg) {
    return *static_cast<unsigned char*>(arg);
}

} // namespace

extern "C" void lumenio_box_start() {
    // A second open of the port keeps the running box; opening the log again with "w" would
    // truncate it.
    if (host) {
        return;
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): QEMU sets no variable while it runs
    const char* path = std::getenv("LUMENIO_BOX_LOG");
    logFile = path != nullptr ? std::fopen(path, "w") : nullptr;
    if (logFile == nullptr) {
        logFile = stderr;
    }
    host = std::make_unique<BoxHost>(logFile, monotonicNs);
}

extern "C" int lumenio_box_ioctl(unsigned long request, void* arg) {
    if (!host) {
        return -EIO;
    }
    switch (request) {
    case PPCLAIM:
    case PPRELEASE:
    case PPYIELD:
    case PPEXCL:
    case PPSETMODE:
    case PPNEGOT:
    case PPSETPHASE:
    case PPSETFLAGS:
    case PPSETTIME:
        // These requests are accepted without touching the box, so QEMU's setup of the port
        // succeeds.
        return 0;
    case PPGETMODE:
    case PPGETPHASE:
    case PPGETFLAGS:
    case PPGETMODES:
        *static_cast<int*>(arg) = 0;
        return 0;
    case PPRSTATUS:
        *static_cast<unsigned char*>(arg) = host->readStatus();
        return 0;
    case PPRDATA:
        *static_cast<unsigned char*>(arg) = host->readData();
        return 0;
    case PPRCONTROL:
        *static_cast<unsigned char*>(arg) = host->cachedControl() & 0x0FU;
        return 0;
    case PPWDATA:
        host->writeData(byteArg(arg));
        return 0;
    case PPWCONTROL:
        host->writeControl(byteArg(arg));
        return 0;
    case PPFCONTROL: {
        const auto* frob = static_cast<const ppdev_frob_struct*>(arg);
        // Works from the cached control value: the mask bits are cleared, then val is XORed in.
        // Cached 0x0C with mask 0x01 and val 0x01 gives 0x0D; a val bit outside the mask toggles
        // that bit.
        host->writeControl(
            static_cast<std::uint8_t>((host->cachedControl() & ~frob->mask) ^ frob->val));
        return 0;
    }
    case PPDATADIR:
        host->direction(*static_cast<int*>(arg) != 0);
        return 0;
    default:
        // The shim's ioctl() turns this into -1 with errno set to ENOTTY.
        return -ENOTTY;
    }
}

extern "C" void lumenio_box_mark(const char* line) {
    if (host) {
        host->mark(line);
    }
}

// The host finishes while the log it was given is still open. Both pointers end up null, so a
// repeated call does nothing and a later start makes a new box.
extern "C" void lumenio_box_finish() {
    if (host) {
        host->finish();
    }
    if (logFile != nullptr && logFile != stderr) {
        (void)std::fclose(logFile);
    }
    logFile = nullptr;
    host.reset();
}
