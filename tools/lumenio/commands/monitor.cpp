// lumenio monitor: a live view of an interface's input levels.
#include "cli/exit_status.hpp"
#include "cli/interrupt.hpp"
#include "cli/options.hpp"
#include "cli/port.hpp"
#include "cli/terminal.hpp"
#include "commands/commands.hpp"
#include "commands/start.hpp"
#include "session/port.hpp"
#include "session/session.hpp"
#include "words/grid.hpp"
#include "words/levels.hpp"
#include "words/names.hpp"
#include "words/outcomes.hpp"

#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <memory>

namespace lumenio::tool {

namespace {

struct MonitorOptions {
    CommonOptions common;
    std::string port;
    double rate = 10.0;
    int count = 0;
    double seconds = 0;
};

/// Frames per second over the last second.
class RateMeter {
  public:
    using Clock = std::chrono::steady_clock;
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
        return span > 0 ? static_cast<double>(times_.size() - 1) / span : 0.0;
    }

  private:
    std::deque<Clock::time_point> times_;
};

int monitor(const MonitorOptions& options) {
    const std::int32_t port = portValue(options.port);
    auto session = openSession(options.common.sim, simSetup(options.common));
    const std::string where = target(*session, port);
    const BringUp up = bringUp(*session, port, static_cast<std::int32_t>(kUniverseSize), 0, false);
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
        if (options.seconds > 0 &&
            std::chrono::duration<double>(RateMeter::Clock::now() - start).count() >=
                options.seconds) {
            break;
        }
        if (n > 0) {
            pause(period);
            if (SimHardware* sim = session->sim(); sim != nullptr) {
                sim->advanceInput();
            }
        }
        const CaptureOutcome c = session->capture(port);
        const SenseOutcome s = session->sense(port);
        const double fps = meter.tick();
        const std::string status =
            fmt::format("frame {}  {:.1f} frames/s  {}  error bits: {}", n + 1, fps, captureText(c),
                        s.responding() ? errorBitsText(s.errorBits()) : errorBitsText(s.result));
        if (options.common.json) {
            Json j = captureJson(c);
            j["frame"] = n + 1;
            j["framesPerSecond"] = fps;
            j["sense"] = senseJson(s);
            fmt::print("{}\n", j.dump());
            (void)std::fflush(stdout);
        } else if (view) {
            std::vector<std::string> lines{
                fmt::format("lumenio monitor {}   (Ctrl-C to stop)", where), status, ""};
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

void addMonitorCommand(CLI::App& app, int& exitCode) {
    auto options = std::make_shared<MonitorOptions>();
    CLI::App* cmd = app.add_subcommand(
        "monitor", "Live view of an interface's input levels, with frame rate and error bits "
                   "(redrawn in place on a terminal; one line per frame otherwise)");
    addCommonOptions(*cmd, options->common);
    addPortArgument(*cmd, options->port);
    cmd->add_option("--rate", options->rate, "Captures per second")
        ->check(finiteRange(0.1, 1000.0))
        ->capture_default_str();
    cmd->add_option("--count", options->count, "Stop after this many frames (0: until Ctrl-C)")
        ->check(CLI::Range(0, 100000000))
        ->capture_default_str();
    cmd->add_option("--seconds", options->seconds, "Stop after this many seconds (0: no limit)")
        ->check(finiteRange(0.0, 1e9));
    cmd->footer(std::string("With --json one JSON object per frame, one per line. ") +
                kExitStatusHelp);
    cmd->callback([options, &exitCode] { exitCode = monitor(*options); });
}

} // namespace lumenio::tool
