#include "bridge/output_gate.hpp"

#include <algorithm>

namespace lumenio::bridge {

OutputGate::OutputGate(const Settings& settings)
    : settings_(settings), limiter_(settings.maxRate), loss_(settings.lossTimeout),
      target_(settings.channels, 0) {}

LossWatch::Event OutputGate::frame(std::span<const std::uint8_t> levels, Clock::time_point now) {
    ++counts_.framesIn;
    const LossWatch::Event event = loss_.frame(now);
    if (event == LossWatch::Event::Returned) {
        force_ = true; // output resumes with the first frame after a loss
    }
    if (framePending_) {
        ++counts_.framesCoalesced;
        framePending_ = false;
    }
    const std::size_t n = std::min(target_.size(), levels.size());
    std::copy_n(levels.begin(), n, target_.begin());
    haveLevels_ = true;
    levelsPending_ = false; // the frame carries whatever was due

    const bool keepAlive = !lastTaken_ || now - *lastTaken_ >= kKeepAlive;
    if (force_ || !shown_ || *shown_ != target_ || keepAlive) {
        framePending_ = true;
    } else {
        ++counts_.framesSkipped;
    }
    return event;
}

LossWatch::Event OutputGate::advance(Clock::time_point now) {
    const LossWatch::Event event = loss_.check(now);
    if (event != LossWatch::Event::Lost) {
        return event;
    }
    ++counts_.losses;
    if (settings_.onLoss == OnLoss::Blackout) {
        if (framePending_) {
            ++counts_.framesCoalesced; // the blackout replaces it
            framePending_ = false;
        }
        std::fill(target_.begin(), target_.end(), 0);
        levelsPending_ = true;
    }
    return event;
}

const std::vector<std::int32_t>* OutputGate::due(Clock::time_point now) const {
    if ((!framePending_ && !levelsPending_) || !limiter_.ready(now)) {
        return nullptr;
    }
    return &target_;
}

void OutputGate::sent(Clock::time_point now, bool taken) {
    limiter_.sent(now);
    if (!taken) {
        shown_.reset(); // part of the frame may have gone out
        return;
    }
    shown_ = target_;
    lastTaken_ = now;
    if (framePending_) {
        ++counts_.framesSent;
    }
    framePending_ = false;
    levelsPending_ = false;
    force_ = false;
}

void OutputGate::restarted() {
    shown_.reset();
    if (haveLevels_ && !framePending_) {
        levelsPending_ = true;
    }
}

std::optional<OutputGate::Clock::time_point> OutputGate::wake() const {
    std::optional<Clock::time_point> at = loss_.deadline();
    if (framePending_ || levelsPending_) {
        const Clock::time_point next = limiter_.next();
        at = at ? std::min(*at, next) : next;
    }
    return at;
}

} // namespace lumenio::bridge
