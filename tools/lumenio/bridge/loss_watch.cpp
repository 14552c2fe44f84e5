/*
 * Tells a live source from a lost one by the time of the last frame, and reports each change once.
 */
#include "bridge/loss_watch.hpp"

namespace lumenio::bridge {

std::string_view onLossName(OnLoss policy) {
    return policy == OnLoss::Blackout ? "blackout" : "hold";
}

LossWatch::Event LossWatch::frame(Clock::time_point now) {
    last_ = now;
    if (lost_) {
        lost_ = false;
        return Event::Returned;
    }
    return Event::None;
}

LossWatch::Event LossWatch::check(Clock::time_point now) {
    // Reaching the timeout already counts as loss: with 2500 ms and a frame at 1000, 3499 gives
    // None and 3500 gives Lost.
    if (lost_ || !last_ || now - *last_ < timeout_) {
        return Event::None;
    }
    lost_ = true;
    return Event::Lost;
}

std::optional<LossWatch::Clock::time_point> LossWatch::deadline() const {
    if (lost_ || !last_) {
        return std::nullopt;
    }
    return *last_ + timeout_;
}

} // namespace lumenio::bridge
