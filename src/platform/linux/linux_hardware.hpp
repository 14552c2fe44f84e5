// Linux backends of the two hardware seams, reached from user space without a
// kernel module of our own:
//   syscalls.hpp        the system calls, behind a class tests replace
//   parport_io.hpp      parallel ports through ppdev or direct I/O
//   dev_mem_window.hpp  the card window through /dev/mem
//   reasons.hpp         why a backend is what it is, in words (`lumenio probe`)
// and the process-wide instances behind lumenio::host, the shared library's
// hardware.
#ifndef LUMENIO_PLATFORM_LINUX_LINUX_HARDWARE_HPP
#define LUMENIO_PLATFORM_LINUX_LINUX_HARDWARE_HPP

#include "platform/linux/dev_mem_window.hpp"
#include "platform/linux/parport_io.hpp"
#include "platform/linux/reasons.hpp"
#include "platform/linux/syscalls.hpp"

namespace lumenio::platform::linux_ {

/// The process-wide instances behind lumenio::host. They open nothing until
/// the first access and live until the process ends.
BasicParportIo<RealSyscalls>& hostPorts() noexcept;
DevMemWindow& hostMemory() noexcept;

} // namespace lumenio::platform::linux_

#endif
