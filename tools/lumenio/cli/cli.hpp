// What every subcommand shares: exit codes, the common options, the PORT
// argument, the terminal.
#ifndef LUMENIO_TOOL_CLI_HPP
#define LUMENIO_TOOL_CLI_HPP

#include "session/interface.hpp"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace lumenio::tool {

/// Exit status of every command.
inline constexpr int kExitOk = 0;     ///< the interface answered and the operation succeeded
inline constexpr int kExitFailed = 1; ///< not responding, or the operation failed
inline constexpr int kExitUsage = 2;  ///< bad command line

/// The exit-status paragraph of every --help.
inline constexpr const char* kExitStatusHelp =
    "Exit status: 0 success; 1 the interface did not respond or the operation failed; "
    "2 usage error.";

/// Options every subcommand takes.
struct CommonOptions {
    bool sim = false;  ///< --sim: the built-in simulated hardware
    bool json = false; ///< --json: machine-readable output on stdout
    /// --sim-input, --sim-start-code: what the simulated box and card receive.
    std::string simInput;
    int simStartCode = 0;
    bool simFastLink = false;
};

/// Adds --sim, --json and the simulator's options to `app`.
void addCommonOptions(CLI::App& app, CommonOptions& options);
/// The simulator set-up the options ask for; throws UsageError on bad
/// --sim-input.
SimSetup simSetup(const CommonOptions& options);

/// A command line that parsed but makes no sense (bad levels, say). main
/// prints it and exits with kExitUsage.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// CLI11 validator of a PORT: a parallel-port base or a card window.
CLI::Validator portValidator();
/// Adds the required positional PORT argument, checked by portValidator.
void addPortArgument(CLI::App& command, std::string& port);
/// The value of a PORT that portValidator accepted.
std::int32_t portValue(const std::string& text);

/// True when stdout is a terminal.
bool stdoutIsTerminal();
/// Rows and columns of the terminal on stdout (24 x 80 when unknown).
struct TerminalSize {
    int rows = 24;
    int columns = 80;
};
TerminalSize terminalSize();

/// Set by SIGINT (Ctrl-C) once installInterruptHandler has run.
bool interrupted();
void installInterruptHandler();

/// Sleeps for `seconds` unless interrupted.
void pause(double seconds);

/// A block of lines redrawn in place on a terminal: each draw moves the
/// cursor back up over the previous block and overwrites it, so the screen
/// never scrolls. Lines are cut to the terminal's width (a wrapped line
/// would break the count) and the block to its height. The cursor is hidden
/// while the view lives.
class LiveView {
  public:
    LiveView();
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;
    LiveView(LiveView&&) = delete;
    LiveView& operator=(LiveView&&) = delete;
    ~LiveView();

    void draw(const std::vector<std::string>& lines);
    /// Rows the view may use.
    [[nodiscard]] int rows() const noexcept { return size_.rows - 1; }

  private:
    TerminalSize size_;
    std::size_t drawn_ = 0;
};

} // namespace lumenio::tool

#endif
