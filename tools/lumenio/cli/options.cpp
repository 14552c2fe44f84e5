/*
 * Registers the shared command-line options with CLI11 and turns what they hold into a simulator
 * set-up. addCommonOptions ties each option to a field of the caller's CommonOptions, which CLI11
 * fills during the parse, so simSetup is to be called after it. finiteRange stands apart from both
 * and builds a validator for numeric options.
 */
#include "cli/options.hpp"

#include "cli/exit_status.hpp"
#include "render/levels.hpp"

#include <cmath>
#include <string>

namespace lumenio::tool {

// CLI11 keeps references to the fields of `options`, so that object must stay alive and in place
// until parsing is done.
void addCommonOptions(CLI::App& app, CommonOptions& options, std::string_view simInput) {
    app.add_flag("--sim", options.sim,
                 "Run on the built-in simulated hardware: a box at 0x378 and a card at window "
                 "0xD00");
    app.add_flag("--json", options.json, "Print machine-readable results (JSON) on stdout");
    app.add_option("--sim-input", options.simInput,
                   "With --sim: the levels the simulated box and card receive on their inputs, "
                   "as LEVELS in one argument, e.g. '1-3=9,200' (default: " +
                       std::string(simInput) + ")")
        ->group("Simulator");
    app.add_option("--sim-start-code", options.simStartCode,
                   "With --sim: the start code of the frames they receive")
        ->check(CLI::Range(0, 255))
        ->group("Simulator");
    app.add_flag("--sim-fast-link", options.simFastLink,
                 "With --sim: the simulated box identifies itself as a fast-link box")
        ->group("Simulator");
}

CLI::Validator finiteRange(double low, double high) {
    const CLI::Range range(low, high);
    return {[range](std::string& text) {
                double value = 0;
                // Text that is not a number at all goes on to CLI::Range, which words that
                // refusal; only a parsed NaN or infinity is answered here.
                if (CLI::detail::lexical_cast(text, value) && !std::isfinite(value)) {
                    return "Value " + text + " is not a finite number";
                }
                return range(text);
            },
            range.get_description()};
}

SimSetup simSetup(const CommonOptions& options) {
    SimSetup setup;
    if (!options.simInput.empty()) {
        ParsedFrame parsed = parseFrame(options.simInput);
        if (!parsed.error.empty()) {
            throw UsageError("--sim-input: " + parsed.error);
        }
        setup.input = parsed.frame;
    }
    // The cast loses nothing after a parse: the option's check admits only 0 to 255.
    setup.inputStartCode = static_cast<std::uint8_t>(options.simStartCode);
    setup.fastLink = options.simFastLink;
    return setup;
}

} // namespace lumenio::tool
