#include "bridge.hpp"

#include "mailbox.hpp"
#include "ola_link.hpp"

#include <lumenio.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <pthread.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumenio::bridge {

using Clock = std::chrono::steady_clock;

std::string formatStats(std::int32_t port, const Stats& stats) {
    return fmt::format("port=0x{:X} in={} sent={} coalesced={} timeouts={} captured={} "
                       "to_ola={} reconnects={}",
                       port, stats.framesIn, stats.framesSent, stats.framesCoalesced,
                       stats.timeouts, stats.framesCaptured, stats.framesToOla, stats.reconnects);
}

namespace {

/// Lines to standard error from any thread, never interleaved.
class Log {
  public:
    explicit Log(std::ostream& err) : err_(&err) {}
    void line(const std::string& text) {
        std::lock_guard lock(mutex_);
        *err_ << "bridge: " << text << '\n' << std::flush;
    }

  private:
    std::mutex mutex_;
    std::ostream* err_;
};

/// Commands read from standard input by a thread of their own. The queue is
/// shared with that thread, which may outlive the bridge blocked in a read.
struct CommandQueue {
    std::mutex mutex;
    std::deque<std::string> lines;
};

/// SIGINT, SIGTERM and SIGUSR1 taken synchronously by one thread. The other
/// threads of the bridge are started while the signals are blocked, so they
/// never see them.
class SignalWatch {
  public:
    SignalWatch(FrameMailbox& mailbox) : mailbox_(&mailbox) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &set_, &previous_);
        (void)std::signal(SIGPIPE, SIG_IGN);
        thread_ = std::thread([this] { watch(); });
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    SignalWatch(SignalWatch&&) = delete;
    SignalWatch& operator=(SignalWatch&&) = delete;
    ~SignalWatch() {
        done_.store(true);
        thread_.join();
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

    [[nodiscard]] bool stopRequested() const { return stop_.load(); }
    [[nodiscard]] bool takeStatsRequest() { return stats_.exchange(false); }

  private:
    void watch() {
        const timespec tick{0, 100'000'000};
        while (!done_.load()) {
            const int sig = sigtimedwait(&set_, nullptr, &tick);
            if (sig == SIGINT || sig == SIGTERM) {
                stop_.store(true);
                mailbox_->poke();
            } else if (sig == SIGUSR1) {
                stats_.store(true);
                mailbox_->poke();
            }
        }
    }

    FrameMailbox* mailbox_;
    sigset_t set_{};
    sigset_t previous_{};
    std::atomic<bool> done_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> stats_{false};
    std::thread thread_;
};

/// The interface side: runs on the calling thread and is the only code that
/// calls into the Library.
class Pump {
  public:
    Pump(const BridgeOptions& options, Interface& interface, Log& log, std::ostream& out)
        : options_(options), interface_(interface), lib_(interface.library()), log_(log), out_(out),
          levels_(static_cast<std::size_t>(options.channelCount), 0),
          capture_(LUMENIO_MAX_LEVELS, 0) {}

    /// Registers, senses, identifies and starts the interface. False when it
    /// does not answer or does not start.
    bool start() {
        const std::int32_t port = options_.port;
        const std::int32_t mode = 0;
        lib_.DMXINIT(port, options_.channelCount, mode);
        std::int32_t sense = 0;
        std::int32_t flag = 0;
        lib_.DMXSENSE(port, sense, flag);
        if ((sense & NOT_RESPONDING) != 0) {
            return failed(fmt::format("does not answer (sense 0x{:03X})", sense));
        }
        std::int32_t result = 0;
        std::int32_t kind = 0;
        std::int32_t major = 0;
        std::int32_t minor = 0;
        std::int32_t ident = 0;
        lib_.DMXIDENT(port, result, kind, major, minor, ident);
        if (!drive()) {
            return false;
        }
        if (!running_) {
            log_.line(
                fmt::format("interface 0x{:X} {}: kind {}, error bits 0x{:02X}; output started",
                            port, recovering_ ? "answers again" : "answers", kind, errorBits()));
        }
        running_ = true;
        recovering_ = false;
        backoff_ = kMinRetry;
        return true;
    }

    [[nodiscard]] bool running() const { return running_; }

    void takeFrame(std::span<const std::uint8_t> frame) {
        mergeFrame(levels_, frame);
        dirty_ = true;
    }

    /// Sends the current levels when a frame changed them.
    void sendIfDirty() {
        if (!running_ || !dirty_) {
            return;
        }
        dirty_ = false;
        lib_.DMXSEND(options_.port, levels_.data());
        ++stats_.framesSent;
        emitReceived();
        if ((errorBits() & LINK_SEND_TIMEOUT) != 0) {
            dirty_ = true; // the frame did not get through: send it again on recovery
            down(fmt::format("stopped taking levels (error bits 0x{:02X})", errorBits()));
        }
    }

    /// Captures one input frame and hands it to `send` when it changed or
    /// the refresh time has come.
    template <typename Send> void capture(Clock::time_point now, Send&& send) {
        if (!running_) {
            return;
        }
        std::int32_t startCode = 0;
        std::int32_t count = 0;
        lib_.DMXCAPTURE(options_.port, startCode, count, capture_.data());
        if (!options_.card && !drive()) {
            return; // a box stops output when it captures; it must be started again
        }
        if (count <= 0) {
            return;
        }
        ++stats_.framesCaptured;
        std::vector<std::uint8_t> frame(static_cast<std::size_t>(count));
        std::transform(capture_.begin(), capture_.begin() + count, frame.begin(),
                       [](std::int32_t v) { return static_cast<std::uint8_t>(v & 0xFF); });
        if (frame != lastInput_ || now >= nextRefresh_) {
            lastInput_ = frame;
            nextRefresh_ = now + options_.refreshInterval;
            send(frame);
        }
    }

    /// Asks the interface whether it still answers.
    void sense() {
        if (!running_) {
            return;
        }
        std::int32_t sense = 0;
        std::int32_t flag = 0;
        lib_.DMXSENSE(options_.port, sense, flag);
        if ((sense & NOT_RESPONDING) != 0) {
            down(fmt::format("does not answer (sense 0x{:03X})", sense));
        }
    }

    /// While the interface is down: when the time has come, tries to start it.
    void retry(Clock::time_point now) {
        if (running_ || now < nextRetry_) {
            return;
        }
        if (!start()) {
            nextRetry_ = now + backoff_;
            backoff_ = std::min(backoff_ * 2, kMaxRetry);
        }
    }

    [[nodiscard]] Clock::time_point nextRetry() const { return nextRetry_; }
    Stats& stats() { return stats_; }

  private:
    static constexpr std::chrono::milliseconds kMinRetry{100};
    static constexpr std::chrono::milliseconds kMaxRetry{2000};

    bool drive() {
        std::int32_t result = 0;
        lib_.DMXDRIVE(options_.port, options_.driveParameter, result);
        if (result != LUMENIO_DRIVE_STARTED) {
            return failed(fmt::format("did not start output (drive result {})", result));
        }
        return true;
    }

    bool failed(const std::string& why) {
        ++stats_.timeouts;
        if (running_ || !recovering_) {
            log_.line(fmt::format("interface 0x{:X} {}; sensing again", options_.port, why));
        }
        running_ = false;
        recovering_ = true;
        return false;
    }

    void down(const std::string& why) {
        failed(why);
        nextRetry_ = Clock::now() + backoff_;
    }

    [[nodiscard]] std::int32_t errorBits() const {
        const SlotTable& slots = lib_.slots();
        if (!options_.card) {
            for (std::size_t i = 0; i < kLptBases.size(); ++i) {
                if (kLptBases[i] == options_.port) {
                    return slots.lpt[i].errorBits;
                }
            }
            return 0;
        }
        for (const CardSlot& slot : slots.card) {
            if (slot.port == options_.port) {
                return slot.errorBits;
            }
        }
        return slots.card[SlotTable::kOverflow].errorBits;
    }

    void emitReceived() {
        for (const auto& frame : interface_.takeReceived()) {
            if (options_.json) {
                out_ << fmt::format("{{\"port\":{},\"levels\":[{}]}}\n", options_.port,
                                    fmt::join(frame, ","))
                     << std::flush;
            }
        }
    }

    const BridgeOptions& options_;
    Interface& interface_;
    Library& lib_;
    Log& log_;
    std::ostream& out_;
    std::vector<std::int32_t> levels_;
    std::vector<std::int32_t> capture_;
    std::vector<std::uint8_t> lastInput_;
    Clock::time_point nextRefresh_{};
    Clock::time_point nextRetry_{};
    std::chrono::milliseconds backoff_{kMinRetry};
    bool running_ = false;
    bool recovering_ = false;
    bool dirty_ = false;
    Stats stats_;
};

} // namespace

int runBridge(const BridgeOptions& options, Interface& interface, std::ostream& out,
              std::ostream& err) {
    Log log(err);
    if (options.channelCount < 1 || options.channelCount > LUMENIO_MAX_LEVELS) {
        log.line(fmt::format("channel count {} is outside 1-512", options.channelCount));
        return 2;
    }
    if (options.inputUniverse && *options.inputUniverse == options.universe) {
        log.line("the input universe must differ from the output universe");
        return 2;
    }

    FrameMailbox mailbox;
    SignalWatch signals(mailbox);
    auto commands = std::make_shared<CommandQueue>();
    if (options.simCommands) {
        std::thread([commands] {
            std::string line;
            while (std::getline(std::cin, line)) {
                std::lock_guard lock(commands->mutex);
                commands->lines.push_back(line);
            }
        }).detach();
    }

    OlaLink ola(options.olaPort, options.universe, options.inputUniverse, mailbox,
                [&log](const std::string& text) { log.line(text); });
    Pump pump(options, interface, log, out);
    log.line(fmt::format("universe {} -> interface 0x{:X}{}", options.universe, options.port,
                         options.inputUniverse
                             ? fmt::format(" -> universe {}", *options.inputUniverse)
                             : std::string()));
    ola.start();
    pump.start(); // an interface that does not answer is retried below with back-off

    const auto begin = Clock::now();
    const auto tick = std::chrono::milliseconds(20);
    auto nextCapture = begin;
    auto nextHealth = begin + options.healthInterval;
    auto nextStats = begin + options.statsInterval;
    auto stats = [&] {
        Stats s = pump.stats();
        s.framesIn = mailbox.framesIn();
        s.framesCoalesced = mailbox.framesCoalesced();
        s.framesToOla = ola.framesToOla();
        s.reconnects = ola.reconnects();
        return s;
    };

    while (!signals.stopRequested()) {
        const auto now = Clock::now();
        if (options.runFor && now - begin >= *options.runFor) {
            break;
        }
        // Wake for the next timed duty; commands are polled at the tick.
        auto deadline = now + (options.simCommands ? tick : std::chrono::milliseconds(500));
        if (options.inputUniverse && pump.running()) {
            deadline = std::min(deadline, nextCapture);
        }
        if (!pump.running()) {
            deadline = std::min(deadline, pump.nextRetry());
        }
        if (options.statsInterval.count() > 0) {
            deadline = std::min(deadline, nextStats);
        }
        if (auto frame = mailbox.waitUntil(deadline)) {
            pump.takeFrame(*frame);
        }

        std::deque<std::string> lines;
        {
            std::lock_guard lock(commands->mutex);
            lines.swap(commands->lines);
        }
        for (const std::string& line : lines) {
            if (line.empty()) {
                continue;
            }
            if (line == "stats") {
                log.line("stats " + formatStats(options.port, stats()));
                continue;
            }
            const std::string problem = interface.command(line);
            std::string text = "sim: " + line;
            if (!problem.empty()) {
                text += ": ";
                text += problem;
            }
            log.line(text);
        }

        const auto after = Clock::now();
        pump.retry(after);
        pump.sendIfDirty();
        if (options.inputUniverse && after >= nextCapture) {
            nextCapture = after + options.captureInterval;
            pump.capture(after,
                         [&ola](const std::vector<std::uint8_t>& frame) { ola.sendInput(frame); });
        }
        if (after >= nextHealth) {
            nextHealth = after + options.healthInterval;
            pump.sense();
        }
        if (signals.takeStatsRequest() ||
            (options.statsInterval.count() > 0 && after >= nextStats)) {
            nextStats = after + options.statsInterval;
            log.line("stats " + formatStats(options.port, stats()));
        }
    }

    ola.stop();
    log.line("final stats " + formatStats(options.port, stats()));
    return 0;
}

} // namespace lumenio::bridge
