// lumenio send, capture and monitor: levels out to an interface and in from it.
#include "commands/commands.hpp"

#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>

namespace lumenio::tool {

namespace {

// Registers three subcommands that write levels to an interface or read them back, and holds the
// loops behind them. Each registration binds an options struct to the command line, and its
// callback runs send, capture or monitor and stores the exit status. Those three share an order of
// calls: resolve the port, open the interface, run bringUp and stop with kExitFailed if it is not
// ok, install the interrupt handler, then transfer frames until done or interrupted. send and
// capture gather their results in a Reporter that is finished once, while monitor prints or draws
// each frame as it arrives.
constexpr const char* kLevelsHelp =
    "LEVELS: items separated by spaces or commas: V (0-255) for the next channel, C=V for "
    "channel C, A-B=V for channels A to B; channels not named are 0. Examples: "
    "'255 128 0', '1-24=255', '10=200,100'.";

/// Where the levels a command names are: the interface's side of things,
/// printed after the outcome.
std::string target(Interface& iface, std::int32_t port) {
    return fmt::format("{} ({})", portDescription(port), iface.backend().describe(port));
}

// Callers pass the same drive flag here as to bringUp, so the input commands show no DMXDRIVE
// step.
void printBringUp(Reporter& report, const BringUp& up, std::int32_t port, bool drive) {
    const PortKind kind = portKind(port);
    report.step("DMXSENSE", senseText(up.sense, kind), senseJson(up.sense));
    // Without an answer to the sense there is nothing to say about ident or drive, so the report
    // of the steps ends here.
    if (!up.sense.responding()) {
        return;
    }
    report.step("DMXIDENT", identText(up.ident), identJson(up.ident));
    if (drive) {
        report.step("DMXDRIVE", driveText(up.drive), driveJson(up.drive));
    }
}

// ---- send ---------------------------------------------------------------

struct SendOptions {
    CommonOptions common;
    std::string port;
    // Either the items of one frame or a lone "-", which selects standard input.
    std::vector<std::string> levels;
    // Empty means the option was not given; "-" means standard input, not a file of that name.
    std::string file;
    // Paces frames from a stream only; levels given on the command line go out once, without a
    // wait.
    double rate = 30.0;
    int channels = 512;
    int driveParameter = 0;
};

/// Frames from a stream, one per line; empty lines and '#' comments skipped.
class LineFrames {
  public:
    // Keeps a pointer and does not own the stream, which must outlive this object.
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
            // The carriage return is in the set so that blank lines of a file with CRLF endings
            // are skipped as well. Commas are separators, so a line of nothing else is also no
            // frame.
            if (line.find_first_not_of(" \t\r,") == std::string::npos) {
                continue;
            }
            // frame is assigned only after a parse without error, so a bad line leaves the
            // caller's frame as it was.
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

// Sends one frame from the command line or a paced series from a stream, then senses the interface
// again to learn how the output went. That last sense decides the exit status, not the number of
// frames: a stream with no frames in it still gives kExitOk if the interface responds without a
// send timeout.
int send(const SendOptions& options) {
    const std::int32_t port = portValue(options.port);
    // Levels on the command line, or frames from a file or standard input.
    const bool fromStream =
        !options.file.empty() || (options.levels.size() == 1 && options.levels[0] == "-");
    if (!fromStream && options.levels.empty()) {
        throw UsageError("no levels given: name them (LEVELS), or use --file PATH or '-' for "
                         "standard input");
    }
    // A lone "-" also fills levels, so it is refused together with --file too.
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
    // Standard input is the default, so "-" in either place needs no further step. The ifstream is
    // declared at this level because the pointer may refer to it until the last frame is read.
    std::istream* in = &std::cin;
    if (!options.file.empty() && options.file != "-") {
        file.open(options.file);
        if (!file) {
            throw UsageError(fmt::format("cannot read {}", options.file));
        }
        in = &file;
    }

    // The interface is opened only after the arguments are checked, the command-line levels parsed
    // and the file opened, so mistakes there end the command before any output starts.
    auto iface = openInterface(options.common.sim, simSetup(options.common));
    Reporter report(options.common.json);
    report.note(fmt::format("lumenio send to {}", target(*iface, port)));
    report.document()["port"] = port;
    const BringUp up = bringUp(*iface, port, options.channels, options.driveParameter, true);
    printBringUp(report, up, port, true);
    // The report is finished on this path too, with the problem recorded in the document beside
    // the steps already made.
    if (!up.ok) {
        report.note(up.problem);
        report.document()["problem"] = up.problem;
        report.finish();
        return kExitFailed;
    }

    installInterruptHandler();
    // Seconds between frames, about 0.033 at the default rate. The test avoids a division by zero
    // and makes a rate of 0 mean no wait.
    const double period = options.rate > 0 ? 1.0 / options.rate : 0.0;
    int frames = 0;
    if (fromStream) {
        LineFrames lines(*in);
        Frame frame;
        // The interrupt flag is tested first, so no further line is read once it is set. Lines are
        // parsed as they are reached: a bad one throws after the frames before it have been sent.
        while (!interrupted() && lines.next(frame)) {
            // Waiting before every frame but the first leaves no wait after the last: three frames
            // at 30 per second wait twice, about 67 ms in all.
            if (frames > 0) {
                pause(period);
            }
            iface->send(port, frame);
            ++frames;
        }
    } else {
        iface->send(port, single);
        frames = 1;
    }
    // The same bound limits how far the copies below read into the simulated buffers.
    const std::int32_t channels = std::clamp(options.channels, 1, 512);
    report.step("DMXSEND",
                fmt::format("{} frame{} of {} channels", frames, frames == 1 ? "" : "s", channels),
                Json{{"frames", frames}, {"channels", channels}});

    // Sensed after the last frame, so that a timeout during sending can show in the result; this
    // is the value the exit status is taken from.
    const SenseOutcome after = iface->sense(port);
    report.step("DMXSENSE", senseText(after, portKind(port)), senseJson(after));
    report.document()["errorBits"] = errorBitsJson(after.result);

    // Only a simulated interface can show what arrived. A box and a card keep it in different
    // buffers, so the port kind chooses which one is copied, cut to the channels in use.
    if (SimHardware* sim = iface->sim(); sim != nullptr) {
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
    // Both conditions are needed: an interface may still respond although LINK_SEND_TIMEOUT is
    // set, and that counts as a failure.
    return after.responding() && (after.result & LINK_SEND_TIMEOUT) == 0 ? kExitOk : kExitFailed;
}

// ---- capture ------------------------------------------------------------

struct CaptureOptions {
    CommonOptions common;
    std::string port;
    int count = 1;
    double rate = 10.0;
};

// Captures up to count frames into one report. One frame with levels is enough for kExitOk; an
// interrupt ends the loop early but what was captured is still reported.
int capture(const CaptureOptions& options) {
    const std::int32_t port = portValue(options.port);
    auto iface = openInterface(options.common.sim, simSetup(options.common));
    Reporter report(options.common.json);
    report.note(fmt::format("lumenio capture from {}", target(*iface, port)));
    report.document()["port"] = port;
    const BringUp up = bringUp(*iface, port, static_cast<std::int32_t>(kUniverseSize), 0, false);
    printBringUp(report, up, port, false);
    if (!up.ok) {
        report.note(up.problem);
        report.document()["problem"] = up.problem;
        report.finish();
        return kExitFailed;
    }
    installInterruptHandler();
    Json frames = Json::array();
    int withLevels = 0;
    for (int n = 0; n < options.count && !interrupted(); ++n) {
        if (n > 0) {
            pause(options.rate > 0 ? 1.0 / options.rate : 0.0);
            // Simulated input changes only when told to, so it is moved on between frames; the
            // first capture sees its starting state.
            if (SimHardware* sim = iface->sim(); sim != nullptr) {
                sim->advanceInput();
            }
        }
        const CaptureOutcome c = iface->capture(port);
        // Counts frames that brought at least one level, not the levels themselves.
        withLevels += c.levelCount > 0 ? 1 : 0;
        report.step("DMXCAPTURE", fmt::format("frame {}: {}", n + 1, captureText(c)));
        // levelCount is signed, and a negative value cast to size_t would become a huge length, so
        // it is raised to 0 first.
        report.lines(gridLines(std::span(c.levels),
                               static_cast<std::size_t>(std::max(0, c.levelCount)), false));
        frames.push_back(captureJson(c));
    }
    report.document()["frames"] = frames;
    report.finish();
    return withLevels > 0 ? kExitOk : kExitFailed;
}

// ---- monitor ------------------------------------------------------------

struct MonitorOptions {
    CommonOptions common;
    std::string port;
    double rate = 10.0;
    // Zero lifts this limit, as it does for seconds; with both set, whichever is reached first
    // ends the loop.
    int count = 0;
    double seconds = 0;
};

/// Frames per second over the last second.
class RateMeter {
  public:
    using Clock = std::chrono::steady_clock;
    // Records a frame now and returns the intervals held divided by the time they span. Eleven
    // ticks 0.1 s apart hold ten intervals over 1.0 s, which gives 10.0. The first tick has no
    // interval and returns 0.0, as does a tick more than a second after the one before.
    double tick() {
        const Clock::time_point now = Clock::now();
        times_.push_back(now);
        while (times_.size() > 1 && now - times_.front() > std::chrono::seconds(1)) {
            times_.pop_front();
        }
        if (times_.size() < 2) {
            return 0.0;
        }
        const double span = std::chrono::duration<double>(now - times_.front()).count();
        // Two ticks with the same clock reading span no time, so the division is avoided.
        return span > 0 ? static_cast<double>(times_.size() - 1) / span : 0.0;
    }

  private:
    std::deque<Clock::time_point> times_;
};

// Captures and senses in a loop, with three forms of output: JSON lines, a view redrawn in place
// on a terminal, or plain text lines. No Reporter is used, as each frame must appear at once.
int monitor(const MonitorOptions& options) {
    const std::int32_t port = portValue(options.port);
    auto iface = openInterface(options.common.sim, simSetup(options.common));
    const std::string where = target(*iface, port);
    const BringUp up = bringUp(*iface, port, static_cast<std::int32_t>(kUniverseSize), 0, false);
    if (!up.ok) {
        if (options.common.json) {
            fmt::print("{}\n",
                       Json{{"port", port}, {"sense", senseJson(up.sense)}, {"problem", up.problem}}
                           .dump());
        } else {
            fmt::print("lumenio monitor {}\n{}\n", where, up.problem);
        }
        return kExitFailed;
    }

    installInterruptHandler();
    // JSON is never drawn as a live view, even on a terminal.
    const bool live = !options.common.json && stdoutIsTerminal();
    std::unique_ptr<LiveView> view;
    if (live) {
        view = std::make_unique<LiveView>();
    }
    RateMeter meter;
    const auto start = RateMeter::Clock::now();
    const double period = options.rate > 0 ? 1.0 / options.rate : 0.0;
    for (int n = 0; !interrupted(); ++n) {
        if (options.count > 0 && n >= options.count) {
            break;
        }
        // The time is tested before the wait, not after it, so a run can outlast the limit: with
        // --seconds 1 and --rate 0.1 the second frame is still captured, about 10 s after the
        // first.
        if (options.seconds > 0 &&
            std::chrono::duration<double>(RateMeter::Clock::now() - start).count() >=
                options.seconds) {
            break;
        }
        if (n > 0) {
            pause(period);
            if (SimHardware* sim = iface->sim(); sim != nullptr) {
                sim->advanceInput();
            }
        }
        const CaptureOutcome c = iface->capture(port);
        // Sensed after each capture, so the error bits on the status line belong with the frame
        // beside them.
        const SenseOutcome s = iface->sense(port);
        const double fps = meter.tick();
        const std::string status =
            fmt::format("frame {}  {:.1f} frames/s  {}  error bits: {}", n + 1, fps, captureText(c),
                        s.responding() ? errorBitsText(s.errorBits()) : errorBitsText(s.result));
        if (options.common.json) {
            Json j = captureJson(c);
            j["frame"] = n + 1;
            j["framesPerSecond"] = fps;
            j["sense"] = senseJson(s);
            // One object per line, flushed right away, since output to a pipe is otherwise held
            // back until a buffer fills.
            fmt::print("{}\n", j.dump());
            (void)std::fflush(stdout);
        } else if (view) {
            std::vector<std::string> lines{
                fmt::format("lumenio monitor {}   (Ctrl-C to stop)", where), status, ""};
            // Takes off the three header lines and one spare row: a terminal of 24 rows leaves 20
            // for the grid. A very small terminal still gets one.
            const int gridRows = std::max(1, view->rows() - static_cast<int>(lines.size()) - 1);
            const std::vector<std::string> grid =
                gridLines(std::span(c.levels), static_cast<std::size_t>(std::max(0, c.levelCount)),
                          false, static_cast<std::size_t>(gridRows));
            lines.insert(lines.end(), grid.begin(), grid.end());
            view->draw(lines);
        } else {
            std::string head;
            const auto shown = std::min<std::size_t>(
                kGridColumns, static_cast<std::size_t>(std::max(0, c.levelCount)));
            for (std::size_t i = 0; i < shown; ++i) {
                head += fmt::format(" {}", c.levels[i]);
            }
            fmt::print("{}  levels:{}{}\n", status, head, shown < 16 ? "" : " ...");
            (void)std::fflush(stdout);
        }
    }
    view.reset();
    return kExitOk;
}

} // namespace

void addSendCommand(CLI::App& app, int& exitCode) {
    // The parser writes into these options after this function has returned; the copy of the
    // shared pointer in the callback keeps them alive until then.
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
        ->check(CLI::Range(0.1, 1000.0))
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
    // exitCode is held by reference, so the caller's variable must outlive the parse that runs
    // this callback.
    cmd->callback([options, &exitCode] { exitCode = send(*options); });
}

void addCaptureCommand(CLI::App& app, int& exitCode) {
    auto options = std::make_shared<CaptureOptions>();
    CLI::App* cmd =
        app.add_subcommand("capture", "Read frames of DMX512 input levels from an interface");
    addCommonOptions(*cmd, options->common);
    addPortArgument(*cmd, options->port);
    cmd->add_option("--count", options->count, "Frames to capture")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
    // The range keeps the wait between frames from 1 ms to 10 s.
    cmd->add_option("--rate", options->rate, "Frames per second when capturing several")
        ->check(CLI::Range(0.1, 1000.0))
        ->capture_default_str();
    cmd->footer(std::string(kExitStatusHelp) + " Capturing no levels at all also gives 1.");
    cmd->callback([options, &exitCode] { exitCode = capture(*options); });
}

void addMonitorCommand(CLI::App& app, int& exitCode) {
    auto options = std::make_shared<MonitorOptions>();
    CLI::App* cmd = app.add_subcommand(
        "monitor", "Live view of an interface's input levels, with frame rate and error bits "
                   "(redrawn in place on a terminal; one line per frame otherwise)");
    addCommonOptions(*cmd, options->common);
    addPortArgument(*cmd, options->port);
    cmd->add_option("--rate", options->rate, "Captures per second")
        ->check(CLI::Range(0.1, 1000.0))
        ->capture_default_str();
    cmd->add_option("--count", options->count, "Stop after this many frames (0: until Ctrl-C)")
        ->check(CLI::Range(0, 100000000))
        ->capture_default_str();
    cmd->add_option("--seconds", options->seconds, "Stop after this many seconds (0: no limit)")
        ->check(CLI::Range(0.0, 1e9));
    cmd->footer(std::string("With --json one JSON object per frame, one per line. ") +
                kExitStatusHelp);
    cmd->callback([options, &exitCode] { exitCode = monitor(*options); });
}

} // namespace lumenio::tool
