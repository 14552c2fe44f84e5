#include "cli/standard_streams.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace lumenio::tool {

void occupyClosedStandardDescriptors() noexcept {
#ifndef _WIN32
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is the closed one: open takes it.
        const int opened = open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
        if (opened != fd && opened >= 0) {
            static_cast<void>(close(opened));
        }
    }
#endif
}

int finishStandardOutput(int status) noexcept {
    std::cout.flush();
    const bool streamFailed = std::cout.bad();
    errno = 0;
    const bool flushFailed = std::fflush(stdout) != 0;
    const int error = errno;
    if (!streamFailed && !flushFailed && std::ferror(stdout) == 0) {
        return status;
    }
    if (error != 0) {
        static_cast<void>(
            std::fprintf(stderr, "lumenio: write error on standard output: %s\n",
                         std::strerror(error))); // NOLINT(concurrency-mt-unsafe): at exit
    } else {
        static_cast<void>(std::fputs("lumenio: write error on standard output\n", stderr));
    }
    return status == 0 ? 1 : status;
}

} // namespace lumenio::tool
