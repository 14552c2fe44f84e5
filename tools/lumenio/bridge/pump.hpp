// The interface side of the bridge: it runs on the calling thread and is the
// only code that drives the interface, through a Session like every other
// command of the tool.
#ifndef LUMENIO_TOOLS_BRIDGE_PUMP_HPP
#define LUMENIO_TOOLS_BRIDGE_PUMP_HPP

#include "bridge/bridge.hpp"
#include "bridge/log.hpp"
#include "session/session.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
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
    bool start();

    [[nodiscard]] bool running() const { return running_; }

    /// Lays a frame from OLA over the current levels.
    void takeFrame(std::span<const std::uint8_t> frame);

    /// Sends the current levels when a frame changed them.
    void sendIfDirty();

    /// Captures one input frame and hands it to `send` when it changed or
    /// the refresh time has come.
    void capture(Clock::time_point now,
                 const std::function<void(const std::vector<std::uint8_t>&)>& send);

    /// Asks the interface whether it still answers.
    void sense();

    /// While the interface is down: when the time has come, tries to start it.
    void retry(Clock::time_point now);

    [[nodiscard]] Clock::time_point nextRetry() const { return nextRetry_; }
    Stats& stats() { return stats_; }

  private:
    static constexpr std::chrono::milliseconds kMinRetry{100};
    static constexpr std::chrono::milliseconds kMaxRetry{2000};

    bool drive();
    bool failed(const std::string& why);
    void down(const std::string& why);
    [[nodiscard]] std::int32_t errorBits() const;
    void emitReceived();

    const BridgeOptions& options_;
    tool::Session& session_;
    SimControl* sim_;
    Log& log_;
    std::ostream& out_;
    std::vector<std::int32_t> levels_;
    std::vector<std::uint8_t> lastInput_;
    Clock::time_point nextRefresh_{};
    Clock::time_point nextRetry_{};
    std::chrono::milliseconds backoff_{kMinRetry};
    bool running_ = false;
    bool recovering_ = false;
    bool dirty_ = false;
    Stats stats_;
};

} // namespace lumenio::bridge

#endif
