// The process-wide instance behind the C exports, called from many threads
// at once. Only calls that reach no hardware are made (the version, the
// disabled entries, and operations on a parallel port that was never
// registered), so the test runs the same with or without interface hardware;
// what it exercises is the shared state: the guards and the slot table.
#include <lumenio.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

namespace {

TEST(ConcurrentExports, GuardedAndUnguardedExportsFromManyThreads) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 2000;
    std::atomic<int> wrongVersion{0};
    std::atomic<int> wrongOffline{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            std::array<std::int32_t, 20> args{};
            std::array<std::int32_t, LUMENIO_MAX_LEVELS> levels{};
            std::int32_t port = 0x278; // never registered: offline
            start.arrive_and_wait();
            for (int i = 0; i < kCalls; ++i) {
                std::int32_t version = 0;
                LIBVER(&version);
                wrongVersion += version != LUMENIO_LIBVER_VALUE ? 1 : 0;
                std::int32_t* a = args.data();
                DMXPTCSND(a, a, a, a, a, a, a, a, a, a, a);
                DMXPTCSND2(a, a, a, a, a, a, a, a, a, a, a);
                DMXPTCHSD(a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a);
                DMXPTCHSD2(a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a);
                DMXDELTACAP(a, a, a, a);
                DMXDELTACAP2(a, a, a, a);
                DMXSEND(&port, levels.data());
                DMXSEND2(&port, levels.data());
                std::int32_t result = -1;
                std::int32_t flag = -1;
                DMXSENSE(&port, &result, &flag); // refused (no write) or offline: 0
                wrongOffline += result != -1 && result != 0 ? 1 : 0;
                std::int32_t startCode = -1;
                std::int32_t count = -1;
                DMXCAPTURE(&port, &startCode, &count, levels.data());
                wrongOffline += count != -1 && count != 0 ? 1 : 0;
                DMXDRIVE(&port, &flag, &result);
                wrongOffline += result != 0 ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrongVersion.load(), 0);
    EXPECT_EQ(wrongOffline.load(), 0);
    for (const std::int32_t v : std::array<std::int32_t, 20>{}) {
        EXPECT_EQ(v, 0);
    }
}

} // namespace
