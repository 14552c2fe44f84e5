// How a guest program marks the record of its accesses: a line on the
// second serial port, which the host sees between the parallel-port
// accesses before and after it (QEMU's trace, check_trace.py; the box
// host's log, box/box_host.hpp).
#ifndef LUMENIO_TESTS_PLATFORM_KERNEL_MARK_HPP
#define LUMENIO_TESTS_PLATFORM_KERNEL_MARK_HPP

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace lumenio::kernel_guest {

/// Writes `text` and a newline to /dev/ttyS1 and waits until it is sent,
/// so that the mark comes before the next access. A guest that cannot mark
/// says so on its console and exits with status 3.
inline void mark(std::string_view text) {
    static int fd = -1;
    if (fd < 0) {
        fd = ::open("/dev/ttyS1", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            std::printf("guest: cannot open /dev/ttyS1: %s\n",
                        std::generic_category().message(errno).c_str());
            std::_Exit(3);
        }
    }
    std::string line(text);
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) {
            std::printf("guest: mark failed: %s\n", std::generic_category().message(errno).c_str());
            std::_Exit(3);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::tcdrain(fd) != 0) {
        std::printf("guest: mark failed: %s\n", std::generic_category().message(errno).c_str());
        std::_Exit(3);
    }
}

} // namespace lumenio::kernel_guest

#endif
