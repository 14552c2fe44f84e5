// The OLA side of the bridge: one client connection to olad on loopback,
// run by OLA's select server on a thread of its own.
#ifndef LUMENIO_TOOLS_BRIDGE_OLA_LINK_HPP
#define LUMENIO_TOOLS_BRIDGE_OLA_LINK_HPP

#include "mailbox.hpp"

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

class OlaLink {
  public:
    using Report = std::function<void(const std::string&)>;

    /// Frames of `universe` go into `mailbox`; sendInput() sends into
    /// `inputUniverse`. Nothing happens until start().
    OlaLink(std::uint16_t olaPort, unsigned universe, std::optional<unsigned> inputUniverse,
            FrameMailbox& mailbox, Report report);
    OlaLink(const OlaLink&) = delete;
    OlaLink& operator=(const OlaLink&) = delete;
    OlaLink(OlaLink&&) = delete;
    OlaLink& operator=(OlaLink&&) = delete;
    ~OlaLink();

    /// Starts the select server thread, which connects at once and again
    /// with back-off whenever the connection fails or is lost.
    void start();
    /// Stops the thread and closes the connection. Idempotent.
    void stop();

    /// Sends a captured frame into the input universe; dropped while olad is
    /// not connected. Any thread.
    void sendInput(const std::vector<std::uint8_t>& levels);

    [[nodiscard]] std::uint64_t reconnects() const { return reconnects_.load(); }
    [[nodiscard]] std::uint64_t framesToOla() const { return framesToOla_.load(); }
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
