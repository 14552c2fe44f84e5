// Messages to systemd's service manager over $NOTIFY_SOCKET (sd_notify's
// protocol: one datagram of "KEY=VALUE" lines to a Unix socket, a leading
// '@' naming an abstract one). Without NOTIFY_SOCKET nothing is sent.
#ifndef LUMENIO_TOOLS_BRIDGE_NOTIFY_HPP
#define LUMENIO_TOOLS_BRIDGE_NOTIFY_HPP

#include <chrono>
#include <optional>
#include <string>

namespace lumenio::bridge {

class ServiceNotifier {
  public:
    /// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
    ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;
    ServiceNotifier(ServiceNotifier&&) = delete;
    ServiceNotifier& operator=(ServiceNotifier&&) = delete;
    ~ServiceNotifier();

    [[nodiscard]] bool active() const { return fd_ >= 0; }
    /// Sends `message` ("READY=1", "STATUS=...", ...); false when it could
    /// not be sent or there is no manager.
    bool send(const std::string& message);
    /// How often WATCHDOG=1 must go out: half the manager's WatchdogSec, or
    /// nothing when it watches nothing.
    [[nodiscard]] std::optional<std::chrono::microseconds> watchdogPeriod() const {
        return watchdog_;
    }

  private:
    int fd_ = -1;
    std::string address_;
    std::optional<std::chrono::microseconds> watchdog_;
};

} // namespace lumenio::bridge

#endif
