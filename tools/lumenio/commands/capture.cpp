// lumenio capture: read frames of DMX512 input levels from an interface.
#include "cli/exit_status.hpp"
#include "cli/interrupt.hpp"
#include "cli/options.hpp"
#include "cli/port.hpp"
#include "commands/commands.hpp"
#include "commands/start.hpp"
#include "session/port.hpp"
#include "session/session.hpp"
#include "words/grid.hpp"
#include "words/levels.hpp"
#include "words/names.hpp"
#include "words/outcomes.hpp"
#include "words/reporter.hpp"

#include <fmt/format.h>

#include <memory>

namespace lumenio::tool {

namespace {

struct CaptureOptions {
    CommonOptions common;
    std::string port;
    int count = 1;
    double rate = 10.0;
};

int capture(const CaptureOptions& options) {
    const std::int32_t port = portValue(options.port);
    auto session = openSession(options.common.sim, simSetup(options.common));
    Reporter report(options.common.json);
    if (!startReported(report, *session, "lumenio capture from", port,
                       static_cast<std::int32_t>(kUniverseSize), 0, false)) {
        return kExitFailed;
    }
    installInterruptHandler();
    Json frames = Json::array();
    int withLevels = 0;
    for (int n = 0; n < options.count && !interrupted(); ++n) {
        if (n > 0) {
            pause(options.rate > 0 ? 1.0 / options.rate : 0.0);
            if (SimHardware* sim = session->sim(); sim != nullptr) {
                sim->advanceInput();
            }
        }
        const CaptureOutcome c = session->capture(port);
        withLevels += c.levelCount > 0 ? 1 : 0;
        report.step("DMXCAPTURE", fmt::format("frame {}: {}", n + 1, captureText(c)));
        report.lines(gridLines(std::span(c.levels),
                               static_cast<std::size_t>(std::max(0, c.levelCount)), false));
        frames.push_back(captureJson(c));
    }
    report.document()["frames"] = frames;
    report.finish();
    return withLevels > 0 ? kExitOk : kExitFailed;
}

} // namespace

void addCaptureCommand(CLI::App& app, int& exitCode) {
    auto options = std::make_shared<CaptureOptions>();
    CLI::App* cmd =
        app.add_subcommand("capture", "Read frames of DMX512 input levels from an interface");
    addCommonOptions(*cmd, options->common);
    addPortArgument(*cmd, options->port);
    cmd->add_option("--count", options->count, "Frames to capture")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
    cmd->add_option("--rate", options->rate, "Frames per second when capturing several")
        ->check(finiteRange(0.1, 1000.0))
        ->capture_default_str();
    cmd->footer(std::string(kExitStatusHelp) + " Capturing no levels at all also gives 1.");
    cmd->callback([options, &exitCode] { exitCode = capture(*options); });
}

} // namespace lumenio::tool
