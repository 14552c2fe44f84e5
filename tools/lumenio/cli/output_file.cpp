/*
 * Replaces a file in one step, with fd_ and temporary_ carrying the state from call to call. The
 * constructor opens the temporary file, write() fills, closes and renames it, and discard(), which
 * the destructor also calls, cleans up whatever those two members still name. The constructor does
 * not test what kind of file the target is or whether another output uses it, so checkOutputPaths
 * belongs before it.
 */
#include "cli/output_file.hpp"

#include "cli/exit_status.hpp"
#include "render/standard_output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace lumenio::tool {

namespace fs = std::filesystem;

namespace {

bool isFile(const std::string& path) {
    return !path.empty() && path != "-";
}

/// Why an existing `path` cannot be an output, or empty when it can (it is
/// a regular file, or nothing is there yet).
std::string unsuitable(const std::string& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error); // follows links
    // The type is tested before `error`, because a missing file can set `error` as well as giving
    // not_found.
    if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::regular) {
        return {};
    }
    if (status.type() == fs::file_type::directory) {
        return "it is a directory";
    }
    if (error && status.type() == fs::file_type::none) {
        return {}; // cannot be looked at: creating the temporary file says why
    }
    return "it is not a regular file (a device, a FIFO or a socket); only a regular file is "
           "replaced";
}

/// `path` with every link followed, as far as it exists: a link that leads
/// to no file yet gives the path of the file it would create.
std::string resolved(const std::string& path) {
    std::error_code error;
    fs::path p(path);
    // The limit of 40 ends the walk when links form a loop, such as a to b and b back to a.
    for (int depth = 0; depth < 40 && fs::is_symlink(p, error); ++depth) {
        const fs::path to = fs::read_symlink(p, error);
        if (error) {
            break;
        }
        // A relative link counts from the directory of the link, not the working directory:
        // /a/b/out pointing to ../x becomes /a/b/../x, which weakly_canonical then tidies.
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    const fs::path canonical = fs::weakly_canonical(p, error);
    return error ? p.string() : canonical.string();
}

// Fails with EEXIST when the name is taken, even by a dangling link; the constructor relies on
// that errno to try another name.
int openExclusive(const std::string& path) {
#ifdef _WIN32
    // Binary mode keeps the C runtime from turning each newline into two characters.
    return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    // 0666 less the umask, as any newly created file.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
#ifdef _WIN32
        // _write takes an unsigned count and returns an int, so the text goes out in pieces of at
        // most 1 MiB: 2.5 MiB takes at least three calls.
        const int n =
            _write(fd, text.data() + done,
                   static_cast<unsigned>(std::min<std::size_t>(text.size() - done, 1U << 20U)));
#else
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
#endif
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as failure too, since the loop could otherwise repeat without getting any
        // further.
        if (n <= 0) {
            return false;
        }
        // A write may take only part of what it is given; the next round goes on from there.
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int closeFile(int fd) {
#ifdef _WIN32
    return _close(fd);
#else
    return ::close(fd);
#endif
}

} // namespace

void checkOutputPaths(const std::string& option, const std::string& path,
                      const std::string& otherOption, const std::string& other) {
    for (const auto& [name, value] : {std::pair{&option, &path}, std::pair{&otherOption, &other}}) {
        if (isFile(*value)) {
            if (const std::string why = unsuitable(*value); !why.empty()) {
                throw UsageError(fmt::format("{} {}: not written: {}", *name, *value, why));
            }
        }
    }
    if (!isFile(path) || !isFile(other)) {
        return;
    }
    std::error_code error;
    // Two existing files are compared as files, so hard links to one file count as the same. That
    // needs both to exist; otherwise the resolved paths are compared.
    const bool same = fs::exists(path, error) && fs::exists(other, error)
                          ? fs::equivalent(path, other, error)
                          : resolved(path) == resolved(other);
    if (same) {
        throw UsageError(fmt::format("{} {} and {} {}: the same file for both; name two files",
                                     option, path, otherOption, other));
    }
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
    if (!isFile(path_)) {
        return;
    }
    target_ = resolved(path_);
    const fs::path target(target_);
    // For /tmp/wave.json the names look like /tmp/.wave.json.01a2f3.tmp. Staying in the target's
    // directory keeps the later rename within one file system in the usual case.
    const std::string stem =
        (target.parent_path() / ("." + target.filename().string() + ".")).string();
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        const std::string name = fmt::format("{}{:06x}.tmp", stem, random() & 0xFFFFFFU);
        fd_ = openExclusive(name);
        if (fd_ >= 0) {
            temporary_ = name;
        } else if (errno != EEXIST) {
            error_ = std::generic_category().message(errno);
            return;
        }
    }
    if (fd_ < 0 && error_.empty()) {
        error_ = "no free name for a temporary file beside it";
    }
}

OutputFile::~OutputFile() {
    discard();
}

// Both members are reset, so a repeated call does nothing. The file is closed first because
// Windows does not delete one that is still open this way.
void OutputFile::discard() noexcept {
    if (fd_ >= 0) {
        (void)closeFile(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        (void)std::remove(temporary_.c_str());
        temporary_.clear();
    }
}

bool OutputFile::write(const std::string& text) {
    if (toStdout()) {
        putOut(text);
        if (!flushOut()) {
            const int why = standardOutputError();
            error_ = why != 0 ? std::generic_category().message(why) : "write error";
            return false;
        }
        return true;
    }
    // fd_ is -1 after a failed construction, for an empty path and after an earlier write() to a
    // file, so one object writes its file at most once.
    if (fd_ < 0) {
        return false;
    }
    const bool written = writeAll(fd_, text);
    // Saved at once, because closing the file may overwrite errno.
    const int why = errno;
    // The result of closing matters: some file systems report a failed write only then.
    const bool closed = closeFile(fd_) == 0;
    // Reset even when closing failed, so that discard() does not close the same descriptor number
    // again.
    fd_ = -1;
    if (!written || !closed) {
        error_ = std::generic_category().message(written ? errno : why);
        discard();
        return false;
    }
    std::error_code error;
    fs::rename(temporary_, target_, error);
    if (error) {
        error_ = error.message();
        discard();
        return false;
    }
    // The temporary name no longer exists; forgetting it leaves the destructor nothing to remove.
    temporary_.clear();
    return true;
}

} // namespace lumenio::tool
