// The interface side of the bridge: it runs on the calling thread and is the
// only code that drives the interface, through a Session like every other
// command of the tool. What goes out and when is the OutputGate's: the pump
// feeds it frames and the time, sends what it says is due, and tells it
// whether the interface took it. Every call takes the time from its caller,
// so that a test can run the pump on a clock of its own.
#ifndef LUMENIO_TOOLS_BRIDGE_PUMP_HPP
#define LUMENIO_TOOLS_BRIDGE_PUMP_HPP

#include "bridge/bridge.hpp"
#include "bridge/log.hpp"
#include "bridge/output_gate.hpp"
#include "session/session.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace lumenio::bridge {

using Clock = std::chrono::steady_clock;

class Pump {
  public:
    /// `sim` is the simulated interface's side door, or nullptr.
    Pump(const BridgeOptions& options, tool::Session& session, SimControl* sim, Log& log,
         std::ostream& out);

    /// Registers, senses, identifies and starts the interface. False when it
    /// does not answer or does not start.
    bool start(Clock::time_point now);

    [[nodiscard]] bool running() const { return running_; }
    /// Whether the interface answered at any time of the run.
    [[nodiscard]] bool everAnswered() const { return everAnswered_; }
    /// DMXIDENT's answer at the last start that succeeded.
    [[nodiscard]] const tool::IdentOutcome& ident() const { return ident_; }
    /// That answer in words, as `lumenio ident` gives it: made once per
    /// start, for the status a running bridge shows. Empty until a start
    /// succeeded, and when the interface was not identified.
    [[nodiscard]] const std::string& identity() const { return identity_; }

    /// A frame from OLA at `now`.
    void takeFrame(std::span<const std::uint8_t> frame, Clock::time_point now);

    /// Acts on the time: a loss that begins now, and the levels that are
    /// due, sent when the interface is running.
    void service(Clock::time_point now);

    /// Captures one input frame and hands it to `send` when it changed or
    /// the refresh time has come.
    void capture(Clock::time_point now,
                 const std::function<void(const std::vector<std::uint8_t>&)>& send);

    /// Asks the interface whether it still answers.
    void sense(Clock::time_point now);

    /// While the interface is down: when the time has come, tries to start it.
    void retry(Clock::time_point now);

    [[nodiscard]] Clock::time_point nextRetry() const { return nextRetry_; }
    /// When service() must run next: levels due under the rate limit, the
    /// keep-alive, or the loss deadline (only that while the interface is
    /// down). Nothing when none is pending.
    [[nodiscard]] std::optional<Clock::time_point> wake() const;

    /// Until when a frame that comes need not wake the pump: it could not
    /// go out sooner (OutputGate::frameHold), while the interface runs.
    [[nodiscard]] Clock::time_point frameHold() const {
        return running_ ? gate_.frameHold() : Clock::time_point::min();
    }

    /// The pump's counters; framesIn and framesCoalesced are those of the
    /// frames the pump took (the mailbox adds its own).
    [[nodiscard]] Stats stats() const;

    /// False once a line of the JSON stream could not be written.
    [[nodiscard]] bool outputOk() const { return outputOk_; }
    /// The errno of the failed write (EIO when the stream did not say).
    [[nodiscard]] int outputError() const { return outputError_; }

  private:
    static constexpr std::chrono::milliseconds kMinRetry{100};
    static constexpr std::chrono::milliseconds kMaxRetry{2000};

    bool drive(Clock::time_point now);
    bool failed(const std::string& why, Clock::time_point now);
    [[nodiscard]] std::int32_t errorBits() const;
    void emitReceived();
    void emit(const std::string& line);

    const BridgeOptions& options_;
    tool::Session& session_;
    SimControl* sim_;
    Log& log_;
    std::ostream& out_;
    OutputGate gate_;
    std::vector<std::uint8_t> lastInput_;
    Clock::time_point nextRefresh_{};
    Clock::time_point nextRetry_{};
    std::optional<Clock::time_point> lostAt_;
    std::chrono::milliseconds backoff_{kMinRetry};
    bool running_ = false;
    bool recovering_ = false;
    bool everAnswered_ = false;
    bool outputOk_ = true;
    int outputError_ = 0;
    Stats stats_;
    tool::IdentOutcome ident_;
    std::string identity_;
};

} // namespace lumenio::bridge

#endif
