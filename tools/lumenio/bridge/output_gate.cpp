/*
 * Decides which levels go to the interface and when, driven by the timestamps its caller passes
 * in. frame() and advance() write the wanted levels into target_ and mark them pending, due()
 * hands them out, and sent() settles what became of them. The caller must report a send through
 * sent() before it feeds in another frame, because sent() records target_ as what the interface
 * took.
 */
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
        force_ = true;  // output resumes with the first frame after a loss,
        urgent_ = true; // at once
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
    // A frame that changes nothing still goes out once the last accepted send is kKeepAlive old:
    // 400 ms after that send it is skipped, 1000 ms after it becomes pending.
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
    if ((framePending_ || levelsPending_) && urgent_) {
        return &target_;
    }
    const bool pending = framePending_ || levelsPending_ || keepAliveDue(now);
    if (!pending || !limiter_.ready(now)) {
        return nullptr;
    }
    return &target_;
}

bool OutputGate::keepAliveDue(Clock::time_point now) const {
    return haveLevels_ && lastTaken_ && now - *lastTaken_ >= kKeepAlive;
}

void OutputGate::sent(Clock::time_point now, bool taken) {
    limiter_.sent(now);
    urgent_ = false; // it went out at once; a repeat waits for its token
    // The pending flags stay set, so the same levels come due again; a refused keep-alive has no
    // flag but stays due because lastTaken_ does not move.
    if (!taken) {
        shown_.reset(); // part of the frame may have gone out
        return;
    }
    shown_ = target_;
    lastTaken_ = now;
    // Blackouts, restarts and keep-alives go out without a source frame and must not count as one.
    if (framePending_) {
        ++counts_.framesSent;
    }
    framePending_ = false;
    levelsPending_ = false;
    force_ = false;
}

void OutputGate::restarted() {
    shown_.reset();
    // A waiting frame already brings the levels, and it still has to be counted as a frame.
    if (haveLevels_ && !framePending_) {
        levelsPending_ = true;
    }
    urgent_ = haveLevels_; // what it lost goes out at once
}

std::optional<OutputGate::Clock::time_point> OutputGate::wake() const {
    std::optional<Clock::time_point> at = loss_.deadline();
    const auto earliest = [&at](Clock::time_point t) { at = at ? std::min(*at, t) : t; };
    if ((framePending_ || levelsPending_) && urgent_) {
        earliest(Clock::time_point::min());
    } else if (framePending_ || levelsPending_) {
        earliest(limiter_.next());
    } else if (haveLevels_ && lastTaken_) {
        // The later of the two times, because due() also wants a token for a keep-alive: with the
        // keep-alive at 6000 ms and the next token at 6010 ms, waking at 6000 would find nothing
        // to send.
        earliest(std::max(*lastTaken_ + kKeepAlive, limiter_.next())); // the keep-alive
    }
    return at;
}

} // namespace lumenio::bridge
