#include "bridge/pump.hpp"

#include "bridge/mailbox.hpp"

#include <lumenio.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace lumenio::bridge {

Pump::Pump(const BridgeOptions& options, tool::Session& session, SimControl* sim, Log& log,
           std::ostream& out)
    : options_(options), session_(session), sim_(sim), log_(log), out_(out),
      levels_(static_cast<std::size_t>(options.channelCount), 0) {}

bool Pump::start() {
    const std::int32_t port = options_.port;
    // DMXINIT, DMXSENSE, DMXIDENT and DMXDRIVE.
    const tool::BringUp up =
        tool::bringUp(session_, port, options_.channelCount, options_.driveParameter, true);
    if (!up.sense.responding()) {
        return failed(fmt::format("does not answer (sense 0x{:03X})", up.sense.result));
    }
    if (!up.drive.started()) {
        return failed(fmt::format("did not start output (drive result {})", up.drive.result));
    }
    if (!running_) {
        log_.line(fmt::format("interface 0x{:X} {}: kind {}, error bits 0x{:02X}; output started",
                              port, recovering_ ? "answers again" : "answers", up.ident.kind,
                              errorBits()));
    }
    running_ = true;
    recovering_ = false;
    backoff_ = kMinRetry;
    return true;
}

void Pump::takeFrame(std::span<const std::uint8_t> frame) {
    mergeFrame(levels_, frame);
    dirty_ = true;
}

void Pump::sendIfDirty() {
    if (!running_ || !dirty_) {
        return;
    }
    dirty_ = false;
    session_.send(options_.port, std::span<const std::int32_t>(levels_));
    ++stats_.framesSent;
    emitReceived();
    if ((errorBits() & LINK_SEND_TIMEOUT) != 0) {
        dirty_ = true; // the frame did not get through: send it again on recovery
        down(fmt::format("stopped taking levels (error bits 0x{:02X})", errorBits()));
    }
}

void Pump::capture(Clock::time_point now,
                   const std::function<void(const std::vector<std::uint8_t>&)>& send) {
    if (!running_) {
        return;
    }
    const tool::CaptureOutcome c = session_.capture(options_.port);
    if (!options_.card && !drive()) {
        return; // a box stops output when it captures; it must be started again
    }
    if (c.levelCount <= 0) {
        return;
    }
    ++stats_.framesCaptured;
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(c.levelCount));
    std::transform(c.levels.begin(), c.levels.begin() + c.levelCount, frame.begin(),
                   [](std::int32_t v) { return static_cast<std::uint8_t>(v & 0xFF); });
    if (frame != lastInput_ || now >= nextRefresh_) {
        lastInput_ = frame;
        nextRefresh_ = now + options_.refreshInterval;
        send(frame);
    }
}

void Pump::sense() {
    if (!running_) {
        return;
    }
    const tool::SenseOutcome s = session_.sense(options_.port);
    if ((s.result & NOT_RESPONDING) != 0) {
        down(fmt::format("does not answer (sense 0x{:03X})", s.result));
    }
}

void Pump::retry(Clock::time_point now) {
    if (running_ || now < nextRetry_) {
        return;
    }
    if (!start()) {
        nextRetry_ = now + backoff_;
        backoff_ = std::min(backoff_ * 2, kMaxRetry);
    }
}

bool Pump::drive() {
    const tool::DriveOutcome d = session_.drive(options_.port, options_.driveParameter);
    if (!d.started()) {
        return failed(fmt::format("did not start output (drive result {})", d.result));
    }
    return true;
}

bool Pump::failed(const std::string& why) {
    ++stats_.timeouts;
    if (running_ || !recovering_) {
        log_.line(fmt::format("interface 0x{:X} {}; sensing again", options_.port, why));
    }
    running_ = false;
    recovering_ = true;
    return false;
}

void Pump::down(const std::string& why) {
    failed(why);
    nextRetry_ = Clock::now() + backoff_;
}

std::int32_t Pump::errorBits() const {
    return session_.errorBits(options_.port);
}

void Pump::emitReceived() {
    if (sim_ == nullptr) {
        return;
    }
    for (const auto& frame : sim_->takeReceived()) {
        if (options_.json) {
            out_ << fmt::format("{{\"port\":{},\"levels\":[{}]}}\n", options_.port,
                                fmt::join(frame, ","))
                 << std::flush;
        }
    }
}

} // namespace lumenio::bridge
