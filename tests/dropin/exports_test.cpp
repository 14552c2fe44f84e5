// The simulated drop-in library from several threads: a frame sender and a
// sense and timing loop on one box (their requests and strobes interleave
// on its lines, as two threads of an application could make them), a
// watcher of what that box received, and a capture loop on another box
// whose input changes meanwhile. Each box is serialised by one lock per
// exported call: a call's accesses never interleave with another call's on
// the same box, and the test calls see only whole calls (no half-sent frame,
// no command taken with a level on Data). Under the thread sanitizer this
// shows that no access goes around the lock. (The environment gives boxes at
// 0x378 and 0x3BC, see CMakeLists.txt.)
#include <lumenio.h>
#include <lumenio_sim.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

namespace {

constexpr std::int32_t kChannels = 512;
constexpr int kFrames = 60;

void start(std::int32_t port) {
    std::int32_t channels = kChannels;
    std::int32_t mode = 0;
    std::int32_t parameter = 0;
    std::int32_t result = -1;
    DMXINIT(&port, &channels, &mode);
    DMXDRIVE(&port, &parameter, &result);
    ASSERT_EQ(result, 0);
}

/// Frame `f`: every level the same, frame by frame.
std::array<std::int32_t, kChannels> frame(int f) {
    std::array<std::int32_t, kChannels> levels{};
    levels.fill(f & 0xFF);
    return levels;
}

TEST(DropIn, BoxesServeExportsAndTestCallsFromSeveralThreads) {
    lumenio_sim_reset();
    for (const std::int32_t port : {0x378, 0x3BC}) {
        start(port);
    }
    std::array<std::int32_t, 3> input{1, 2, 3};
    ASSERT_EQ(lumenio_sim_set_input(0x3BC, 0, input.data(), 3), 0);
    std::atomic<bool> sent{false};

    auto sender = [&sent] {
        std::int32_t port = 0x378;
        for (int f = 1; f <= kFrames; ++f) {
            auto levels = frame(f);
            DMXSEND(&port, levels.data());
        }
        sent = true;
    };
    // Reads what the box kept while it is being sent to: the count only
    // grows by whole frames, and the last frame kept is one frame whole
    // (every level the same, one that some frame carried).
    auto watcher = [&sent] {
        std::int64_t last = 0;
        std::array<std::int32_t, kChannels> seen{};
        while (!sent.load()) {
            const std::int64_t received = lumenio_sim_box_received(0x378);
            EXPECT_GE(received, last);
            EXPECT_EQ(received % kChannels, 0);
            last = received;
            const std::int32_t n = lumenio_sim_box_levels(0x378, seen.data(), kChannels);
            const auto kept = std::span(seen).first(static_cast<std::size_t>(std::max(n, 0)));
            for (const std::int32_t level : kept) {
                EXPECT_TRUE(level >= 1 && level <= kFrames + 1) << level;
            }
            EXPECT_EQ(std::ranges::count(kept, kept.empty() ? 0 : kept[0]),
                      static_cast<std::ptrdiff_t>(kept.size()))
                << "a frame kept in part";
        }
    };
    // Timing commands and senses on the same box, between the strobes.
    auto senser = [&sent] {
        while (!sent.load()) {
            std::int32_t port = 0x378;
            std::int32_t result = -1;
            std::int32_t flag = -1;
            DMXSTANDARD(&port);
            DMXSENSE(&port, &result, &flag);
            // No strobe's level stands on Data while the box takes the
            // command: the call is whole.
            EXPECT_EQ(lumenio_sim_box_timing(0x378), LUMENIO_SIM_TIMING_STANDARD);
        }
    };
    // Sets the other box's input again and again, and captures it.
    auto capturer = [&sent, &input] {
        std::array<std::int32_t, LUMENIO_MAX_LEVELS> levels{};
        while (!sent.load()) {
            EXPECT_EQ(lumenio_sim_set_input(0x3BC, 0, input.data(), 3), 0);
            std::int32_t port = 0x3BC;
            std::int32_t startCode = -1;
            std::int32_t count = -1;
            DMXCAPTURE(&port, &startCode, &count, levels.data());
            EXPECT_EQ(count, 3);
            EXPECT_EQ(levels[2], 3);
        }
    };

    std::vector<std::thread> threads;
    threads.emplace_back(sender);
    threads.emplace_back(watcher);
    threads.emplace_back(senser);
    threads.emplace_back(capturer);
    for (std::thread& thread : threads) {
        thread.join();
    }

    // Alone again, the box takes a frame exactly.
    start(0x378);
    const std::int64_t before = lumenio_sim_box_received(0x378);
    std::int32_t port = 0x378;
    auto levels = frame(kFrames + 1);
    DMXSEND(&port, levels.data());
    EXPECT_EQ(lumenio_sim_box_received(0x378), before + kChannels);
    std::array<std::int32_t, kChannels> last{};
    EXPECT_EQ(lumenio_sim_box_levels(0x378, last.data(), kChannels), kChannels);
    EXPECT_EQ(last, levels);
}

} // namespace
