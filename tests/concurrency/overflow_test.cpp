// Threads on two windows beyond the third, which share the overflow slot.
//
// One thread registers one such window again and again with a channel count
// that alternates between a few levels and far more than a level buffer
// holds; at the same time another thread sends to, starts, senses and
// captures the other window. Every call must work from one reading of each
// slot field: a count compared with the level buffer's size and then read
// again could have grown in between, and the send would read past the
// caller's 512 elements (the asan preset reports that read; the tsan preset
// reports any slot field accessed without an atomic access).
#include <lumenio/library.hpp>
#include <lumenio/registers.hpp>
#include <lumenio/sim/bus.hpp>
#include <lumenio/sim/card.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

namespace {

using lumenio::Library;
using namespace lumenio::sim;

// Three windows for the assignable slots, then two that share the overflow.
constexpr std::array<std::int32_t, 3> kAssigned{0xD00, 0xE00, 0xF00};
constexpr std::int32_t kRegistering = 0xC00;
constexpr std::int32_t kWorking = 0xC80;
constexpr std::uint32_t kWorkingBase = static_cast<std::uint32_t>(kWorking) * 256;
constexpr std::int32_t kFewLevels = 4;
constexpr std::int32_t kTooManyLevels = 100000;

/// Counts writes that land past the window of kWorking, by any thread.
class WindowWatch final : public lumenio::PhysicalMemory {
  public:
    explicit WindowWatch(lumenio::PhysicalMemory& inner) : inner_(inner) {}
    std::uint8_t read(std::uint32_t address) noexcept override { return inner_.read(address); }
    void write(std::uint32_t address, std::uint8_t value) noexcept override {
        if (address >= kWorkingBase + lumenio::window::kExtent &&
            address < kWorkingBase + 0x10000) {
            beyond_.fetch_add(1, std::memory_order_relaxed);
        }
        inner_.write(address, value);
    }
    [[nodiscard]] std::uint64_t beyond() const { return beyond_.load(); }

  private:
    lumenio::PhysicalMemory& inner_;
    std::atomic<std::uint64_t> beyond_{0};
};

TEST(ConcurrentOverflowSlot, CallsOnOneWindowSurviveRegistrationsOfAnother) {
    constexpr int kRounds = 80000;
    Card working;
    working.setInput({0x00, std::vector<std::uint8_t>(512, 0x42), std::nullopt});
    working.setInput2({0x00, std::vector<std::uint8_t>(512, 0x24), std::nullopt});
    MemoryBus bus;
    bus.attach(static_cast<std::uint32_t>(kWorking), working);
    PortBus ports;
    WindowWatch memory(bus);
    Library library(ports, memory);
    for (const std::int32_t window : kAssigned) {
        library.DMXINIT(window, 512, 1);
    }
    library.DMXINIT(kWorking, kFewLevels, 1);

    std::atomic<bool> done{false};
    std::latch start(2);
    std::thread registering([&] {
        start.arrive_and_wait();
        for (std::int32_t i = 0; !done.load(std::memory_order_relaxed); ++i) {
            library.DMXINIT(kRegistering, (i & 1) != 0 ? kTooManyLevels : kFewLevels, 1);
        }
    });
    // Exactly the room the header asks for, on the heap, so that a read past
    // it is seen.
    std::vector<std::int32_t> levels(LUMENIO_MAX_LEVELS, 0x11);
    std::int32_t longest = 0;
    start.arrive_and_wait();
    for (int round = 0; round < kRounds; ++round) {
        std::int32_t result = -1;
        std::int32_t flag = -1;
        std::int32_t startCode = -1;
        std::int32_t count = -1;
        library.DMXSEND(kWorking, levels.data());
        library.DMXSEND2(kWorking, levels.data());
        if (round % 16 != 0) {
            continue; // the sends are where a count read twice does harm
        }
        library.DMXDRIVE(kWorking, 0, result);
        library.DMXDRIVE2(kWorking, 0, result);
        library.DMXSENSE(kWorking, result, flag);
        library.DMXCAPTURE(kWorking, startCode, count, levels.data());
        longest = std::max(longest, count);
        library.DMXCAPTURE2(kWorking, startCode, count, levels.data());
        longest = std::max(longest, count);
    }
    done.store(true);
    registering.join();

    EXPECT_EQ(memory.beyond(), 0U) << "a send ran past its level buffer";
    EXPECT_LE(longest, LUMENIO_MAX_LEVELS);
}

} // namespace
