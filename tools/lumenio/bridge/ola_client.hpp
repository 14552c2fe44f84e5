// The OLA side of the bridge over a daemon: one client connection to olad on
// loopback, run by OLA's select server on a thread of its own.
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

class OlaClient final : public OlaSide {
  public:
    /// Frames of `universe` go into the mailbox start() is given;
    /// sendInput() sends into `inputUniverse`. Nothing happens until start().
    OlaClient(std::uint16_t olaPort, unsigned universe, std::optional<unsigned> inputUniverse);
    OlaClient(const OlaClient&) = delete;
    OlaClient& operator=(const OlaClient&) = delete;
    OlaClient(OlaClient&&) = delete;
    OlaClient& operator=(OlaClient&&) = delete;
    ~OlaClient() override;

    /// Starts the select server thread, which connects at once and again
    /// with back-off whenever the connection fails or is lost.
    void start(FrameMailbox& mailbox, Report report) override;
    /// Stops the thread and closes the connection. Idempotent.
    void stop() override;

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
    std::thread thread_;
    std::atomic<std::uint64_t> reconnects_{0};
    std::atomic<std::uint64_t> framesToOla_{0};
    std::atomic<bool> connected_{false};
};

} // namespace lumenio::bridge

#endif
