// The tool's standard streams at start and at exit.
//
// A descriptor 0-2 that is closed when the tool starts would be reused by the
// next file the tool opens: with standard output closed, text meant for the
// terminal would go to that file, which can be a parallel-port device. Such a
// descriptor is opened on /dev/null first: read-only for 0 and 1 (writes to a
// closed standard output then fail as they should), write-only for 2.
//
// At exit the tool flushes standard output and checks it, as coreutils'
// close_stdout does: output that could not be written (a full disk,
// /dev/full, a closed descriptor) is reported on standard error and the tool
// exits with status 1 instead of claiming success.
#ifndef LUMENIO_TOOL_CLI_STANDARD_STREAMS_HPP
#define LUMENIO_TOOL_CLI_STANDARD_STREAMS_HPP

namespace lumenio::tool {

/// Opens /dev/null on each of descriptors 0-2 that is closed.
void occupyClosedStandardDescriptors() noexcept;

/// Flushes standard output; when it (or an earlier write) failed, says so
/// on standard error and returns 1 if `status` was 0. Otherwise `status`.
int finishStandardOutput(int status) noexcept;

} // namespace lumenio::tool

#endif
