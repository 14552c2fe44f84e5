// lumenio demo: the typical session on the built-in simulated hardware, each
// call's outcome in words.
#include "cli/exit_status.hpp"
#include "cli/interrupt.hpp"
#include "cli/options.hpp"
#include "cli/port_argument.hpp"
#include "cli/terminal.hpp"
#include "commands/commands.hpp"
#include "render/grid.hpp"
#include "render/levels.hpp"
#include "render/names.hpp"
#include "render/outcomes.hpp"
#include "render/port_kind.hpp"
#include "render/register_names.hpp"
#include "render/reporter.hpp"
#include "session/session.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>

namespace lumenio::tool {

namespace {

// Plays a fixed session against simulated hardware and checks every section's results against what
// the simulation should show. The callback builds a Demo, whose run() goes through the library
// version, the box, the card and a fault, reporting each step as text or into one JSON document.
// The sections share one session, one input frame and the flag ok_, and they depend on their
// order: the box section sets the input that the card section captures, and the fault section uses
// the box again. A failed check does not stop the run, it only changes the closing message and the
// exit status.
struct DemoOptions {
    CommonOptions common;
    double seconds = 3.0;
    double rate = 30.0;
    bool fast = false;
    // No command-line option sets this, so the box is registered with kMaxLevels channels.
    int channels = kMaxLevels;
};

// Shared by the chase frames and the default input ramp. The help texts spell out 24 channels and
// a top level of 240, so they have to change with it.
constexpr int kChaseChannels = 24;
constexpr std::int32_t kBox = SimHardware::kBoxPort;
constexpr std::int32_t kCard = SimHardware::kCardWindow;

/// One frame of the chase: a bright head running over channels 1-24 with a
/// fading tail.
Frame chaseFrame(int frame) {
    // Frame 25 gives head 1, so indexes 1, 0, 23 and 22 get 255, 127, 63 and 31. The indexes count
    // from 0, the channels in the texts from 1.
    Frame f;
    const int head = frame % kChaseChannels;
    for (int tail = 0; tail < 4; ++tail) {
        // Adding kChaseChannels first keeps the remainder from going negative near the start: head
        // 0 with tail 1 gives 23, not -1.
        const int channel = (head - tail + kChaseChannels) % kChaseChannels;
        f.levels[static_cast<std::size_t>(channel)] = 255 >> tail;
    }
    // The same for every frame, whichever channels are lit, so the frame's extent does not follow
    // the head.
    f.highest = kChaseChannels;
    return f;
}

/// The box's universe as levels.
std::vector<std::uint8_t> received(SimHardware& sim) {
    // Both iterators must come from the same object, so the universe is held in a local before its
    // range is copied.
    const sim::Box::Universe u = sim.box().universe();
    return {u.begin(), u.end()};
}

std::vector<std::string> withTitle(std::string title, std::vector<std::string> lines) {
    lines.insert(lines.begin(), std::move(title));
    return lines;
}

class Demo {
  public:
    // Opens the session as simulated whatever the common options say, since sim_ is bound by
    // dereferencing the session's simulated hardware. Throws UsageError before any step is
    // reported when the given input has no levels.
    explicit Demo(const DemoOptions& options)
        : options_(options), report_(options.common.json, textWidth()),
          session_(openSession(true, simSetup(options.common))), sim_(*session_->sim()) {
        // What the box and the card receive on their inputs for the capture
        // steps: --sim-input and --sim-start-code, or a ramp over the chase
        // channels.
        const SimSetup setup = simSetup(options.common);
        if (setup.input) {
            // Cut at the highest level named, because the capture steps later compare levelCount
            // with the size of input_.
            input_ = toBytes(*setup.input, setup.input->highest);
            if (input_.empty()) {
                throw UsageError("--sim-input names no levels");
            }
        } else {
            input_ = chaseInput();
        }
        inputStartCode_ = setup.inputStartCode;
    }

    // Returns kExitOk only if every check held. The order of the four sections matters: card()
    // relies on the input set in box(), and fault() on the box having been registered there.
    int run() {
        report_.note("lumenio demo: a typical session on simulated hardware, a box at parallel "
                     "port 0x378 and a card at window 0xD00.");
        report_.note("Every call goes through the lumenio library core; nothing here needs "
                     "hardware or privileges.");
        report_.document()["simulated"] = true;
        library();
        box();
        card();
        fault();
        if (ok_) {
            report_.note("\nThe demo ran as expected.");
        } else {
            report_.problem("something in the demo did not go as expected (see the steps above)");
        }
        report_.document()["ok"] = ok_;
        report_.finish();
        return ok_ ? kExitOk : kExitFailed;
    }

  private:
    // Once false, ok_ stays false, so a later success cannot hide an earlier failure.
    void expect(bool condition) { ok_ = ok_ && condition; }

    void library() {
        report_.section("The library", "library");
        std::int32_t version = 0;
        Library::LIBVER(version);
        report_.step("LIBVER", fmt::format("library version \"{}\"", libraryVersionText(version)),
                     Json{{"value", version}, {"version", libraryVersionText(version)}});
        // Tied to the library's version number: raising that makes the demo fail until this text
        // follows.
        expect(libraryVersionText(version) == "0.12");
    }

    // Takes the box from registration to capture. The output has to be started by drive() before
    // the chase, and the input is set only after the chase, just ahead of the capture that reads
    // it.
    void box() {
        report_.section("Box at parallel port 0x378", "box");
        session_->init(kBox, options_.channels, 0);
        const sim::Box& box = sim_.box();
        report_.step("DMXINIT",
                     fmt::format("registered with {} channels; control lines idle: {}",
                                 options_.channels, controlLines(box.control())),
                     Json{{"channels", options_.channels}, {"control", box.control()}});

        const SenseOutcome sense = session_->sense(kBox);
        report_.step("DMXSENSE", senseText(sense, PortKind::Box), senseJson(sense));
        expect(sense.responding());

        const IdentOutcome ident = session_->ident(kBox);
        report_.step("DMXIDENT", identText(ident), identJson(ident));
        expect(ident.identified());

        const RevisionOutcome rev = session_->revision(kBox);
        report_.step("DMXREV", revisionText(rev), revisionJson(rev));

        const DriveOutcome drive = session_->drive(kBox, 0);
        report_.step("DMXDRIVE", driveText(drive), driveJson(drive));
        expect(drive.started());

        timing();
        chase();

        sim_.setInput(inputStartCode_, input_);
        const CaptureOutcome capture = session_->capture(kBox);
        report_.step("DMXCAPTURE",
                     captureText(capture) + "; the frame the box received on its input:",
                     captureJson(capture));
        report_.lines(gridLines(std::span(capture.levels),
                                static_cast<std::size_t>(std::max(0, capture.levelCount)), true));
        // Compares with input_ and its start code, so the check holds for a --sim-input frame as
        // well as for the default ramp.
        expect(capture.levelCount == static_cast<std::int32_t>(input_.size()) &&
               capture.startCode == inputStartCode_);
        report_.note("  (after a capture the box's output is stopped: DMXDRIVE starts it again)");

        const SenseOutcome after = session_->sense(kBox);
        report_.step("DMXSENSE", senseText(after, PortKind::Box), senseJson(after));
        // Error bits are sticky until the port is registered again, so zero here also speaks for
        // the earlier calls of this section.
        expect(after.responding() && after.errorBits() == 0);
    }

    /// The input frame the simulated box and card receive: a ramp over the
    /// chase channels.
    static std::vector<std::uint8_t> chaseInput() {
        std::vector<std::uint8_t> levels(kChaseChannels);
        for (std::size_t i = 0; i < levels.size(); ++i) {
            // The ramp runs 10, 20, ... 240. It fits a byte up to 25 channels; a 26th would give
            // 260, which the cast wraps to 4.
            levels[i] = static_cast<std::uint8_t>((i + 1) * 10);
        }
        return levels;
    }

    // Judges each switch by the simulated box's own mode, not by the library's error bits, which
    // are only reported. The box is left in standard timing for the chase.
    void timing() {
        const sim::Box& box = sim_.box();
        session_->relax(kBox);
        // Read before standard() is called, since box is a reference to the live object and its
        // mode changes with the next command.
        const bool relaxed = box.timingMode() == sim::TimingMode::Relaxed;
        report_.step("DMXRELAX",
                     relaxed ? "relaxed timing selected: the box took CMD_RELAX (0x02)"
                             : "the box did not take CMD_RELAX",
                     Json{{"errorBits", errorBitsJson(session_->errorBits(kBox))}});
        session_->standard(kBox);
        const bool standard = box.timingMode() == sim::TimingMode::Standard;
        report_.step("DMXSTANDARD",
                     standard ? "standard timing selected: the box took CMD_STANDARD (0x03)"
                              : "the box did not take CMD_STANDARD",
                     Json{{"errorBits", errorBitsJson(session_->errorBits(kBox))}});
        expect(relaxed && standard);
    }

    /// Sends the chase, `frames` frames at the chosen rate, drawing what the
    /// box receives live on a terminal; unplugs the box after `unplugAfter`
    /// frames when that is not negative. Returns the frames sent.
    int sendChase(int frames, int unplugAfter) {
        // JSON output and piped text get no live drawing, only the report that follows the chase.
        const bool live = !report_.json() && stdoutIsTerminal();
        // Left empty when not live. When set, it is destroyed on return, which ends the time the
        // cursor is hidden.
        std::unique_ptr<LiveView> view;
        if (live) {
            view = std::make_unique<LiveView>();
        }
        // A period of 0 stands for no pacing. Otherwise rate 30 gives about 0.033 s after each
        // frame, on top of the time the send takes.
        const double period = options_.fast || options_.rate <= 0 ? 0.0 : 1.0 / options_.rate;
        int sent = 0;
        for (int f = 0; f < frames && !interrupted(); ++f) {
            // The box is unplugged before frame f is sent, so exactly unplugAfter frames get
            // through: with 22, frames 0 to 21 arrive. A value of -1 never matches, as f starts at
            // 0.
            if (f == unplugAfter) {
                sim_.box().setFault(sim::BoxFault::Unplugged);
            }
            session_->send(kBox, chaseFrame(f));
            // Counts frames handed to the library, including those sent while the box is
            // unplugged. The callers compare it or the unplug point with the box's own count.
            ++sent;
            if (view) {
                view->draw(withTitle(
                    fmt::format("    DMXSEND frame {}/{}: the box receives", f + 1, frames),
                    gridLines(received(sim_), kUniverseSize, true, 4)));
            }
            pause(period);
        }
        if (view) {
            // Draws an empty block over the last one, so that the report's own grid takes its
            // place.
            view->draw({});
        }
        return sent;
    }

    // The defaults give 3.0 * 30 = 90 frames. A length of 0 seconds still gives 1, and --fast
    // changes only the pauses, not this number.
    [[nodiscard]] int chaseFrames() const {
        return std::max(1, static_cast<int>(options_.seconds * std::max(1.0, options_.rate)));
    }

    // Checks that the box completed as many frames as were sent. A chase stopped by Ctrl-C still
    // passes, since the comparison uses the frames sent and not the frames planned.
    void chase() {
        const int frames = chaseFrames();
        const auto start = std::chrono::steady_clock::now();
        const int sent = sendChase(frames, -1);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The count is not cleared beforehand, so this must remain the first place that sends
        // frames to the box.
        const std::uint64_t completed = sim_.box().framesCompleted();
        report_.step("DMXSEND",
                     fmt::format("{} frames of a chase over channels 1-{} in {:.1f} s; the box "
                                 "received {} complete frames, the last one:",
                                 sent, kChaseChannels, took, completed),
                     Json{{"frames", sent},
                          {"framesReceived", completed},
                          {"received", levelsJson(received(sim_))}});
        report_.lines(gridLines(received(sim_), static_cast<std::size_t>(options_.channels), true));
        report_.document()["received"] = levelsJson(received(sim_));
        expect(completed == static_cast<std::uint64_t>(sent));
    }

    // Runs the same calls on the card and reads its buffer to show the result. It sets no input of
    // its own: the capture at the end reads what box() set.
    void card() {
        report_.section("Card at window 0xD00 (address 0xD0000)", "card");
        // Has to cover the whole chase: frame 0 lights index 0 with 255 and its tail wraps round
        // to indexes 23, 22 and 21 with 127, 63 and 31.
        constexpr std::int32_t kCardChannels = 24;
        session_->init(kCard, kCardChannels, 0);
        report_.step("DMXINIT", fmt::format("registered with {} channels; the card's window is "
                                            "not touched",
                                            kCardChannels));
        const SenseOutcome sense = session_->sense(kCard);
        report_.step("DMXSENSE", senseText(sense, PortKind::Card), senseJson(sense));
        expect(sense.responding());
        const IdentOutcome ident = session_->ident(kCard);
        report_.step("DMXIDENT", identText(ident), identJson(ident));
        expect(ident.kind == LUMENIO_KIND_CARD);
        const RevisionOutcome rev = session_->revision(kCard);
        report_.step("DMXREV", revisionText(rev), revisionJson(rev));
        const DriveOutcome drive = session_->drive(kCard, 0);
        report_.step("DMXDRIVE", driveText(drive) + " (command byte 3 posted)", driveJson(drive));
        expect(drive.started());

        session_->send(kCard, chaseFrame(0));
        // Kept in a local because the spans made below only point into it.
        const sim::Card::Buffer buffer = sim_.card().levels200();
        report_.step("DMXSEND", "one frame copied into the card's level buffer at 0x200:",
                     Json{{"levels", levelsJson(std::span(buffer).first(kCardChannels))}});
        report_.lines(gridLines(std::span(buffer), kCardChannels, false));

        const CaptureOutcome capture = session_->capture(kCard);
        report_.step("DMXCAPTURE", captureText(capture) + " from the level buffer at 0x400",
                     captureJson(capture));
        report_.lines(gridLines(std::span(capture.levels),
                                static_cast<std::size_t>(std::max(0, capture.levelCount)), false));
        // The expected length is that of the input, not the 24 channels registered for sending.
        expect(capture.levelCount == static_cast<std::int32_t>(input_.size()) &&
               capture.startCode == inputStartCode_);
    }

    // Shows that lost frames go unnoticed while a command to the missing box does not, then plugs
    // the box in and checks that it recovers.
    void fault() {
        report_.section("Fault: the box is unplugged in the middle of a chase", "fault");
        // The capture in box() stopped the output, so it has to be started again before frames are
        // sent.
        const DriveOutcome drive = session_->drive(kBox, 0);
        report_.step("DMXDRIVE", driveText(drive), driveJson(drive));
        // Half the length of the first chase, but at least 2, so that one frame arrives and one is
        // lost. The default 90 gives 45 frames with the unplugging at 22, so 22 arrive and 23 are
        // lost.
        const int frames = std::max(2, chaseFrames() / 2);
        const int unplugAt = frames / 2;
        // Starts the count of completed frames afresh; otherwise the frames of the first chase
        // would be added to it and the check against unplugAt would fail.
        sim_.box().clearRecord();
        const int sent = sendChase(frames, unplugAt);
        const std::uint64_t completed = sim_.box().framesCompleted();
        report_.step(
            "DMXSEND",
            fmt::format("{} frames sent, the box unplugged after frame {}: it received {}. An "
                        "unplugged port floats, its Busy line reads ready, so the lost frames "
                        "raise no error bit (error bits: {})",
                        sent, unplugAt, completed, errorBitsText(session_->errorBits(kBox))),
            Json{{"frames", sent},
                 {"unpluggedAfter", unplugAt},
                 {"framesReceived", completed},
                 {"errorBits", errorBitsJson(session_->errorBits(kBox))}});
        expect(completed == static_cast<std::uint64_t>(unplugAt));

        // Sent while the box is still unplugged, because a command waits for an answer and so
        // raises the error bit that the lost frames did not.
        session_->standard(kBox);
        const std::int32_t bits = session_->errorBits(kBox);
        report_.step("DMXSTANDARD",
                     fmt::format("the box never took the command (nAck never went low); error "
                                 "bits now: {}",
                                 errorBitsText(bits)),
                     Json{{"errorBits", errorBitsJson(bits)}});
        // Only this one bit is tested, so others may be set beside it.
        expect((bits & LINK_COMMAND_TIMEOUT) != 0);

        const SenseOutcome sense = session_->sense(kBox);
        report_.step("DMXSENSE",
                     fmt::format("result {}: {}", hex(static_cast<std::uint32_t>(sense.result)),
                                 senseText(sense, PortKind::Box)),
                     senseJson(sense));
        // Compared as a whole value, unlike the test above: a further bit in the result makes the
        // check fail.
        expect(!sense.responding() && sense.result == (NOT_RESPONDING | LINK_COMMAND_TIMEOUT));
        report_.lines({fmt::format("meaning: {}", errorBitsExplained(sense.result))});

        sim_.box().clearFault();
        report_.note("  (the box is plugged in again)");
        // Plugging the box in does not clear the bits collected so far. Without registering again,
        // the check for zero error bits below would fail.
        session_->init(kBox, options_.channels, 0);
        const SenseOutcome back = session_->sense(kBox);
        report_.step("DMXINIT",
                     "registered again, which clears the sticky error bits; DMXSENSE: " +
                         senseText(back, PortKind::Box),
                     senseJson(back));
        expect(back.responding() && back.errorBits() == 0);
    }

    DemoOptions options_;
    std::vector<std::uint8_t> input_;
    std::uint8_t inputStartCode_ = 0;
    Reporter report_;
    std::unique_ptr<Session> session_;
    // Bound through session_, so it must be declared after it: members are initialised in the
    // order of their declaration, not of the initialiser list.
    SimHardware& sim_;
    bool ok_ = true;
};

} // namespace

void addDemoCommand(CLI::App& app, int& exitCode) {
    auto options = std::make_shared<DemoOptions>();
    CLI::App* cmd = app.add_subcommand(
        "demo", "Run a typical session on the built-in simulated hardware and explain each "
                "step (no hardware, no privileges, no arguments needed)");
    // The last argument is the default named in the help and has to agree with what chaseInput()
    // builds.
    addCommonOptions(*cmd, options->common, "a ramp over channels 1-24: 10, 20, ... 240");
    cmd->add_option("--seconds", options->seconds, "Length of the chase")
        ->check(finiteRange(0.0, 600.0))
        ->capture_default_str();
    cmd->add_option("--rate", options->rate, "Frames per second of the chase")
        ->check(finiteRange(1.0, 1000.0))
        ->capture_default_str();
    cmd->add_flag("--fast", options->fast, "Send the chase as fast as possible (no pauses)");
    cmd->footer(std::string("The demo always runs on the simulated hardware; --sim-input and "
                            "--sim-start-code set the frame its box and card receive on their "
                            "inputs for the capture steps (default: a ramp over channels 1-24, 10 "
                            "to 240), "
                            "--sim-fast-link makes the box a fast-link box.\n") +
                kExitStatusHelp);
    // The handler is installed before the session opens. Within Demo only sendChase() looks at
    // interrupted(), so Ctrl-C shortens a chase and the steps after it still run. A UsageError
    // from the constructor leaves exitCode untouched.
    cmd->callback([options, &exitCode] {
        installInterruptHandler();
        Demo demo(*options);
        exitCode = demo.run();
    });
}

} // namespace lumenio::tool
