// lumenio capture: read frames of DMX512 input levels from an interface.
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
#include "render/standard_output.hpp"
#include "session/session.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>

namespace lumenio::tool {

namespace {

// Captures a chosen number of input frames from one port and prints each one as soon as it is
// read, as text or as one JSON object per line. The command-line callback hands the filled options
// to capture(), which opens a session, brings the port up with output not in use for the chase of
// other commands, and then loops over pause, capture, count and print. Ctrl-C is looked at between
// these steps and inside the library calls. The counts kept by the loop decide the exit status.
struct CaptureOptions {
    CommonOptions common;
    std::string port;
    int count = 1;
    double rate = 10.0;
};

// Returns the exit status. An interrupt gives kExitInterrupted whether it comes during bring-up or
// in the loop, and it is tested before the check for missing levels, so a run stopped early is not
// reported as a failed one.
int capture(const CaptureOptions& options) {
    const std::int32_t port = portValue(options.port);
    auto session = openSession(options.common.sim, simSetup(options.common));
    const bool json = options.common.json;
    installInterruptHandler();
    // Ctrl-C cuts a long library call short (session/cut_seams.hpp).
    session->stopWhen(interrupted);
    // Text: the bring-up steps, then each frame as it is captured. JSON: one
    // compact object per frame and line (on a failed bring-up, one object
    // saying why).
    Reporter report(false, textWidth());
    if (json) {
        const BringUp up =
            bringUp(*session, port, static_cast<std::int32_t>(kUniverseSize), 0, false);
        // A bring-up cut short by Ctrl-C is left out here and in the text branch, so that it falls
        // through to the cut() test below and ends as an interrupt, not as a failure of the port.
        if (!up.ok && !session->cut()) {
            printOut("{}\n",
                     Json{{"port", port}, {"sense", senseJson(up.sense)}, {"problem", up.problem}}
                         .dump());
            report.problem(up.problem);
            return kExitFailed;
        }
    } else if (!startReported(report, *session, "lumenio capture from", port,
                              static_cast<std::int32_t>(kUniverseSize), 0, false) &&
               !session->cut()) {
        return kExitFailed;
    }
    if (session->cut()) {
        session->idleAfterCut(port);
        (void)flushOut();
        fmt::print(stderr, "lumenio: interrupted while the interface was brought up\n");
        return kExitInterrupted;
    }
    // Nothing of a frame is kept once it is printed: only the counts.
    SimHardware* sim = session->sim();
    int captured = 0;
    int withLevels = 0;
    while (captured < options.count && !interrupted()) {
        if (captured > 0) {
            // The pause stands before every frame but the first: 3 frames at rate 10 wait 0.1 s
            // twice. The test for zero keeps the division defined whatever the option check lets
            // through.
            pause(options.rate > 0 ? 1.0 / options.rate : 0.0);
            if (interrupted()) {
                break;
            }
            // The simulated input moves on only between frames, so the first capture reads the
            // input as it was set up.
            if (sim != nullptr) {
                sim->advanceInput();
            }
        }
        const CaptureOutcome c = session->capture(port);
        if (sim != nullptr) {
            sim->forgetRecords();
        }
        if (session->cut()) {
            break; // what the cut call read means nothing
        }
        // Counted only after the cut() test, so the interrupt message gives finished frames and
        // leaves out the one that was cut.
        ++captured;
        withLevels += c.levelCount > 0 ? 1 : 0;
        if (json) {
            printOut("{}\n", streamFrameJson(port, captured, c).dump());
        } else {
            report.step("DMXCAPTURE", fmt::format("frame {}: {}", captured, captureText(c)));
            // A negative count is raised to 0 before the cast, which would otherwise turn it into
            // a huge unsigned length.
            report.lines(gridLines(std::span(c.levels),
                                   static_cast<std::size_t>(std::max(0, c.levelCount)), false));
        }
        // Standard output that fails ends the capture at once: no more
        // frames are read for nobody (the message comes at exit).
        if (!flushOut()) {
            return kExitFailed;
        }
    }
    // Also true when Ctrl-C comes after the last frame was printed, so a run can report 5 of 5
    // frames and still end as interrupted.
    if (interrupted()) {
        session->idleAfterCut(port);
        (void)flushOut();
        fmt::print(stderr, "lumenio: interrupted after {} of {} frames ({} with levels)\n",
                   captured, options.count, withLevels);
        return kExitInterrupted;
    }
    // One frame with levels is enough for success. With 5 frames that all have a levelCount of 0
    // or less, the status is kExitFailed.
    if (withLevels == 0) {
        (void)flushOut();
        fmt::print(stderr, "lumenio: no levels arrived at {} in {} frame{}\n",
                   portDescription(port), captured, captured == 1 ? "" : "s");
        return kExitFailed;
    }
    return kExitOk;
}

} // namespace

void addCaptureCommand(CLI::App& app, int& exitCode) {
    // The options are bound to fields of this object and read by the callback after this function
    // has returned. The callback's copy of the pointer keeps them alive until then.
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
    cmd->footer(std::string("Each frame is printed as it is captured; with --json as one JSON "
                            "object per line (port, frame, timestamp, startCode, levelCount, "
                            "levels). ") +
                kExitStatusHelp +
                " Capturing no levels at all also gives 1, and so does standard output that "
                "cannot be written (the capture stops at once). Ctrl-C gives 130, also inside a "
                "capture in progress: the call is cut short and a box's control lines are left "
                "idle (Control 0x04, as DMXINIT leaves them).");
    cmd->callback([options, &exitCode] { exitCode = capture(*options); });
}

} // namespace lumenio::tool
