// The bridge's main loop: the pump on the calling thread, the OLA side on
// its own, signals and simulator commands each taken by a thread of theirs.
#include "bridge/bridge.hpp"

#include "bridge/command_lines.hpp"
#include "bridge/log.hpp"
#include "bridge/loop.hpp"
#include "bridge/mailbox.hpp"
#include "bridge/pump.hpp"
#include "cli/exit_status.hpp"

#include <lumenio.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace lumenio::bridge {

std::string formatStats(std::int32_t port, const Stats& stats) {
    return fmt::format("port=0x{:X} in={} sent={} coalesced={} skipped={} losses={} timeouts={} "
                       "captured={} to_ola={} reconnects={}",
                       port, stats.framesIn, stats.framesSent, stats.framesCoalesced,
                       stats.framesSkipped, stats.losses, stats.timeouts, stats.framesCaptured,
                       stats.framesToOla, stats.reconnects);
}

namespace {

/// Commands read from standard input by a thread of their own. The queue is
/// shared with that thread, which may outlive the bridge blocked in a read.
struct CommandQueue {
    std::mutex mutex;
    std::deque<std::string> lines;
    std::vector<std::uint64_t> refused; ///< numbers of lines too long to take
};

/// Lines waiting for the loop at most; the reader waits while there are more.
constexpr std::size_t kMaxQueuedCommands = 256;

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
        // A signal of the set, to this thread alone, ends its wait.
        pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

    [[nodiscard]] bool stopRequested() const { return stop_.load(); }
    [[nodiscard]] bool takeStatsRequest() { return stats_.exchange(false); }

  private:
    void watch() {
        while (!done_.load()) {
            const int sig = sigwaitinfo(&set_, nullptr);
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

} // namespace

int runBridge(const BridgeOptions& options, tool::Session& session, SimControl* sim, OlaSide& ola,
              std::ostream& out, std::ostream& err) {
    Log log(err);
    if (options.channelCount < 1 || options.channelCount > LUMENIO_MAX_LEVELS) {
        log.line(fmt::format("channel count {} is outside 1-512", options.channelCount));
        return tool::kExitUsage;
    }
    if (options.inputUniverse && *options.inputUniverse == options.universe) {
        log.line("the input universe must differ from the output universe");
        return tool::kExitUsage;
    }

    FrameMailbox mailbox;
    SignalWatch signals(mailbox);
    auto commands = std::make_shared<CommandQueue>();
    if (options.simCommands) {
        std::thread([commands] {
            readCommandLines(
                std::cin,
                [&commands](const std::string& line) {
                    // A reader faster than the loop waits: the queue stays short.
                    for (;;) {
                        {
                            std::lock_guard lock(commands->mutex);
                            if (commands->lines.size() < kMaxQueuedCommands) {
                                commands->lines.push_back(line);
                                return;
                            }
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                },
                [&commands](std::uint64_t number) {
                    std::lock_guard lock(commands->mutex);
                    commands->refused.push_back(number);
                });
        }).detach();
    }

    BridgeLoop loop(options, session, sim, ola, mailbox, log, out);
    const auto begin = Clock::now();
    loop.begin(begin);
    // Simulator commands are polled at this tick.
    const auto tick = std::chrono::milliseconds(20);
    while (!signals.stopRequested() && !loop.outputFailed()) {
        const auto now = Clock::now();
        if (options.runFor && now - begin >= *options.runFor) {
            break;
        }
        auto deadline = loop.deadline(now);
        if (options.simCommands) {
            deadline = std::min(deadline, now + tick);
        }
        if (options.runFor) {
            deadline = std::min(deadline, begin + *options.runFor);
        }
        std::optional<std::vector<std::uint8_t>> frame =
            mailbox.waitUntil(deadline, loop.frameHold());
        std::vector<std::string> lines;
        {
            std::lock_guard lock(commands->mutex);
            lines.assign(commands->lines.begin(), commands->lines.end());
            commands->lines.clear();
            for (const std::uint64_t number : commands->refused) {
                log.line(fmt::format("sim-commands line {}: longer than {} bytes; ignored", number,
                                     kMaxCommandLine));
            }
            commands->refused.clear();
        }
        loop.turn(Clock::now(), std::move(frame), lines, signals.takeStatsRequest());
    }
    if (loop.outputFailed()) {
        log.line(fmt::format("cannot write the JSON stream to standard output: {}",
                             std::generic_category().message(loop.outputError())));
    }
    loop.end();
    return loop.status();
}

} // namespace lumenio::bridge
