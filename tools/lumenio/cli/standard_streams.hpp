// The tool's standard streams at start and at exit.
//
// A descriptor 0-2 that is closed when the tool starts would be reused by the
// next file the tool opens: with standard output closed, text meant for the
// terminal would go to that file, which can be a parallel-port device. Such a
// descriptor is opened on /dev/null first: read-only for 0 and 1 (writes to a
// closed standard output then fail as they should), write-only for 2.
//
// std::cout (the argument parser's help, the status, the bridge's JSON
// stream) is sent through render/standard_output.hpp like the rest of the
// tool's output, so that a failed write keeps its error number there too.
//
// At exit the tool flushes standard output and checks it, as coreutils'
// close_stdout does: output that could not be written (a full disk,
// /dev/full, a closed descriptor, a pipe nobody reads) is reported on
// standard error with the reason of the first failed write, and the tool
// exits with status 1 instead of claiming success.
#ifndef LUMENIO_TOOL_CLI_STANDARD_STREAMS_HPP
#define LUMENIO_TOOL_CLI_STANDARD_STREAMS_HPP

namespace lumenio::tool {

/// Opens /dev/null on each of descriptors 0-2 that is closed.
void occupyClosedStandardDescriptors() noexcept;

/// Sends std::cout through putOut and flushOut, unbuffered, until exit.
void routeStandardOutput();

/// Flushes standard output; when it (or an earlier write) failed, says so
/// on standard error, with the first failure's reason, and returns 1 if
/// `status` was 0. Otherwise `status`.
int finishStandardOutput(int status) noexcept;

} // namespace lumenio::tool

#endif
