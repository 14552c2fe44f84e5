// The pace of output: a token bucket that keeps the average at `maxRate`
// sends a second and holds `kBurst` tokens. A send that finds a token goes
// out at once, so a source at the limit whose frames come a little early or
// late (network jitter) is never held; a faster source is held to the
// average. A frame held back is not queued: the caller keeps only the newest
// and sends it when next() has come.
#ifndef LUMENIO_TOOLS_BRIDGE_RATE_LIMITER_HPP
#define LUMENIO_TOOLS_BRIDGE_RATE_LIMITER_HPP

#include <chrono>
#include <optional>

namespace lumenio::bridge {

/// Default --max-rate: a full 512-channel DMX512 packet takes 22.7 ms on the
/// line, so no more than 44 frames a second can ever reach a lamp; a box frame
/// keeps the port busy for several milliseconds of each period.
inline constexpr double kDefaultMaxRate = 44.0;
/// --max-rate accepts this range (frames per second).
inline constexpr double kMinMaxRate = 0.1;
inline constexpr double kMaxMaxRate = 1000.0;

class RateLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    /// Tokens the bucket holds when full: two sends may go out back to back
    /// after a pause, never more.
    static constexpr int kBurst = 2;

    /// `maxRate` frames per second, within kMinMaxRate-kMaxMaxRate.
    explicit RateLimiter(double maxRate);

    /// Whether a send may go out at `now` (a token is there).
    [[nodiscard]] bool ready(Clock::time_point now) const { return now >= next(); }
    /// The earliest time a token is there (any time before the first send).
    [[nodiscard]] Clock::time_point next() const {
        return empty_ ? *empty_ + period_ : Clock::time_point::min();
    }
    /// A send went out at `now` and takes a token, whether or not the
    /// interface took the levels: the port was busy all the same. A send
    /// made without a token (sent at once on purpose) takes the next one.
    void sent(Clock::time_point now);

    [[nodiscard]] Clock::duration period() const { return period_; }

  private:
    Clock::duration period_;
    // The time at which the bucket is (or was) empty: it holds
    // (now - empty_) / period_ tokens, at most kBurst. Unset before the
    // first send: full.
    std::optional<Clock::time_point> empty_;
};

} // namespace lumenio::bridge

#endif
