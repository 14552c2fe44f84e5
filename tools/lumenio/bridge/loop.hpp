// One turn of the bridge's main loop, apart from the waiting: the frame the
// OLA side delivered, the simulator commands, the pump's timed duties
// (output under the rate limit and the loss policy, capture, sense, retry)
// and the statistics. runBridge waits between turns on the mailbox; a test
// calls turn() with a clock of its own and a fake OLA side.
#ifndef LUMENIO_TOOLS_BRIDGE_LOOP_HPP
#define LUMENIO_TOOLS_BRIDGE_LOOP_HPP

#include "bridge/bridge.hpp"
#include "bridge/log.hpp"
#include "bridge/ola_side.hpp"
#include "bridge/pump.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace lumenio::bridge {

class BridgeLoop {
  public:
    BridgeLoop(const BridgeOptions& options, tool::Session& session, SimControl* sim, OlaSide& ola,
               FrameMailbox& mailbox, Log& log, std::ostream& out);

    /// Starts the OLA side and the interface.
    void begin(Clock::time_point now);

    /// One turn at `now`: takes `frame` (from the mailbox, if one came),
    /// applies `commands` (simulator commands and "stats"), then does what
    /// is due. `statsRequested`: SIGUSR1 came.
    void turn(Clock::time_point now, std::optional<std::vector<std::uint8_t>> frame,
              const std::vector<std::string>& commands = {}, bool statsRequested = false);

    /// When the next turn is due at the latest (the caller may wake earlier,
    /// when a frame comes).
    [[nodiscard]] Clock::time_point deadline(Clock::time_point now) const;

    /// Until when a frame need not wake the loop (Pump::frameHold).
    [[nodiscard]] Clock::time_point frameHold() const { return pump_.frameHold(); }

    /// Stops the OLA side and writes the final statistics.
    void end();

    /// The statistics as they stand, the mailbox's counts included.
    [[nodiscard]] Stats stats() const;

    /// The exit status the run has earned so far: kExitFailed when the
    /// interface never answered or the JSON stream could not be written.
    [[nodiscard]] int status() const;
    /// True once the JSON stream failed: the run must end.
    [[nodiscard]] bool outputFailed() const { return !pump_.outputOk(); }
    /// The errno of that failure.
    [[nodiscard]] int outputError() const { return pump_.outputError(); }
    /// The interface side, for the status of a running bridge.
    [[nodiscard]] const Pump& pump() const { return pump_; }

  private:
    const BridgeOptions& options_;
    SimControl* sim_;
    OlaSide& ola_;
    FrameMailbox& mailbox_;
    Log& log_;
    Pump pump_;
    Clock::time_point nextCapture_{};
    Clock::time_point nextHealth_{};
    Clock::time_point nextStats_{};
};

} // namespace lumenio::bridge

#endif
