// lumenio send: start output on an interface and send frames of levels to it.
#include "cli/exit_status.hpp"
#include "cli/interrupt.hpp"
#include "cli/options.hpp"
#include "cli/port_argument.hpp"
#include "cli/terminal.hpp"
#include "commands/commands.hpp"
#include "commands/start.hpp"
#include "render/grid.hpp"
#include "render/levels.hpp"
#include "render/names.hpp"
#include "render/outcomes.hpp"
#include "render/port_kind.hpp"
#include "render/reporter.hpp"
#include "session/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <system_error>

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
    int channels = kMaxLevels;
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
    /// The number of the line the last frame came from.
    [[nodiscard]] int line() const noexcept { return number_; }

  private:
    std::istream* in_;
    int number_ = 0;
};

/// The levels of `frame` that --channels leaves out, in words ("channels
/// 3-5"), or empty when every level it names is sent.
std::string beyondChannels(const Frame& frame, int channels) {
    const auto count = static_cast<std::size_t>(channels);
    if (frame.highest <= count) {
        return {};
    }
    const std::string which = frame.highest == count + 1
                                  ? fmt::format("channel {}", frame.highest)
                                  : fmt::format("channels {}-{}", count + 1, frame.highest);
    return fmt::format("levels for {} are beyond --channels {} and not sent", which, channels);
}

/// Where frames come from: LEVELS, a file or standard input. Opened and its
/// first frame read before any hardware is touched, so that nothing to send
/// is a usage error.
struct FrameSource {
    std::ifstream file;
    std::istream* in = nullptr; ///< nullptr: the one frame of LEVELS
    std::string name;           ///< "standard input" or the file's path
    std::unique_ptr<LineFrames> lines;
    Frame first;
};

/// False when Ctrl-C came before the first frame did.
bool openSource(const SendOptions& options, FrameSource& source) {
    const bool fromStream =
        !options.file.empty() || (options.levels.size() == 1 && options.levels[0] == "-");
    if (fromStream && !options.file.empty() && !options.levels.empty()) {
        throw UsageError("give LEVELS or --file, not both");
    }
    if (!fromStream) {
        ParsedFrame parsed = parseFrame(options.levels);
        if (!parsed.error.empty()) {
            throw UsageError(parsed.error);
        }
        if (parsed.frame.highest == 0) {
            throw UsageError("no levels given: name them (LEVELS), or use --file PATH or '-' "
                             "for standard input");
        }
        source.first = parsed.frame;
        return true;
    }
    source.in = &std::cin;
    source.name = "standard input";
    if (!options.file.empty() && options.file != "-") {
        source.name = options.file;
        std::error_code error;
        if (std::filesystem::is_directory(options.file, error)) {
            throw UsageError(fmt::format("cannot read {}: it is a directory", options.file));
        }
        source.file.open(options.file);
        if (!source.file) {
            throw UsageError(fmt::format("cannot read {}: {}", options.file,
                                         std::generic_category().message(errno)));
        }
        source.in = &source.file;
    }
    source.lines = std::make_unique<LineFrames>(*source.in);
    if (!source.lines->next(source.first)) {
        if (interrupted()) {
            return false; // Ctrl-C before the first frame came
        }
        throw UsageError(
            fmt::format("no frames in {} (one frame of LEVELS per line)", source.name));
    }
    return true;
}

int send(const SendOptions& options) {
    const std::int32_t port = portValue(options.port);
    if (options.levels.empty() && options.file.empty()) {
        throw UsageError("no levels given: name them (LEVELS), or use --file PATH or '-' for "
                         "standard input");
    }
    // Ctrl-C from here on ends the command with its summary.
    installInterruptHandler();
    FrameSource source;
    if (!openSource(options, source)) {
        fmt::print(stderr, "lumenio: interrupted before the first frame\n");
        return kExitInterrupted;
    }

    auto session = openSession(options.common.sim, simSetup(options.common));
    Reporter report(options.common.json, textWidth());
    if (!startReported(report, *session, "lumenio send to", port, options.channels,
                       options.driveParameter, true)) {
        return kExitFailed;
    }

    SimHardware* sim = session->sim();
    const double period = options.rate > 0 ? 1.0 / options.rate : 0.0;
    ProgressLine progress;
    const auto started = std::chrono::steady_clock::now();
    const auto progressText = [&](int frames) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return fmt::format("sent {} frame{} in {:.1f} s ({:.1f} frames/s), error bits: {}", frames,
                           frames == 1 ? "" : "s", seconds, seconds > 0 ? frames / seconds : 0.0,
                           errorBitsText(session->errorBits(port)));
    };
    bool warned = false;
    int frames = 0;
    Frame frame = source.first;
    do {
        if (!warned) {
            if (const std::string beyond = beyondChannels(frame, options.channels);
                !beyond.empty()) {
                report.warning(source.lines ? fmt::format("line {}: {} (said for the first such "
                                                          "line only)",
                                                          source.lines->line(), beyond)
                                            : beyond);
                warned = true;
            }
        }
        if (frames > 0) {
            pause(period);
            if (interrupted()) {
                break;
            }
        }
        session->send(port, frame);
        ++frames;
        if (sim != nullptr) {
            // The card records every command it takes; nothing here reads it.
            sim->card().clearRecord();
        }
        if (source.lines && progress.shown()) {
            progress.update(progressText(frames));
        }
    } while (source.lines && !interrupted() && source.lines->next(frame));
    if (source.lines && progress.shown()) {
        progress.finish(progressText(frames));
    }

    const std::int32_t channels = std::clamp(options.channels, 1, kMaxLevels);
    report.step("DMXSEND",
                fmt::format("{} frame{} of {} channels", frames, frames == 1 ? "" : "s", channels),
                Json{{"frames", frames}, {"channels", channels}});

    const SenseOutcome after = session->sense(port);
    report.step("DMXSENSE", senseText(after, portKind(port)), senseJson(after));
    report.document()["errorBits"] = errorBitsJson(after.errorBits());

    if (sim != nullptr) {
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
    if (interrupted()) {
        report.document()["interrupted"] = true;
        report.finish();
        (void)std::fflush(stdout);
        fmt::print(stderr, "lumenio: interrupted after {} frame{}\n", frames,
                   frames == 1 ? "" : "s");
        return kExitInterrupted;
    }
    report.finish();
    if (!after.responding()) {
        report.problem(fmt::format("{} stopped answering ({})", portDescription(port),
                                   errorBitsText(after.result)));
        return kExitFailed;
    }
    if ((after.result & LINK_SEND_TIMEOUT) != 0) {
        report.problem(fmt::format("{} stopped signalling ready while a frame went out "
                                   "(LINK_SEND_TIMEOUT)",
                                   portDescription(port)));
        return kExitFailed;
    }
    return kExitOk;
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
        ->check(CLI::Range(1, kMaxLevels))
        ->capture_default_str();
    cmd->add_option("--drive-parameter", options->driveParameter,
                    "The byte handed to the interface with DMXDRIVE")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    cmd->footer(std::string(kLevelsHelp) + "\n" + kExitStatusHelp +
                " A box that stopped signalling ready while a frame went out "
                "(LINK_SEND_TIMEOUT) also gives 1; Ctrl-C gives 130 after the summary. "
                "Nothing to send (no levels, an empty file) is a usage error. With '-' or "
                "--file, a line on standard error shows the frames sent, their rate and the "
                "error bits while standard error is a terminal.");
    cmd->callback([options, &exitCode] { exitCode = send(*options); });
}

} // namespace lumenio::tool
