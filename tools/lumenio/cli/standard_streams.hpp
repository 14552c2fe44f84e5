// The tool's standard streams at start and at exit.
//
// A descriptor 0-2 that is closed when the tool starts would be reused by the
// next file the tool opens: with standard output closed, text meant for the
// terminal would go to that file, which can be a parallel-port device. Such a
// descriptor is opened on /dev/null first: read-only for 0 and 1 (writes to a
// closed standard output then fail as they should), write-only for 2.
//
// Everything the tool writes to standard output goes through printOut,
// putOut and flushOut (std::cout too, once routeStandardOutput has run), so
// that the first write that fails keeps its error number: by the time the
// tool exits, the C library has dropped the text it could not write and
// errno says nothing about it any more.
//
// At exit the tool flushes standard output and checks it, as coreutils'
// close_stdout does: output that could not be written (a full disk,
// /dev/full, a closed descriptor, a pipe nobody reads) is reported on
// standard error with the reason of that first failed write, and the tool
// exits with status 1 instead of claiming success.
#ifndef LUMENIO_TOOL_CLI_STANDARD_STREAMS_HPP
#define LUMENIO_TOOL_CLI_STANDARD_STREAMS_HPP

#include <fmt/format.h>

#include <iterator>
#include <string_view>
#include <utility>

namespace lumenio::tool {

/// Opens /dev/null on each of descriptors 0-2 that is closed.
void occupyClosedStandardDescriptors() noexcept;

/// Writes `text` to standard output (buffered). A write that fails keeps
/// its error number for the message at exit.
void putOut(std::string_view text) noexcept;

/// fmt::print to standard output through putOut: a failed write is kept,
/// not thrown.
template <typename... Args> void printOut(fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
    putOut(std::string_view(text.data(), text.size()));
}

/// Flushes standard output. False when this or any earlier write to it
/// failed (the first failure's error number is kept).
bool flushOut() noexcept;

/// The error number of the first write to standard output that failed; 0
/// while none has.
int standardOutputError() noexcept;

/// Sends std::cout (the argument parser's help, the status and the bridge's
/// JSON stream) through putOut and flushOut, unbuffered, until exit.
void routeStandardOutput();

/// Flushes standard output; when it (or an earlier write) failed, says so
/// on standard error, with the first failure's reason, and returns 1 if
/// `status` was 0. Otherwise `status`.
int finishStandardOutput(int status) noexcept;

} // namespace lumenio::tool

#endif
