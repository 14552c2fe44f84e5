// lumenio send: start output on an interface and send frames of levels to it.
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

#include <fstream>
#include <iostream>
#include <memory>

namespace lumenio::tool {

namespace {

constexpr const char* kLevelsHelp =
    "LEVELS: items separated by spaces or commas: V (0-255) for the next channel, C=V for "
    "channel C, A-B=V for channels A to B; channels not named are 0. Examples: "
    "'255 128 0', '1-24=255', '10=200,100'.";

struct SendOptions {
    CommonOptions common;
    std::string port;
    std::vector<std::string> levels;
    std::string file;
    double rate = 30.0;
    int channels = 512;
    int driveParameter = 0;
};

/// Frames from a stream, one per line; empty lines and '#' comments skipped.
class LineFrames {
  public:
    explicit LineFrames(std::istream& in) : in_(&in) {}
    /// The next frame, or false at the end. Throws UsageError on a bad line.
    bool next(Frame& frame) {
        std::string line;
        while (std::getline(*in_, line)) {
            ++number_;
            const auto hash = line.find('#');
            if (hash != std::string::npos) {
                line.erase(hash);
            }
            if (line.find_first_not_of(" \t\r,") == std::string::npos) {
                continue;
            }
            ParsedFrame parsed = parseFrame(line);
            if (!parsed.error.empty()) {
                throw UsageError(fmt::format("line {}: {}", number_, parsed.error));
            }
            frame = parsed.frame;
            return true;
        }
        return false;
    }

  private:
    std::istream* in_;
    int number_ = 0;
};

int send(const SendOptions& options) {
    const std::int32_t port = portValue(options.port);
    // Levels on the command line, or frames from a file or standard input.
    const bool fromStream =
        !options.file.empty() || (options.levels.size() == 1 && options.levels[0] == "-");
    if (!fromStream && options.levels.empty()) {
        throw UsageError("no levels given: name them (LEVELS), or use --file PATH or '-' for "
                         "standard input");
    }
    if (fromStream && !options.file.empty() && !options.levels.empty()) {
        throw UsageError("give LEVELS or --file, not both");
    }
    Frame single;
    if (!fromStream) {
        ParsedFrame parsed = parseFrame(options.levels);
        if (!parsed.error.empty()) {
            throw UsageError(parsed.error);
        }
        single = parsed.frame;
    }
    std::ifstream file;
    std::istream* in = &std::cin;
    if (!options.file.empty() && options.file != "-") {
        file.open(options.file);
        if (!file) {
            throw UsageError(fmt::format("cannot read {}", options.file));
        }
        in = &file;
    }

    auto session = openSession(options.common.sim, simSetup(options.common));
    Reporter report(options.common.json);
    if (!startReported(report, *session, "lumenio send to", port, options.channels,
                       options.driveParameter, true)) {
        return kExitFailed;
    }

    installInterruptHandler();
    const double period = options.rate > 0 ? 1.0 / options.rate : 0.0;
    int frames = 0;
    if (fromStream) {
        LineFrames lines(*in);
        Frame frame;
        while (!interrupted() && lines.next(frame)) {
            if (frames > 0) {
                pause(period);
            }
            session->send(port, frame);
            ++frames;
        }
    } else {
        session->send(port, single);
        frames = 1;
    }
    const std::int32_t channels = std::clamp(options.channels, 1, 512);
    report.step("DMXSEND",
                fmt::format("{} frame{} of {} channels", frames, frames == 1 ? "" : "s", channels),
                Json{{"frames", frames}, {"channels", channels}});

    const SenseOutcome after = session->sense(port);
    report.step("DMXSENSE", senseText(after, portKind(port)), senseJson(after));
    report.document()["errorBits"] = errorBitsJson(after.result);

    if (SimHardware* sim = session->sim(); sim != nullptr) {
        std::vector<std::uint8_t> got;
        if (portKind(port) == PortKind::Box) {
            const sim::Box::Universe u = sim->box().universe();
            got.assign(u.begin(), u.begin() + channels);
            report.note("The simulated box received:");
        } else {
            const sim::Card::Buffer b = sim->card().levels200();
            got.assign(b.begin(), b.begin() + channels);
            report.note("The simulated card's level buffer at 0x200 holds:");
        }
        report.lines(gridLines(std::span<const std::uint8_t>(got), got.size(), true), 2);
        report.document()["received"] = levelsJson(std::span<const std::uint8_t>(got));
    }
    report.finish();
    return after.responding() && (after.result & LINK_SEND_TIMEOUT) == 0 ? kExitOk : kExitFailed;
}

} // namespace

void addSendCommand(CLI::App& app, int& exitCode) {
    auto options = std::make_shared<SendOptions>();
    CLI::App* cmd =
        app.add_subcommand("send", "Start output on an interface and send frames of levels to it");
    addCommonOptions(*cmd, options->common);
    addPortArgument(*cmd, options->port);
    cmd->add_option("LEVELS", options->levels,
                    "The levels of one frame, or '-' to read frames from standard input");
    cmd->add_option("--file", options->file,
                    "Read frames from a file ('-': standard input), one frame of LEVELS per "
                    "line; '#' starts a comment");
    cmd->add_option("--rate", options->rate, "Frames per second when sending several")
        ->check(finiteRange(0.1, 1000.0))
        ->capture_default_str();
    cmd->add_option("--channels", options->channels, "Channels per frame (DMXINIT's channel count)")
        ->check(CLI::Range(1, 512))
        ->capture_default_str();
    cmd->add_option("--drive-parameter", options->driveParameter,
                    "The byte handed to the interface with DMXDRIVE")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    cmd->footer(std::string(kLevelsHelp) + "\n" + kExitStatusHelp +
                " A box that stopped signalling ready while a frame went out "
                "(LINK_SEND_TIMEOUT) also gives 1.");
    cmd->callback([options, &exitCode] { exitCode = send(*options); });
}

} // namespace lumenio::tool
