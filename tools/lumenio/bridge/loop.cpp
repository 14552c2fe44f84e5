/*
 * Joins the OLA side, the mailbox and the pump into one loop run on the caller's clock. begin()
 * starts both sides and sets the three timers; turn() then does what is due and moves them on,
 * while deadline() reads the same timers to tell how long the caller may wait. end() stops the OLA
 * side before it reports the totals.
 */
#include "bridge/loop.hpp"

#include "cli/exit_status.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace lumenio::bridge {

BridgeLoop::BridgeLoop(const BridgeOptions& options, tool::Session& session, SimControl* sim,
                       OlaSide& ola, FrameMailbox& mailbox, Log& log, std::ostream& out)
    : options_(options), sim_(sim), ola_(ola), mailbox_(mailbox), log_(log),
      pump_(options, session, sim, log, out) {}

void BridgeLoop::begin(Clock::time_point now) {
    log_.line(fmt::format("universe {} -> interface 0x{:X}{}", options_.universe, options_.port,
                          options_.inputUniverse
                              ? fmt::format(" -> universe {}", *options_.inputUniverse)
                              : std::string()));
    // The callback holds this loop and may run on the OLA side's own thread, so it touches only
    // the log, which does its own locking.
    ola_.start(mailbox_, [this](const std::string& text) { log_.line(text); });
    pump_.start(now); // an interface that does not answer is retried with back-off
    nextCapture_ = now;
    nextHealth_ = now + options_.healthInterval;
    nextStats_ = now + options_.statsInterval;
}

void BridgeLoop::turn(Clock::time_point now, std::optional<std::vector<std::uint8_t>> frame,
                      const std::vector<std::string>& commands, bool statsRequested) {
    // Taken before service() below, so that a new frame can count in this same turn.
    if (frame) {
        pump_.takeFrame(*frame, now);
    }
    for (const std::string& line : commands) {
        if (line.empty()) {
            continue;
        }
        // Answered before the simulator is asked, so it also works on a real interface.
        if (line == "stats") {
            log_.line("stats " + formatStats(options_.port, stats()));
            continue;
        }
        const std::string problem =
            sim_ != nullptr ? sim_->command(line) : "not a simulated interface";
        std::string text = "sim: " + line;
        if (!problem.empty()) {
            text += ": ";
            text += problem;
        }
        log_.line(text);
    }

    pump_.retry(now);
    pump_.service(now);
    if (options_.inputUniverse && now >= nextCapture_) {
        // Counted from now, not from the old due time: with a 100 ms interval, a turn 30 ms late
        // puts the next capture 130 ms after the old due time, with no burst to catch up.
        nextCapture_ = now + options_.captureInterval;
        pump_.capture(now, [this](const std::vector<std::uint8_t>& f) { ola_.sendInput(f); });
    }
    if (now >= nextHealth_) {
        nextHealth_ = now + options_.healthInterval;
        pump_.sense(now);
    }
    // A zero interval needs its own test, since nextStats_ would then be reached on every turn.
    if (statsRequested || (options_.statsInterval.count() > 0 && now >= nextStats_)) {
        nextStats_ = now + options_.statsInterval;
        log_.line("stats " + formatStats(options_.port, stats()));
    }
}

Clock::time_point BridgeLoop::deadline(Clock::time_point now) const {
    // The sense is due every healthInterval whatever else happens.
    Clock::time_point at = std::min(now + std::chrono::milliseconds(500), nextHealth_);
    if (options_.inputUniverse && pump_.running()) {
        at = std::min(at, nextCapture_);
    }
    if (!pump_.running()) {
        at = std::min(at, pump_.nextRetry());
    }
    if (options_.statsInterval.count() > 0) {
        at = std::min(at, nextStats_);
    }
    if (const auto wake = pump_.wake()) {
        at = std::min(at, *wake);
    }
    // An overdue timer gives now, not a time in the past.
    return std::max(at, now);
}

void BridgeLoop::end() {
    ola_.stop();
    log_.line("final stats " + formatStats(options_.port, stats()));
    if (!pump_.everAnswered()) {
        log_.line(fmt::format("interface 0x{:X} never answered", options_.port));
    }
}

Stats BridgeLoop::stats() const {
    Stats s = pump_.stats();
    s.framesIn = mailbox_.framesIn();
    // Added, not assigned, because the pump has a count of its own: 2 there and 3 in the mailbox
    // make 5.
    s.framesCoalesced += mailbox_.framesCoalesced();
    s.framesToOla = ola_.framesToOla();
    s.reconnects = ola_.reconnects();
    return s;
}

int BridgeLoop::status() const {
    return pump_.everAnswered() && pump_.outputOk() ? tool::kExitOk : tool::kExitFailed;
}

} // namespace lumenio::bridge
