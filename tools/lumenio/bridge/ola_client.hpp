// The OLA side of the bridge over a daemon: one client connection to olad on
// loopback, run by OLA's select server on a thread of its own, or on the
// consumer's thread inside wait().
#ifndef LUMENIO_TOOLS_BRIDGE_OLA_CLIENT_HPP
#define LUMENIO_TOOLS_BRIDGE_OLA_CLIENT_HPP

#include "bridge/mailbox.hpp"
#include "bridge/ola_side.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumenio::bridge {

/// Where the client's select server runs.
enum class OlaThread {
    Own,    ///< a thread of its own, started by start()
    Caller, ///< the consumer's thread, while it waits in wait()
};

class OlaClient final : public OlaSide {
  public:
    /// Frames of `universe` go into the mailbox start() is given;
    /// sendInput() sends into `inputUniverse`. Nothing happens until start().
    OlaClient(std::uint16_t olaPort, unsigned universe, std::optional<unsigned> inputUniverse,
              OlaThread thread = OlaThread::Own);
    OlaClient(const OlaClient&) = delete;
    OlaClient& operator=(const OlaClient&) = delete;
    OlaClient(OlaClient&&) = delete;
    OlaClient& operator=(OlaClient&&) = delete;
    ~OlaClient() override;

    /// Starts the select server, which connects at once and again with
    /// back-off whenever the connection fails or is lost: on its own thread,
    /// or (OlaThread::Caller) in wait() on the thread that calls start().
    void start(FrameMailbox& mailbox, Report report) override;
    /// Stops the select server and closes the connection; with
    /// OlaThread::Caller on the thread that called start(). Idempotent.
    void stop() override;
    /// With OlaThread::Caller: runs the select server until the mailbox
    /// has a frame past `hold`, is poked, or `deadline` passes.
    std::optional<std::vector<std::uint8_t>>
    wait(FrameMailbox& mailbox, std::chrono::steady_clock::time_point deadline,
         std::chrono::steady_clock::time_point hold) override;

    /// Sends a captured frame into the input universe; dropped while olad is
    /// not connected. Any thread.
    void sendInput(const std::vector<std::uint8_t>& levels) override;

    [[nodiscard]] std::uint64_t reconnects() const override { return reconnects_.load(); }
    [[nodiscard]] std::uint64_t framesToOla() const override { return framesToOla_.load(); }
    [[nodiscard]] bool connected() const { return connected_.load(); }

    /// First delay before reconnecting, doubled after each failure up to kMaxBackoff.
    static constexpr std::chrono::milliseconds kMinBackoff{100};
    static constexpr std::chrono::milliseconds kMaxBackoff{5000};

  private:
    struct State; // OLA objects, touched only on the select server thread
    std::unique_ptr<State> state_;
    OlaThread where_;
    bool started_ = false; // OlaThread::Caller: between start() and stop()
    std::thread thread_;
    std::atomic<std::uint64_t> reconnects_{0};
    std::atomic<std::uint64_t> framesToOla_{0};
    std::atomic<bool> connected_{false};
};

} // namespace lumenio::bridge

#endif
