/*
 * Runs a lumenio Library over one hardware backend and hands back the library's output parameters
 * as outcome values. What the library leaves in the slot of a port (online flag, error bits, fast
 * link) is read back through slotOf() instead of being kept here. bringUp() chains init, sense,
 * identification and, on request, drive, and returns at the first step that fails with a problem
 * text. Once a stop condition is set, accesses pass through the cut seams, and idleAfterCut()
 * settles a box after an interrupted call.
 */
#include "session/session.hpp"

#include "render/names.hpp"
#include "render/port_kind.hpp"
#include "session/recording_backend.hpp"

#include <lumenio/registers.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace lumenio::tool {

// Members are built in the order the header declares them, so backend_ is filled before the other
// two take references from it; the parameter is already moved from by then. Destruction runs the
// other way, and the library goes before the seams and the backend it uses.
Session::Session(std::unique_ptr<HardwareBackend> backend)
    : backend_(std::move(backend)),
      seams_(std::make_unique<CutSeams>(backend_->ports(), backend_->memory())),
      library_(std::make_unique<Library>(backend_->ports(), backend_->memory())) {}

void Session::stopWhen(CutSeams::Stop stop) noexcept {
    seams_->stopWhen(stop);
    // Until a stop is asked for, the library goes straight to the backend:
    // a session that is never stopped this way (the bridge's) does not pay
    // for the check on each of its accesses.
    library_->setSeams(*seams_, *seams_);
}

void Session::idleAfterCut(std::int32_t port) {
    if (cut() && portKind(port) == PortKind::Box) {
        // As every Control write of the library: bit 4 (the interrupt
        // enable) as read, bits 5-7 clear.
        PortIo& ports = backend_->ports();
        // This goes to the backend's ports directly, not through the seams, whose stop has already
        // taken effect. A Control value read as 0x3B, for example, is written back as 0x14.
        const auto address = static_cast<std::uint16_t>(port + reg::Control);
        ports.out(address, static_cast<std::uint8_t>((ports.in(address)&0x10U) | control::nInit));
    }
}

SimHardware* Session::sim() noexcept {
    HardwareBackend* backend = backend_.get();
    // Only one layer of recording is unwrapped; a platform backend ends as nullptr in the last
    // cast.
    if (auto* recording = dynamic_cast<RecordingBackend*>(backend)) {
        backend = &recording->inner();
    }
    return dynamic_cast<SimHardware*>(backend);
}

void Session::init(std::int32_t port, std::int32_t channels, std::int32_t mode) {
    library_->DMXINIT(port, channels, mode);
    if (SimHardware* s = sim(); s != nullptr && port == SimHardware::kBoxPort) {
        // Clamped while still signed, so a negative count becomes 1 instead of a huge size.
        s->setFrameLength(static_cast<std::size_t>(std::clamp(channels, 1, 65535)));
    }
}

namespace {

/// What the tool reports of the slot a port resolves to.
struct SlotState {
    std::int32_t online = 0;
    std::int32_t errorBits = 0;
    std::int32_t fastLink = 0;
};

SlotState slotOf(const Library& library, std::int32_t port) {
    const Library::SlotView slot = library.slotFor(port);
    if (slot.lpt != nullptr) {
        return {slot.lpt->online, slot.lpt->errorBits, slot.lpt->fastLink};
    }
    if (slot.card != nullptr) {
        return {slot.card->online, slot.card->errorBits, 0};
    }
    return {}; // port 0, which names no interface
}

} // namespace

SenseOutcome Session::sense(std::int32_t port) {
    SenseOutcome outcome;
    // Read before DMXSENSE, which may change the slot; afterwards the earlier state could not be
    // recovered.
    outcome.wasOnline = slotOf(*library_, port).online != 0;
    library_->DMXSENSE(port, outcome.result, outcome.flag);
    outcome.nowOnline = slotOf(*library_, port).online != 0;
    return outcome;
}

IdentOutcome Session::ident(std::int32_t port) {
    IdentOutcome o;
    library_->DMXIDENT(port, o.result, o.kind, o.versionMajor, o.versionMinor, o.identNumber);
    // DMXIDENT has no output parameter for the fast link, so it is taken from the slot once the
    // call is done.
    o.fastLink = slotOf(*library_, port).fastLink != 0;
    return o;
}

RevisionOutcome Session::revision(std::int32_t port) {
    std::vector<std::int32_t> text(LUMENIO_MAX_REPLY_LENGTH, 0);
    RevisionOutcome o;
    library_->DMXREV(port, o.length, text.data());
    // The buffer has room for the longest reply and is then cut to the reported length. A negative
    // length gives an empty text, while o.length keeps the value as reported.
    text.resize(
        static_cast<std::size_t>(std::clamp<std::int32_t>(o.length, 0, LUMENIO_MAX_REPLY_LENGTH)));
    o.text = std::move(text);
    return o;
}

DriveOutcome Session::drive(std::int32_t port, std::int32_t parameter) {
    DriveOutcome o;
    library_->DMXDRIVE(port, parameter, o.result);
    return o;
}

void Session::send(std::int32_t port, const Frame& frame) {
    send(port, std::span<const std::int32_t>(frame.levels));
}

void Session::send(std::int32_t port, std::span<const std::int32_t> levels) {
    // Only the pointer is passed on, not the span's size: `levels` must hold at least the channel
    // count the port was initialised with.
    library_->DMXSEND(port, levels.data());
}

void Session::relax(std::int32_t port) {
    library_->DMXRELAX(port);
}
void Session::standard(std::int32_t port) {
    library_->DMXSTANDARD(port);
}

CaptureOutcome Session::capture(std::int32_t port) {
    CaptureOutcome o;
    library_->DMXCAPTURE(port, o.startCode, o.levelCount, o.levels.data());
    return o;
}

std::int32_t Session::errorBits(std::int32_t port) const {
    return slotOf(*library_, port).errorBits;
}

bool Session::online(std::int32_t port) const {
    return slotOf(*library_, port).online != 0;
}

std::unique_ptr<Session> openSession(bool sim, const SimSetup& setup) {
    if (sim) {
        return std::make_unique<Session>(std::make_unique<SimHardware>(setup));
    }
    return std::make_unique<Session>(makePlatformBackend());
}

BringUp bringUp(Session& session, std::int32_t port, std::int32_t channels,
                std::int32_t driveParameter, bool drive) {
    BringUp up;
    session.init(port, channels, 0);
    up.sense = session.sense(port);
    if (!up.sense.responding()) {
        up.problem = fmt::format("{} does not answer ({}); {}", portDescription(port),
                                 errorBitsText(up.sense.result), session.backend().describe(port));
        return up;
    }
    // The identification result is stored but does not decide `ok`; only the sense and the
    // requested drive can fail the start.
    up.ident = session.ident(port);
    if (drive) {
        up.drive = session.drive(port, driveParameter);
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
