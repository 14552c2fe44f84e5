// Texts of the backends' states, as the tool's probe prints them.
#include "platform/linux/reasons.hpp"

#include <lumenio/slots.hpp>
#include <lumenio/text.hpp>

#include <array>
#include <cstdio>
#include <system_error>

namespace lumenio::platform::linux_ {

namespace {

using text::hex;

// Expects a positive errno value, as generic_category() knows them: 13 (EACCES) gives "Permission
// denied". The -errno form that Syscalls returns must be negated before it gets here.
std::string errorText(int error) {
    return std::generic_category().message(error);
}

// Builds the path from status.device, so 0 gives "/dev/parport0". Reasons that found no matching
// device, such as NoParport, name the base instead.
std::string deviceName(const PortStatus& status) {
    return "/dev/parport" + std::to_string(status.device);
}

/// What of the kernel's view could not be read, for ViewUnreadable.
std::string viewGap(const PortStatus& status) {
    std::string text;
    switch (status.gap) {
    case ViewGap::BaseAddr:
        text = "/proc/sys/dev/parport/parport" + std::to_string(status.gapParport) +
               "/base-addr cannot be read";
        break;
    case ViewGap::Tree:
        text = "/proc/sys/dev/parport is hidden or unreadable while the parport driver is loaded";
        break;
    case ViewGap::NoSysfs:
        text = "no /proc/sys/dev/parport, and no /sys/bus to tell whether the parport driver is "
               "loaded";
        break;
    case ViewGap::None:
        break;
    }
    // This half is added whatever the gap was. Only NoAddresses gets the first wording; each other
    // IoportsView value reads as "cannot be read".
    text += status.ioports == IoportsView::NoAddresses
                ? "; /proc/ioports shows its addresses only to root"
                : "; /proc/ioports cannot be read";
    return text;
}

// Everything but Confidentiality, None included, comes out as "integrity", so call this only where
// the reason is already LockedDown.
const char* lockdownName(Lockdown lockdown) {
    return lockdown == Lockdown::Confidentiality ? "confidentiality" : "integrity";
}

} // namespace

// Returns a fragment, not a whole line: describe(const PortStatus&) puts the base in front and may
// join a direct I/O reason to it. Each case reads only the status fields its sentence needs, so
// those must be filled in along with the reason.
std::string describe(PpdevReason reason, const PortStatus& status) {
    switch (reason) {
    case PpdevReason::NotTried:
        return "not opened yet";
    case PpdevReason::Claimed:
        return "ppdev on " + deviceName(status);
    case PpdevReason::NoDriver:
        return "the parallel-port driver is not loaded: modprobe parport_pc ppdev";
    case PpdevReason::NoParport:
        return "no /dev/parportN has base " + hex(status.base);
    case PpdevReason::NoDeviceNode:
        return deviceName(status) + " missing: load the ppdev module";
    case PpdevReason::PermissionDenied:
        return "permission denied on " + deviceName(status) + ": add the user to group lp";
    case PpdevReason::OpenFailed:
        return "cannot open " + deviceName(status) + ": " + errorText(status.ppdevError);
    // An empty holder means the name is not known, and the parentheses are then left out. With the
    // holder "lp" on device 0 the text is "/dev/parport0 is held by another program (lp)".
    case PpdevReason::Held:
        return deviceName(status) + " is held by another program" +
               (status.holder[0] != '\0' ? " (" + std::string(status.holder.data()) + ")" : "");
    case PpdevReason::HeldOrUnknown:
        return deviceName(status) +
               " may be held by another program: another driver is registered on it and its "
               "devices/active cannot be read, so it is not claimed";
    case PpdevReason::Reserved:
        return hex(status.base) + " is reserved by another kernel driver (" +
               std::string(status.holder.data()) + " in /proc/ioports)";
    case PpdevReason::ViewUnreadable:
        return "cannot tell whether a kernel driver has " + hex(status.base) + " (" +
               viewGap(status) + "), so it is not written around one";
    // Both reasons share one wording, so the difference shows only through failedCall and
    // ppdevError. The two fields must belong to the same failure.
    case PpdevReason::ClaimFailed:
    case PpdevReason::Lost:
        return std::string(status.failedCall) + " on " + deviceName(status) +
               " failed: " + errorText(status.ppdevError);
    }
    // Reached only when no case matched. The switch has no default label, which lets the
    // compiler's switch warning point out a reason that was added without a text.
    return {};
}

// NotTried gives an empty string. A caller that joins the result to other text has to test for it
// first, as the Floating case below does, or a bare separator is left at the end.
std::string describe(DirectIoReason reason, const PortStatus& status) {
    switch (reason) {
    case DirectIoReason::NotTried:
        return {};
    case DirectIoReason::Granted:
        return "direct I/O through ioperm";
    case DirectIoReason::Disabled:
        return "direct I/O not enabled";
    case DirectIoReason::KernelOwns:
        return "not written around the kernel's parport driver";
    case DirectIoReason::Unknown:
        return "no direct I/O: devices/active cannot be read, so a driver may hold the port";
    case DirectIoReason::NoPrivilege:
        return "no privilege for ioperm: run as root or grant CAP_SYS_RAWIO";
    // The literal is made a std::string first because lockdownName returns a const char*, and two
    // pointers cannot be added.
    case DirectIoReason::LockedDown:
        return std::string("the kernel's lockdown (") + lockdownName(status.lockdown) +
               ") forbids raw port access; ppdev still works";
    case DirectIoReason::NoIoperm:
        return "kernel without ioperm (CONFIG_X86_IOPL_IOPERM)";
    case DirectIoReason::Failed:
        return "ioperm failed: " + errorText(status.directIoError);
    }
    return {};
}

std::string describe(const PortStatus& status) {
    std::string base = hex(status.base) + ": ";
    // Tested before the backend, so a base outside the three known ones gets this text whatever
    // the other fields hold.
    if (!lptIndex(status.base)) {
        return base + "not a parallel-port base (0x378, 0x278, 0x3BC)";
    }
    switch (status.backend) {
    case PortBackend::Unopened:
        return base + "not opened yet";
    case PortBackend::Ppdev:
        return base + describe(status.ppdev, status);
    // Gives both reasons, since the ppdev one tells why the port fell back to direct I/O: "0x378:
    // direct I/O through ioperm (ppdev: the parallel-port driver is not loaded: modprobe
    // parport_pc ppdev)".
    case PortBackend::DirectIo:
        return base + describe(status.directIo, status) +
               " (ppdev: " + describe(status.ppdev, status) + ")";
    case PortBackend::Floating: {
        // Has to precede the general wording, which would join the two reasons and suggest
        // modprobe without naming the kernel options that are needed.
        if (status.ppdev == PpdevReason::NoDriver && status.directIo == DirectIoReason::NoIoperm) {
            // Neither path exists in this kernel, whatever is loaded.
            return base + "absent: this kernel gives no access to parallel ports: it needs "
                          "CONFIG_PARPORT_PC and CONFIG_PPDEV (then modprobe parport_pc "
                          "ppdev), or CONFIG_X86_IOPL_IOPERM for direct I/O";
        }
        std::string text = base + "absent: " + describe(status.ppdev, status);
        // KernelOwns needs no words: the ppdev reason says who has the port;
        // nor does Unknown where the ppdev reason says why.
        if (status.directIo != DirectIoReason::NotTried &&
            status.directIo != DirectIoReason::KernelOwns &&
            !(status.directIo == DirectIoReason::Unknown &&
              status.ppdev == PpdevReason::ViewUnreadable)) {
            // Unknown is left out only beside ViewUnreadable. Beside HeldOrUnknown it is still
            // appended, so that line speaks of devices/active twice.
            text += "; " + describe(status.directIo, status);
        }
        return text;
    }
    }
    return base;
}

// The window has a single route, /dev/mem, so one reason is enough and nothing is joined.
// status.error is read only for OpenFailed and MapFailed, and status.lockdown only for LockedDown.
std::string describe(const MemoryStatus& status) {
    std::string what = "card window 0xA0000-0xFFFFF: ";
    switch (status.reason) {
    case MemoryReason::NotOpened:
        return what + "not opened yet";
    case MemoryReason::Mapped:
        return what + "mapped from /dev/mem";
    case MemoryReason::NoDevMem:
        return what + "absent: no /dev/mem on this system (a kernel without CONFIG_DEVMEM)";
    case MemoryReason::LockedDown:
        return what + "absent: the kernel's lockdown (" + lockdownName(status.lockdown) +
               ") forbids /dev/mem";
    case MemoryReason::NoPrivilege:
        return what + "absent: no privilege for /dev/mem: run as root or grant CAP_SYS_RAWIO";
    case MemoryReason::OpenFailed:
        return what + "absent: cannot open /dev/mem: " + errorText(status.error);
    case MemoryReason::MapFailed:
        return what + "absent: cannot map it from /dev/mem: " + errorText(status.error);
    }
    return what;
}

} // namespace lumenio::platform::linux_
