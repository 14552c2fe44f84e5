#include "bridge/rate_limiter.hpp"

#include <algorithm>

namespace lumenio::bridge {

namespace {

// The command line checks the range; anything else (NaN included) is held
// to it here so that the period is always a finite duration.
double bounded(double maxRate) {
    if (maxRate >= kMinMaxRate && maxRate <= kMaxMaxRate) {
        return maxRate;
    }
    return maxRate > kMaxMaxRate ? kMaxMaxRate : kMinMaxRate;
}

} // namespace

RateLimiter::RateLimiter(double maxRate)
    : period_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1.0 / bounded(maxRate)))) {}

void RateLimiter::sent(Clock::time_point now) {
    // A full bucket is empty kBurst periods ago; a token taken moves the
    // empty time one period on.
    const Clock::time_point full = now - kBurst * period_;
    empty_ = (empty_ ? std::max(*empty_, full) : full) + period_;
}

} // namespace lumenio::bridge
