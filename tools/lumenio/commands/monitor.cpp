// lumenio monitor: a live view of an interface's input levels.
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
#include "render/standard_output.hpp"
#include "session/session.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <string_view>
#include <system_error>

namespace lumenio::tool {

namespace {

struct MonitorOptions {
    CommonOptions common;
    std::string port;
    double rate = 10.0;
    int count = 0;
    double seconds = 0;
    std::string channels = "1-512";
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

/// The channels --channels names: "A-B" or "A" (1-512, A <= B).
struct ChannelRange {
    std::size_t first = 1;
    std::size_t last = kUniverseSize;
};

ChannelRange channelRange(const std::string& text) {
    const auto number = [&text](std::string_view part) -> std::size_t {
        std::size_t value = 0;
        const auto* const end = part.data() + part.size();
        const auto [next, error] = std::from_chars(part.data(), end, value);
        if (part.empty() || error != std::errc{} || next != end || value < 1 ||
            value > kUniverseSize) {
            throw UsageError(fmt::format("--channels '{}': give channels 1-512 as A-B (e.g. "
                                         "305-512) or one channel",
                                         text));
        }
        return value;
    };
    const std::string_view all(text);
    const std::size_t dash = all.find('-');
    ChannelRange range;
    range.first = number(all.substr(0, dash));
    range.last = dash == std::string_view::npos ? range.first : number(all.substr(dash + 1));
    if (range.last < range.first) {
        throw UsageError(fmt::format("--channels '{}': the first channel is above the last", text));
    }
    return range;
}

/// `text` in lines of at most `width` characters, broken at spaces (a word
/// longer than a line is broken where the line ends): the live view's
/// header is never cut off.
std::vector<std::string> wrapTo(const std::string& text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = text.find(' ', i);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string word = text.substr(i, end - i);
        i = end + 1;
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(std::move(line));
            line.clear();
        }
        if (!line.empty()) {
            line += ' ';
        }
        line += word;
        while (line.size() > width) {
            lines.push_back(line.substr(0, width));
            line.erase(0, width);
        }
    }
    if (!line.empty() || lines.empty()) {
        lines.push_back(std::move(line));
    }
    return lines;
}

/// The live view on a terminal: a header of whole lines, then one page of
/// the chosen channels, as many rows as the terminal has room for, as many
/// channels a row as fit its width. Keys move the page.
class MonitorView {
  public:
    MonitorView(std::string where, ChannelRange range)
        : where_(std::move(where)), range_(range), top_(range.first) {
        measure();
    }

    /// The terminal was resized: the page fits its new size from the next
    /// draw on, which starts on a cleared screen.
    void resize() {
        view_.resize();
        measure();
    }

    /// Moves the page; false for the key that quits.
    bool key(Key k) {
        const std::size_t page = page_;
        const std::size_t lastTop = range_.first + (range_.last - range_.first) / page * page;
        switch (k) {
        case Key::PageDown:
            top_ = std::min(top_ + page, lastTop);
            break;
        case Key::PageUp:
            top_ = top_ > range_.first + page ? top_ - page : range_.first;
            break;
        case Key::Down:
            top_ = top_ + perRow_ <= range_.last ? top_ + perRow_ : top_;
            break;
        case Key::Up:
            top_ = top_ > range_.first + perRow_ ? top_ - perRow_ : range_.first;
            break;
        case Key::Home:
            top_ = range_.first;
            break;
        case Key::End:
            top_ = lastTop;
            break;
        case Key::Quit:
            return false;
        case Key::None:
            break;
        }
        return true;
    }

    void draw(const std::string& status, const CaptureOutcome& c, bool keys) {
        // The header's length decides the rows left for the page, and the
        // page's channels are part of the header: count with the last page
        // first, then with the page that fits.
        std::vector<std::string> lines = header(status, keys, page_);
        for (int pass = 0; pass < 2; ++pass) {
            page_ = gridRows(lines.size() + 1) * perRow_;
            std::vector<std::string> again = header(status, keys, page_);
            const bool same = again.size() == lines.size();
            lines = std::move(again);
            if (same) {
                break;
            }
        }
        const std::size_t rows = gridRows(lines.size() + 1);
        lines.emplace_back();
        const std::vector<std::string> grid =
            channelRows(std::span(c.levels), static_cast<std::size_t>(std::max(0, c.levelCount)),
                        top_, range_.last, perRow_, rows);
        lines.insert(lines.end(), grid.begin(), grid.end());
        view_.draw(lines);
    }

  private:
    void measure() {
        const TerminalSize size = terminalSize();
        width_ = static_cast<std::size_t>(std::max(20, size.columns - 1));
        // "  497-512 |" and four characters a level.
        perRow_ = std::clamp<std::size_t>((width_ - 11) / 4, 1, kGridColumns);
    }
    [[nodiscard]] std::vector<std::string> header(const std::string& status, bool keys,
                                                  std::size_t page) const {
        std::vector<std::string> lines = wrapTo(fmt::format("lumenio monitor {}", where_), width_);
        for (const std::string& text :
             {status, fmt::format("channels {}-{} of {}-{}; {}", top_,
                                  std::min(range_.last, top_ + page - 1), range_.first, range_.last,
                                  keys ? "PgDn/PgUp (n/p) a page, arrows a row, Home/End, q quits"
                                       : "Ctrl-C stops")}) {
            const std::vector<std::string> wrapped = wrapTo(text, width_);
            lines.insert(lines.end(), wrapped.begin(), wrapped.end());
        }
        return lines;
    }
    /// Rows left for levels under `above` lines.
    [[nodiscard]] std::size_t gridRows(std::size_t above) const {
        const auto rows = static_cast<std::size_t>(std::max(1, view_.rows()));
        return rows > above ? rows - above : 1;
    }

    LiveView view_;
    std::string where_;
    ChannelRange range_;
    std::size_t top_;
    std::size_t width_ = 79;
    std::size_t perRow_ = kGridColumns;
    std::size_t page_ = kGridColumns; ///< channels the last draw showed at most
};

/// One line a frame, when standard output is no terminal: the status and
/// the first sixteen levels of the channels chosen.
void printFrameLine(const std::string& status, const CaptureOutcome& c, const ChannelRange& range) {
    const auto received = static_cast<std::size_t>(std::max(0, c.levelCount));
    const std::size_t end = std::min(range.last, range.first + kGridColumns - 1);
    std::string head;
    for (std::size_t channel = range.first; channel <= end && channel <= received; ++channel) {
        head += fmt::format(" {}", c.levels[channel - 1]);
    }
    const std::string label =
        range.first == 1 ? std::string("levels") : fmt::format("levels {}-{}", range.first, end);
    printOut("{}  {}:{}{}\n", status, label, head,
             end < range.last && received > end ? " ..." : "");
}

/// The stop predicate of the monitor's library calls: the signals the
/// monitor holds are taken every few hundred accesses, so that Ctrl-C cuts
/// a long call short and Ctrl-Z stops the monitor in it, between two
/// accesses.
unsigned gAccessesToTake = 0;
bool takenStopOrInterrupt() {
    constexpr unsigned kAccessesBetweenTakes = 256;
    if (gAccessesToTake == 0) {
        gAccessesToTake = kAccessesBetweenTakes;
        takeSignals();
    }
    --gAccessesToTake;
    TerminalSignals::answerStop();
    return interrupted();
}

int monitor(const MonitorOptions& options) {
    const std::int32_t port = portValue(options.port);
    const ChannelRange range = channelRange(options.channels);
    auto session = openSession(options.common.sim, simSetup(options.common));
    const std::string where = target(*session, port);
    const BringUp up = bringUp(*session, port, static_cast<std::int32_t>(kUniverseSize), 0, false);
    if (!up.ok) {
        if (options.common.json) {
            printOut("{}\n",
                     Json{{"port", port}, {"sense", senseJson(up.sense)}, {"problem", up.problem}}
                         .dump());
            (void)flushOut();
        }
        fmt::print(stderr, "lumenio: {}\n", up.problem);
        return kExitFailed;
    }

    // Ctrl-C, SIGTERM, SIGHUP and Ctrl-\\ end the loop, so that the
    // terminal is always given back; a long library call is cut short
    // (session/cut_seams.hpp). The signals are held and taken by the loop
    // itself, in its waits and between the accesses of a call: no handler
    // runs.
    holdInterrupts();
    session->stopWhen(takenStopOrInterrupt);
    const bool live = !options.common.json && stdoutIsTerminal();
    std::unique_ptr<TerminalSignals> signals;
    std::unique_ptr<MonitorView> view;
    std::unique_ptr<KeyReader> keys;
    if (live) {
        signals = std::make_unique<TerminalSignals>();
        view = std::make_unique<MonitorView>(where, range);
        keys = std::make_unique<KeyReader>();
    }
    // Standard output that fails ends the monitor at once: no more frames
    // are captured for nobody (the message comes at exit).
    bool outputFailed = false;
    const auto shown = [&] {
        outputFailed = outputFailed || !flushOut();
        return !outputFailed;
    };
    RateMeter meter;
    const auto start = RateMeter::Clock::now();
    const double period = options.rate > 0 ? 1.0 / options.rate : 0.0;
    bool quit = false;
    std::string status;
    CaptureOutcome c;
    // Waits `seconds`, taking the signals as they come: a Ctrl-Z is
    // answered at once, Ctrl-C ends the wait; on the live view keys move
    // the page meanwhile and redraw it at once, as does a resize. False
    // when q was pressed.
    const auto wait = [&](double seconds) {
        const bool reading = keys && keys->active();
        const auto until =
            RateMeter::Clock::now() + std::chrono::duration_cast<RateMeter::Clock::duration>(
                                          std::chrono::duration<double>(seconds));
        while (!interrupted()) {
            if (signals) {
                TerminalSignals::answerStop();
            }
            if (reading) {
                if (TerminalSignals::resized()) {
                    view->resize();
                    view->draw(status, c, true);
                }
                for (Key k = keys->next(); k != Key::None; k = keys->next()) {
                    if (!view->key(k)) {
                        return false;
                    }
                    view->draw(status, c, true);
                }
                if (!shown()) {
                    return false;
                }
            }
            const double left =
                std::chrono::duration<double>(until - RateMeter::Clock::now()).count();
            if (left <= 0) {
                break;
            }
            waitForSignal(reading ? std::min(left, 0.02) : left);
        }
        return true;
    };
    for (int n = 0; !interrupted() && !quit; ++n) {
        if (options.count > 0 && n >= options.count) {
            break;
        }
        if (options.seconds > 0 &&
            std::chrono::duration<double>(RateMeter::Clock::now() - start).count() >=
                options.seconds) {
            break;
        }
        if (n > 0) {
            if (!wait(period)) {
                break;
            }
            if (SimHardware* sim = session->sim(); sim != nullptr) {
                sim->advanceInput();
            }
        }
        c = session->capture(port);
        const SenseOutcome s = session->sense(port);
        if (SimHardware* sim = session->sim(); sim != nullptr) {
            sim->forgetRecords(); // else the box's record grows by two requests a frame
        }
        if (session->cut()) {
            break; // what the cut call read means nothing
        }
        const double fps = meter.tick();
        status = fmt::format("frame {}  {:.1f} frames/s  {}  {}error bits: {}", n + 1, fps,
                             captureText(c), s.responding() ? "" : "NOT_RESPONDING (0x100)  ",
                             errorBitsText(s.errorBits()));
        if (options.common.json) {
            Json j = streamFrameJson(port, n + 1, c);
            j["framesPerSecond"] = fps;
            j["sense"] = senseJson(s);
            printOut("{}\n", j.dump());
            (void)flushOut();
        } else if (view) {
            if (TerminalSignals::resized()) {
                view->resize();
            }
            view->draw(status, c, keys->active());
        } else {
            printFrameLine(status, c, range);
        }
        if (!shown()) {
            break;
        }
    }
    session->idleAfterCut(port);
    keys.reset();
    view.reset();
    signals.reset();
    if (outputFailed) {
        return kExitFailed;
    }
    // The terminal is given back; a hang-up or Ctrl-\\ (taken up to now)
    // then ends the process with the status its signal gives (128 + its
    // number).
    takeSignals();
    if (const int signal = interruptingSignal();
        signal != 0 && signal != SIGINT && signal != SIGTERM) {
        return 128 + signal;
    }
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
    cmd->add_option("--channels", options->channels,
                    "The channels to show, A-B (e.g. 305-512) or one channel")
        ->capture_default_str();
    cmd->footer(std::string("On a terminal the view shows as many channels as fit; PgDn/PgUp (or "
                            "n/p, space) move a page, the arrows a row, Home/End to the first "
                            "and last page, q quits. Otherwise one line per frame with the first "
                            "16 levels of --channels; with --json one JSON object per frame, one "
                            "per line (every level received). A resized terminal is redrawn; "
                            "Ctrl-Z gives the terminal back until the monitor continues. ") +
                kExitStatusHelp +
                " Ctrl-C, SIGTERM and q end it with 0; SIGHUP and Ctrl-\\ with 129 and 131; "
                "standard output that cannot be written with 1. Every way out restores the "
                "terminal (echo, whole lines, the cursor); a capture in progress is cut short "
                "and a box's control lines are left idle (Control 0x04).");
    cmd->callback([options, &exitCode] { exitCode = monitor(*options); });
}

} // namespace lumenio::tool
