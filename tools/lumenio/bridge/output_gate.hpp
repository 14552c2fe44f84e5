// What the bridge sends to the interface, and when: the levels the source's
// frames make, paced by the rate limit, held or blacked out while the source
// is lost. It keeps no clock and calls no hardware: the pump tells it when
// frames come and what became of each send, and asks it what is due.
//
// Every frame the source delivers ends up in exactly one counter:
//   sent       it was the newest when levels went out, and the interface took them
//   coalesced  a newer frame (or the blackout of a loss) replaced it before it went out
//   skipped    it changed no level the interface shows, so nothing went out for it
// (one frame at a time may still be waiting to go out).
#ifndef LUMENIO_TOOLS_BRIDGE_OUTPUT_GATE_HPP
#define LUMENIO_TOOLS_BRIDGE_OUTPUT_GATE_HPP

#include "bridge/loss_watch.hpp"
#include "bridge/rate_limiter.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumenio::bridge {

struct OutputCounts {
    std::uint64_t framesIn = 0;
    std::uint64_t framesSent = 0;
    std::uint64_t framesCoalesced = 0;
    std::uint64_t framesSkipped = 0;
    std::uint64_t losses = 0; ///< times the source was lost
};

/// Unchanged levels are sent again after this long without a send, whether
/// or not frames come (a quiet source, a held loss), so that an interface
/// that lost its levels (a box switched off and on between two senses) gets
/// them back.
inline constexpr std::chrono::milliseconds kKeepAlive{1000};

class OutputGate {
  public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        std::size_t channels = 512;
        double maxRate = kDefaultMaxRate;
        OnLoss onLoss = OnLoss::Hold;
        Clock::duration lossTimeout = kDefaultLossTimeout;
    };

    explicit OutputGate(const Settings& settings);

    /// A frame of the source at `now`, channel 1 first. Channels it carries
    /// take its levels, the others keep theirs; levels beyond the channel
    /// count are ignored. Returns Returned when it ends a loss.
    LossWatch::Event frame(std::span<const std::uint8_t> levels, Clock::time_point now);

    /// Time has come to `now`: returns Lost when the loss begins here (with
    /// OnLoss::Blackout the levels become 0 and are due).
    LossWatch::Event advance(Clock::time_point now);

    /// The levels to send at `now`, or null when nothing is due yet: a frame
    /// or levels waiting for a token of the rate limit, the keep-alive once
    /// its time has come, and at once, whatever the limit, the first frame
    /// after a loss and the levels of a restarted interface.
    [[nodiscard]] const std::vector<std::int32_t>* due(Clock::time_point now) const;

    /// The due levels went out at `now`; `taken` is false when the interface
    /// did not take them (a timeout): they stay due.
    void sent(Clock::time_point now, bool taken);

    /// The interface was started again and its levels are unknown: the
    /// current levels are due again once a source has given any.
    void restarted();

    /// When the pump must look again: the rate limit's next token while
    /// levels wait, the keep-alive otherwise, the loss deadline while the
    /// source is live.
    [[nodiscard]] std::optional<Clock::time_point> wake() const;

    /// While a frame waits for its token, a newer one could not go out
    /// before that token either: until then the pump need not look at new
    /// frames (it wakes for the token anyway). Nothing to hold otherwise,
    /// nor during a loss (the frame that ends it goes out at once).
    [[nodiscard]] Clock::time_point frameHold() const {
        const bool waiting = (framePending_ || levelsPending_) && !urgent_;
        return waiting && !loss_.lost() ? limiter_.next() : Clock::time_point::min();
    }

    /// When the source is lost if no frame comes, while it is live.
    [[nodiscard]] std::optional<Clock::time_point> lossDeadline() const { return loss_.deadline(); }

    [[nodiscard]] const OutputCounts& counts() const { return counts_; }
    [[nodiscard]] bool lost() const { return loss_.lost(); }
    /// When the last frame came, if one did.
    [[nodiscard]] std::optional<Clock::time_point> lastFrame() const { return loss_.lastFrame(); }
    [[nodiscard]] const std::vector<std::int32_t>& levels() const { return target_; }

  private:
    [[nodiscard]] bool keepAliveDue(Clock::time_point now) const;

    Settings settings_;
    RateLimiter limiter_;
    LossWatch loss_;
    std::vector<std::int32_t> target_;               // what the interface should show
    std::optional<std::vector<std::int32_t>> shown_; // what it took last; unknown at start
    std::optional<Clock::time_point> lastTaken_;
    bool framePending_ = false;  // a source frame waits to go out
    bool levelsPending_ = false; // levels must go out without a frame (blackout, restart)
    bool force_ = true;       // the next frame goes out even if it changes nothing (the first does)
    bool urgent_ = false;     // what is pending goes out without waiting for a token
    bool haveLevels_ = false; // a source frame (or a blackout) set the levels
    OutputCounts counts_;
};

} // namespace lumenio::bridge

#endif
