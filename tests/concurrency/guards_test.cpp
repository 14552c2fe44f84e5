// Threads against one Library over thread-safe simulated boxes and cards.
//
// Guards: of simultaneous calls of one guarded export, each on its own
// interface, exactly one proceeds and the others are refused without a trace.
// The calls are made simultaneous by a gate in the seams: the first call to
// reach the hardware is held there until every other thread has returned.
//
// Sessions: one thread per interface runs whole sessions (register, sense,
// identify, start, send, capture, timing, revision) at the same time as the
// others; every unguarded call succeeds as on its own, and nothing races
// (the tsan preset runs this suite under the thread sanitizer).
#include <lumenio/library.hpp>
#include <lumenio/sim/box.hpp>
#include <lumenio/sim/bus.hpp>
#include <lumenio/sim/card.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using lumenio::Guard;
using lumenio::Library;
using namespace lumenio::sim;

constexpr std::array<std::int32_t, 3> kBoxes = lumenio::kLptBases;
// Three assignable card slots and one window for the overflow slot.
constexpr std::array<std::int32_t, 4> kCards{0xD00, 0xE00, 0xF00, 0xC80};
constexpr std::int32_t kChannels = 24;
constexpr std::int32_t kSentinel = 0x5A5A5A5A;

/// Holds the first thread that reaches the hardware while armed, until
/// release(); counts every access made by any other thread meanwhile.
class Gate {
  public:
    void arm() {
        const std::lock_guard lock(mutex_);
        armed_ = true;
        holding_ = false;
        released_ = false;
        others_ = 0;
    }
    /// Waits until a thread is held (false after a long wait).
    bool waitHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return holding_; });
    }
    void release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        armed_ = false;
        changed_.notify_all();
    }
    [[nodiscard]] int others() {
        const std::lock_guard lock(mutex_);
        return others_;
    }

    void onAccess() {
        std::unique_lock lock(mutex_);
        if (!armed_) {
            return;
        }
        if (!holding_) {
            holding_ = true;
            holder_ = std::this_thread::get_id();
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        } else if (holder_ != std::this_thread::get_id()) {
            ++others_; // a second call got past its guard
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool holding_ = false;
    bool released_ = false;
    std::thread::id holder_;
    int others_ = 0;
};

class GatedPorts final : public lumenio::PortIo {
  public:
    GatedPorts(lumenio::PortIo& inner, Gate& gate) : inner_(inner), gate_(gate) {}
    std::uint8_t in(std::uint16_t address) noexcept override {
        gate_.onAccess();
        return inner_.in(address);
    }
    void out(std::uint16_t address, std::uint8_t value) noexcept override {
        gate_.onAccess();
        inner_.out(address, value);
    }

  private:
    lumenio::PortIo& inner_;
    Gate& gate_;
};

class GatedMemory final : public lumenio::PhysicalMemory {
  public:
    GatedMemory(lumenio::PhysicalMemory& inner, Gate& gate) : inner_(inner), gate_(gate) {}
    std::uint8_t read(std::uint32_t address) noexcept override {
        gate_.onAccess();
        return inner_.read(address);
    }
    void write(std::uint32_t address, std::uint8_t value) noexcept override {
        gate_.onAccess();
        inner_.write(address, value);
    }

  private:
    lumenio::PhysicalMemory& inner_;
    Gate& gate_;
};

/// Three boxes and four cards on their buses, behind the gate, with one
/// Library over them and every interface registered.
struct Rig {
    std::array<Box, 3> boxes{Box(behaviourFor({})), Box(behaviourFor({})), Box(behaviourFor({}))};
    std::array<Card, 4> cards{Card{}, Card{}, Card{}, Card{}};
    PortBus ports;
    MemoryBus memory;
    Gate gate;
    GatedPorts gatedPorts{ports, gate};
    GatedMemory gatedMemory{memory, gate};
    Library library{gatedPorts, gatedMemory};

    Rig() {
        for (std::size_t i = 0; i < kBoxes.size(); ++i) {
            ports.attach(static_cast<std::uint16_t>(kBoxes[i]), boxes[i]);
        }
        for (std::size_t i = 0; i < kCards.size(); ++i) {
            memory.attach(static_cast<std::uint32_t>(kCards[i]), cards[i]);
            cards[i].setInput({0x00, std::vector<std::uint8_t>(kChannels, 0x42), std::nullopt});
            cards[i].setInput2({0x00, std::vector<std::uint8_t>(kChannels, 0x24), std::nullopt});
        }
        for (const std::int32_t port : kBoxes) {
            library.DMXINIT(port, kChannels, 1);
        }
        for (const std::int32_t port : kCards) {
            library.DMXINIT(port, kChannels, 1);
        }
    }

    void allGuardsFree() const {
        for (std::size_t g = 0; g < lumenio::kGuardCount; ++g) {
            EXPECT_EQ(library.busyGuard(static_cast<Guard>(g)), 0) << "guard " << g;
        }
    }
};

/// What one thread's call left behind: its outputs and its level array.
struct Outputs {
    std::array<std::int32_t, 2> values{kSentinel, kSentinel};
    std::vector<std::int32_t> levels = std::vector<std::int32_t>(LUMENIO_MAX_LEVELS, kSentinel);
    [[nodiscard]] bool untouched() const {
        auto isSentinel = [](std::int32_t v) { return v == kSentinel; };
        return std::ranges::all_of(values, isSentinel) && std::ranges::all_of(levels, isSentinel);
    }
};

struct GuardedCase {
    const char* name;
    std::vector<std::int32_t> ports;
    std::function<void(Library&, std::int32_t, Outputs&)> call;
};

std::vector<std::int32_t> allInterfaces() {
    std::vector<std::int32_t> all(kBoxes.begin(), kBoxes.end());
    all.insert(all.end(), kCards.begin(), kCards.end());
    return all;
}

std::vector<GuardedCase> guardedCases() {
    const std::vector<std::int32_t> cards(kCards.begin(), kCards.end());
    return {
        {"DMXSEND", allInterfaces(),
         [](Library& l, std::int32_t port, Outputs& o) {
             std::vector<std::int32_t> frame(kChannels, 0x11);
             l.DMXSEND(port, frame.data());
             o.values[0] = 1; // the caller's own mark: sends have no outputs
         }},
        {"DMXSEND2", cards,
         [](Library& l, std::int32_t port, Outputs& o) {
             std::vector<std::int32_t> frame(kChannels, 0x22);
             l.DMXSEND2(port, frame.data());
             o.values[0] = 1;
         }},
        {"DMXSENSE", allInterfaces(),
         [](Library& l, std::int32_t port, Outputs& o) {
             l.DMXSENSE(port, o.values[0], o.values[1]);
         }},
        {"DMXCAPTURE", allInterfaces(),
         [](Library& l, std::int32_t port, Outputs& o) {
             l.DMXCAPTURE(port, o.values[0], o.values[1], o.levels.data());
         }},
        {"DMXCAPTURE2", cards,
         [](Library& l, std::int32_t port, Outputs& o) {
             l.DMXCAPTURE2(port, o.values[0], o.values[1], o.levels.data());
         }},
    };
}

// Sends have no outputs, so a refused send is told apart by the interface:
// it received no level byte.
std::uint64_t levelBytesSeen(const Rig& rig, std::int32_t port) {
    const auto i = lumenio::lptIndex(port);
    return i ? rig.boxes[*i].strobeCount() : 0;
}

TEST(ConcurrentGuards, OfSimultaneousCallsOfOneGuardedExportExactlyOneProceeds) {
    constexpr int kRounds = 12;
    for (const GuardedCase& c : guardedCases()) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < kRounds; ++round) {
            Rig rig;
            const std::size_t n = c.ports.size();
            std::vector<Outputs> outputs(n);
            std::vector<std::thread> threads;
            std::atomic<std::size_t> returned{0};
            std::latch start(static_cast<std::ptrdiff_t>(n));
            rig.gate.arm();
            for (std::size_t t = 0; t < n; ++t) {
                threads.emplace_back([&, t] {
                    start.arrive_and_wait();
                    Outputs mine;
                    c.call(rig.library, c.ports[t], mine);
                    outputs[t] = mine;
                    returned.fetch_add(1);
                });
            }
            ASSERT_TRUE(rig.gate.waitHeld()) << "no call reached the hardware";
            // The held call keeps its guard; every other call must come back.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (returned.load() < n - 1 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            EXPECT_EQ(returned.load(), n - 1) << "a refused call did not return at once";
            EXPECT_EQ(rig.gate.others(), 0) << "a second call reached the hardware";
            rig.gate.release();
            for (std::thread& thread : threads) {
                thread.join();
            }
            rig.allGuardsFree();

            // Exactly one call wrote its outputs (a send: marked by the
            // caller, so checked through the hardware below).
            std::size_t wrote = 0;
            for (std::size_t t = 0; t < n; ++t) {
                const bool sendCase = std::string(c.name).rfind("DMXSEND", 0) == 0;
                if (sendCase) {
                    continue;
                }
                wrote += outputs[t].untouched() ? 0U : 1U;
            }
            if (std::string(c.name) == "DMXSEND") {
                std::uint64_t boxesFed = 0;
                for (const std::int32_t port : kBoxes) {
                    boxesFed += levelBytesSeen(rig, port) > 0 ? 1U : 0U;
                }
                std::size_t cardsFed = 0;
                for (const Card& card : rig.cards) {
                    cardsFed += card.levels200()[0] == 0x11 ? 1U : 0U;
                }
                EXPECT_EQ(boxesFed + cardsFed, 1U);
            } else if (std::string(c.name) == "DMXSEND2") {
                std::size_t cardsFed = 0;
                for (const Card& card : rig.cards) {
                    cardsFed += card.levels400()[0] == 0x22 ? 1U : 0U;
                }
                EXPECT_EQ(cardsFed, 1U);
            } else {
                EXPECT_EQ(wrote, 1U);
            }
        }
    }
}

TEST(ConcurrentGuards, DifferentGuardedExportsRunSideBySide) {
    // While a DMXSEND is held inside the hardware, DMXSEND2, DMXSENSE and
    // DMXCAPTURE2 on other interfaces run to completion: each has a guard
    // of its own.
    Rig rig;
    rig.gate.arm();
    std::thread held([&] {
        std::vector<std::int32_t> frame(kChannels, 0x11);
        rig.library.DMXSEND(0xD00, frame.data());
    });
    ASSERT_TRUE(rig.gate.waitHeld());
    std::vector<std::int32_t> frame(kChannels, 0x22);
    Outputs sense;
    Outputs capture2;
    std::thread send2([&] { rig.library.DMXSEND2(0xE00, frame.data()); });
    std::thread senser([&] { rig.library.DMXSENSE(0x378, sense.values[0], sense.values[1]); });
    std::thread capturer([&] {
        rig.library.DMXCAPTURE2(0xF00, capture2.values[0], capture2.values[1],
                                capture2.levels.data());
    });
    for (std::thread* t : {&send2, &senser, &capturer}) {
        t->join();
    }
    EXPECT_GT(rig.gate.others(), 0);
    EXPECT_EQ(rig.cards[1].levels400()[0], 0x22);
    EXPECT_EQ(sense.values[0], 0);
    EXPECT_EQ(capture2.values[1], kChannels);
    EXPECT_EQ(rig.library.busyGuard(Guard::DMXSEND), 1); // still held
    rig.gate.release();
    held.join();
    EXPECT_EQ(rig.cards[0].levels200()[0], 0x11);
    rig.allGuardsFree();
}

// A box that takes no identification request is sensed instead; that sense
// must happen even while another thread is inside DMXSENSE, on another port
// or on the same one. A refused sense would leave the caller's presets
// (result 0) to be read as an answer: kind 1 or 2 and the fast link set for
// a port where nothing answers.
TEST(ConcurrentGuards, IdentificationFallbackSensesWhileAnotherThreadSenses) {
    struct Row {
        const char* name;
        std::int32_t otherPort; ///< where the other thread's DMXSENSE is held
        std::int32_t presetKind;
    };
    const std::vector<Row> rows = {
        {"two ports", 0x278, 0},
        {"two ports, kind preset", 0x278, LUMENIO_KIND_BOX_FAST},
        {"one port", 0x378, 0},
        {"one port, kind preset", 0x378, LUMENIO_KIND_BOX_SENSED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        const std::size_t i = *lumenio::lptIndex(0x378);
        rig.boxes[i].setFault(BoxFault::NotTaken); // answers nothing
        rig.gate.arm();
        std::int32_t otherResult = kSentinel;
        std::int32_t otherFlag = kSentinel;
        std::thread other([&] { rig.library.DMXSENSE(row.otherPort, otherResult, otherFlag); });
        ASSERT_TRUE(rig.gate.waitHeld());
        ASSERT_EQ(rig.library.busyGuard(Guard::DMXSENSE), 1);

        std::int32_t result = 0; // presets a caller may well use
        std::int32_t kind = row.presetKind;
        std::int32_t major = kSentinel;
        std::int32_t minor = kSentinel;
        std::int32_t number = kSentinel;
        rig.library.DMXIDENT(0x378, result, kind, major, minor, number);
        rig.gate.release();
        other.join();

        EXPECT_EQ(result, NOT_RESPONDING) << std::hex << result;
        EXPECT_EQ(kind, LUMENIO_KIND_NONE);
        EXPECT_EQ(rig.library.slots().lpt[i].fastLink, 0) << "taken for a fast link";
        EXPECT_EQ(rig.library.slots().lpt[i].online, 0) << "its first sense had no answer";
        rig.allGuardsFree();
    }
}

TEST(ConcurrentSessions, ThreadsOnDifferentInterfacesDoNotDisturbEachOther) {
    Rig rig;
    constexpr int kSessions = 40;
    std::vector<std::string> failures(kBoxes.size() + kCards.size());
    std::vector<std::thread> threads;
    std::latch start(static_cast<std::ptrdiff_t>(failures.size()));

    auto boxSession = [&](std::size_t index, std::int32_t port) {
        std::string& failure = failures[index];
        start.arrive_and_wait();
        for (int s = 0; s < kSessions && failure.empty(); ++s) {
            std::int32_t result = kSentinel;
            std::int32_t kind = kSentinel;
            std::int32_t major = 0;
            std::int32_t minor = 0;
            std::int32_t number = 0;
            rig.library.DMXINIT(port, kChannels, 0);
            rig.library.DMXIDENT(port, result, kind, major, minor, number);
            if (result != 0 || kind != LUMENIO_KIND_BOX) {
                failure = "DMXIDENT on a healthy box failed";
            }
            rig.library.DMXSTANDARD(port);
            rig.library.DMXDRIVE(port, 0x1FF, result);
            if (result != LUMENIO_DRIVE_STARTED) {
                failure = "DMXDRIVE on a healthy box failed";
            }
            std::vector<std::int32_t> frame(kChannels, static_cast<std::int32_t>(port & 0xFF));
            rig.library.DMXSEND(port, frame.data()); // may be refused: another thread sends
            std::int32_t length = 0;
            std::vector<std::int32_t> text(LUMENIO_MAX_REPLY_LENGTH, 0);
            rig.library.DMXREV(port, length, text.data());
            if (length != 30) {
                failure = "DMXREV on a healthy box failed";
            }
            std::int32_t sense = kSentinel;
            std::int32_t flag = kSentinel;
            rig.library.DMXSENSE(port, sense, flag); // may be refused
            if (sense != kSentinel && sense != 0) {
                failure = "DMXSENSE reported an error on a healthy box";
            }
        }
    };
    auto cardSession = [&](std::size_t index, std::int32_t port) {
        std::string& failure = failures[index];
        start.arrive_and_wait();
        for (int s = 0; s < kSessions && failure.empty(); ++s) {
            std::int32_t result = kSentinel;
            std::int32_t kind = kSentinel;
            std::int32_t major = 0;
            std::int32_t minor = 0;
            std::int32_t number = 0;
            rig.library.DMXINIT(port, kChannels, 0);
            rig.library.DMXIDENT(port, result, kind, major, minor, number);
            if (result != 0 || kind != LUMENIO_KIND_CARD) {
                failure = "DMXIDENT on a healthy card failed";
            }
            rig.library.DMXRELAX(port);
            rig.library.DMXDRIVE2(port, 7, result);
            std::vector<std::int32_t> frame(kChannels, static_cast<std::int32_t>(port >> 4));
            rig.library.DMXSEND(port, frame.data());
            rig.library.DMXSEND2(port, frame.data());
            std::int32_t startCode = kSentinel;
            std::int32_t count = kSentinel;
            std::vector<std::int32_t> levels(LUMENIO_MAX_LEVELS, 0);
            rig.library.DMXCAPTURE2(port, startCode, count, levels.data());
            if (count != kSentinel && count != kChannels) {
                failure = "DMXCAPTURE2 on a healthy card failed";
            }
            std::int32_t length = 0;
            std::vector<std::int32_t> text(LUMENIO_MAX_REPLY_LENGTH, 0);
            rig.library.DMXREV(port, length, text.data());
            if (length != 15) {
                failure = "DMXREV on a healthy card failed";
            }
        }
    };
    for (std::size_t i = 0; i < kBoxes.size(); ++i) {
        threads.emplace_back(boxSession, i, kBoxes[i]);
    }
    for (std::size_t i = 0; i < kCards.size(); ++i) {
        threads.emplace_back(cardSession, kBoxes.size() + i, kCards[i]);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t i = 0; i < failures.size(); ++i) {
        EXPECT_EQ(failures[i], "") << "interface " << i;
    }
    rig.allGuardsFree();
    for (const lumenio::LptSlot& slot : rig.library.slots().lpt) {
        EXPECT_EQ(slot.errorBits, 0);
    }
    for (const Box& box : rig.boxes) {
        EXPECT_EQ(box.overruns(), 0U);
    }
}

} // namespace
