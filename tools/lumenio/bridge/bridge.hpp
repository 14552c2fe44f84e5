// `lumenio bridge`: joins an Open Lighting Architecture daemon (olad) as a
// client and carries DMX512 frames between one of its universes and a lumenio
// interface.
//
//   OLA universe N ──► newest-frame mailbox ──► output gate ──► DMXSEND ──► interface
//   interface ──► DMXCAPTURE ──► OLA universe M            (--input-universe)
//
// Threads: the calling thread owns the interface: it starts it (DMXINIT,
// DMXSENSE, DMXIDENT, DMXDRIVE), hands each frame to the output gate
// (output_gate.hpp), sends what the gate says is due, captures input, and
// senses the interface again when it stops answering. Between those it runs
// OLA's select server (OlaThread::Caller), whose DMX callback only stores the
// newest frame in a one-slot mailbox (a frame that replaces one not yet taken
// counts as coalesced): a frame wakes one thread. Signals are taken by a
// thread of their own with sigwaitinfo, which pokes the mailbox.
//
// Output: a frame goes out when it changes a level (unchanged levels once a
// second), at most --max-rate frames a second, the newest winning. When no
// frame comes for --loss-timeout the source is lost: the interface holds its
// levels or goes to 0 (--on-loss), and the first frame after the return goes
// out at once.
//
// Faults: when olad goes away the client reconnects with exponential back-off
// (100 ms doubling to 5 s) and registers its universes again. When the
// interface stops answering (a DMXSEND timeout on a box, a failed DMXSENSE on
// either kind) the bridge reports the error bits, registers the interface
// again and senses it with back-off; output resumes with the newest levels
// once it answers. An unplugged box floats and DMXSEND cannot tell: it is
// found by the next sense (every second).
//
// Several interfaces: each mapping (config.hpp) has its own interface
// session, OLA client, mailbox and thread running the loop above
// (runBridges); the calling thread tells systemd how they fare and a status
// thread answers `lumenio status` (status.hpp).
#ifndef LUMENIO_TOOLS_BRIDGE_BRIDGE_HPP
#define LUMENIO_TOOLS_BRIDGE_BRIDGE_HPP

#include "bridge/loss_watch.hpp"
#include "bridge/ola_side.hpp"
#include "bridge/rate_limiter.hpp"
#include "session/session.hpp"

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace lumenio::bridge {

class Log;

/// Default RPC port of olad.
inline constexpr std::uint16_t kDefaultOlaPort = 9010;

/// Everything `lumenio bridge` is told on its command line.
struct BridgeOptions {
    unsigned universe = 1;                 ///< OLA universe whose frames go to the interface
    std::optional<unsigned> inputUniverse; ///< OLA universe that captured frames go to
    std::int32_t port = 0x378;             ///< parallel-port base or card window number
    bool card = false;                     ///< `port` is a card window (--window)
    bool sim = false;                      ///< drive a simulated box or card
    bool json = false;                     ///< sim: one JSON line per frame the hardware received
    bool simCommands = false;              ///< sim: read simulator commands from standard input
    std::uint16_t olaPort = kDefaultOlaPort;
    std::int32_t channelCount = 512;                 ///< DMXINIT's channel count
    std::int32_t driveParameter = 0;                 ///< DMXDRIVE's parameter byte
    std::chrono::milliseconds captureInterval{25};   ///< DMXCAPTURE period (input universe)
    std::chrono::milliseconds refreshInterval{1000}; ///< resend an unchanged input frame
    std::chrono::milliseconds healthInterval{1000};  ///< DMXSENSE period while all is well
    std::chrono::milliseconds statsInterval{0};      ///< 0: statistics only on SIGUSR1 and exit
    std::optional<std::chrono::milliseconds> runFor; ///< stop by itself after this long
    OnLoss onLoss = OnLoss::Hold;                    ///< what the interface shows on loss
    std::chrono::milliseconds lossTimeout{kDefaultLossTimeout}; ///< no frames this long: lost
    double maxRate = kDefaultMaxRate; ///< frames per second to the interface
    /// An interface that does not answer at its first try is tried again
    /// until it answers (--retry, --config); without, the bridge gives it up.
    bool retry = false;
    /// sim: where the simulated interface sits (a box at a base, a card at a
    /// window); nothing: where `send --sim` has it (0x378, 0xD00).
    std::optional<std::int32_t> simPort;
    /// sim: the simulated interface answers only once this file exists (a
    /// test hook of the simulator for an interface that appears late).
    std::string simAbsentUntil;
};

/// Per-interface counters, reported on SIGUSR1, every statsInterval and on exit.
struct Stats {
    std::uint64_t framesIn = 0;        ///< frames olad delivered for the output universe
    std::uint64_t framesSent = 0;      ///< frames a DMXSEND took without a timeout
    std::uint64_t framesCoalesced = 0; ///< frames replaced by a newer one before they were sent
    std::uint64_t framesSkipped = 0;   ///< frames that changed no level and were not sent
    std::uint64_t losses = 0;          ///< times the source was lost
    std::uint64_t timeouts = 0;        ///< outages: times the interface stopped answering
    std::uint64_t framesCaptured = 0;  ///< DMXCAPTURE calls that returned levels
    std::uint64_t framesToOla = 0;     ///< captured frames sent into the input universe
    std::uint64_t reconnects = 0;      ///< connections to olad made after the first
};

/// One line of statistics: `port=0x378 in=.. sent=.. coalesced=.. skipped=.. ...`.
std::string formatStats(std::int32_t port, const Stats& stats);

/// The side door of a simulated interface: the frames it received, and the
/// commands of `--sim-commands` that change it. Real hardware has none.
class SimControl {
  public:
    SimControl() = default;
    SimControl(const SimControl&) = delete;
    SimControl& operator=(const SimControl&) = delete;
    SimControl(SimControl&&) = delete;
    SimControl& operator=(SimControl&&) = delete;
    virtual ~SimControl() = default;

    /// Frames the hardware received since the last call, each as the levels
    /// of channel 1 on.
    virtual std::vector<std::vector<std::uint8_t>> takeReceived() = 0;
    /// Applies one simulator command (see `--sim-commands`); returns an
    /// error text, or an empty string when the command was applied.
    virtual std::string command(std::string_view line) = 0;
};

/// A simulated interface in a session of its own: a box at 0x378, or (when
/// options.card is set) a card at window 0xD00, where `send --sim` has them. The box answers,
/// identifies itself and takes frames of options.channelCount levels;
/// commands can change that.
struct Simulated {
    std::unique_ptr<tool::Session> session;
    SimControl* control = nullptr; ///< the session's backend
};
Simulated makeSimulated(const BridgeOptions& options);

/// Runs the bridge until SIGINT or SIGTERM (or options.runFor): frames from
/// `ola` go to the interface of `session`, captured input back to `ola`.
/// `sim` is the simulated interface's side door, or nullptr. JSON frame
/// lines go to `out`, reports and statistics to `err`. Returns the exit
/// status: kExitOk after a clean stop, kExitUsage for options that make no
/// sense, kExitFailed when the interface never answered during the run or
/// the JSON stream could not be written.
int runBridge(const BridgeOptions& options, tool::Session& session, SimControl* sim, OlaSide& ola,
              std::ostream& out, std::ostream& err);

/// One mapping of a bridge of several: its options, its interface's session
/// (and simulator side door, or nullptr) and its OLA side. Not owned.
struct BridgeParts {
    BridgeOptions options;
    tool::Session* session = nullptr;
    SimControl* sim = nullptr;
    OlaSide* ola = nullptr;
};

/// What every mapping of one process shares.
struct ServiceSettings {
    bool simCommands = false; ///< sim: commands on standard input ("0x278 unplug" with several)
    std::optional<std::chrono::milliseconds> runFor;
    std::string statusSocket;       ///< path of the status socket; empty: none
    bool statusSocketAsked = false; ///< given by the user: failing to open it is reported
};

/// Runs each mapping on a thread of its own until SIGINT or SIGTERM (or
/// settings.runFor); tells systemd when every interface has been tried
/// (READY=1), what the bridge does (STATUS=) and that the loops turn
/// (WATCHDOG=1), and answers `lumenio status` on the status socket. A
/// mapping whose interface does not answer at its first try and that may
/// not retry is given up at once; when every mapping is given up the run
/// ends. Returns kExitOk after a clean stop, kExitFailed when an interface
/// never answered or the JSON stream failed.
int runBridges(std::vector<BridgeParts>& parts, const ServiceSettings& settings, std::ostream& out,
               Log& log);

/// Registers the `bridge` subcommand (and `status`) on `app`. Its callback opens the
/// platform's hardware (or, with --sim, a simulated interface) and a client
/// of olad, runs the bridge and, when the bridge fails, throws
/// CLI::RuntimeError with its exit status.
CLI::App* addBridgeCommand(CLI::App& app);

} // namespace lumenio::bridge

#endif
