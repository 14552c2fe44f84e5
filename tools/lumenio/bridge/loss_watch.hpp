// Loss of the source: a universe whose frames stop for longer than the loss
// timeout is lost (E1.31 receivers take 2.5 s without data as loss); the
// next frame ends the loss. Time is passed in, so the rules can be checked
// without a clock.
#ifndef LUMENIO_TOOLS_BRIDGE_LOSS_WATCH_HPP
#define LUMENIO_TOOLS_BRIDGE_LOSS_WATCH_HPP

#include <chrono>
#include <optional>
#include <string_view>

namespace lumenio::bridge {

/// What the interface shows while the source is lost.
enum class OnLoss {
    Hold,     ///< keep the last levels
    Blackout, ///< send every channel at 0 once the loss begins
};

/// "hold" or "blackout".
std::string_view onLossName(OnLoss policy);

/// Default loss timeout: the network data loss time of E1.31 receivers.
inline constexpr std::chrono::milliseconds kDefaultLossTimeout{2500};

class LossWatch {
  public:
    using Clock = std::chrono::steady_clock;

    enum class Event {
        None,
        Lost,     ///< no frame for the loss timeout: the loss begins
        Returned, ///< the first frame after a loss
    };

    explicit LossWatch(Clock::duration timeout) : timeout_(timeout) {}

    /// A frame arrived at `now`. Returned when it ends a loss.
    Event frame(Clock::time_point now);

    /// Lost once, when the loss timeout has passed since the last frame.
    /// Before the first frame there is no source to lose.
    Event check(Clock::time_point now);

    [[nodiscard]] bool lost() const { return lost_; }

    /// When check() must run next to see a loss on time; nothing while no
    /// frame has come yet or the source is already lost.
    [[nodiscard]] std::optional<Clock::time_point> deadline() const;

    /// The last frame's time, when one came.
    [[nodiscard]] std::optional<Clock::time_point> lastFrame() const { return last_; }

  private:
    Clock::duration timeout_;
    std::optional<Clock::time_point> last_;
    bool lost_ = false;
};

} // namespace lumenio::bridge

#endif
