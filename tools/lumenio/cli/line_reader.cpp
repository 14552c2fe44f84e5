/*
 * Splits a byte stream into numbered lines through a fixed buffer. next() scans the unread bytes
 * for a newline and calls fill() when they run out; fill() waits, reads and, when it can't
 * deliver, leaves the reason in stop_. The small functions at the top hide the differences between
 * the Windows and POSIX calls. Whether the input is a regular file is settled when it is chosen,
 * and decides both whether it can be rewound and whether reads are preceded by a poll.
 */
#include "cli/line_reader.hpp"

#include "cli/interrupt.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace lumenio::tool {

namespace {

#ifdef _WIN32
int openForReading(const char* path) {
    // Binary mode turns off the newline translation, so a carriage return before the newline stays
    // in the line.
    return _open(path, _O_RDONLY | _O_BINARY);
}
long readSome(int fd, char* to, std::size_t size) {
    return _read(fd, to, static_cast<unsigned>(size));
}
void closeFd(int fd) {
    (void)_close(fd);
}
bool isTerminal(int fd) {
    return _isatty(fd) != 0;
}
bool seekStart(int fd) {
    return _lseek(fd, 0, SEEK_SET) == 0;
}
#else
int openForReading(const char* path) {
    return ::open(path, O_RDONLY | O_CLOEXEC);
}
long readSome(int fd, char* to, std::size_t size) {
    return static_cast<long>(::read(fd, to, size));
}
void closeFd(int fd) {
    (void)::close(fd);
}
bool isTerminal(int fd) {
    return isatty(fd) == 1;
}
bool seekStart(int fd) {
    return lseek(fd, 0, SEEK_SET) == 0;
}
#endif

bool regular(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == S_IFREG;
}

} // namespace

LineReader::~LineReader() {
    if (owned_ && fd_ >= 0) {
        closeFd(fd_);
    }
}

void LineReader::useStandardInput() noexcept {
    fd_ = 0;
    // Descriptor 0 belongs to the process, so the destructor must leave it open.
    owned_ = false;
    regular_ = regular(fd_);
}

LineReader::Got LineReader::open(const std::string& path) {
    for (;;) {
        // With no writer yet, opening a FIFO waits; Ctrl-C ends that wait
        // (the tool's handlers do not restart interrupted calls).
        fd_ = openForReading(path.c_str());
        if (fd_ >= 0) {
            break;
        }
        if (errno == EINTR) {
            if (interrupted()) {
                return Got::Interrupted;
            }
            // Some other signal broke the wait, so the open is tried again.
            continue;
        }
        error_ = std::generic_category().message(errno);
        return Got::Failed;
    }
    owned_ = true;
    regular_ = regular(fd_);
    return Got::Line;
}

bool LineReader::terminal() const noexcept {
    return fd_ >= 0 && isTerminal(fd_);
}

bool LineReader::rewind() {
    // The seek comes before the resets, so a failed rewind leaves the reading position as it was.
    // The buffer has to be dropped too, or bytes read ahead would come out before the first line.
    if (!regular_ || !seekStart(fd_)) {
        return false;
    }
    begin_ = end_ = 0;
    atEnd_ = false;
    number_ = 0;
    return true;
}

// Overwrites the buffer from its start, so it may be called only when begin_ == end_.
bool LineReader::fill() {
    if (atEnd_) {
        stop_ = Got::End;
        return false;
    }
    for (;;) {
        if (interrupted()) {
            stop_ = Got::Interrupted;
            return false;
        }
#ifndef _WIN32
        // Wait in short steps, so that a signal arriving just before a read
        // would block is still seen within a fifth of a second.
        if (!regular_) {
            pollfd p{fd_, POLLIN, 0};
            // A closed pipe also counts as ready, and the read then returns 0. A poll error other
            // than EINTR goes on to the read as well, whose result decides.
            const int ready = poll(&p, 1, 200);
            if (ready == 0 || (ready < 0 && errno == EINTR)) {
                continue;
            }
        }
#endif
        const long n = readSome(fd_, buffer_.data(), buffer_.size());
        if (n > 0) {
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) {
            // Remembered so that later calls report the end without reading again; a terminal
            // would otherwise wait for more input after Ctrl-D.
            atEnd_ = true;
            stop_ = Got::End;
            return false;
        }
        if (errno == EINTR || errno == EAGAIN) {
            continue;
        }
        error_ = std::generic_category().message(errno);
        stop_ = Got::Failed;
        return false;
    }
}

LineReader::Got LineReader::next() {
    line_.clear();
    bool any = false; // a line has begun (even an empty one at its newline)
    for (;;) {
        if (begin_ == end_) {
            if (!fill()) {
                // Input ending in "abc" without a newline gives Line for "abc" now and End on the
                // next call. After an interruption or a failure the part read so far is not
                // returned, and number_ doesn't count it.
                if (stop_ == Got::End && (any || !line_.empty())) {
                    ++number_; // the last line, without a newline
                    return Got::Line;
                }
                return stop_;
            }
        }
        any = true;
        const char* from = buffer_.data() + begin_;
        const auto* newline = static_cast<const char*>(std::memchr(from, '\n', end_ - begin_));
        const std::size_t take =
            newline != nullptr ? static_cast<std::size_t>(newline - from) : end_ - begin_;
        // Checked before appending, so line_ never outgrows the limit: 65536 bytes pass, 65537 are
        // refused.
        if (line_.size() + take > kMaxLineBytes) {
            ++number_;
            line_.clear();
            return Got::TooLong;
        }
        line_.append(from, take);
        begin_ += take;
        if (newline != nullptr) {
            // Steps over the newline without storing it. "1\n\n2" therefore gives "1", an empty
            // line and "2", numbered 1 to 3.
            ++begin_;
            ++number_;
            return Got::Line;
        }
    }
}

} // namespace lumenio::tool
