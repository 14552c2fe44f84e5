#include "render/standard_output.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace lumenio::tool {

namespace {

/// The first failed write's error number. Written by whichever thread saw
/// it (the bridge writes from each mapping's).
std::atomic<int> gFirstError{0};

void keep(int error) noexcept {
    int none = 0;
    (void)gFirstError.compare_exchange_strong(none, error);
}

} // namespace

bool putOut(std::string_view text) noexcept {
    if (text.empty()) {
        return true;
    }
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        keep(errno);
        return false;
    }
    return true;
}

bool flushOut() noexcept {
    errno = 0;
    if (std::fflush(stdout) != 0) {
        keep(errno);
        return false;
    }
    return std::ferror(stdout) == 0;
}

int standardOutputError() noexcept {
    return gFirstError.load();
}

} // namespace lumenio::tool
