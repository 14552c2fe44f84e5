// lumenio send: start output on an interface and send frames of levels to it.
#include "cli/exit_status.hpp"
#include "cli/interrupt.hpp"
#include "cli/line_reader.hpp"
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
#include "render/standard_output.hpp"
#include "session/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>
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

/// Frames from a stream, one per line; empty lines and '#' comments
/// skipped. Lines are read in bounded memory (kMaxLineBytes).
class LineFrames {
  public:
    enum class Got : unsigned char { Frame, End, Interrupted, Bad, Failed };

    explicit LineFrames(LineReader& in) : in_(&in) {}
    /// The next frame. Bad: why() says which line and why; Failed: why()
    /// says why the input could not be read.
    Got next(Frame& frame) {
        for (;;) {
            switch (in_->next()) {
            case LineReader::Got::Line:
                break;
            case LineReader::Got::End:
                return Got::End;
            case LineReader::Got::Interrupted:
                return Got::Interrupted;
            case LineReader::Got::TooLong:
                why_ = fmt::format("line {}: longer than {} KiB; a frame of LEVELS needs far "
                                   "less",
                                   in_->number(), kMaxLineBytes / 1024);
                return Got::Bad;
            case LineReader::Got::Failed:
                why_ = in_->error();
                return Got::Failed;
            }
            std::string_view line = in_->line();
            if (const auto hash = line.find('#'); hash != std::string_view::npos) {
                line = line.substr(0, hash);
            }
            if (line.find_first_not_of(" \t\r,") == std::string_view::npos) {
                continue;
            }
            ParsedFrame parsed = parseFrame(line);
            if (!parsed.error.empty()) {
                why_ = fmt::format("line {}: {}", in_->number(), parsed.error);
                return Got::Bad;
            }
            frame = parsed.frame;
            return Got::Frame;
        }
    }
    /// The number of the line the last frame (or refusal) came from.
    [[nodiscard]] long long line() const noexcept { return in_->number(); }
    [[nodiscard]] const std::string& why() const noexcept { return why_; }

  private:
    LineReader* in_;
    std::string why_;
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

/// Where frames come from: LEVELS, a file or standard input. A regular file
/// is checked whole before the interface is touched; any other stream
/// (a pipe, a FIFO) has its first frame read first, so that nothing to send
/// is a usage error; standard input on a terminal is read only once the
/// interface is up, with a prompt.
struct FrameSource {
    LineReader reader;
    std::string name;                  ///< "standard input" or the file's path
    std::unique_ptr<LineFrames> lines; ///< null: the one frame of LEVELS
    bool interactive = false;          ///< lines typed on a terminal
    bool haveFirst = false;
    Frame first;
};

enum class Opened : unsigned char { Ready, Interrupted };

/// Reads the first frame of `source`: false when Ctrl-C came first. Throws
/// UsageError for a bad line or when there is none.
bool readFirst(FrameSource& source) {
    switch (source.lines->next(source.first)) {
    case LineFrames::Got::Frame:
        source.haveFirst = true;
        return true;
    case LineFrames::Got::Interrupted:
        return false;
    case LineFrames::Got::Bad:
        throw UsageError(source.lines->why());
    case LineFrames::Got::Failed:
        throw UsageError(fmt::format("cannot read {}: {}", source.name, source.lines->why()));
    case LineFrames::Got::End:
        break;
    }
    throw UsageError(fmt::format("no frames in {} (one frame of LEVELS per line)", source.name));
}

Opened openSource(const SendOptions& options, FrameSource& source) {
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
        source.haveFirst = true;
        return Opened::Ready;
    }
    source.name = "standard input";
    if (!options.file.empty() && options.file != "-") {
        source.name = options.file;
        std::error_code error;
        if (std::filesystem::is_directory(options.file, error)) {
            throw UsageError(fmt::format("cannot read {}: it is a directory", options.file));
        }
        switch (source.reader.open(options.file)) {
        case LineReader::Got::Interrupted:
            return Opened::Interrupted;
        case LineReader::Got::Failed:
            throw UsageError(
                fmt::format("cannot read {}: {}", options.file, source.reader.error()));
        default:
            break;
        }
    } else {
        source.reader.useStandardInput();
    }
    source.lines = std::make_unique<LineFrames>(source.reader);
    source.interactive = source.reader.terminal();
    if (source.reader.regularFile()) {
        // The whole file first: a bad line anywhere is refused before any
        // frame goes out.
        Frame frame;
        bool any = false;
        for (;;) {
            const LineFrames::Got got = source.lines->next(frame);
            if (got == LineFrames::Got::Frame) {
                any = true;
                continue;
            }
            if (got == LineFrames::Got::Interrupted) {
                return Opened::Interrupted;
            }
            if (got == LineFrames::Got::Bad) {
                throw UsageError(source.lines->why());
            }
            if (got == LineFrames::Got::Failed) {
                throw UsageError(
                    fmt::format("cannot read {}: {}", source.name, source.lines->why()));
            }
            break;
        }
        if (!any) {
            throw UsageError(
                fmt::format("no frames in {} (one frame of LEVELS per line)", source.name));
        }
        if (!source.reader.rewind()) {
            throw UsageError(fmt::format("cannot read {} again from its start", source.name));
        }
    }
    if (!source.interactive && !readFirst(source)) {
        return Opened::Interrupted;
    }
    return Opened::Ready;
}

/// Frames sent, and the time of the first, for the progress line: its rate
/// is that of the frames actually sent, shown from the second frame on.
class SendMeter {
  public:
    using Clock = std::chrono::steady_clock;
    void sent() {
        if (frames_ == 0) {
            first_ = Clock::now();
        }
        ++frames_;
    }
    [[nodiscard]] int frames() const noexcept { return frames_; }
    [[nodiscard]] std::string text(const std::string& errorBits) const {
        const double seconds =
            frames_ > 0 ? std::chrono::duration<double>(Clock::now() - first_).count() : 0.0;
        const std::string rate = frames_ > 1 && seconds > 0
                                     ? fmt::format(" ({:.1f} frames/s)", (frames_ - 1) / seconds)
                                     : std::string();
        return fmt::format("sent {} frame{} in {:.1f} s{}, error bits: {}", frames_,
                           frames_ == 1 ? "" : "s", seconds, rate, errorBits);
    }

  private:
    int frames_ = 0;
    Clock::time_point first_;
};

/// How the stream of frames ended, when it ended early.
struct StreamEnd {
    std::string problem; ///< said after the summary
    int status = kExitOk;
};

/// The next frame of a stream into `frame`; false when the stream ends
/// here: at its end, on Ctrl-C, or at a bad line or a failed read (`early`
/// says which). A bad line typed on a terminal is said and skipped.
bool nextFrame(FrameSource& source, Frame& frame, StreamEnd& early) {
    for (;;) {
        switch (source.lines->next(frame)) {
        case LineFrames::Got::Frame:
            return true;
        case LineFrames::Got::Bad:
            if (source.interactive) {
                fmt::print(stderr, "lumenio: {} (not sent; type the frame again)\n",
                           source.lines->why());
                continue;
            }
            early = {source.lines->why(), kExitUsage};
            return false;
        case LineFrames::Got::Failed:
            early = {fmt::format("cannot read {}: {}", source.name, source.lines->why()),
                     kExitFailed};
            return false;
        case LineFrames::Got::End:
        case LineFrames::Got::Interrupted:
            return false;
        }
    }
}

/// The summary after the last frame: what was sent, the interface's answer
/// (unless a call was cut short), what the simulator received; the status.
int finish(Session& session, Reporter& report, std::int32_t port, const SendOptions& options,
           int frames, const StreamEnd& early) {
    SimHardware* sim = session.sim();

    const std::int32_t channels = std::clamp(options.channels, 1, kMaxLevels);
    report.step("DMXSEND",
                fmt::format("{} frame{} of {} channels", frames, frames == 1 ? "" : "s", channels),
                Json{{"frames", frames}, {"channels", channels}});

    // After a call cut short by Ctrl-C the lines are put idle and the
    // interface is not asked again: that could take as long.
    SenseOutcome after;
    if (session.cut()) {
        session.idleAfterCut(port);
        report.note("The last frame was cut short by Ctrl-C and the control lines left idle; "
                    "the interface was not sensed.");
    } else {
        after = session.sense(port);
        report.step("DMXSENSE", senseText(after, portKind(port)), senseJson(after));
        report.document()["errorBits"] = errorBitsJson(after.errorBits());
    }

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
        (void)flushOut();
        fmt::print(stderr, "lumenio: interrupted after {} frame{}\n", frames,
                   frames == 1 ? "" : "s");
        return kExitInterrupted;
    }
    if (!early.problem.empty()) {
        report.document()["stoppedAt"] = early.problem;
        report.finish();
        (void)flushOut();
        fmt::print(stderr, "lumenio: {}; stopped after {} frame{}\n", early.problem, frames,
                   frames == 1 ? "" : "s");
        return early.status;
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

int send(const SendOptions& options) {
    const std::int32_t port = portValue(options.port);
    if (options.levels.empty() && options.file.empty()) {
        throw UsageError("no levels given: name them (LEVELS), or use --file PATH or '-' for "
                         "standard input");
    }
    // Ctrl-C from here on ends the command with its summary.
    installInterruptHandler();
    FrameSource source;
    if (openSource(options, source) == Opened::Interrupted) {
        fmt::print(stderr, "lumenio: interrupted before the first frame\n");
        return kExitInterrupted;
    }

    auto session = openSession(options.common.sim, simSetup(options.common));
    // Ctrl-C cuts a long library call short (session/cut_seams.hpp).
    session->stopWhen(interrupted);
    Reporter report(options.common.json, textWidth());
    if (!startReported(report, *session, "lumenio send to", port, options.channels,
                       options.driveParameter, true)) {
        if (session->cut()) {
            session->idleAfterCut(port);
            fmt::print(stderr, "lumenio: interrupted while the interface was brought up\n");
            return kExitInterrupted;
        }
        return kExitFailed;
    }

    // Typed frames: the interface is up before the first line is read.
    if (source.interactive) {
        (void)flushOut();
        fmt::print(stderr, "lumenio send: type one frame of LEVELS per line (e.g. 1-24=255); "
                           "Ctrl-D ends, Ctrl-C stops\n");
        if (!readFirst(source) && interrupted()) {
            fmt::print(stderr, "lumenio: interrupted before the first frame\n");
            return kExitInterrupted;
        }
    }

    SimHardware* sim = session->sim();
    const double period = options.rate > 0 ? 1.0 / options.rate : 0.0;
    ProgressLine progress;
    SendMeter meter;
    const auto progressText = [&] { return meter.text(errorBitsText(session->errorBits(port))); };
    StreamEnd early;
    bool warned = false;
    Frame frame = source.first;
    for (;;) {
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
        if (meter.frames() > 0 && !source.interactive) {
            pause(period);
            if (interrupted()) {
                break;
            }
        }
        session->send(port, frame);
        meter.sent();
        if (sim != nullptr) {
            // The card records every command it takes; nothing here reads it.
            sim->card().clearRecord();
        }
        if (!source.lines || interrupted()) {
            break;
        }
        if (source.interactive) {
            // A whole line before the next one is typed, never one the
            // typing runs into.
            progress.finish(progressText());
        } else {
            progress.update(progressText());
        }
        if (!nextFrame(source, frame, early)) {
            break;
        }
    }
    if (source.lines && !source.interactive) {
        progress.finish(progressText());
    }
    return finish(*session, report, port, options, meter.frames(), early);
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
                "(LINK_SEND_TIMEOUT) also gives 1; Ctrl-C gives 130 after the summary, also "
                "while a line is awaited or inside a frame in progress (that call is cut short, "
                "a box's control lines are left idle, Control 0x04, and it is not sensed "
                "again). "
                "Nothing to send (no levels, an empty file) is a usage error. With '-' or "
                "--file, a line on standard error shows the frames sent, their rate (from "
                "the second frame on) and the error bits while standard error is a terminal. "
                "A regular --file is checked whole before the first frame: a bad line is a "
                "usage error and nothing is sent. From a pipe, a FIFO or standard input the "
                "frames go out as the lines come, and a bad line ends the stream with the "
                "summary of what was sent and status 2; on a terminal a prompt comes once the "
                "interface is up, and a bad line typed there is said and skipped. A line "
                "longer than 64 KiB is refused by its number.");
    cmd->callback([options, &exitCode] { exitCode = send(*options); });
}

} // namespace lumenio::tool
