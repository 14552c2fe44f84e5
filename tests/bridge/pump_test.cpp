// The bridge's main loop in-process, on a clock of the test's own: a fake
// OLA side replays a dirty stream into the simulated box or card of --sim,
// and the frames the hardware received, the log, the JSON stream and the
// counters are checked. No daemon, no waiting.
#include "bridge/bridge.hpp"
#include "bridge/command_lines.hpp"
#include "bridge/log.hpp"
#include "bridge/loop.hpp"
#include "bridge/mailbox.hpp"
#include "bridge/ola_client.hpp"
#include "bridge/ola_side.hpp"
#include "bridge/pump.hpp"
#include "cli/exit_status.hpp"
#include "session/session.hpp"
#include "session/sim_hardware.hpp"

#include <lumenio/sim/box.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumenio::bridge {
namespace {

using Levels = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

/// OLA as the pump sees it, driven by the test: frames go into the mailbox
/// while "connected"; a disconnect drops them, as olad going away does.
class FakeOla final : public OlaSide {
  public:
    void start(FrameMailbox& mailbox, Report report) override {
        mailbox_ = &mailbox;
        report_ = std::move(report);
        report_("connected to olad on port 9010");
        if (first) {
            mailbox.put(*first);
        }
    }
    void stop() override {}
    void sendInput(const std::vector<std::uint8_t>& levels) override { inputs.push_back(levels); }
    [[nodiscard]] std::uint64_t reconnects() const override { return reconnects_; }
    [[nodiscard]] std::uint64_t framesToOla() const override { return inputs.size(); }

    void deliver(const Levels& frame) {
        if (connected_) {
            mailbox_->put(frame);
        }
    }
    void disconnect() {
        connected_ = false;
        report_("connection to olad lost; retrying with back-off");
    }
    void reconnect() {
        connected_ = true;
        ++reconnects_;
        report_("connected to olad on port 9010");
    }

    std::vector<Levels> inputs;
    std::optional<Levels> first; ///< delivered as soon as the side starts

  private:
    FrameMailbox* mailbox_ = nullptr;
    Report report_;
    bool connected_ = true;
    std::uint64_t reconnects_ = 0;
};

/// One bridge over a simulated interface and a FakeOla, at test time.
struct Rig {
    explicit Rig(BridgeOptions o)
        : options(std::move(o)), sim(makeSimulated(options)), log(err),
          loop(options, *sim.session, sim.control, ola, mailbox, log, out) {
        loop.begin(now);
    }

    /// One turn at the current time with what the mailbox holds.
    void turn(const std::vector<std::string>& commands = {}) {
        loop.turn(now, mailbox.waitUntil(std::chrono::steady_clock::time_point::min()), commands);
    }
    /// Turns every `step` until `ms` after the start, as the loop's waits do.
    void runUntil(int ms, int step = 10) {
        while (now < start + milliseconds(ms)) {
            now = std::min(now + milliseconds(step), start + milliseconds(ms));
            turn();
        }
    }
    void at(int ms) { now = start + milliseconds(ms); }

    /// The lines of the JSON stream so far, frames and events.
    std::vector<std::string> json() const {
        std::vector<std::string> lines;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    /// The frames the simulated interface received, as their JSON lines.
    std::vector<std::string> received() const {
        std::vector<std::string> frames;
        for (const std::string& line : json()) {
            if (line.starts_with("{\"port\"")) {
                frames.push_back(line);
            }
        }
        return frames;
    }

    BridgeOptions options;
    Simulated sim;
    FakeOla ola;
    FrameMailbox mailbox;
    std::ostringstream out;
    std::ostringstream err;
    Log log;
    const std::chrono::steady_clock::time_point start =
        std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::chrono::steady_clock::time_point now = start;
    BridgeLoop loop;
};

/// The JSON line of a frame of `levels` received at `port`.
std::string frameLine(std::int32_t port, const Levels& levels) {
    std::string text = "{\"port\":" + std::to_string(port) + ",\"levels\":[";
    for (std::size_t i = 0; i < levels.size(); ++i) {
        text += (i == 0 ? "" : ",") + std::to_string(levels[i]);
    }
    return text + "]}";
}

Levels filled(std::size_t n, std::uint8_t level, Levels base = Levels(512, 0)) {
    for (std::size_t i = 0; i < n && i < base.size(); ++i) {
        base[i] = level;
    }
    return base;
}

BridgeOptions showOptions(bool card) {
    BridgeOptions o;
    o.sim = true;
    o.json = true;
    o.card = card;
    o.port = card ? 0xD00 : 0x378;
    o.maxRate = 25.0; // one send per 40 ms
    o.onLoss = OnLoss::Blackout;
    o.lossTimeout = milliseconds(500);
    return o;
}

// Frames of 0, 1, 511, 512 and 513 channels, duplicates, a burst faster than
// the box, olad going away in the middle of a burst, the loss that follows
// and the return: the box receives the newest levels each time its turn
// comes, black during the loss, and the first frame after the return at once.
TEST(BridgeLoop, DirtyStreamIntoTheBox) {
    for (const bool card : {false, true}) {
        SCOPED_TRACE(card ? "card" : "box");
        Rig rig(showOptions(card));
        const std::int32_t port = rig.options.port;

        rig.ola.deliver(filled(512, 1));
        rig.turn(); // t=0: the first frame goes out at once
        rig.at(5);
        rig.ola.deliver({}); // 0 channels: nothing changes
        rig.turn();
        rig.at(10);
        rig.ola.deliver(filled(1, 7, filled(512, 1))); // 1 channel: the burst's second token
        rig.turn();
        rig.at(12);
        rig.ola.deliver(filled(511, 8, filled(512, 1))); // waits for its turn
        rig.turn();
        rig.at(14);
        const Levels nines = filled(512, 9);
        rig.ola.deliver(Levels(513, 9)); // 513: cut to 512
        rig.turn();
        rig.ola.deliver(Levels(513, 9)); // a duplicate
        rig.turn();
        rig.runUntil(40); // its turn: the newest goes out

        // A burst faster than the box takes frames: three into the mailbox
        // before the loop turns, olad lost after the second.
        rig.at(60);
        rig.ola.deliver(filled(4, 20, nines));
        rig.ola.deliver(filled(4, 21, nines));
        rig.ola.disconnect();
        rig.ola.deliver(filled(4, 22, nines)); // never arrives
        rig.turn();
        rig.runUntil(1000); // 500 ms after the last frame: lost, blackout

        rig.at(1200);
        rig.ola.reconnect();
        rig.ola.deliver(Levels{5, 5, 5});
        rig.turn(); // back: the first frame goes out at once, over the black
        rig.runUntil(1300);

        EXPECT_EQ(rig.received(), (std::vector<std::string>{
                                      frameLine(port, filled(512, 1)),
                                      frameLine(port, filled(1, 7, filled(512, 1))),
                                      frameLine(port, nines),
                                      frameLine(port, filled(4, 21, nines)),
                                      frameLine(port, Levels(512, 0)),
                                      frameLine(port, filled(3, 5)),
                                  }));
        const std::vector<std::string> json = rig.json();
        EXPECT_NE(
            std::find(json.begin(), json.end(),
                      R"({"event":"sourceLost","universe":1,"onLoss":"blackout","silentMs":500})"),
            json.end())
            << rig.out.str();
        EXPECT_NE(std::find(json.begin(), json.end(),
                            R"({"event":"sourceBack","universe":1,"silentMs":1140})"),
                  json.end())
            << rig.out.str();
        const std::string log = rig.err.str();
        EXPECT_NE(log.find("universe 1: source lost after 0.5 s without frames; blackout"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("universe 1: source back after 1.1 s"), std::string::npos) << log;

        const Stats s = rig.loop.stats();
        EXPECT_EQ(s.framesIn, 9U);
        EXPECT_EQ(s.framesSent, 5U) << "the blackout is not a frame of the source";
        EXPECT_EQ(s.framesSkipped, 1U) << "the empty frame";
        EXPECT_EQ(s.framesCoalesced, 3U) << "511 channels, the 513 before its duplicate, the "
                                            "burst's first";
        EXPECT_EQ(s.framesIn, s.framesSent + s.framesCoalesced + s.framesSkipped);
        EXPECT_EQ(s.losses, 1U);
        EXPECT_EQ(s.timeouts, 0U);
        EXPECT_EQ(s.reconnects, 1U);
        EXPECT_EQ(rig.loop.status(), tool::kExitOk);
    }
}

// The box fails in the middle of a stream of frames, one every 20 ms. An
// unplugged box floats and takes every byte: DMXSEND reports nothing, so those
// frames count as sent until the next sense finds it gone. A stalled box
// times out on the first frame: that one is not sent. Either way it is one
// outage, however many senses it takes until the box answers again, and the
// newest frame reaches it then.
TEST(BridgeLoop, CountersWhenTheBoxFailsMidStream) {
    struct Case {
        const char* fault;
        std::uint64_t sentDuringFault; // frames counted as sent between fault and sense
    };
    for (const Case& c : {Case{"unplug", 46}, Case{"stall", 0}}) {
        SCOPED_TRACE(c.fault);
        BridgeOptions o = showOptions(false);
        o.maxRate = 1000.0;
        o.channelCount = 4;
        Rig rig(o);
        int ms = 0;
        std::uint8_t level = 0;
        const auto streamUntil = [&](int until, const std::vector<std::string>& commands) {
            for (; ms < until; ms += 20) {
                rig.at(ms);
                rig.ola.deliver(Levels{++level, 0, 0, 0});
                rig.turn(ms == until - 20 ? commands : std::vector<std::string>{});
            }
        };
        streamUntil(100, {c.fault}); // five frames, then the fault
        const std::size_t before = rig.received().size();
        const Stats atFault = rig.loop.stats();
        streamUntil(1020, {}); // the sense at 1000 ms finds the box gone
        EXPECT_NE(rig.err.str().find("interface 0x378 "), std::string::npos);
        EXPECT_EQ(rig.loop.stats().framesSent - atFault.framesSent, c.sentDuringFault);
        EXPECT_EQ(rig.received().size(), before) << "nothing reached the box meanwhile";
        EXPECT_GT(rig.loop.deadline(rig.now), rig.now)
            << "while the box is down the loop waits for the retry, not for the frame it holds";
        streamUntil(1500, {"replug"});
        streamUntil(1800, {});

        const Stats s = rig.loop.stats();
        EXPECT_EQ(s.timeouts, 1U) << rig.err.str();
        ASSERT_FALSE(rig.received().empty());
        EXPECT_EQ(rig.received().back(), frameLine(0x378, Levels{level, 0, 0, 0}))
            << "the newest frame reaches the box once it answers";
        EXPECT_NE(rig.err.str().find("interface 0x378 answers again"), std::string::npos);
        EXPECT_EQ(s.framesIn, s.framesSent + s.framesCoalesced + s.framesSkipped);
    }
}

// The keep-alive runs on the pump's own time: a source that sends one look
// and stays quiet gets exactly one re-send a second, before and after the
// loss it makes (held), on the box and on the card. The loop is turned when
// its deadline says, as the main loop waits.
TEST(BridgeLoop, AQuietSourceGetsOneResendASecond) {
    for (const bool card : {false, true}) {
        SCOPED_TRACE(card ? "card" : "box");
        BridgeOptions o = showOptions(card);
        o.onLoss = OnLoss::Hold;
        o.lossTimeout = milliseconds(2500);
        o.channelCount = 3;
        Rig rig(o);
        rig.ola.deliver(Levels{1, 2, 3});
        rig.turn();
        std::vector<std::size_t> perSecond(6, 0);
        std::size_t seen = rig.received().size();
        perSecond[0] = seen;
        for (int turns = 0; turns < 200 && rig.now < rig.start + milliseconds(5500); ++turns) {
            rig.now = std::min(rig.loop.deadline(rig.now), rig.start + milliseconds(5500));
            rig.turn();
            const std::size_t count = rig.received().size();
            perSecond[static_cast<std::size_t>((rig.now - rig.start) / milliseconds(1000))] +=
                count - seen;
            seen = count;
        }
        EXPECT_EQ(perSecond, (std::vector<std::size_t>{1, 1, 1, 1, 1, 1}))
            << "the first frame, then one re-send in each second";
        for (const std::string& line : rig.received()) {
            EXPECT_EQ(line, frameLine(rig.options.port, Levels{1, 2, 3}));
        }
        EXPECT_NE(rig.err.str().find("source lost after 2.5 s"), std::string::npos);
        const Stats s = rig.loop.stats();
        EXPECT_EQ(s.framesSent, 1U) << "re-sends are not frames of the source";
        EXPECT_EQ(s.framesIn, 1U);
    }
}

// An interface that answers again after an outage gets the levels in the
// very turn that finds it answering, whatever the rate limit.
TEST(BridgeLoop, AReplugGetsTheLevelsInTheNextPump) {
    for (const bool card : {false, true}) {
        SCOPED_TRACE(card ? "card" : "box");
        BridgeOptions o = showOptions(card);
        o.maxRate = 0.1; // a token every 10 s: only the replug rule sends at once
        o.onLoss = OnLoss::Hold;
        o.lossTimeout = milliseconds(60'000);
        o.channelCount = 3;
        Rig rig(o);
        rig.ola.deliver(Levels{7, 8, 9});
        rig.turn();
        rig.at(100);
        rig.turn({"unplug"});
        rig.runUntil(1100); // the sense at 1000 ms finds it gone
        ASSERT_NE(rig.err.str().find("does not answer"), std::string::npos) << rig.err.str();
        rig.at(1150);
        rig.turn({"replug"});
        const std::size_t before = rig.received().size();
        int turns = 0;
        while (rig.err.str().find("answers again") == std::string::npos && turns++ < 100) {
            rig.now += milliseconds(10);
            rig.turn();
        }
        ASSERT_NE(rig.err.str().find("answers again"), std::string::npos) << rig.err.str();
        ASSERT_EQ(rig.received().size(), before + 1) << "in the turn that found it answering";
        EXPECT_EQ(rig.received().back(), frameLine(rig.options.port, Levels{7, 8, 9}));
    }
}

// The identity a running bridge shows is the one of the interface that
// answers now: a box swapped for another during an outage shows the new
// one's once it answers.
TEST(Pump, TheIdentityIsTheOneOfTheLastStart) {
    BridgeOptions o;
    o.port = tool::SimHardware::kBoxPort;
    o.channelCount = 3;
    const auto session = tool::openSession(true);
    sim::Box& box = session->sim()->box();
    std::ostringstream out;
    std::ostringstream err;
    Log log(err);
    Pump pump(o, *session, nullptr, log, out);
    EXPECT_EQ(pump.identity(), "") << "nothing answered yet";
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    ASSERT_TRUE(pump.start(now)) << err.str();
    EXPECT_EQ(pump.identity(), "LUMENIO_KIND_BOX (3): box identified by its reply; firmware "
                               "1.00; ident number 00000");

    box.setFault(sim::BoxFault::Unplugged);
    pump.sense(now);
    ASSERT_FALSE(pump.running()) << err.str();
    EXPECT_EQ(pump.identity(), "LUMENIO_KIND_BOX (3): box identified by its reply; firmware "
                               "1.00; ident number 00000")
        << "the last start's, while it does not answer";
    box.setBehaviour(sim::behaviourFor(sim::ReplyFields{
        .extended = true, .fastLink = true, .identDigits = "04711", .versionMajor = '2'}));
    box.clearFault();
    now += std::chrono::seconds(1);
    pump.retry(now);
    ASSERT_TRUE(pump.running()) << err.str();
    EXPECT_EQ(pump.identity(), "LUMENIO_KIND_BOX_FAST (2): box on a fast link; firmware "
                               "2.00; ident number 04711; fast link");
}

// An interface that never answers during the run: exit status 1, and the log
// says why as the other commands do.
TEST(BridgeLoop, NeverAnsweredIsAFailure) {
    BridgeOptions o = showOptions(false);
    o.port = 0x278; // the simulated box is at 0x378, where send --sim has it
    Rig rig(o);
    rig.ola.deliver(Levels{1, 2, 3});
    rig.runUntil(3000, 50);
    rig.loop.end();
    EXPECT_EQ(rig.loop.status(), tool::kExitFailed);
    const std::string log = rig.err.str();
    EXPECT_NE(log.find("parallel-port box at 0x278 does not answer (NOT_RESPONDING (0x100))"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("interface 0x278 never answered"), std::string::npos) << log;
    EXPECT_EQ(rig.loop.stats().timeouts, 0U) << "it never stopped answering: it never answered";
}

/// A standard output that takes nothing: a full disk.
class FullDisk final : public std::streambuf {
  protected:
    int_type overflow(int_type /*c*/) override {
        errno = ENOSPC;
        return traits_type::eof();
    }
    std::streamsize xsputn(const char* /*s*/, std::streamsize /*n*/) override {
        errno = ENOSPC;
        return 0;
    }
};

// The JSON stream is checked after every line: once standard output takes
// no more, the bridge says so and ends with status 1 instead of counting
// frames nobody sees.
TEST(RunBridge, AJsonStreamThatCannotBeWrittenEndsTheRun) {
    BridgeOptions o = showOptions(false);
    o.runFor = std::chrono::seconds(20); // only if the failure went unseen
    Simulated sim = makeSimulated(o);
    FakeOla ola;
    ola.first = Levels{1, 2, 3};
    FullDisk disk;
    std::ostream out(&disk);
    std::ostringstream err;
    EXPECT_EQ(runBridge(o, *sim.session, sim.control, ola, out, err), tool::kExitFailed);
    EXPECT_NE(err.str().find("cannot write the JSON stream to standard output: No space left on "
                             "device"),
              std::string::npos)
        << err.str();
}

// Simulator commands: `input` takes LEVELS as send does, `hang` a number of
// seconds; a bad one is refused with the reason and changes nothing.
TEST(BridgeLoop, SimulatorCommandsTakeLevelsAsSendDoes) {
    struct Case {
        const char* line;
        std::string problem; // in the log after "sim: LINE"; empty: applied
        Levels input;        // what the next capture sends into OLA
    };
    const std::vector<Case> cases = {
        {"input 1,2,3", "", Levels{1, 2, 3}},
        {"input 255 128 0", "", Levels{255, 128, 0}},
        {"input 1-4=255", "", Levels{255, 255, 255, 255}},
        {"input 3=9 7", "", Levels{0, 0, 9, 7}},
        {"input 300", ": '300': level 300 is out of range 0-255", {}},
        {"input 1-600=1", ": '1-600=1': channel 600 is out of range 1-512", {}},
        {"dance",
         ": unknown command (input LEVELS, unplug, stall, replug, hang SECONDS, stats)",
         {}},
        {"hang 0.001", "", {}},
        {"hang 0", ": '0' is not a number of seconds, more than 0 and at most 600", {}},
        {"hang 601", ": '601' is not a number of seconds, more than 0 and at most 600", {}},
        {"hang soon", ": 'soon' is not a number of seconds, more than 0 and at most 600", {}},
        {"hang 1s", ": '1s' is not a number of seconds, more than 0 and at most 600", {}},
    };
    for (const bool card : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(card ? "card: " : "box: ") + c.line);
            BridgeOptions o = showOptions(card);
            o.inputUniverse = 2;
            Rig rig(o);
            rig.turn({c.line});
            rig.at(30);
            rig.turn();
            const std::string log = rig.err.str();
            const std::string said = std::string("sim: ") + c.line + c.problem;
            EXPECT_NE(log.find(said), std::string::npos) << log;
            if (c.input.empty()) {
                EXPECT_TRUE(rig.ola.inputs.empty()) << "nothing captured";
                EXPECT_NE(log.find(said + "\n"), std::string::npos) << log;
            } else {
                ASSERT_FALSE(rig.ola.inputs.empty());
                EXPECT_EQ(rig.ola.inputs.back(), c.input);
            }
        }
    }
}

/// A stream of `size` bytes of `fill` and nothing else (as /dev/zero gives,
/// but ending), made as it is read.
class Endless final : public std::streambuf {
  public:
    Endless(std::size_t size, char fill) : left_(size), fill_(fill) {}

  protected:
    int_type underflow() override {
        if (left_ == 0) {
            return traits_type::eof();
        }
        const std::size_t n = std::min(left_, chunk_.size());
        chunk_.fill(fill_);
        setg(chunk_.data(), chunk_.data(), chunk_.data() + n);
        left_ -= n;
        return traits_type::to_int_type(chunk_[0]);
    }

  private:
    std::size_t left_;
    char fill_;
    std::array<char, 4096> chunk_{};
};

// A consumer that waits elsewhere than in the mailbox (OLA's select server
// on its own thread) asks it when to stop waiting, and a poke reaches it
// through its waker; waitUntil then takes what is there without waiting.
TEST(FrameMailbox, AConsumerThatWaitsElsewhereIsToldWhenAFrameIsDueAndWokenByAPoke) {
    using std::chrono::steady_clock;
    FrameMailbox mailbox;
    const steady_clock::time_point t0 = steady_clock::now();
    const steady_clock::time_point hold = t0 + milliseconds(10);
    EXPECT_EQ(mailbox.due(t0, hold), std::nullopt) << "nothing there";
    const std::vector<std::uint8_t> frame{1, 2, 3};
    mailbox.put(frame);
    EXPECT_EQ(mailbox.due(t0, hold), hold) << "a frame held";
    EXPECT_EQ(mailbox.due(t0, steady_clock::time_point::min()), t0) << "a frame not held";
    EXPECT_EQ(mailbox.due(hold + milliseconds(1), hold), hold + milliseconds(1)) << "hold passed";
    int woken = 0;
    mailbox.setWaker([&woken] { ++woken; });
    mailbox.poke();
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(mailbox.due(t0, hold), t0) << "a poke ends any hold";
    EXPECT_EQ(mailbox.waitUntil(steady_clock::time_point::min()), frame);
    EXPECT_EQ(mailbox.due(t0, hold), std::nullopt) << "frame and poke taken";
    mailbox.setWaker({});
    mailbox.poke();
    EXPECT_EQ(woken, 1) << "no waker any more";
}

// Command lines are bounded: a longer line is refused by its number as soon
// as it is too long and never held whole; the lines around it still count.
TEST(CommandLines, ALineLongerThanTheLimitIsRefusedByItsNumber) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> lines;
        std::vector<std::uint64_t> refused;
    };
    const std::string longest(kMaxCommandLine, 'x');
    const std::vector<Case> cases = {
        {"plain lines", "stats\nunplug\n", {"stats", "unplug"}, {}},
        {"no line end at the end", "stats\nreplug", {"stats", "replug"}, {}},
        {"an empty line", "\nstats\n", {"", "stats"}, {}},
        {"at the limit", longest + "\n", {longest}, {}},
        {"one byte over", "stats\n" + longest + "y\nreplug\n", {"stats", "replug"}, {2}},
        {"over without a line end", longest + "yy", {}, {1}},
        {"nothing", "", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::istringstream in(c.text);
        std::vector<std::string> lines;
        std::vector<std::uint64_t> refused;
        readCommandLines(
            in, [&](const std::string& line) { lines.push_back(line); },
            [&](std::uint64_t number) { refused.push_back(number); });
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(refused, c.refused);
    }

    // 64 MiB of zero bytes, no line end: refused once, never held.
    Endless zeros(std::size_t{64} << 20, '\0');
    std::istream in(&zeros);
    std::size_t lines = 0;
    std::vector<std::uint64_t> refused;
    readCommandLines(
        in, [&](const std::string& /*line*/) { ++lines; },
        [&](std::uint64_t number) { refused.push_back(number); });
    EXPECT_EQ(lines, 0U);
    EXPECT_EQ(refused, (std::vector<std::uint64_t>{1}));
}

/// A daemon on a loopback port of its own that is not olad: it accepts
/// connections and closes them, after reading what the client sent first
/// when `readFirst`. It notes when each connection came.
class NotOlad {
  public:
    explicit NotOlad(bool readFirst)
        : readFirst_(readFirst), fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the socket API
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no loopback socket: errno " << errno;
        }
        // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
        port_ = ntohs(address.sin_port);
    }
    NotOlad(const NotOlad&) = delete;
    NotOlad& operator=(const NotOlad&) = delete;
    NotOlad(NotOlad&&) = delete;
    NotOlad& operator=(NotOlad&&) = delete;
    ~NotOlad() { ::close(fd_); }

    [[nodiscard]] std::uint16_t port() const { return port_; }

    /// Takes `count` connections (each at most 10 s apart); returns when each came.
    [[nodiscard]] std::vector<std::chrono::steady_clock::time_point>
    serve(std::size_t count) const {
        std::vector<std::chrono::steady_clock::time_point> times;
        while (times.size() < count) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10'000) != 1) {
                break;
            }
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                break;
            }
            times.push_back(std::chrono::steady_clock::now());
            if (readFirst_) {
                pollfd c{client, POLLIN, 0};
                std::array<char, 512> buffer{};
                if (::poll(&c, 1, 2000) == 1) {
                    // What the bridge asks does not matter, only that it asked.
                    [[maybe_unused]] const ssize_t got =
                        ::read(client, buffer.data(), buffer.size());
                }
            }
            ::close(client);
        }
        return times;
    }

  private:
    bool readFirst_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A daemon that takes the connection but never answers an RPC is not olad:
// the back-off keeps doubling (100, 200, 400 ms, ...) instead of starting
// again at every connect, the outage is reported once, and no connection
// counts. The gaps are only ever longer than the back-off on a slow machine,
// so the bounds below cannot fail by load. The same with the select server
// on its own thread and on the caller's, in wait(), which a poke of the
// mailbox ends.
TEST(OlaClient, TheBackOffStartsAgainOnlyAfterAnRpcSucceeded) {
    struct Case {
        const char* daemon;
        bool readFirst;
    };
    for (const OlaThread where : {OlaThread::Own, OlaThread::Caller}) {
        for (const Case& c : {Case{"accepts and closes", false},
                              Case{"reads the first request and closes", true}}) {
            SCOPED_TRACE(where == OlaThread::Own ? "own thread" : "caller's thread");
            SCOPED_TRACE(c.daemon);
            NotOlad daemon(c.readFirst);
            std::vector<std::chrono::steady_clock::time_point> times;
            FrameMailbox mailbox;
            std::atomic<bool> served{false};
            std::thread server([&] {
                times = daemon.serve(5);
                served.store(true);
                mailbox.poke();
            });
            std::mutex logMutex;
            std::vector<std::string> log;
            {
                OlaClient client(daemon.port(), 1, std::nullopt, where);
                client.start(mailbox, [&](const std::string& line) {
                    const std::lock_guard lock(logMutex);
                    log.push_back(line);
                });
                if (where == OlaThread::Caller) {
                    // Far beyond the whole test: only the poke ends the last wait.
                    const auto deadline =
                        std::chrono::steady_clock::now() + std::chrono::seconds(60);
                    while (!served.load() && std::chrono::steady_clock::now() < deadline) {
                        EXPECT_EQ(client.wait(mailbox, deadline,
                                              std::chrono::steady_clock::time_point::min()),
                                  std::nullopt);
                    }
                    EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "the poke woke it";
                }
                server.join();
                EXPECT_FALSE(client.connected());
                EXPECT_EQ(client.reconnects(), 0U);
                client.stop();
            }
            ASSERT_EQ(times.size(), 5U);
            // The first reconnect comes after 100 ms, then 200, 400, 800.
            for (std::size_t i = 1; i < times.size(); ++i) {
                const auto atLeast = OlaClient::kMinBackoff * (1 << (i - 1));
                EXPECT_GE(times[i] - times[i - 1], atLeast - milliseconds(5)) << "gap " << i;
            }
            const std::lock_guard lock(logMutex);
            std::size_t outages = 0;
            for (const std::string& line : log) {
                EXPECT_EQ(line.find("connected to olad"), std::string::npos) << line;
                outages += line.find("retrying with back-off") != std::string::npos ? 1U : 0U;
            }
            EXPECT_EQ(outages, 1U) << "one outage, reported once";
            EXPECT_EQ(log.size(), 1U) << ::testing::PrintToString(log);
        }
    }
}

} // namespace
} // namespace lumenio::bridge
