#include "bridge/rate_limiter.hpp"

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

} // namespace lumenio::bridge
