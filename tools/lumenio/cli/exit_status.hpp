// The exit status of every command, and the error that means a usage error.
#ifndef LUMENIO_TOOL_CLI_EXIT_STATUS_HPP
#define LUMENIO_TOOL_CLI_EXIT_STATUS_HPP

#include <stdexcept>

namespace lumenio::tool {

/// Exit status of every command.
inline constexpr int kExitOk = 0;     ///< the interface answered and the operation succeeded
inline constexpr int kExitFailed = 1; ///< not responding, the operation failed, output lost
inline constexpr int kExitUsage = 2;  ///< bad command line
/// Stopped by Ctrl-C (SIGINT) before the work was done, as shells report it.
inline constexpr int kExitInterrupted = 130;

/// The exit-status paragraph of every --help.
inline constexpr const char* kExitStatusHelp =
    "Exit status: 0 success; 1 the interface did not respond, the operation failed or the "
    "output could not be written (standard error says why: 'lumenio: write error on standard "
    "output: No space left on device'); 2 usage error.";

/// A command line that parsed but makes no sense (bad levels, say). main
/// prints it and exits with kExitUsage.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

} // namespace lumenio::tool

#endif
