// The backends' states in words, as the tool's probe prints them.
#ifndef LUMENIO_PLATFORM_LINUX_REASONS_HPP
#define LUMENIO_PLATFORM_LINUX_REASONS_HPP

#include "platform/linux/dev_mem_window.hpp"
#include "platform/linux/parport_io.hpp"

#include <string>

namespace lumenio::platform::linux_ {

/// One line of text: what serves the base, and why nothing better does.
/// Examples: "0x378: ppdev on /dev/parport0";
/// "0x278: absent: no /dev/parportN has base 0x278; no privilege for ioperm:
/// run as root or grant CAP_SYS_RAWIO".
std::string describe(const PortStatus& status);
std::string describe(PpdevReason reason, const PortStatus& status);
std::string describe(DirectIoReason reason, const PortStatus& status);

/// "card window 0xA0000-0xFFFFF: ..." with the text of the reason.
std::string describe(const MemoryStatus& status);

} // namespace lumenio::platform::linux_

#endif
