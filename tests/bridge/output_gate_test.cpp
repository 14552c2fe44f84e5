// The bridge's output rules on their own, with time passed in: loss of the
// source, the rate limit, coalescing to the newest frame and the counters.
#include "bridge/loss_watch.hpp"
#include "bridge/output_gate.hpp"
#include "bridge/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace lumenio::bridge {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

Clock::time_point at(int ms) {
    return t0 + milliseconds(ms);
}

std::vector<std::int32_t> wide(const std::vector<std::uint8_t>& levels) {
    return {levels.begin(), levels.end()};
}

/// Sends what is due at `now`, as the pump does; returns the levels sent.
std::optional<std::vector<std::int32_t>> pump(OutputGate& gate, Clock::time_point now,
                                              bool taken = true) {
    gate.advance(now);
    const std::vector<std::int32_t>* levels = gate.due(now);
    if (levels == nullptr) {
        return std::nullopt;
    }
    std::vector<std::int32_t> copy = *levels;
    gate.sent(now, taken);
    return copy;
}

TEST(LossWatch, LostOnceAfterTheTimeoutAndReturnedByTheNextFrame) {
    LossWatch watch(milliseconds(2500));
    EXPECT_EQ(watch.check(at(100'000)), LossWatch::Event::None) << "no source yet, nothing lost";
    EXPECT_FALSE(watch.deadline());

    EXPECT_EQ(watch.frame(at(0)), LossWatch::Event::None);
    ASSERT_TRUE(watch.deadline());
    EXPECT_EQ(*watch.deadline(), at(2500));
    EXPECT_EQ(watch.check(at(2499)), LossWatch::Event::None);
    EXPECT_EQ(watch.check(at(2500)), LossWatch::Event::Lost);
    EXPECT_EQ(watch.check(at(9000)), LossWatch::Event::None) << "one loss is reported once";
    EXPECT_TRUE(watch.lost());
    EXPECT_FALSE(watch.deadline());

    EXPECT_EQ(watch.frame(at(9100)), LossWatch::Event::Returned);
    EXPECT_FALSE(watch.lost());
    EXPECT_EQ(watch.frame(at(9120)), LossWatch::Event::None);
    EXPECT_EQ(watch.check(at(11'619)), LossWatch::Event::None) << "the clock restarts per frame";
    EXPECT_EQ(watch.check(at(11'620)), LossWatch::Event::Lost);
}

TEST(RateLimiter, ATokenBucketOfTwoAtTheAverageRate) {
    struct Case {
        double maxRate;
        Clock::duration period;
    };
    const std::vector<Case> cases = {
        {25.0, milliseconds(40)},
        {kDefaultMaxRate, std::chrono::nanoseconds(22'727'272)},
        {1000.0, milliseconds(1)},
        // Out of range and NaN are held to the range, never an undefined period.
        {0.0, milliseconds(10'000)},
        {std::numeric_limits<double>::quiet_NaN(), milliseconds(10'000)},
        {std::numeric_limits<double>::infinity(), milliseconds(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxRate);
        RateLimiter limiter(c.maxRate);
        EXPECT_EQ(limiter.period(), c.period);
        EXPECT_TRUE(limiter.ready(at(0))) << "the first send is never held";
        limiter.sent(at(0));
        EXPECT_TRUE(limiter.ready(at(0))) << "the burst's second token";
        limiter.sent(at(0));
        EXPECT_FALSE(limiter.ready(at(0) + c.period - std::chrono::nanoseconds(1)));
        EXPECT_TRUE(limiter.ready(at(0) + c.period));
        EXPECT_EQ(limiter.next(), at(0) + c.period);

        // A long pause fills the bucket to two tokens, no more.
        const Clock::time_point later = at(0) + 100 * c.period;
        limiter.sent(later);
        limiter.sent(later);
        EXPECT_FALSE(limiter.ready(later));
        EXPECT_EQ(limiter.next(), later + c.period);
    }
}

// Sources faster than the limit, at it with jitter, and slower, each frame
// different, into --max-rate 25: a frame that finds a token goes out at
// once; in any stretch of time no more sends go out than the burst and the
// average allow; the newest frame always goes out when its turn comes.
TEST(OutputGate, TheRateLimitHoldsOnlyFramesThatFindNoToken) {
    struct Case {
        const char* source;
        std::vector<std::size_t> gaps; // ms between frames, repeated for two seconds
        std::size_t sends;
        std::uint64_t coalesced;
        Clock::duration longestHold;
    };
    const std::vector<Case> cases = {
        {"50 frames/s", {20}, 52, 48, milliseconds(20)},
        {"25 frames/s, 2 ms early and late", {38, 42}, 50, 0, {}},
        {"10 frames/s", {100}, 20, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        OutputGate gate({.channels = 2, .maxRate = 25.0, .lossTimeout = milliseconds(5000)});
        std::vector<Clock::time_point> arrivals;
        for (std::size_t ms = 0, i = 0; ms < 2000; ms += c.gaps[i++ % c.gaps.size()]) {
            arrivals.push_back(at(static_cast<int>(ms)));
        }
        std::vector<Clock::time_point> sendTimes;
        Clock::duration longestHold{};
        std::uint8_t newest = 0;
        const auto send = [&](Clock::time_point now) {
            if (auto levels = pump(gate, now)) {
                EXPECT_EQ(levels->front(), newest) << "the newest frame goes out";
                sendTimes.push_back(now);
                longestHold = std::max(longestHold, now - arrivals[newest]);
            }
        };
        for (std::size_t i = 0; i < arrivals.size(); ++i) {
            newest = static_cast<std::uint8_t>(i);
            gate.frame(std::vector<std::uint8_t>{newest, 1}, arrivals[i]);
            send(arrivals[i]);
            // The pump wakes when the limit gives the next token.
            const Clock::time_point next = i + 1 < arrivals.size() ? arrivals[i + 1] : at(3000);
            if (auto wake = gate.wake(); wake && *wake < next && *wake < at(2500)) {
                send(*wake);
            }
        }
        EXPECT_EQ(sendTimes.size(), c.sends);
        EXPECT_EQ(gate.counts().framesCoalesced, c.coalesced);
        EXPECT_EQ(gate.counts().framesSent, c.sends);
        EXPECT_EQ(longestHold, c.longestHold);
        for (std::size_t i = 0; i < sendTimes.size(); ++i) {
            for (std::size_t j = i + 1; j < sendTimes.size(); ++j) {
                const auto allowed =
                    RateLimiter::kBurst + (sendTimes[j] - sendTimes[i]) / milliseconds(40);
                ASSERT_LE(static_cast<long>(j - i + 1), static_cast<long>(allowed))
                    << "sends " << i << " to " << j;
            }
        }
    }
}

// A send the interface did not take kept the port busy all the same: it
// takes its token, and the levels, still due, wait for the next one.
TEST(OutputGate, ASendTheInterfaceDidNotTakeStillTakesItsToken) {
    OutputGate gate({.channels = 2, .maxRate = 25.0});
    gate.frame(std::vector<std::uint8_t>{1, 2}, at(0));
    ASSERT_TRUE(pump(gate, at(0)));
    gate.frame(std::vector<std::uint8_t>{3, 4}, at(1));
    ASSERT_TRUE(pump(gate, at(1), /*taken=*/false)); // the burst's second token
    EXPECT_FALSE(gate.due(at(2))) << "the bucket is empty";
    EXPECT_EQ(gate.wake(), at(40));
    const auto levels = pump(gate, at(40));
    ASSERT_TRUE(levels);
    EXPECT_EQ(*levels, (std::vector<std::int32_t>{3, 4}));
    EXPECT_EQ(gate.counts().framesSent, 2U) << "the send not taken is not counted";
}

// While a frame waits for its token, newer frames could not go out sooner:
// the gate says until when the pump need not look at them. Nothing is held
// while no frame waits, nor when the frame ends a loss (it goes out at once).
TEST(OutputGate, NewFramesNeedNotBeTakenBeforeTheTokenAFrameWaitsFor) {
    OutputGate gate({.channels = 2, .maxRate = 25.0, .lossTimeout = milliseconds(500)});
    gate.frame(std::vector<std::uint8_t>{1, 1}, at(0));
    EXPECT_EQ(gate.frameHold(), Clock::time_point::min()) << "it finds a token";
    ASSERT_TRUE(pump(gate, at(0)));
    gate.frame(std::vector<std::uint8_t>{2, 2}, at(1));
    ASSERT_TRUE(pump(gate, at(1)));
    EXPECT_EQ(gate.frameHold(), Clock::time_point::min()) << "nothing waits";
    gate.frame(std::vector<std::uint8_t>{3, 3}, at(2));
    EXPECT_FALSE(pump(gate, at(2)));
    EXPECT_EQ(gate.frameHold(), at(40)) << "the waiting frame's token";
    ASSERT_TRUE(pump(gate, at(40)));
    EXPECT_EQ(gate.frameHold(), Clock::time_point::min());

    EXPECT_EQ(gate.advance(at(540)), LossWatch::Event::Lost);
    gate.frame(std::vector<std::uint8_t>{3, 3}, at(600));
    EXPECT_EQ(gate.frameHold(), Clock::time_point::min()) << "the return goes out at once";
}

// Unchanged levels go out once a second whether or not frames come: a
// source that sends one look and stays quiet, a loss held, a loss blacked
// out. The pump wakes when the gate says.
TEST(OutputGate, AQuietSourceGetsOneKeepAliveASecond) {
    struct Case {
        const char* what;
        OnLoss onLoss;
        Clock::duration lossTimeout;
        std::vector<int> sends; // ms
    };
    const std::vector<Case> cases = {
        {"live", OnLoss::Hold, milliseconds(10'000), {0, 1000, 2000, 3000, 4000}},
        {"held", OnLoss::Hold, milliseconds(500), {0, 1000, 2000, 3000, 4000}},
        {"blacked out", OnLoss::Blackout, milliseconds(500), {0, 500, 1500, 2500, 3500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OutputGate gate({.channels = 3,
                         .maxRate = kDefaultMaxRate,
                         .onLoss = c.onLoss,
                         .lossTimeout = c.lossTimeout});
        gate.frame(std::vector<std::uint8_t>{10, 20, 30}, at(0));
        std::vector<int> sends;
        Clock::time_point now = at(0);
        for (int turns = 0; turns < 100 && now < at(4500); ++turns) {
            if (pump(gate, now)) {
                sends.push_back(static_cast<int>((now - at(0)) / milliseconds(1)));
            }
            const auto wake = gate.wake();
            ASSERT_TRUE(wake) << "the keep-alive is always ahead";
            now = std::max(*wake, now);
        }
        EXPECT_EQ(sends, c.sends);
        EXPECT_EQ(gate.counts().framesSent, 1U) << "a keep-alive is not a frame of the source";
    }
}

// A console at 50 frames/s, every frame different, into a limit of 25/s: about
// 25 frames a second go out, each one the newest at the time, and the last
// frame of the burst always goes out when its turn comes.
TEST(OutputGate, FiftyFramesASecondAtMaxRate25SendTheNewest) {
    OutputGate gate({.channels = 4, .maxRate = 25.0});
    std::vector<std::uint8_t> newest;
    std::vector<std::vector<std::int32_t>> sent;
    for (int i = 0; i < 100; ++i) { // two seconds
        newest = {static_cast<std::uint8_t>(i), 1, 2, 3};
        gate.frame(newest, at(20 * i));
        if (auto levels = pump(gate, at(20 * i))) {
            EXPECT_EQ(*levels, wide(newest)) << "frame " << i;
            sent.push_back(*levels);
        }
        // The pump wakes at the rate limit's next send between two frames.
        if (auto wake = gate.wake(); wake && *wake < at(20 * i + 20)) {
            if (auto levels = pump(gate, *wake)) {
                EXPECT_EQ(*levels, wide(newest));
                sent.push_back(*levels);
            }
        }
    }
    const auto wake = gate.wake();
    ASSERT_TRUE(wake);
    if (auto levels = pump(gate, *wake)) {
        sent.push_back(*levels);
    }
    EXPECT_EQ(sent.size(), 52U) << "the burst's second token, every other frame, the last one";
    EXPECT_EQ(sent.back(), wide(newest)) << "the last frame must reach the interface";
    const OutputCounts& c = gate.counts();
    EXPECT_EQ(c.framesIn, 100U);
    EXPECT_EQ(c.framesSent, 52U);
    EXPECT_EQ(c.framesCoalesced, 48U);
    EXPECT_EQ(c.framesSkipped, 0U);
}

TEST(OutputGate, UnchangedFramesAreSkippedUntilTheKeepAlive) {
    OutputGate gate({.channels = 3, .maxRate = 1000.0});
    const std::vector<std::uint8_t> look{10, 20, 30};
    int sends = 0;
    for (int ms = 0; ms <= 2000; ms += 20) { // the same look, 50 times a second
        gate.frame(look, at(ms));
        sends += pump(gate, at(ms)) ? 1 : 0;
    }
    EXPECT_EQ(sends, 3) << "the first frame, then one per second to keep the levels alive";
    EXPECT_EQ(gate.counts().framesSkipped, gate.counts().framesIn - 3);

    // A frame that changes one level goes out at once.
    gate.frame(std::vector<std::uint8_t>{10, 21}, at(2010));
    const auto levels = pump(gate, at(2010));
    ASSERT_TRUE(levels);
    EXPECT_EQ(*levels, (std::vector<std::int32_t>{10, 21, 30})) << "a short frame keeps channel 3";
}

// Frames of odd lengths lay over the levels: shorter ones keep the other
// channels, longer ones are cut, an empty one changes nothing but still
// counts as a sign of life of the source.
TEST(OutputGate, FramesOfAnyLengthLayOverTheLevels) {
    struct Case {
        std::size_t length;
        std::vector<std::int32_t> expect; // channels 1, 2, 511, 512
    };
    const std::vector<Case> cases = {
        {0, {1, 1, 1, 1}},   {1, {9, 1, 1, 1}},   {511, {9, 9, 9, 1}},
        {512, {9, 9, 9, 9}}, {513, {9, 9, 9, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        OutputGate gate({.channels = 512, .maxRate = 1000.0, .lossTimeout = milliseconds(100)});
        gate.frame(std::vector<std::uint8_t>(512, 1), at(0));
        ASSERT_TRUE(pump(gate, at(0)));
        gate.frame(std::vector<std::uint8_t>(c.length, 9), at(90));
        const auto levels = pump(gate, at(90));
        const std::vector<std::int32_t>& now = gate.levels();
        EXPECT_EQ((std::vector<std::int32_t>{now[0], now[1], now[510], now[511]}), c.expect);
        EXPECT_EQ(levels.has_value(), c.length > 0) << "only a frame that changes levels is sent";
        EXPECT_EQ(gate.advance(at(150)), LossWatch::Event::None) << "any frame keeps the source";
    }
}

struct LossCase {
    OnLoss policy;
    std::vector<std::int32_t> during; // what the interface is sent during the loss
};

class LossPolicy : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossPolicy, LossBeginsAtTheTimeoutAndTheFirstFrameAfterReturnGoesOut) {
    const LossCase& c = GetParam();
    OutputGate gate({.channels = 3, .maxRate = 25.0, .onLoss = c.policy});
    const std::vector<std::uint8_t> look{200, 100, 50};
    gate.frame(look, at(0));
    ASSERT_TRUE(pump(gate, at(0)));
    ASSERT_TRUE(pump(gate, at(2000))) << "a keep-alive";

    EXPECT_EQ(gate.advance(at(2499)), LossWatch::Event::None);
    EXPECT_FALSE(gate.due(at(2499)));
    EXPECT_EQ(gate.wake(), at(2500)) << "the pump must wake for the loss";
    EXPECT_EQ(gate.advance(at(2500)), LossWatch::Event::Lost);
    const std::vector<std::int32_t>* during = gate.due(at(2500));
    if (c.during.empty()) {
        EXPECT_FALSE(during) << "hold sends nothing";
    } else {
        ASSERT_TRUE(during);
        EXPECT_EQ(*during, c.during);
        gate.sent(at(2500), true);
    }
    EXPECT_EQ(gate.advance(at(60'000)), LossWatch::Event::None) << "the loss is acted on once";
    const std::vector<std::int32_t>* kept = gate.due(at(60'000));
    ASSERT_TRUE(kept) << "the keep-alive goes on during the loss";
    EXPECT_EQ(*kept, c.during.empty() ? wide(look) : c.during);

    // The source returns with the very look it had: it still goes out.
    EXPECT_EQ(gate.frame(look, at(60'000)), LossWatch::Event::Returned);
    const auto first = pump(gate, at(60'000));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, wide(look));
    const OutputCounts& counts = gate.counts();
    EXPECT_EQ(counts.losses, 1U);
    EXPECT_EQ(counts.framesIn, 2U);
    EXPECT_EQ(counts.framesSent, 2U) << "a blackout is not a frame of the source";
}

INSTANTIATE_TEST_SUITE_P(Policies, LossPolicy,
                         ::testing::Values(LossCase{OnLoss::Hold, {}},
                                           LossCase{OnLoss::Blackout, {0, 0, 0}}),
                         [](const auto& param) {
                             return std::string(onLossName(param.param.policy));
                         });

// A send the interface did not take stays due and is not counted as sent; a
// restarted interface gets the current levels again.
TEST(OutputGate, AFrameIsSentOnlyWhenTheInterfaceTookIt) {
    OutputGate gate({.channels = 2, .maxRate = 1000.0});
    gate.frame(std::vector<std::uint8_t>{1, 2}, at(0));
    ASSERT_TRUE(pump(gate, at(0), /*taken=*/false));
    EXPECT_EQ(gate.counts().framesSent, 0U);
    gate.frame(std::vector<std::uint8_t>{3, 4}, at(10)); // arrives while the interface is down
    EXPECT_EQ(gate.counts().framesCoalesced, 1U);
    gate.restarted();
    const auto levels = pump(gate, at(20));
    ASSERT_TRUE(levels);
    EXPECT_EQ(*levels, (std::vector<std::int32_t>{3, 4}));
    EXPECT_EQ(gate.counts().framesSent, 1U);

    // Restarted with nothing waiting: the levels go out again, not as a frame.
    gate.restarted();
    ASSERT_TRUE(pump(gate, at(30)));
    EXPECT_EQ(gate.counts().framesSent, 1U);
    OutputGate fresh({.channels = 2});
    fresh.restarted();
    EXPECT_FALSE(fresh.due(at(0))) << "no source has given levels yet";
}

} // namespace
} // namespace lumenio::bridge
