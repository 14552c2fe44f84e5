// The options every command takes: --sim, --json and the simulator's.
#ifndef LUMENIO_TOOL_CLI_OPTIONS_HPP
#define LUMENIO_TOOL_CLI_OPTIONS_HPP

#include "session/sim_hardware.hpp"

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>

namespace lumenio::tool {

/// Options every subcommand takes.
struct CommonOptions {
    bool sim = false;  ///< --sim: the built-in simulated hardware
    bool json = false; ///< --json: machine-readable output on stdout
    /// --sim-input, --sim-start-code: what the simulated box and card receive.
    std::string simInput;
    int simStartCode = 0;
    bool simFastLink = false;
};

/// Adds --sim, --json and the simulator's options to `app`; `simInput` is
/// what the simulated inputs receive without --sim-input, in words.
void addCommonOptions(CLI::App& app, CommonOptions& options,
                      std::string_view simInput = "a moving test pattern over 512 channels");
/// CLI11 validator of a number of frames per second or of seconds: a finite
/// number in [low, high], shown in --help as CLI::Range shows it. CLI::Range
/// alone lets NaN through (every comparison with it is false), which then
/// reached the timing loops as a rate or duration.
CLI::Validator finiteRange(double low, double high);
/// The simulator set-up the options ask for; throws UsageError on bad
/// --sim-input.
SimSetup simSetup(const CommonOptions& options);

} // namespace lumenio::tool

#endif
