// The status of a running bridge, for `lumenio status`: each mapping with its
// interface's state and counters, as a JSON document over a Unix socket on
// this machine. The bridge answers one request per connection ("status\n"),
// one connection at a time, each bounded in size and time.
//
// Where the socket is: the service's under systemd's RuntimeDirectory
// ($RUNTIME_DIRECTORY/bridge.sock, /run/lumenio/bridge.sock), a hand-started
// bridge's at $XDG_RUNTIME_DIR/lumenio-bridge.sock, or --status-socket PATH.
// The socket is mode 0660: its owner and group (the service's) may ask.
#ifndef LUMENIO_TOOLS_BRIDGE_STATUS_HPP
#define LUMENIO_TOOLS_BRIDGE_STATUS_HPP

#include "bridge/bridge.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace CLI {
class App;
}

namespace lumenio::bridge {

/// The socket of the packaged service.
inline constexpr const char* kServiceStatusSocket = "/run/lumenio/bridge.sock";

/// One mapping as it stands.
struct MappingStatus {
    std::int32_t port = 0;
    bool card = false;
    unsigned universe = 0;
    std::optional<unsigned> inputUniverse;
    /// "answering", "retrying", "given up", "starting"; "not turning" for a
    /// loop that has not turned for 10 s (what its interface said is stale)
    std::string state;
    bool everAnswered = false;
    std::string identity; ///< DMXIDENT's answer at the last start, or empty
    std::int32_t errorBits = 0;
    Stats stats;
    /// When the last frame came from OLA, as Unix time in milliseconds.
    std::optional<std::int64_t> lastFrameMs;
};

/// The whole bridge: its mappings, its process and how long it runs.
std::string statusJson(const std::vector<MappingStatus>& mappings, std::int64_t upMs);

/// The socket a bridge listens on when not told: $RUNTIME_DIRECTORY/bridge.sock
/// under systemd, else $XDG_RUNTIME_DIR/lumenio-bridge.sock, else none.
std::string defaultStatusSocket();

/// Answers status requests on a Unix socket from a thread of its own.
class StatusServer {
  public:
    using Snapshot = std::function<std::string()>;

    /// Listens on `path` (an old socket nobody answers on is replaced; one
    /// a running bridge answers on is left alone). `problem` says why not.
    StatusServer(const std::string& path, Snapshot snapshot);
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;
    StatusServer(StatusServer&&) = delete;
    StatusServer& operator=(StatusServer&&) = delete;
    ~StatusServer();

    [[nodiscard]] bool listening() const { return fd_ >= 0; }
    [[nodiscard]] const std::string& problem() const { return problem_; }

  private:
    void serve();
    void answer(int client);

    std::string path_;
    Snapshot snapshot_;
    int fd_ = -1;
    std::string problem_;
    std::array<int, 2> stop_{-1, -1}; ///< a pipe: a byte ends serve()
    std::thread thread_;
};

/// Registers `lumenio status` on `app`.
void addStatusCommand(CLI::App& app);

} // namespace lumenio::bridge

#endif
