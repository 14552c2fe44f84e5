/*
 * Runs one DMX interface between a source of frames and a receiver of captured input. takeFrame()
 * feeds the gate, service() sends what the gate says is due, and capture() reads input and hands
 * it to a callback. The three share running_: a hardware failure ends in failed(), which clears it
 * and sets the time before which retry() does nothing, and a successful start() sets it again. The
 * gate goes on taking frames and watching for a loss during an outage, so the current levels are
 * ready when the interface answers again.
 */
#include "bridge/pump.hpp"

#include "render/names.hpp"
#include "render/outcomes.hpp"

#include <lumenio.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>

namespace lumenio::bridge {

namespace {

OutputGate::Settings gateSettings(const BridgeOptions& options) {
    OutputGate::Settings s;
    // Keeps the gate's channel count within 1 to 512: 0 becomes 1 and 600 becomes 512.
    s.channels = static_cast<std::size_t>(std::clamp(options.channelCount, 1, 512));
    s.maxRate = options.maxRate;
    s.onLoss = options.onLoss;
    s.lossTimeout = options.lossTimeout;
    return s;
}

std::int64_t millis(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string seconds(Clock::duration d) {
    return fmt::format("{:.1f} s", std::chrono::duration<double>(d).count());
}

} // namespace

Pump::Pump(const BridgeOptions& options, tool::Session& session, SimControl* sim, Log& log,
           std::ostream& out)
    : options_(options), session_(session), sim_(sim), log_(log), out_(out),
      gate_(gateSettings(options)) {}

bool Pump::start(Clock::time_point now) {
    const std::int32_t port = options_.port;
    // DMXINIT, DMXSENSE, DMXIDENT and DMXDRIVE.
    const tool::BringUp up =
        tool::bringUp(session_, port, options_.channelCount, options_.driveParameter, true);
    if (!up.ok) {
        return failed(up.problem, now);
    }
    if (!running_) {
        log_.line(fmt::format("interface 0x{:X} {}: {}, error bits {}; output started", port,
                              recovering_ ? "answers again" : "answers",
                              tool::kindName(up.ident.kind), tool::errorBitsText(errorBits())));
    }
    ident_ = up.ident;
    identity_ = ident_.identified() ? tool::identText(ident_) : std::string();
    running_ = true;
    recovering_ = false;
    everAnswered_ = true;
    // The next outage begins with the shortest delay again, however long this one lasted.
    backoff_ = kMinRetry;
    gate_.restarted(); // registered anew: what it shows is not known
    return true;
}

void Pump::takeFrame(std::span<const std::uint8_t> frame, Clock::time_point now) {
    // Read before gate_.frame(), which records this frame as the last one. With the previous frame
    // at 10000 ms and this one at 13400 ms, the log says 3.4 s and the event carries 3400.
    const std::optional<Clock::time_point> last = gate_.lastFrame();
    if (gate_.frame(frame, now) != LossWatch::Event::Returned) {
        return;
    }
    const Clock::duration silent = last ? now - *last : Clock::duration{};
    log_.line(fmt::format("universe {}: source back after {}", options_.universe, seconds(silent)));
    emit(fmt::format(R"({{"event":"sourceBack","universe":{},"silentMs":{}}})", options_.universe,
                     millis(silent)));
}

void Pump::service(Clock::time_point now) {
    // Runs before the test of running_ so that a loss is noticed and counted while the interface
    // is down, and before due() so that a blackout can go out in the same call.
    if (gate_.advance(now) == LossWatch::Event::Lost) {
        const std::optional<Clock::time_point> last = gate_.lastFrame();
        const Clock::duration silent = last ? now - *last : Clock::duration{};
        log_.line(fmt::format("universe {}: source lost after {} without frames; {}",
                              options_.universe, seconds(silent),
                              options_.onLoss == OnLoss::Blackout ? "blackout"
                                                                  : "holding the last levels"));
        emit(fmt::format(R"({{"event":"sourceLost","universe":{},"onLoss":"{}","silentMs":{}}})",
                         options_.universe, onLossName(options_.onLoss), millis(silent)));
    }
    if (!running_) {
        return;
    }
    const std::vector<std::int32_t>* levels = gate_.due(now);
    if (levels == nullptr) {
        return;
    }
    session_.send(options_.port, std::span<const std::int32_t>(*levels));
    // The library knows a frame went out when DMXSEND did not time out. The
    // bits are sticky, but the pump stops at the first timeout and the next
    // start registers the interface (DMXINIT) anew, which clears them.
    const bool taken = (errorBits() & LINK_SEND_TIMEOUT) == 0;
    // After a timeout the gate keeps the levels due, and the restarted() call in the next
    // successful start() lets them go out without waiting for the rate limit.
    gate_.sent(now, taken);
    emitReceived();
    if (!taken) {
        failed(
            fmt::format("stopped taking levels (error bits {})", tool::errorBitsText(errorBits())),
            now);
    }
}

void Pump::capture(Clock::time_point now,
                   const std::function<void(const std::vector<std::uint8_t>&)>& send) {
    if (!running_) {
        return;
    }
    const tool::CaptureOutcome c = session_.capture(options_.port);
    // Comes before the test of levelCount because output must be started again even when the
    // capture brought nothing. If that fails, the captured frame is dropped and not counted.
    if (!options_.card && !drive(now)) {
        return; // a box stops output when it captures; it must be started again
    }
    if (c.levelCount <= 0) {
        return;
    }
    ++stats_.framesCaptured;
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(c.levelCount));
    // Keeps the low eight bits: 255 stays 255, while 256 would become 0.
    std::transform(c.levels.begin(), c.levels.begin() + c.levelCount, frame.begin(),
                   [](std::int32_t v) { return static_cast<std::uint8_t>(v & 0xFF); });
    // A changed frame goes out at once, an unchanged one only when the refresh is due. With an
    // interval of 1 s and a send at 5000 ms, the same levels are held back until 6000 ms, and a
    // change at 5200 ms moves the next refresh to 6200 ms.
    if (frame != lastInput_ || now >= nextRefresh_) {
        lastInput_ = frame;
        nextRefresh_ = now + options_.refreshInterval;
        send(frame);
    }
}

void Pump::sense(Clock::time_point now) {
    if (!running_) {
        return;
    }
    const tool::SenseOutcome s = session_.sense(options_.port);
    if ((s.result & NOT_RESPONDING) != 0) {
        failed(fmt::format("does not answer ({})", tool::errorBitsText(s.result)), now);
    }
}

void Pump::retry(Clock::time_point now) {
    if (running_ || now < nextRetry_) {
        return;
    }
    // The result can be ignored: on failure, failed() has already set the time of the next
    // attempt.
    start(now);
}

// nextRetry_ is not part of the answer, so during an outage the caller has to time its calls of
// retry() by other means.
std::optional<Clock::time_point> Pump::wake() const {
    // While the interface is down nothing goes out: only a loss can begin.
    return running_ ? gate_.wake() : gate_.lossDeadline();
}

// The frame and loss counters live in the gate and are copied over a snapshot of stats_, which
// itself counts timeouts and captured frames.
Stats Pump::stats() const {
    Stats s = stats_;
    const OutputCounts& c = gate_.counts();
    s.framesIn = c.framesIn;
    s.framesSent = c.framesSent;
    s.framesCoalesced = c.framesCoalesced;
    s.framesSkipped = c.framesSkipped;
    s.losses = c.losses;
    return s;
}

bool Pump::drive(Clock::time_point now) {
    const tool::DriveOutcome d = session_.drive(options_.port, options_.driveParameter);
    if (!d.started()) {
        return failed(fmt::format("did not start output: {}", tool::driveName(d.result)), now);
    }
    return true;
}

// The interface does not answer (or no longer): one outage, however many
// attempts it takes until it answers again, each later than the one before.
bool Pump::failed(const std::string& why, Clock::time_point now) {
    // Tells three cases apart by the flags as they were before this call, so they are changed only
    // below. Losing a running interface counts one timeout and logs one line; a failed first start
    // only logs; further failures stay quiet and double the delay. Starting from a delay d, the
    // attempts follow after d, 2d, 4d and so on, up to kMaxRetry.
    if (running_) {
        ++stats_.timeouts;
        log_.line(fmt::format("interface 0x{:X} {}; sensing again", options_.port, why));
    } else if (!recovering_) {
        log_.line(fmt::format("{}; sensing again", why)); // the first start
    } else {
        backoff_ = std::min(backoff_ * 2, kMaxRetry);
    }
    running_ = false;
    recovering_ = true;
    nextRetry_ = now + backoff_;
    return false;
}

std::int32_t Pump::errorBits() const {
    return session_.errorBits(options_.port);
}

void Pump::emitReceived() {
    // Without JSON output the simulator's frames are not even taken from it.
    if (sim_ == nullptr || !options_.json) {
        return;
    }
    for (const auto& frame : sim_->takeReceived()) {
        emit(fmt::format(R"({{"port":{},"levels":[{}]}})", options_.port, fmt::join(frame, ",")));
    }
}

void Pump::emit(const std::string& line) {
    if (!options_.json || !outputOk_) {
        // After the first failed write nothing more is written, so outputError_ keeps the cause of
        // that first failure.
        return;
    }
    // Cleared first so that an older error is not taken for this one. The flush makes a failed
    // write show up here, and EIO stands in when the stream fails without setting errno.
    errno = 0;
    out_ << line << '\n' << std::flush;
    if (!out_) {
        outputOk_ = false;
        outputError_ = errno != 0 ? errno : EIO;
    }
}

} // namespace lumenio::bridge
