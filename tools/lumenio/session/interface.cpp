/*
 * Runs DMX operations through a Library on top of a hardware backend and returns each result as a
 * plain struct. Interface passes a call to the library, then adds what the library's slot table
 * says about the port. SimHardware is the backend with a simulated box and card: accesses go
 * through a recorder to a bus and on to the device. bringUp() chains the calls in the order a
 * session needs: init, sense, ident and, if asked, drive.
 */
#include "session/interface.hpp"

#include "words/decode.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace lumenio::tool {

namespace {

// The version digits are picked by position from kBoxVersion: in "2.14", index 0 is the major 2,
// index 1 the dot that is skipped, and 2 and 3 the minor digits 1 and 4. A version string of
// another shape needs other indices here.
sim::BoxBehaviour boxBehaviour(const SimSetup& setup) {
    sim::ReplyFields fields;
    fields.extended = true;
    fields.fastLink = setup.fastLink;
    fields.identDigits = SimHardware::kBoxIdent;
    fields.versionMajor = SimHardware::kBoxVersion[0];
    fields.versionMinorHigh = SimHardware::kBoxVersion[2];
    fields.versionMinorLow = SimHardware::kBoxVersion[3];
    return sim::behaviourFor(fields);
}

/// The test pattern: a triangle wave across the universe that moves on by a
/// few channels per step.
std::vector<std::uint8_t> testPattern(unsigned step) {
    std::vector<std::uint8_t> levels(kUniverseSize);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        // x is a phase from 0 to 511, folded so that the level stays within 0 to 255 and the cast
        // loses nothing. At step 0, channel 15 gives 240, channel 16 gives 511 - 256 = 255 and
        // channel 31 gives 15; the wave repeats every 32 channels.
        const std::size_t x = (i * 16 + std::size_t{step} * 12) % 512;
        levels[i] = static_cast<std::uint8_t>(x < 256 ? x : 511 - x);
    }
    return levels;
}

} // namespace

SimHardware::SimHardware(const SimSetup& setup)
    : box_(boxBehaviour(setup)), startCode_(setup.inputStartCode) {
    portBus_.attach(static_cast<std::uint16_t>(kBoxPort), box_);
    memoryBus_.attach(static_cast<std::uint32_t>(kCardWindow), card_);
    // Both recorders stay off until record(true), so ordinary use gathers no record.
    portRecorder_.setRecording(false);
    memoryRecorder_.setRecording(false);
    if (setup.input) {
        // Makes advanceInput() do nothing, so the given frame stays on the inputs.
        fixedInput_ = true;
        setInput(startCode_, toBytes(*setup.input, setup.input->highest));
    } else {
        setInput(startCode_, testPattern(0));
    }
}

std::string SimHardware::name() const {
    return fmt::format("simulated hardware (box at {}, card at window {})",
                       hex(static_cast<std::uint32_t>(kBoxPort)),
                       hex(static_cast<std::uint32_t>(kCardWindow)));
}

std::string SimHardware::describe(std::int32_t port) {
    if (port == kBoxPort) {
        return fmt::format("{}: simulated box", hex(static_cast<std::uint32_t>(port)));
    }
    if (port == kCardWindow) {
        return fmt::format("window {}: simulated card", hex(static_cast<std::uint32_t>(port)));
    }
    if (portKind(port) == PortKind::Box) {
        return fmt::format("{}: no simulated box there (the simulator has one at {})",
                           hex(static_cast<std::uint32_t>(port)),
                           hex(static_cast<std::uint32_t>(kBoxPort)));
    }
    // Reached by every number that is neither a parallel-port base nor the simulated card's
    // window.
    return fmt::format("window {}: no simulated card there (the simulator has one at window {})",
                       hex(static_cast<std::uint32_t>(port)),
                       hex(static_cast<std::uint32_t>(kCardWindow)));
}

bool SimHardware::reachable(std::int32_t port) {
    return port == kBoxPort || port == kCardWindow;
}

void SimHardware::record(bool on) {
    // Clears on starting only, so the record can still be read after record(false).
    if (on) {
        portRecorder_.clear();
        memoryRecorder_.clear();
    }
    portRecorder_.setRecording(on);
    memoryRecorder_.setRecording(on);
}

void SimHardware::setFrameLength(std::size_t channels) {
    // Changes a copy of the current behaviour, so the identification set up by boxBehaviour() is
    // kept and only the frame length differs.
    sim::BoxBehaviour behaviour = box_.behaviour();
    behaviour.frameLength = channels;
    box_.setBehaviour(std::move(behaviour));
    box_.startFrame();
}

void SimHardware::setInput(std::uint8_t startCode, const std::vector<std::uint8_t>& levels) {
    box_.setInputFrame(sim::InputFrame{startCode, levels});
    sim::CardInput input;
    input.startCode = startCode;
    input.levels = levels;
    card_.setInput(input);
    // The card's two inputs get the same frame; the move has to come last, since the call above
    // still needs the contents.
    card_.setInput2(std::move(input));
}

void SimHardware::advanceInput() {
    if (!fixedInput_) {
        ++step_;
        setInput(startCode_, testPattern(step_));
    }
}

// ---- Interface ----------------------------------------------------------

Interface::Interface(std::unique_ptr<HardwareBackend> backend)
    : backend_(std::move(backend)),
      library_(std::make_unique<Library>(backend_->ports(), backend_->memory())) {}

// Goes by the backend's type: any other backend gives nullptr, even one whose simulated() returns
// true.
SimHardware* Interface::sim() noexcept {
    return dynamic_cast<SimHardware*>(backend_.get());
}

void Interface::init(std::int32_t port, std::int32_t channels, std::int32_t mode) {
    library_->DMXINIT(port, channels, mode);
    if (SimHardware* s = sim(); s != nullptr && port == SimHardware::kBoxPort) {
        // DMXINIT gets the count as given, but the box gets at least 1 and at most 65535: 0
        // becomes 1, and a negative count can't turn into a huge size_t.
        s->setFrameLength(static_cast<std::size_t>(std::clamp(channels, 1, 65535)));
    }
}

namespace {

/// The slot a port resolves to, as the library looks it up.
struct SlotView {
    std::int32_t online = 0;
    std::int32_t errorBits = 0;
    std::int32_t fastLink = 0;
};

// Searches the parallel-port bases first, then the card slots before the last one. The result is a
// copy, so it must be fetched again after a library call to see changes.
SlotView slotOf(const Library& library, std::int32_t port) {
    const SlotTable& slots = library.slots();
    for (std::size_t i = 0; i < kLptBases.size(); ++i) {
        if (kLptBases[i] == port) {
            const LptSlot& s = slots.lpt[i];
            return {s.online, s.errorBits, s.fastLink};
        }
    }
    for (std::size_t i = 0; i < SlotTable::kOverflow; ++i) {
        if (slots.card[i].port == port) {
            return {slots.card[i].online, slots.card[i].errorBits, 0};
        }
    }
    // Ports that match no slot all share this last one, so they report the same state.
    const CardSlot& overflow = slots.card[SlotTable::kOverflow];
    return {overflow.online, overflow.errorBits, 0};
}

} // namespace

SenseOutcome Interface::sense(std::int32_t port) {
    SenseOutcome outcome;
    // Has to be read before DMXSENSE, which may change the slot; responding() relies on the
    // earlier state.
    outcome.wasOnline = slotOf(*library_, port).online != 0;
    library_->DMXSENSE(port, outcome.result, outcome.flag);
    outcome.nowOnline = slotOf(*library_, port).online != 0;
    return outcome;
}

IdentOutcome Interface::ident(std::int32_t port) {
    IdentOutcome o;
    library_->DMXIDENT(port, o.result, o.kind, o.versionMajor, o.versionMinor, o.identNumber);
    // Read after DMXIDENT to get the slot's flag as the call left it; for a card slotOf() gives 0,
    // so this is false.
    o.fastLink = slotOf(*library_, port).fastLink != 0;
    return o;
}

RevisionOutcome Interface::revision(std::int32_t port) {
    std::vector<std::int32_t> text(LUMENIO_MAX_REPLY_LENGTH, 0);
    RevisionOutcome o;
    library_->DMXREV(port, o.length, text.data());
    // Limits the length before resizing, so a negative one gives an empty text; o.length itself
    // keeps the value the library reported.
    text.resize(
        static_cast<std::size_t>(std::clamp<std::int32_t>(o.length, 0, LUMENIO_MAX_REPLY_LENGTH)));
    o.text = std::move(text);
    return o;
}

DriveOutcome Interface::drive(std::int32_t port, std::int32_t parameter) {
    DriveOutcome o;
    library_->DMXDRIVE(port, parameter, o.result);
    return o;
}

void Interface::send(std::int32_t port, const Frame& frame) {
    library_->DMXSEND(port, frame.levels.data());
}

void Interface::relax(std::int32_t port) {
    library_->DMXRELAX(port);
}
void Interface::standard(std::int32_t port) {
    library_->DMXSTANDARD(port);
}

CaptureOutcome Interface::capture(std::int32_t port) {
    CaptureOutcome o;
    library_->DMXCAPTURE(port, o.startCode, o.levelCount, o.levels.data());
    return o;
}

std::int32_t Interface::errorBits(std::int32_t port) const {
    return slotOf(*library_, port).errorBits;
}

bool Interface::online(std::int32_t port) const {
    return slotOf(*library_, port).online != 0;
}

std::unique_ptr<Interface> openInterface(bool sim, const SimSetup& setup) {
    if (sim) {
        return std::make_unique<Interface>(std::make_unique<SimHardware>(setup));
    }
    return std::make_unique<Interface>(makePlatformBackend());
}

// Stops at the first failure with problem set and the later outcomes at their defaults; ok becomes
// true only at the end. With drive false, up.drive also stays at its default, so it says nothing
// about the output.
BringUp bringUp(Interface& iface, std::int32_t port, std::int32_t channels,
                std::int32_t driveParameter, bool drive) {
    BringUp up;
    iface.init(port, channels, 0);
    up.sense = iface.sense(port);
    if (!up.sense.responding()) {
        up.problem = fmt::format("{} does not answer ({}); {}", portDescription(port),
                                 errorBitsText(up.sense.result), iface.backend().describe(port));
        return up;
    }
    // The outcome is passed on but not judged: an interface that answers DMXSENSE but isn't
    // identified still comes up.
    up.ident = iface.ident(port);
    if (drive) {
        up.drive = iface.drive(port, driveParameter);
        if (!up.drive.started()) {
            up.problem = fmt::format("{} did not start output: {} ({})", portDescription(port),
                                     driveName(up.drive.result), driveMeaning(up.drive.result));
            return up;
        }
    }
    up.ok = true;
    return up;
}

} // namespace lumenio::tool
