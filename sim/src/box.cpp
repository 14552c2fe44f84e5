/*
 * Simulates the box behind the parallel-port registers. Control writes are compared with the
 * previous value, and their edges strobe data bytes, start and end requests, and step a reply.
 * Status reads act as the clock: delays and busy periods are counted in reads, not in time. A
 * request is latched when nInit falls and carried out when it rises; some then go through a Busy
 * turn, after which the reply leaves nibble by nibble. One mutex guards this state, and the
 * private helpers expect the caller to hold it.
 */
#include <lumenio/sim/box.hpp>
#include <lumenio/sim/floating.hpp>

#include <algorithm>
#include <string>
#include <utility>

namespace lumenio::sim {

namespace {
constexpr std::uint8_t kLowNibble = 0x0F;

/// A nibble as the status lines carry it in IEEE 1284 nibble mode.
std::uint8_t nibbleStatus(std::uint8_t nibble) {
    // 0x5 gives nError, PError and Busy, the last because bit 3 is clear; 0x8 gives no line at
    // all. nAck is not part of the nibble: statusLocked() adds it.
    std::uint8_t lines = 0;
    if ((nibble & 0x1U) != 0) {
        lines |= status::nError;
    }
    if ((nibble & 0x2U) != 0) {
        lines |= status::Select;
    }
    if ((nibble & 0x4U) != 0) {
        lines |= status::PError;
    }
    if ((nibble & 0x8U) == 0) {
        lines |= status::Busy; // the Busy line is inverted: bit 3 travels as Busy low
    }
    return lines;
}

// The levels of nAutoFd and nSelectIn, taken at the moment nInit falls, choose the kind. With both
// low it is a Command.
RequestKind kindOf(std::uint8_t lines) {
    const bool autoFd = (lines & control::nAutoFd) != 0;
    const bool selectIn = (lines & control::nSelectIn) != 0;
    if (autoFd) {
        return selectIn ? RequestKind::Capture : RequestKind::Drive;
    }
    return selectIn ? RequestKind::Sense : RequestKind::Command;
}
} // namespace

/// The box's mutex, taken only by a box made with Sync::Locked.
class Box::Lock : public SyncLock {
  public:
    explicit Lock(const Box& box) noexcept : SyncLock(box.locked_ ? &box.mutex_ : nullptr) {}
};

// The later initialisers read behaviour_ and control_, not the moved-from parameter, so the
// members must stay declared in that order: behaviour_, control_, controlShown_.
Box::Box(BoxBehaviour behaviour, Sync sync)
    : locked_(sync == Sync::Locked), behaviour_(std::move(behaviour)),
      control_(behaviour_.initialControl), controlShown_(control_) {}

// ---- register interface ----------------------------------------------------

std::uint8_t Box::readLines(Register reg) noexcept {
    const Lock lock(*this);
    if (fault_.fault == BoxFault::Unplugged) {
        return kFloatingByte;
    }
    switch (reg) {
    case Register::Data:
        return data_;
    case Register::Status:
        // Not a plain read: each one advances the pending answer, the turn and the busy count by
        // one step.
        return statusLocked();
    case Register::Control:
        break; // answered by read(), without the lock
    }
    return kFloatingByte;
}

void Box::write(Register reg, std::uint8_t value) noexcept {
    Lock lock(*this);
    if (fault_.fault == BoxFault::Unplugged) {
        return;
    }
    if (reg == Register::Data) {
        data_ = value;
        return;
    }
    if (reg != Register::Control) {
        return; // Status is read-only: the write goes nowhere.
    }
    controlLocked(value);
    if (record_.frameDone) {
        lock.release(); // handOverFrame() lets go of the mutex
        handOverFrame();
    }
}

// Apart from write(), which runs on every access: the copy of the universe
// on the stack would give every write a stack guard, for a frame that
// completes once in hundreds of writes.
[[gnu::noinline]] void Box::handOverFrame() noexcept {
    // The strobe that ended this write completed a frame: the universe
    // still holds it. The callback gets a copy, outside the lock.
    record_.frameDone = false;
    // The flag is cleared and both copies are made under the mutex, so the callback may call back
    // into the box without deadlock and another thread may replace frameCallback_ meanwhile. Every
    // path out of here must unlock once, since write() has given up its own unlock.
    if (!frameCallback_) {
        unlockHeld();
        return;
    }
    const Universe frame = record_.universe;
    const FrameCallback callback = frameCallback_;
    unlockHeld();
    callback(frame);
}

void Box::unlockHeld() const noexcept {
    if (locked_) {
        mutex_.unlock();
    }
}

// ---- status lines ----------------------------------------------------------

inline bool Box::readyLocked() const noexcept {
    const bool ready = !(link_.phase == Phase::Turn && link_.turnStage == TurnStage::Busy) &&
                       link_.byteBusyReads == 0;
    switch (fault_.fault) {
    case BoxFault::BusyStuckLow:
        return false;
    case BoxFault::BusyStuckHigh:
        return true;
    case BoxFault::StopsReadyAfter:
        // faultCount_ counts strobes under this fault: with after = 3 the box goes busy for good
        // once the third byte is strobed.
        return ready && faultCount_ < fault_.after;
    default:
        return ready;
    }
}

inline std::uint8_t Box::statusLocked() noexcept {
    // An answer the box has decided on shows after its delay.
    if (link_.pendingActive) {
        // The count is tested before it is lowered, so an ackDelay of 2 gives two reads of the old
        // lines and shows the new ones on the third.
        if (link_.pendingReads == 0) {
            link_.lines = link_.pending;
            link_.pendingActive = false;
        } else {
            --link_.pendingReads;
        }
    }

    std::uint8_t value = 0;
    if (link_.lines.nibble) {
        value = link_.lines.nibbleBits;
    } else {
        if (link_.lines.nError) {
            value |= status::nError;
        }
        if (behaviour_.select) {
            value |= status::Select;
        }
        if (link_.lines.pError) {
            value |= status::PError;
        }
        if (readyLocked()) {
            value |= status::Busy;
        }
    }
    // Applied after both branches, because a nibble also travels on Busy and does not pass through
    // readyLocked(). A stuck line therefore corrupts bit 3 of each nibble as well.
    switch (fault_.fault) {
    case BoxFault::BusyStuckLow:
        value &= static_cast<std::uint8_t>(~status::Busy);
        break;
    case BoxFault::BusyStuckHigh:
        value |= status::Busy;
        break;
    default:
        break;
    }
    if (link_.lines.nAck) {
        value |= status::nAck;
    }
    if (fault_.fault == BoxFault::NotReady) {
        value &= static_cast<std::uint8_t>(~status::nAck);
    } else if (fault_.fault == BoxFault::NotTaken) {
        value |= status::nAck;
    }

    // The Busy turn runs on the host's reads: it begins once the host has
    // seen nAck released, and lasts busyReads reads.
    if (link_.phase == Phase::Turn) {
        // These steps run after value is formed, so a change of stage shows from the next read.
        // With ackDelay 0 and busyReads 3, the read that sees nAck released still shows ready, the
        // next three show busy, and the third of them ends the turn.
        switch (link_.turnStage) {
        case TurnStage::AwaitRelease:
            if ((value & status::nAck) != 0) {
                link_.turnStage = TurnStage::Delay;
                link_.turnReads = behaviour_.timing.ackDelay;
                if (link_.turnReads == 0) {
                    link_.turnStage = TurnStage::Busy;
                    // At least one busy read: the Busy stage lowers the count before testing it,
                    // so starting from 0 it would miss the end.
                    link_.turnReads = std::max<std::uint32_t>(1, behaviour_.timing.busyReads);
                }
            }
            break;
        case TurnStage::Delay:
            if (--link_.turnReads == 0) {
                link_.turnStage = TurnStage::Busy;
                link_.turnReads = std::max<std::uint32_t>(1, behaviour_.timing.busyReads);
            }
            break;
        case TurnStage::Busy:
            if (--link_.turnReads == 0) {
                turnDone();
            }
            break;
        }
    } else if (link_.byteBusyReads > 0) {
        // Lowered after the value is formed: a count of 2 makes the next two reads busy and the
        // third ready.
        --link_.byteBusyReads;
    }
    return value;
}

// Sets the lines the host will see, after ackDelay reads or at once when that is 0. There is room
// for one waiting answer, so an earlier one is brought forward rather than lost.
inline void Box::show(const Lines& lines) noexcept {
    if (link_.pendingActive) {
        link_.lines = link_.pending; // an earlier answer that has not shown yet shows now
        link_.pendingActive = false;
    }
    if (behaviour_.timing.ackDelay == 0) {
        link_.lines = lines;
    } else {
        link_.pending = lines;
        link_.pendingActive = true;
        link_.pendingReads = behaviour_.timing.ackDelay;
    }
}

// ---- host lines ------------------------------------------------------------

inline void Box::controlLocked(std::uint8_t value) noexcept {
    const std::uint8_t before = control_;
    control_ = value;
    publishControl();
    // Edges, not levels, drive the box. Going from binary 0101 to 0110, fell is 0001 and rose is
    // 0010; writing the same value again gives neither.
    const auto fell = static_cast<std::uint8_t>(before & ~value);
    const auto rose = static_cast<std::uint8_t>(~before & value);

    // The strobe comes first: if nStrobe and nInit fall in one write, the byte still counts
    // towards the old frame before requestStart() rewinds the position.
    if ((fell & control::nStrobe) != 0) {
        strobe();
    }
    if ((fell & control::nInit) != 0) {
        requestStart(value);
    } else if ((rose & control::nInit) != 0 && link_.phase == Phase::Request) {
        requestEnd();
    }
    // Checked on every control write, after the edges, because serveNibble() works from the level
    // of nAutoFd in control_, which is already updated.
    if (link_.phase == Phase::NibbleDue || link_.phase == Phase::NibbleUp) {
        serveNibble();
    }
}

void Box::requestStart(std::uint8_t lines) noexcept {
    if (fault_.fault == BoxFault::NotTaken) {
        return; // a box that takes no request
    }
    link_.requestKind = kindOf(lines);
    // Latched here, so a data write during the pulse does not change the request.
    link_.requestData = data_;
    // A ring: once it is full, the newest request overwrites the oldest, while requestCount goes
    // on counting.
    record_.requests[static_cast<std::size_t>(record_.requestCount % kRequestRecord)] = {
        link_.requestKind, link_.requestData};
    ++record_.requestCount;
    record_.position = 0; // a request pulse ends any frame of levels
    // A new request abandons a reply under way and leaves the buffer empty, which turnDone()
    // relies on to tell whether there is anything to send.
    link_.reply.clear();
    link_.replyIndex = 0;
    link_.highNibble = false;
    link_.byteBusyReads = 0;
    link_.phase = Phase::Request;

    Lines taken;
    taken.nAck = false;
    // The paper error shows on PError while a Sense request is held, and goes again with the
    // release.
    taken.pError = link_.requestKind == RequestKind::Sense && behaviour_.paperError;
    show(taken);
}

void Box::requestEnd() noexcept {
    if (fault_.fault == BoxFault::NotReleased) {
        // The lines stay as they are, with nAck low, and the request is not carried out: its
        // command or reply is dropped.
        link_.phase = Phase::Hung;
        return;
    }
    show(Lines{});
    link_.phase = Phase::Idle;
    bool turn = false;
    switch (link_.requestKind) {
    case RequestKind::Command:
        if (link_.requestData == CMD_STANDARD) {
            record_.timingMode = TimingMode::Standard;
        } else if (link_.requestData == CMD_RELAX) {
            record_.timingMode = TimingMode::Relaxed;
        } else if (link_.requestData == CMD_IDENTIFY) {
            // A copy, so a later setIdentReply() does not disturb this reply. An empty one still
            // goes through the turn, which then ends in Idle.
            link_.reply = behaviour_.identReply;
            turn = true;
        }
        break;
    case RequestKind::Drive:
        turn = true;
        break;
    case RequestKind::Sense:
        break;
    case RequestKind::Capture:
        link_.reply.clear();
        // With start code 0 and levels 10, 20 a normal link sends 0, 10, 20, and a fast link 10,
        // 20.
        if (!behaviour_.fastLink) {
            link_.reply.push_back(behaviour_.inputFrame.startCode);
        }
        link_.reply.insert(link_.reply.end(), behaviour_.inputFrame.levels.begin(),
                           behaviour_.inputFrame.levels.end());
        turn = true;
        break;
    }
    if (turn) {
        link_.phase = Phase::Turn;
        link_.turnStage = TurnStage::AwaitRelease;
        link_.turnReads = 0;
    }
}

void Box::turnDone() noexcept {
    link_.phase = Phase::Idle;
    if (link_.requestKind == RequestKind::Capture) {
        // nError tells the host whether a frame follows.
        link_.lines.nError = !link_.reply.empty();
    }
    if (link_.requestKind != RequestKind::Drive && !link_.reply.empty()) {
        link_.phase = Phase::NibbleDue;
        link_.highNibble = false;
        // nAutoFd may already be high, and then no further control write would come to fetch the
        // first nibble.
        serveNibble();
    }
}

// Here faultCount_ counts handshake steps, two to a nibble and four to a byte: with after = 4
// exactly one byte gets through.
inline bool Box::stalled() const noexcept {
    return fault_.fault == BoxFault::ReplyStallsAfter && faultCount_ >= fault_.after;
}

// One step of the reply handshake. With nAutoFd high the box puts up a nibble and pulls nAck low;
// with nAutoFd low it releases nAck and moves on. The phase makes repeated writes at the same
// level harmless to the sequence. A byte 0x5A goes out as 0xA, then 0x5.
void Box::serveNibble() noexcept {
    const bool autoFd = (control_ & control::nAutoFd) != 0;
    if (link_.phase == Phase::NibbleDue && autoFd) {
        if (stalled()) {
            return;
        }
        ++faultCount_;
        const std::uint8_t byte = link_.reply[link_.replyIndex];
        const auto nibble =
            static_cast<std::uint8_t>(link_.highNibble ? byte >> 4U : byte & kLowNibble);
        Lines up;
        up.nAck = false;
        up.nibble = true;
        up.nibbleBits = nibbleStatus(nibble);
        show(up);
        link_.phase = Phase::NibbleUp;
    } else if (link_.phase == Phase::NibbleUp && !autoFd) {
        if (stalled()) {
            return;
        }
        if (fault_.fault == BoxFault::NotReleased) {
            link_.phase = Phase::Hung;
            return;
        }
        ++faultCount_;
        Lines released;
        if (!link_.highNibble) {
            // nError low on release means more is to come, here the high nibble. A two-byte reply
            // releases four times, with nError high on the fourth.
            released.nError = false;
            link_.highNibble = true;
            link_.phase = Phase::NibbleDue;
        } else {
            link_.highNibble = false;
            ++link_.replyIndex;
            bool last = link_.replyIndex >= link_.reply.size();
            if (fault_.fault == BoxFault::SendsForever) {
                // Starts the reply over at its end instead of finishing, so the end mark never
                // appears.
                link_.replyIndex = last ? 0 : link_.replyIndex;
                last = false;
            }
            released.nError = last; // the end mark
            link_.phase = last ? Phase::Idle : Phase::NibbleDue;
        }
        show(released);
    }
}

inline void Box::strobe() noexcept {
    // An early byte is counted as an overrun but still taken.
    if (!readyLocked()) {
        ++record_.overruns;
    }
    ++record_.strobeCount;
    if (record_.strobed.size() < behaviour_.rawLimit) {
        record_.strobed.push_back(data_);
    }
    // Bytes past the universe are not stored, yet position keeps counting, so a longer frameLength
    // still completes.
    if (record_.position < kUniverse) {
        record_.universe[record_.position] = data_;
    }
    ++record_.position;
    // With frameLength 3 the third strobe completes the frame and rewinds to 0. A length of 0
    // means no frame completes by count. The flag makes write() hand the frame over once the edges
    // are dealt with.
    if (behaviour_.frameLength > 0 && record_.position >= behaviour_.frameLength) {
        ++record_.frames;
        record_.frameDone = true;
        record_.position = 0;
    }
    if (fault_.fault == BoxFault::StopsReadyAfter) {
        ++faultCount_;
    }
    if (!behaviour_.fastLink) {
        link_.byteBusyReads = behaviour_.timing.byteBusyReads;
    }
}

// ---- control ---------------------------------------------------------------

void Box::resetLink() noexcept {
    link_ = LinkState{};
}

// Keeps the copy of Control that is read without the mutex. Call it after each change of control_
// or fault_, or readers go on seeing the old value.
inline void Box::publishControl() noexcept {
    controlShown_.store(fault_.fault == BoxFault::Unplugged ? kFloatingByte : control_,
                        std::memory_order_release);
}

// The behaviour, the fault and the frame callback survive; a counted fault starts counting afresh.
void Box::reset() {
    const Lock lock(*this);
    control_ = behaviour_.initialControl;
    publishControl();
    data_ = 0;
    faultCount_ = 0;
    link_ = LinkState{};
    record_ = Record{};
}

// initialControl takes effect at the next reset(), and a reply already under way keeps its bytes.
void Box::setBehaviour(BoxBehaviour behaviour) {
    const Lock lock(*this);
    behaviour_ = std::move(behaviour);
}

BoxBehaviour Box::behaviour() const {
    const Lock lock(*this);
    return behaviour_;
}

void Box::setIdentReply(std::vector<std::uint8_t> reply) {
    const Lock lock(*this);
    behaviour_.identReply = std::move(reply);
}

void Box::setInputFrame(InputFrame frame) {
    const Lock lock(*this);
    behaviour_.inputFrame = std::move(frame);
}

void Box::setSelect(bool on) {
    const Lock lock(*this);
    behaviour_.select = on;
}

void Box::setPaperError(bool on) {
    const Lock lock(*this);
    behaviour_.paperError = on;
}

// Changes the busy time after a byte and the start code of a capture, but not the identification
// reply; behaviourFor() sets both together.
void Box::setFastLink(bool on) {
    const Lock lock(*this);
    behaviour_.fastLink = on;
}

void Box::setTiming(BoxTiming timing) {
    const Lock lock(*this);
    behaviour_.timing = timing;
}

void Box::setFault(FaultSpec fault) {
    const Lock lock(*this);
    const BoxFault before = fault_.fault;
    fault_ = fault;
    faultCount_ = 0;
    // After fault_ is set, since the published value depends on it.
    publishControl();
    if (before == BoxFault::Unplugged && fault.fault != BoxFault::Unplugged) {
        resetLink(); // plugged in again: the box starts afresh
    }
    // Frees a box hung by this fault. What it was doing is not resumed: the held request or the
    // rest of the reply is gone.
    if (before == BoxFault::NotReleased && fault.fault != BoxFault::NotReleased &&
        link_.phase == Phase::Hung) {
        link_.lines = Lines{};
        link_.pendingActive = false;
        link_.phase = Phase::Idle;
    }
}

FaultSpec Box::fault() const {
    const Lock lock(*this);
    return fault_;
}

void Box::startFrame() {
    const Lock lock(*this);
    record_.position = 0;
}

// A callback that handOverFrame() has already copied may still run after this returns.
void Box::setFrameCallback(FrameCallback callback) {
    const Lock lock(*this);
    frameCallback_ = std::move(callback);
}

// ---- record ----------------------------------------------------------------

std::vector<Request> Box::keptRequests() const {
    // Caller holds the mutex. Oldest first: in a ring of 4 after 6 requests, i runs from 2 to 5
    // and reads slots 2, 3, 0, 1.
    const std::uint64_t count = record_.requestCount;
    const std::uint64_t kept = std::min<std::uint64_t>(count, kRequestRecord);
    std::vector<Request> requests;
    requests.reserve(static_cast<std::size_t>(kept));
    for (std::uint64_t i = count - kept; i < count; ++i) {
        requests.push_back(record_.requests[static_cast<std::size_t>(i % kRequestRecord)]);
    }
    return requests;
}

std::vector<Request> Box::requests() const {
    const Lock lock(*this);
    return keptRequests();
}

std::uint64_t Box::requestCount() const {
    const Lock lock(*this);
    return record_.requestCount;
}

namespace {
std::vector<std::uint8_t> bytesOf(const std::vector<Request>& requests, RequestKind kind) {
    std::vector<std::uint8_t> bytes;
    for (const Request& request : requests) {
        if (request.kind == kind) {
            bytes.push_back(request.data);
        }
    }
    return bytes;
}
} // namespace

std::vector<std::uint8_t> Box::commands() const {
    const Lock lock(*this);
    return bytesOf(keptRequests(), RequestKind::Command);
}

std::vector<std::uint8_t> Box::driveParameters() const {
    const Lock lock(*this);
    return bytesOf(keptRequests(), RequestKind::Drive);
}

TimingMode Box::timingMode() const {
    const Lock lock(*this);
    return record_.timingMode;
}

std::vector<std::uint8_t> Box::strobed() const {
    const Lock lock(*this);
    return record_.strobed;
}

std::uint64_t Box::strobeCount() const {
    const Lock lock(*this);
    return record_.strobeCount;
}

std::uint64_t Box::overruns() const {
    const Lock lock(*this);
    return record_.overruns;
}

Box::Universe Box::universe() const {
    const Lock lock(*this);
    return record_.universe;
}

std::size_t Box::universePosition() const {
    const Lock lock(*this);
    return record_.position;
}

std::uint64_t Box::framesCompleted() const {
    const Lock lock(*this);
    return record_.frames;
}

// Also rewinds the frame position and returns the timing mode to its default; the link state is
// untouched, so a reply carries on.
void Box::clearRecord() {
    const Lock lock(*this);
    record_ = Record{};
}

std::uint8_t Box::data() const {
    const Lock lock(*this);
    return data_;
}

std::uint8_t Box::control() const {
    const Lock lock(*this);
    return control_;
}

// False during the Busy turn, even though the reply is already prepared.
bool Box::replying() const {
    const Lock lock(*this);
    return link_.phase == Phase::NibbleDue || link_.phase == Phase::NibbleUp;
}

// ---- replies ---------------------------------------------------------------

std::vector<std::uint8_t> makeIdentReply(const ReplyFields& fields) {
    // Positions:    0         1         2
    //               0123456789012345678901234567890
    std::string text = "DMX512 BOX SIMS ID 00000 V1.00";
    text[10] = fields.extended ? '-' : ' ';
    text[14] = fields.extended && fields.fastLink ? 'P' : 'S';
    for (std::size_t i = 0; i < 5; ++i) {
        // Missing digits are filled with zeros on the right, and those past the fifth are ignored:
        // "123" gives 12300.
        text[19 + i] = i < fields.identDigits.size() ? fields.identDigits[i] : '0';
    }
    text[26] = fields.versionMajor;
    text[28] = fields.versionMinorHigh;
    text[29] = fields.versionMinorLow;
    return {text.begin(), text.end()};
}

BoxBehaviour behaviourFor(const ReplyFields& fields) {
    BoxBehaviour behaviour;
    behaviour.identReply = makeIdentReply(fields);
    // The same condition that puts 'P' in the reply, so the text and the link behaviour agree:
    // fastLink without extended has no effect.
    behaviour.fastLink = fields.extended && fields.fastLink;
    return behaviour;
}

} // namespace lumenio::sim
