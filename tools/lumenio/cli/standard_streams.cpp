#include "cli/standard_streams.hpp"

#include "render/standard_output.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string_view>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace lumenio::tool {

namespace {

/// std::cout's buffer while the tool runs: each piece goes to putOut at
/// once (stdout's own buffer keeps it), a flush to flushOut. A failure
/// makes the stream bad, as stdio's own buffer for std::cout did, and
/// leaves errno as the failed write set it.
class StandardOutputBuffer final : public std::streambuf {
  public:
    StandardOutputBuffer() : previous_(std::cout.rdbuf(this)) {}
    StandardOutputBuffer(const StandardOutputBuffer&) = delete;
    StandardOutputBuffer& operator=(const StandardOutputBuffer&) = delete;
    StandardOutputBuffer(StandardOutputBuffer&&) = delete;
    StandardOutputBuffer& operator=(StandardOutputBuffer&&) = delete;
    // std::cout is flushed after the tool's own objects are gone: it gets
    // its own buffer back first.
    ~StandardOutputBuffer() override { std::cout.rdbuf(previous_); }

  protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        const char one = traits_type::to_char_type(c);
        return putOut(std::string_view(&one, 1)) ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        return putOut(std::string_view(s, static_cast<std::size_t>(n))) ? n : 0;
    }
    int sync() override { return flushOut() ? 0 : -1; }

  private:
    std::streambuf* previous_;
};

} // namespace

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

void routeStandardOutput() {
    static StandardOutputBuffer buffer;
}

int finishStandardOutput(int status) noexcept {
    std::cout.flush();
    const bool streamFailed = std::cout.bad();
    if (flushOut() && !streamFailed) {
        return status;
    }
    if (const int error = standardOutputError(); error != 0) {
        static_cast<void>(
            std::fprintf(stderr, "lumenio: write error on standard output: %s\n",
                         std::strerror(error))); // NOLINT(concurrency-mt-unsafe): at exit
    } else {
        static_cast<void>(std::fputs("lumenio: write error on standard output\n", stderr));
    }
    return status == 0 ? 1 : status;
}

} // namespace lumenio::tool
