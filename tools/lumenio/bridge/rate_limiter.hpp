// The pace of output: at most `maxRate` sends per second, never two closer
// together than 1/maxRate. A frame held back is not queued: the caller keeps
// only the newest and sends it when next() has come.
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

    /// `maxRate` frames per second, within kMinMaxRate-kMaxMaxRate.
    explicit RateLimiter(double maxRate);

    /// Whether a send may go out at `now`.
    [[nodiscard]] bool ready(Clock::time_point now) const { return !last_ || now >= next(); }
    /// The earliest time of the next send (any time before the first).
    [[nodiscard]] Clock::time_point next() const {
        return last_ ? *last_ + period_ : Clock::time_point::min();
    }
    /// A send went out at `now` (whether or not the interface took it: the
    /// port was busy all the same).
    void sent(Clock::time_point now) { last_ = now; }

    [[nodiscard]] Clock::duration period() const { return period_; }

  private:
    Clock::duration period_;
    std::optional<Clock::time_point> last_;
};

} // namespace lumenio::bridge

#endif
