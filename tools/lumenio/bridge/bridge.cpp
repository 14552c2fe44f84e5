// The bridge's main loop: each mapping's pump and OLA side on a thread of
// the mapping's, signals and simulator commands each taken by a thread of
// theirs, the service manager and the end of the run on the calling thread.
#include "bridge/bridge.hpp"

#include "bridge/command_lines.hpp"
#include "bridge/log.hpp"
#include "bridge/loop.hpp"
#include "bridge/mailbox.hpp"
#include "bridge/notify.hpp"
#include "bridge/pump.hpp"
#include "bridge/status.hpp"
#include "cli/exit_status.hpp"
#include "cli/port_argument.hpp"
#include "render/names.hpp"
#include "render/outcomes.hpp"

#include <lumenio.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>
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

/// Wakes the process's own thread (READY, STATUS, WATCHDOG, the commands to
/// their mappings, the end of the run) when something it looks after
/// changed, so that it sleeps otherwise: a frame wakes only OLA's thread
/// and its mapping's.
class ProcessWake {
  public:
    void poke() {
        {
            const std::lock_guard lock(mutex_);
            poked_ = true;
        }
        wake_.notify_one();
    }
    /// Returns at `deadline`, or earlier once poke() was called (also
    /// before this wait began).
    void waitUntil(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        wake_.wait_until(lock, deadline, [this] { return poked_; });
        poked_ = false;
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool poked_ = false;
};

/// SIGINT, SIGTERM and SIGUSR1 taken synchronously by one thread. The other
/// threads of the bridge are started while the signals are blocked, so they
/// never see them.
class SignalWatch {
  public:
    SignalWatch(std::vector<FrameMailbox*> mailboxes, ProcessWake& process)
        : mailboxes_(std::move(mailboxes)), process_(&process) {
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
    /// Ends the run as SIGTERM would.
    void requestStop() {
        stop_.store(true);
        pokeAll();
    }
    [[nodiscard]] bool takeStatsRequest() { return stats_.exchange(false); }

  private:
    void watch() {
        while (!done_.load()) {
            const int sig = sigwaitinfo(&set_, nullptr);
            if (sig == SIGINT || sig == SIGTERM) {
                requestStop();
            } else if (sig == SIGUSR1) {
                stats_.store(true);
                pokeAll();
            }
        }
    }
    void pokeAll() {
        for (FrameMailbox* mailbox : mailboxes_) {
            mailbox->poke();
        }
        process_->poke();
    }

    std::vector<FrameMailbox*> mailboxes_;
    ProcessWake* process_;
    sigset_t set_{};
    sigset_t previous_{};
    std::atomic<bool> done_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> stats_{false};
    std::thread thread_;
};

/// A stream buffer that hands whole lines to a shared stream under one lock,
/// so that the JSON lines of several mappings never interleave.
class SharedLines final : public std::streambuf {
  public:
    SharedLines(std::ostream& target, std::mutex& mutex) : target_(&target), mutex_(&mutex) {}

  protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            pending_.push_back(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        pending_.append(s, static_cast<std::size_t>(n));
        return n;
    }
    int sync() override {
        const std::lock_guard lock(*mutex_);
        *target_ << pending_ << std::flush;
        pending_.clear();
        return *target_ ? 0 : -1;
    }

  private:
    std::ostream* target_;
    std::mutex* mutex_;
    std::string pending_;
};

std::int64_t unixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/// What one mapping's thread shares with the rest of the process.
struct MappingRun {
    MappingRun(BridgeParts& p, ProcessWake& w) : parts(&p), process(&w) {}
    BridgeParts* parts;
    ProcessWake* process; ///< poked when the state, tried or finished change
    FrameMailbox mailbox;
    std::mutex mutex; // guards the fields below it and `lines`
    MappingStatus status;
    std::deque<std::string> lines; ///< simulator commands for this mapping
    /// Steady clock of the last turn, in ns; made with the run, so that a
    /// loop that has not yet turned once is not taken for a hung one.
    std::atomic<std::int64_t> heartbeat{Clock::now().time_since_epoch().count()};
    std::atomic<bool> tried{false};    ///< the first start has been tried
    std::atomic<bool> finished{false}; ///< the thread ended (given up, or stopped)
    std::atomic<bool> statsRequest{false};
    int result = tool::kExitOk;
    bool outputFailed = false;
    int outputError = 0;
};

void runMapping(MappingRun& run, const ServiceSettings& settings, const SignalWatch& signals,
                std::ostream& out, Log& log) {
    const BridgeOptions& options = run.parts->options;
    SimControl* const sim = run.parts->sim;
    const auto beat = [&run] { run.heartbeat.store(Clock::now().time_since_epoch().count()); };
    beat();
    bool absent = sim != nullptr && !options.simAbsentUntil.empty();
    if (absent) {
        (void)sim->command("unplug");
        log.line(fmt::format("sim: interface 0x{:X} is absent until {} exists", options.port,
                             options.simAbsentUntil));
    }
    BridgeLoop loop(options, *run.parts->session, sim, *run.parts->ola, run.mailbox, log, out);
    const auto begin = Clock::now();
    std::optional<std::int64_t> lastFrame;
    // Once a turn: nothing here formats or allocates unless something
    // changed (the identity is made once per start of the interface).
    const auto publish = [&](const char* state) {
        const Pump& pump = loop.pump();
        const char* const now =
            state != nullptr ? state : (pump.running() ? "answering" : "retrying");
        const std::lock_guard lock(run.mutex);
        MappingStatus& st = run.status;
        if (st.state != now) {
            st.state = now;
            run.process->poke(); // the manager's STATUS line shows it
        }
        st.everAnswered = pump.everAnswered();
        if (st.identity != pump.identity()) {
            st.identity = pump.identity();
        }
        st.errorBits = run.parts->session->errorBits(options.port);
        st.stats = loop.stats();
        st.lastFrameMs = lastFrame;
    };
    loop.begin(begin);
    publish(nullptr);
    run.tried.store(true);
    run.process->poke();
    if (!options.retry && !loop.pump().everAnswered()) {
        log.line(Priority::Error,
                 fmt::format("interface 0x{:X} did not answer at the start; given up (the "
                             "service and --retry keep trying)",
                             options.port));
        loop.end();
        publish("given up");
        run.result = loop.status();
        run.finished.store(true);
        run.process->poke();
        return;
    }
    // Simulator commands and the absent interface's file are looked at this often.
    const auto tick = std::chrono::milliseconds(20);
    std::vector<std::string> lines; // this turn's simulator commands
    while (!signals.stopRequested() && !loop.outputFailed()) {
        const auto now = Clock::now();
        if (settings.runFor && now - begin >= *settings.runFor) {
            break;
        }
        auto deadline = loop.deadline(now);
        if (settings.simCommands || absent) {
            deadline = std::min(deadline, now + tick);
        }
        if (settings.runFor) {
            deadline = std::min(deadline, begin + *settings.runFor);
        }
        std::optional<std::vector<std::uint8_t>> frame =
            run.parts->ola->wait(run.mailbox, deadline, loop.frameHold());
        if (frame) {
            lastFrame = unixMs();
        }
        lines.clear();
        {
            const std::lock_guard lock(run.mutex);
            if (!run.lines.empty()) {
                lines.assign(run.lines.begin(), run.lines.end());
                run.lines.clear();
            }
        }
        if (absent && access(options.simAbsentUntil.c_str(), F_OK) == 0) {
            absent = false;
            (void)sim->command("replug");
            log.line(fmt::format("sim: {} exists: interface 0x{:X} plugged in",
                                 options.simAbsentUntil, options.port));
        }
        loop.turn(Clock::now(), std::move(frame), lines, run.statsRequest.exchange(false));
        publish(nullptr);
        beat();
    }
    run.outputFailed = loop.outputFailed();
    run.outputError = loop.outputError();
    if (run.outputFailed) {
        log.line(fmt::format("cannot write the JSON stream to standard output: {}",
                             std::generic_category().message(run.outputError)));
    }
    loop.end();
    publish(nullptr);
    run.result = loop.status();
    run.finished.store(true);
    run.process->poke();
}

/// A mapping's loop that has not turned for this long is hung: the
/// watchdog stops and the status line says so.
constexpr auto kHung = std::chrono::seconds(10);
/// What the status line and the status socket say of such a loop.
constexpr std::string_view kNotTurning = "not turning";

/// Whether `run`'s loop, not yet finished, last turned kHung or more before `now`.
bool isHung(const MappingRun& run, Clock::time_point now) {
    return !run.finished.load() && now.time_since_epoch().count() - run.heartbeat.load() >=
                                       std::chrono::duration_cast<Clock::duration>(kHung).count();
}

/// "3 interfaces: 2 answering; 0x278 retrying", for systemctl status. A
/// hung loop is "0x378 not turning" whatever its interface last said.
std::string statusLine(std::vector<std::unique_ptr<MappingRun>>& runs, Clock::time_point now) {
    std::size_t answering = 0;
    std::vector<std::string> others;
    for (auto& run : runs) {
        const std::lock_guard lock(run->mutex);
        if (isHung(*run, now)) {
            others.push_back(fmt::format("0x{:X} {}", run->status.port, kNotTurning));
        } else if (run->status.state == "answering") {
            ++answering;
        } else {
            others.push_back(fmt::format("0x{:X} {}", run->status.port, run->status.state));
        }
    }
    std::string text = fmt::format("{} interface{}: {} answering", runs.size(),
                                   runs.size() == 1 ? "" : "s", answering);
    if (!others.empty()) {
        text += fmt::format("; {}", fmt::join(others, ", "));
    }
    return text;
}

} // namespace

int runBridges(std::vector<BridgeParts>& parts, const ServiceSettings& settings, std::ostream& out,
               Log& log) {
    for (const BridgeParts& p : parts) {
        const BridgeOptions& o = p.options;
        if (o.channelCount < 1 || o.channelCount > LUMENIO_MAX_LEVELS) {
            log.line(fmt::format("channel count {} is outside 1-512", o.channelCount));
            return tool::kExitUsage;
        }
        if (o.inputUniverse && *o.inputUniverse == o.universe) {
            log.line("the input universe must differ from the output universe");
            return tool::kExitUsage;
        }
    }
    // Shared with the command reader, which may outlive the run.
    const auto process = std::make_shared<ProcessWake>();
    std::vector<std::unique_ptr<MappingRun>> runs;
    std::vector<FrameMailbox*> mailboxes;
    for (BridgeParts& p : parts) {
        runs.push_back(std::make_unique<MappingRun>(p, *process));
        MappingStatus& st = runs.back()->status;
        st.port = p.options.port;
        st.card = p.options.card;
        st.universe = p.options.universe;
        st.inputUniverse = p.options.inputUniverse;
        st.state = "starting";
        mailboxes.push_back(&runs.back()->mailbox);
    }
    const bool shared = runs.size() > 1;
    std::mutex outMutex;

    ServiceNotifier notifier;
    SignalWatch signals(mailboxes, *process);
    auto commands = std::make_shared<CommandQueue>();
    if (settings.simCommands) {
        std::thread([commands, process] {
            readCommandLines(
                std::cin,
                [&commands, &process](const std::string& line) {
                    // A reader faster than the loop waits: the queue stays short.
                    for (;;) {
                        {
                            std::lock_guard lock(commands->mutex);
                            if (commands->lines.size() < kMaxQueuedCommands) {
                                commands->lines.push_back(line);
                                break;
                            }
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    process->poke();
                },
                [&commands, &process](std::uint64_t number) {
                    {
                        std::lock_guard lock(commands->mutex);
                        commands->refused.push_back(number);
                    }
                    process->poke();
                });
        }).detach();
    }

    const auto begin = Clock::now();
    const auto startedMs = unixMs();
    std::unique_ptr<StatusServer> statusServer;
    if (!settings.statusSocket.empty()) {
        statusServer = std::make_unique<StatusServer>(settings.statusSocket, [&runs, startedMs] {
            std::vector<MappingStatus> all;
            const auto now = Clock::now();
            for (auto& run : runs) {
                const std::lock_guard lock(run->mutex);
                all.push_back(run->status);
                if (isHung(*run, now)) {
                    all.back().state = kNotTurning; // what its interface last said is stale
                }
            }
            return statusJson(all, unixMs() - startedMs);
        });
        if (!statusServer->listening() && settings.statusSocketAsked) {
            log.line(Priority::Warning, fmt::format("no status on {}: {}", settings.statusSocket,
                                                    statusServer->problem()));
        }
    }

    std::vector<std::unique_ptr<SharedLines>> buffers;
    std::vector<std::unique_ptr<std::ostream>> streams;
    std::vector<std::thread> threads;
    for (auto& run : runs) {
        std::ostream* stream = &out;
        if (shared) {
            buffers.push_back(std::make_unique<SharedLines>(out, outMutex));
            streams.push_back(std::make_unique<std::ostream>(buffers.back().get()));
            stream = streams.back().get();
        }
        threads.emplace_back([&run = *run, &settings, &signals, stream, &log] {
            runMapping(run, settings, signals, *stream, log);
        });
    }

    // The process's own duties: the commands to their mappings, the
    // manager's READY, STATUS and WATCHDOG, the end of the run. Each of
    // them pokes this thread; it looks once a second all the same.
    bool ready = false;
    std::string lastStatus;
    auto nextWatchdog = Clock::now();
    const auto look = std::chrono::seconds(1);
    while (!signals.stopRequested()) {
        auto until = Clock::now() + look;
        if (settings.runFor) {
            until = std::min(until, begin + *settings.runFor);
        }
        if (notifier.active() && notifier.watchdogPeriod()) {
            until = std::min(until, nextWatchdog);
        }
        process->waitUntil(until);
        const auto now = Clock::now();
        if (settings.runFor && now - begin >= *settings.runFor) {
            break;
        }
        if (signals.takeStatsRequest()) {
            for (auto& run : runs) {
                run->statsRequest.store(true);
                run->mailbox.poke();
            }
        }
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
        for (const std::string& line : lines) {
            MappingRun* to = runs.front().get();
            std::string command = line;
            if (shared) {
                const auto space = line.find(' ');
                const auto port = tool::parsePort(line.substr(0, space));
                to = nullptr;
                for (auto& run : runs) {
                    if (port && run->parts->options.port == *port) {
                        to = run.get();
                    }
                }
                if (to == nullptr || space == std::string::npos) {
                    log.line(fmt::format("sim: {}: start the command with a mapped interface, "
                                         "e.g. 0x{:X} unplug",
                                         line, runs.front()->parts->options.port));
                    continue;
                }
                command = line.substr(space + 1);
            }
            const std::lock_guard lock(to->mutex);
            to->lines.push_back(command);
        }
        const bool allTried = std::all_of(runs.begin(), runs.end(),
                                          [](const auto& run) { return run->tried.load(); });
        const bool allFinished = std::all_of(runs.begin(), runs.end(),
                                             [](const auto& run) { return run->finished.load(); });
        if (allFinished) {
            break; // every interface given up, or the output failed
        }
        if (std::any_of(runs.begin(), runs.end(), [](const auto& run) {
                return run->finished.load() && run->outputFailed;
            })) {
            break;
        }
        if (!notifier.active()) {
            continue;
        }
        std::string line = statusLine(runs, now);
        if (line != lastStatus) {
            lastStatus = line;
            (void)notifier.send("STATUS=" + line);
        }
        if (!ready && allTried) {
            ready = true;
            (void)notifier.send("READY=1");
        }
        if (const auto period = notifier.watchdogPeriod(); period && now >= nextWatchdog) {
            const bool turning = std::none_of(runs.begin(), runs.end(),
                                              [&](const auto& run) { return isHung(*run, now); });
            if (turning) {
                (void)notifier.send("WATCHDOG=1");
                nextWatchdog = now + *period;
            } else {
                nextWatchdog = now + std::chrono::milliseconds(100); // looked at again soon
            }
        }
    }
    const bool bySignal = signals.stopRequested();
    (void)notifier.send("STOPPING=1");
    signals.requestStop();
    for (std::thread& thread : threads) {
        thread.join();
    }
    statusServer.reset();
    int status = tool::kExitOk;
    for (auto& run : runs) {
        if (run->outputFailed) {
            return tool::kExitFailed;
        }
        // The service (retrying) stopped by a signal has done its work even
        // when an interface stayed away: that is in its log and its status.
        const bool excused = run->parts->options.retry && bySignal;
        if (run->result != tool::kExitOk && !excused) {
            status = run->result;
        }
    }
    return status;
}

int runBridge(const BridgeOptions& options, tool::Session& session, SimControl* sim, OlaSide& ola,
              std::ostream& out, std::ostream& err) {
    Log log(err);
    std::vector<BridgeParts> parts{BridgeParts{options, &session, sim, &ola}};
    ServiceSettings settings;
    settings.simCommands = options.simCommands;
    settings.runFor = options.runFor;
    return runBridges(parts, settings, out, log);
}

} // namespace lumenio::bridge
