// The OLA side of the bridge as the pump sees it: frames of the output
// universe arrive in a mailbox, captured frames go out to the input
// universe. The real one is a client of olad (ola_client.hpp); a test can
// put its own in its place and run the bridge in-process without a daemon.
#ifndef LUMENIO_TOOLS_BRIDGE_OLA_SIDE_HPP
#define LUMENIO_TOOLS_BRIDGE_OLA_SIDE_HPP

#include "bridge/mailbox.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumenio::bridge {

class OlaSide {
  public:
    /// A line for the bridge's log, from whichever thread the side runs on.
    using Report = std::function<void(const std::string&)>;

    OlaSide() = default;
    OlaSide(const OlaSide&) = delete;
    OlaSide& operator=(const OlaSide&) = delete;
    OlaSide(OlaSide&&) = delete;
    OlaSide& operator=(OlaSide&&) = delete;
    virtual ~OlaSide() = default;

    /// Starts delivering the frames of the output universe into `mailbox`;
    /// what happens on the way is told through `report`.
    virtual void start(FrameMailbox& mailbox, Report report) = 0;
    /// Stops delivering. Idempotent.
    virtual void stop() = 0;
    /// Sends a captured frame into the input universe. Any thread.
    virtual void sendInput(const std::vector<std::uint8_t>& levels) = 0;

    /// Waits on the consumer's thread for the mailbox start() was given, as
    /// FrameMailbox::waitUntil does. A side that runs its I/O on that thread
    /// runs it here, so that a frame wakes one thread, not two.
    virtual std::optional<std::vector<std::uint8_t>>
    wait(FrameMailbox& mailbox, std::chrono::steady_clock::time_point deadline,
         std::chrono::steady_clock::time_point hold) {
        return mailbox.waitUntil(deadline, hold);
    }

    /// Connections made after the first.
    [[nodiscard]] virtual std::uint64_t reconnects() const = 0;
    /// Captured frames sent into the input universe.
    [[nodiscard]] virtual std::uint64_t framesToOla() const = 0;
};

} // namespace lumenio::bridge

#endif
