// `lumenio bridge`: joins an Open Lighting Architecture daemon (olad) as a
// client and carries DMX512 frames between one of its universes and a lumenio
// interface.
//
//   OLA universe N ──► newest-frame mailbox ──► DMXSEND ──► interface
//   interface ──► DMXCAPTURE ──► OLA universe M            (--input-universe)
//
// Threads: OLA's select server runs on a thread of its own; its DMX callback
// only stores the newest frame in a one-slot mailbox (a frame that replaces
// one not yet sent counts as coalesced). The calling thread owns the
// interface: it starts it (DMXINIT, DMXSENSE, DMXIDENT, DMXDRIVE), sends the
// newest frame, captures input, and senses the interface again when it stops
// answering. Signals are taken by a third thread with sigtimedwait.
//
// Faults: when olad goes away the client reconnects with exponential back-off
// (100 ms doubling to 5 s) and registers its universes again. When the
// interface stops answering (a DMXSEND timeout on a box, a failed DMXSENSE on
// either kind) the bridge reports the error bits, registers the interface
// again and senses it with back-off; output resumes with the newest levels
// once it answers.
#ifndef LUMENIO_TOOLS_BRIDGE_BRIDGE_HPP
#define LUMENIO_TOOLS_BRIDGE_BRIDGE_HPP

#include <lumenio/library.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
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
};

/// Per-interface counters, reported on SIGUSR1, every statsInterval and on exit.
struct Stats {
    std::uint64_t framesIn = 0;        ///< frames olad delivered for the output universe
    std::uint64_t framesSent = 0;      ///< DMXSEND calls that carried a frame to the interface
    std::uint64_t framesCoalesced = 0; ///< frames replaced by a newer one before they were sent
    std::uint64_t timeouts = 0;        ///< times the interface stopped answering
    std::uint64_t framesCaptured = 0;  ///< DMXCAPTURE calls that returned levels
    std::uint64_t framesToOla = 0;     ///< captured frames sent into the input universe
    std::uint64_t reconnects = 0;      ///< connections to olad made after the first
};

/// One line of statistics: `port=0x378 in=.. sent=.. coalesced=.. timeouts=..`.
std::string formatStats(std::int32_t port, const Stats& stats);

/// The interface the bridge drives: a Library over some seams (the real
/// ports and memory, or a simulated box or card).
class Interface {
  public:
    Interface() = default;
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;
    Interface(Interface&&) = delete;
    Interface& operator=(Interface&&) = delete;
    virtual ~Interface() = default;

    virtual Library& library() = 0;
    /// Frames the hardware received since the last call, each as the levels
    /// of channel 1 on. Only a simulated interface can tell; real hardware
    /// returns nothing.
    virtual std::vector<std::vector<std::uint8_t>> takeReceived() { return {}; }
    /// Applies one simulator command (see `--sim-commands`); returns an
    /// error text, or an empty string when the command was applied.
    virtual std::string command(std::string_view line) {
        (void)line;
        return "not a simulated interface";
    }
};

/// Builds the interface for the options (the tool passes one over the host's
/// hardware; makeSimInterface builds the simulated ones).
using InterfaceFactory = std::function<std::unique_ptr<Interface>(const BridgeOptions&)>;

/// A simulated box at options.port, or a simulated card at window
/// options.port when options.card is set. The box answers, identifies itself
/// and takes frames of options.channelCount levels; commands can change that.
std::unique_ptr<Interface> makeSimInterface(const BridgeOptions& options);

/// Runs the bridge until SIGINT or SIGTERM (or options.runFor). JSON frame
/// lines go to `out`, reports and statistics to `err`. Returns the process
/// exit status: 0 after a clean stop.
int runBridge(const BridgeOptions& options, Interface& interface, std::ostream& out,
              std::ostream& err);

/// Registers the `bridge` subcommand on `app`. Its callback builds the
/// interface (with `hardware` unless --sim is given), runs the bridge and,
/// when the bridge fails, throws CLI::RuntimeError with its exit status, so
/// that `CLI11_PARSE`/`app.exit()` return it. `hardware` may be empty when the
/// build has no hardware access: then only --sim works.
CLI::App* addBridgeCommand(CLI::App& app, InterfaceFactory hardware);

} // namespace lumenio::bridge

#endif
