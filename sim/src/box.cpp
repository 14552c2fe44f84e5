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

RequestKind kindOf(std::uint8_t lines) {
    const bool autoFd = (lines & control::nAutoFd) != 0;
    const bool selectIn = (lines & control::nSelectIn) != 0;
    if (autoFd) {
        return selectIn ? RequestKind::Capture : RequestKind::Drive;
    }
    return selectIn ? RequestKind::Sense : RequestKind::Command;
}
} // namespace

Box::Box(BoxBehaviour behaviour)
    : behaviour_(std::move(behaviour)), control_(behaviour_.initialControl) {}

// ---- register interface ----------------------------------------------------

std::uint8_t Box::read(Register reg) noexcept {
    const std::lock_guard lock(mutex_);
    if (fault_.fault == BoxFault::Unplugged) {
        return kFloatingByte;
    }
    switch (reg) {
    case Register::Data:
        return data_;
    case Register::Status:
        return statusLocked();
    case Register::Control:
        return control_;
    }
    return kFloatingByte;
}

void Box::write(Register reg, std::uint8_t value) noexcept {
    std::optional<Universe> frame;
    FrameCallback callback;
    {
        const std::lock_guard lock(mutex_);
        if (fault_.fault == BoxFault::Unplugged) {
            return;
        }
        if (reg == Register::Data) {
            data_ = value;
        } else if (reg == Register::Control) {
            controlLocked(value);
        } // Status is read-only: the write goes nowhere.
        if (completed_) {
            frame = *completed_;
            completed_.reset();
            callback = frameCallback_;
        }
    }
    if (frame && callback) {
        callback(*frame);
    }
}

// ---- status lines ----------------------------------------------------------

bool Box::readyLocked() const noexcept {
    const bool ready =
        !(phase_ == Phase::Turn && turnStage_ == TurnStage::Busy) && byteBusyReads_ == 0;
    switch (fault_.fault) {
    case BoxFault::BusyStuckLow:
        return false;
    case BoxFault::BusyStuckHigh:
        return true;
    case BoxFault::StopsReadyAfter:
        return ready && faultCount_ < fault_.after;
    default:
        return ready;
    }
}

std::uint8_t Box::statusLocked() noexcept {
    // An answer the box has decided on shows after its delay.
    if (pendingActive_) {
        if (pendingReads_ == 0) {
            lines_ = pending_;
            pendingActive_ = false;
        } else {
            --pendingReads_;
        }
    }

    std::uint8_t value = 0;
    if (lines_.nibble) {
        value = lines_.nibbleBits;
    } else {
        if (lines_.nError) {
            value |= status::nError;
        }
        if (behaviour_.select) {
            value |= status::Select;
        }
        if (lines_.pError) {
            value |= status::PError;
        }
        if (readyLocked()) {
            value |= status::Busy;
        }
    }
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
    if (lines_.nAck) {
        value |= status::nAck;
    }
    if (fault_.fault == BoxFault::NotReady) {
        value &= static_cast<std::uint8_t>(~status::nAck);
    } else if (fault_.fault == BoxFault::NotTaken) {
        value |= status::nAck;
    }

    // The Busy turn runs on the host's reads: it begins once the host has
    // seen nAck released, and lasts busyReads reads.
    if (phase_ == Phase::Turn) {
        switch (turnStage_) {
        case TurnStage::AwaitRelease:
            if ((value & status::nAck) != 0) {
                turnStage_ = TurnStage::Delay;
                turnReads_ = behaviour_.timing.ackDelay;
                if (turnReads_ == 0) {
                    turnStage_ = TurnStage::Busy;
                    turnReads_ = std::max<std::uint32_t>(1, behaviour_.timing.busyReads);
                }
            }
            break;
        case TurnStage::Delay:
            if (--turnReads_ == 0) {
                turnStage_ = TurnStage::Busy;
                turnReads_ = std::max<std::uint32_t>(1, behaviour_.timing.busyReads);
            }
            break;
        case TurnStage::Busy:
            if (--turnReads_ == 0) {
                turnDone();
            }
            break;
        }
    } else if (byteBusyReads_ > 0) {
        --byteBusyReads_;
    }
    return value;
}

void Box::show(const Lines& lines) noexcept {
    if (pendingActive_) {
        lines_ = pending_; // an earlier answer that has not shown yet shows now
        pendingActive_ = false;
    }
    if (behaviour_.timing.ackDelay == 0) {
        lines_ = lines;
    } else {
        pending_ = lines;
        pendingActive_ = true;
        pendingReads_ = behaviour_.timing.ackDelay;
    }
}

// ---- host lines ------------------------------------------------------------

void Box::controlLocked(std::uint8_t value) noexcept {
    const std::uint8_t before = control_;
    control_ = value;
    const auto fell = static_cast<std::uint8_t>(before & ~value);
    const auto rose = static_cast<std::uint8_t>(~before & value);

    if ((fell & control::nStrobe) != 0) {
        strobe();
    }
    if ((fell & control::nInit) != 0) {
        requestStart(value);
    } else if ((rose & control::nInit) != 0 && phase_ == Phase::Request) {
        requestEnd();
    }
    if (phase_ == Phase::NibbleDue || phase_ == Phase::NibbleUp) {
        serveNibble();
    }
}

void Box::requestStart(std::uint8_t lines) noexcept {
    if (fault_.fault == BoxFault::NotTaken) {
        return; // a box that takes no request
    }
    requestKind_ = kindOf(lines);
    requestData_ = data_;
    requests_.push_back({requestKind_, requestData_});
    position_ = 0; // a request pulse ends any frame of levels
    reply_.clear();
    replyIndex_ = 0;
    highNibble_ = false;
    byteBusyReads_ = 0;
    phase_ = Phase::Request;

    Lines taken;
    taken.nAck = false;
    taken.pError = requestKind_ == RequestKind::Sense && behaviour_.paperError;
    show(taken);
}

void Box::requestEnd() noexcept {
    if (fault_.fault == BoxFault::NotReleased) {
        phase_ = Phase::Hung;
        return;
    }
    show(Lines{});
    phase_ = Phase::Idle;
    bool turn = false;
    switch (requestKind_) {
    case RequestKind::Command:
        if (requestData_ == CMD_STANDARD) {
            timingMode_ = TimingMode::Standard;
        } else if (requestData_ == CMD_RELAX) {
            timingMode_ = TimingMode::Relaxed;
        } else if (requestData_ == CMD_IDENTIFY) {
            reply_ = behaviour_.identReply;
            turn = true;
        }
        break;
    case RequestKind::Drive:
        turn = true;
        break;
    case RequestKind::Sense:
        break;
    case RequestKind::Capture:
        reply_.clear();
        if (!behaviour_.fastLink) {
            reply_.push_back(behaviour_.inputFrame.startCode);
        }
        reply_.insert(reply_.end(), behaviour_.inputFrame.levels.begin(),
                      behaviour_.inputFrame.levels.end());
        turn = true;
        break;
    }
    if (turn) {
        phase_ = Phase::Turn;
        turnStage_ = TurnStage::AwaitRelease;
        turnReads_ = 0;
    }
}

void Box::turnDone() noexcept {
    phase_ = Phase::Idle;
    if (requestKind_ == RequestKind::Capture) {
        // nError tells the host whether a frame follows.
        lines_.nError = !reply_.empty();
    }
    if (requestKind_ != RequestKind::Drive && !reply_.empty()) {
        phase_ = Phase::NibbleDue;
        highNibble_ = false;
        serveNibble();
    }
}

bool Box::stalled() const noexcept {
    return fault_.fault == BoxFault::ReplyStallsAfter && faultCount_ >= fault_.after;
}

void Box::serveNibble() noexcept {
    const bool autoFd = (control_ & control::nAutoFd) != 0;
    if (phase_ == Phase::NibbleDue && autoFd) {
        if (stalled()) {
            return;
        }
        ++faultCount_;
        const std::uint8_t byte = reply_[replyIndex_];
        const auto nibble = static_cast<std::uint8_t>(highNibble_ ? byte >> 4U : byte & kLowNibble);
        Lines up;
        up.nAck = false;
        up.nibble = true;
        up.nibbleBits = nibbleStatus(nibble);
        show(up);
        phase_ = Phase::NibbleUp;
    } else if (phase_ == Phase::NibbleUp && !autoFd) {
        if (stalled()) {
            return;
        }
        if (fault_.fault == BoxFault::NotReleased) {
            phase_ = Phase::Hung;
            return;
        }
        ++faultCount_;
        Lines released;
        if (!highNibble_) {
            released.nError = false;
            highNibble_ = true;
            phase_ = Phase::NibbleDue;
        } else {
            highNibble_ = false;
            ++replyIndex_;
            bool last = replyIndex_ >= reply_.size();
            if (fault_.fault == BoxFault::SendsForever) {
                replyIndex_ = last ? 0 : replyIndex_;
                last = false;
            }
            released.nError = last; // the end mark
            phase_ = last ? Phase::Idle : Phase::NibbleDue;
        }
        show(released);
    }
}

void Box::strobe() noexcept {
    if (!readyLocked()) {
        ++overruns_;
    }
    ++strobeCount_;
    if (strobed_.size() < behaviour_.rawLimit) {
        strobed_.push_back(data_);
    }
    if (position_ < kUniverse) {
        universe_[position_] = data_;
    }
    ++position_;
    if (behaviour_.frameLength > 0 && position_ >= behaviour_.frameLength) {
        ++frames_;
        completed_ = universe_;
        position_ = 0;
    }
    if (fault_.fault == BoxFault::StopsReadyAfter) {
        ++faultCount_;
    }
    if (!behaviour_.fastLink) {
        byteBusyReads_ = behaviour_.timing.byteBusyReads;
    }
}

// ---- control ---------------------------------------------------------------

void Box::resetLink() noexcept {
    phase_ = Phase::Idle;
    lines_ = Lines{};
    pendingActive_ = false;
    pendingReads_ = 0;
    turnStage_ = TurnStage::AwaitRelease;
    turnReads_ = 0;
    byteBusyReads_ = 0;
    reply_.clear();
    replyIndex_ = 0;
    highNibble_ = false;
}

void Box::reset() {
    const std::lock_guard lock(mutex_);
    control_ = behaviour_.initialControl;
    data_ = 0;
    faultCount_ = 0;
    resetLink();
    requests_.clear();
    timingMode_ = TimingMode::Unset;
    strobed_.clear();
    strobeCount_ = 0;
    overruns_ = 0;
    universe_.fill(0);
    position_ = 0;
    frames_ = 0;
    completed_.reset();
}

void Box::setBehaviour(BoxBehaviour behaviour) {
    const std::lock_guard lock(mutex_);
    behaviour_ = std::move(behaviour);
}

BoxBehaviour Box::behaviour() const {
    const std::lock_guard lock(mutex_);
    return behaviour_;
}

void Box::setIdentReply(std::vector<std::uint8_t> reply) {
    const std::lock_guard lock(mutex_);
    behaviour_.identReply = std::move(reply);
}

void Box::setInputFrame(InputFrame frame) {
    const std::lock_guard lock(mutex_);
    behaviour_.inputFrame = std::move(frame);
}

void Box::setSelect(bool on) {
    const std::lock_guard lock(mutex_);
    behaviour_.select = on;
}

void Box::setPaperError(bool on) {
    const std::lock_guard lock(mutex_);
    behaviour_.paperError = on;
}

void Box::setFastLink(bool on) {
    const std::lock_guard lock(mutex_);
    behaviour_.fastLink = on;
}

void Box::setTiming(BoxTiming timing) {
    const std::lock_guard lock(mutex_);
    behaviour_.timing = timing;
}

void Box::setFault(FaultSpec fault) {
    const std::lock_guard lock(mutex_);
    const BoxFault before = fault_.fault;
    fault_ = fault;
    faultCount_ = 0;
    if (before == BoxFault::Unplugged && fault.fault != BoxFault::Unplugged) {
        resetLink(); // plugged in again: the box starts afresh
    }
    if (before == BoxFault::NotReleased && fault.fault != BoxFault::NotReleased &&
        phase_ == Phase::Hung) {
        lines_ = Lines{};
        pendingActive_ = false;
        phase_ = Phase::Idle;
    }
}

FaultSpec Box::fault() const {
    const std::lock_guard lock(mutex_);
    return fault_;
}

void Box::startFrame() {
    const std::lock_guard lock(mutex_);
    position_ = 0;
}

void Box::setFrameCallback(FrameCallback callback) {
    const std::lock_guard lock(mutex_);
    frameCallback_ = std::move(callback);
}

// ---- record ----------------------------------------------------------------

std::vector<Request> Box::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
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
    const std::lock_guard lock(mutex_);
    return bytesOf(requests_, RequestKind::Command);
}

std::vector<std::uint8_t> Box::driveParameters() const {
    const std::lock_guard lock(mutex_);
    return bytesOf(requests_, RequestKind::Drive);
}

TimingMode Box::timingMode() const {
    const std::lock_guard lock(mutex_);
    return timingMode_;
}

std::vector<std::uint8_t> Box::strobed() const {
    const std::lock_guard lock(mutex_);
    return strobed_;
}

std::uint64_t Box::strobeCount() const {
    const std::lock_guard lock(mutex_);
    return strobeCount_;
}

std::uint64_t Box::overruns() const {
    const std::lock_guard lock(mutex_);
    return overruns_;
}

Box::Universe Box::universe() const {
    const std::lock_guard lock(mutex_);
    return universe_;
}

std::size_t Box::universePosition() const {
    const std::lock_guard lock(mutex_);
    return position_;
}

std::uint64_t Box::framesCompleted() const {
    const std::lock_guard lock(mutex_);
    return frames_;
}

void Box::clearRecord() {
    const std::lock_guard lock(mutex_);
    requests_.clear();
    timingMode_ = TimingMode::Unset;
    strobed_.clear();
    strobeCount_ = 0;
    overruns_ = 0;
    universe_.fill(0);
    position_ = 0;
    frames_ = 0;
}

std::uint8_t Box::data() const {
    const std::lock_guard lock(mutex_);
    return data_;
}

std::uint8_t Box::control() const {
    const std::lock_guard lock(mutex_);
    return control_;
}

bool Box::replying() const {
    const std::lock_guard lock(mutex_);
    return phase_ == Phase::NibbleDue || phase_ == Phase::NibbleUp;
}

// ---- replies ---------------------------------------------------------------

std::vector<std::uint8_t> makeIdentReply(const ReplyFields& fields) {
    // Positions:    0         1         2
    //               0123456789012345678901234567890
    std::string text = "DMX512 BOX SIMS ID 00000 V1.00";
    text[10] = fields.extended ? '-' : ' ';
    text[14] = fields.extended && fields.fastLink ? 'P' : 'S';
    for (std::size_t i = 0; i < 5; ++i) {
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
    behaviour.fastLink = fields.extended && fields.fastLink;
    return behaviour;
}

} // namespace lumenio::sim
