// lumenio-bench cases over the simulated hardware: frames per second of 512
// channels through the library and the simulated box or card, and through
// the simulated drop-in library's exports. They report items per second (one
// item = one frame) and have no reference side: what they time is the
// simulator, which the tests, the tool's and the bridge's --sim, the soak,
// the fuzzer's neighbours and applications' test suites run on.
//
// As the pairs do, each case checks one frame before timing: the box saw
// exactly the caller's levels, or the capture returned exactly the box's.
#include "sim_cases.hpp"

#include <lumenio.h>
#include <lumenio/library.hpp>
#include <lumenio/sim/rig.hpp>
#include <lumenio_sim.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace lumenio::bench {
namespace {

// Each case builds its simulated hardware, passes one frame through it as a check, then repeats
// the same library call in the timed loop and reports the iterations as items. The sim/ cases each
// own a SimRig, so they share no state. The dropin/ cases go through the exports' process-wide
// library, which startDropIn resets first. Google Benchmark may call a case several times while it
// looks for an iteration count, so setup and check must be repeatable; both stay outside the timed
// loop.
constexpr std::int32_t kChannels = 512;
constexpr std::int32_t kBoxBase = 0x378;
constexpr std::int32_t kCardWindow = 0xD00;

// Ends the whole benchmark process, not just the one case, so no timing is reported for a path
// that moved wrong data.
[[noreturn]] void fail(const char* name, const char* what) {
    (void)std::fprintf(stderr, "lumenio-bench: %s: %s\n", name, what);
    std::abort();
}

// Stays active in every build, unlike assert, which NDEBUG removes.
void expect(const char* name, bool ok, const char* what) {
    if (!ok) {
        fail(name, what);
    }
}

// Builds a repeatable test frame. The cases pass different seeds, so their frames differ from one
// another.
std::array<std::int32_t, kChannels> levelsFor(std::uint32_t seed) {
    std::array<std::int32_t, kChannels> levels{};
    for (std::size_t i = 0; i < levels.size(); ++i) {
        // The mask keeps levels in 0 to 255. With seed 0, channel index 0 gets 3, index 36 gets
        // 255, and index 37 gets 262 & 0xFF = 6. As 7 is odd, the pattern takes all 256 values
        // before it repeats at index 256, so a frame shifted by a few channels fails the
        // comparison.
        levels[i] = static_cast<std::int32_t>((i * 7 + 3 + seed) & 0xFFU);
    }
    return levels;
}

// Narrows a frame to the byte form that the simulated inputs take. Nothing is lost, because
// levelsFor yields only 0 to 255.
std::vector<std::uint8_t> bytesOf(const std::array<std::int32_t, kChannels>& levels) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(levels.size());
    for (const std::int32_t level : levels) {
        bytes.push_back(static_cast<std::uint8_t>(level));
    }
    return bytes;
}

// Call this after the timed loop, when state.iterations() holds the number of frames that were
// run.
void framesPerSecond(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

/// A library over a rig of one box at 0x378 and one card at window 0xD00,
/// both registered for 512 channels and started.
struct SimRig {
    // The order of these two members matters: library is built from rig's ports and memory, so rig
    // must be constructed first and destroyed last.
    sim::Rig rig;
    Library library;

    explicit SimRig(sim::Sync sync)
        : rig(sim::RigLayout{.bases = {static_cast<std::uint16_t>(kBoxBase)},
                             .windows = {static_cast<std::uint32_t>(kCardWindow)},
                             .boxSync = sync,
                             .cardSync = sync}),
          library(rig.ports(), rig.memory()) {
        std::int32_t result = -1;
        // Each interface is registered by DMXINIT before DMXDRIVE starts it, and both take the
        // same channel count, so the box and card cases time frames of equal length.
        for (const std::int32_t port : {kBoxBase, kCardWindow}) {
            library.DMXINIT(port, kChannels, 0);
            library.DMXDRIVE(port, 0, result);
        }
    }
    // The lookup returns a pointer, which can be dereferenced here because the constructor's
    // layout put a box at this very base. card() relies on the layout's window in the same way.
    [[nodiscard]] sim::Box& box() const { return *rig.box(static_cast<std::uint16_t>(kBoxBase)); }
    [[nodiscard]] sim::Card& card() const {
        return *rig.card(static_cast<std::uint32_t>(kCardWindow));
    }
};

void sendBox(benchmark::State& state, const char* name, sim::Sync sync) {
    SimRig rig(sync);
    const auto levels = levelsFor(0);
    // Drops what registration and start left in the box's record, so that the check below looks at
    // the frame sent next.
    rig.box().clearRecord();
    rig.library.DMXSEND(kBoxBase, levels.data());
    const sim::Box::Universe seen = rig.box().universe();
    // The loop runs over the box's own buffer and indexes levels with it, so kChannels must not be
    // smaller than that buffer.
    for (std::size_t i = 0; i < seen.size(); ++i) {
        expect(name, seen[i] == static_cast<std::uint8_t>(levels[i]), "box saw other levels");
    }
    // Slot 0 belongs to base 0x378. Matching levels alone would not show a wait that timed out
    // during the send, so the error bits are checked too.
    expect(name, rig.library.slots().lpt[0].errorBits == 0, "send timed out");
    for ([[maybe_unused]] const auto& _ : state) {
        rig.library.DMXSEND(kBoxBase, levels.data());
    }
    framesPerSecond(state);
}

void captureBox(benchmark::State& state, const char* name, sim::Sync sync) {
    SimRig rig(sync);
    const auto sent = levelsFor(5);
    // The box is given the frame as input with start code 0, which the check after the capture
    // expects back.
    rig.box().setInputFrame(sim::InputFrame{0, bytesOf(sent)});
    std::array<std::int32_t, kChannels> levels{};
    // The outputs start at values the check rejects, so a capture that writes nothing cannot pass
    // as a good one.
    std::int32_t startCode = -1;
    std::int32_t levelCount = 0;
    rig.library.DMXCAPTURE(kBoxBase, startCode, levelCount, levels.data());
    expect(name, startCode == 0 && levelCount == kChannels && levels == sent, "frame not captured");
    for ([[maybe_unused]] const auto& _ : state) {
        rig.library.DMXCAPTURE(kBoxBase, startCode, levelCount, levels.data());
        // Makes the compiler treat the result as used, so the capture cannot be dropped from the
        // loop.
        benchmark::DoNotOptimize(levelCount);
    }
    framesPerSecond(state);
}

void sendCard(benchmark::State& state, const char* name, sim::Sync sync) {
    SimRig rig(sync);
    const auto levels = levelsFor(9);
    rig.library.DMXSEND(kCardWindow, levels.data());
    // Reads the levels back from the card itself, so the check covers the whole way from DMXSEND
    // through the memory window.
    const sim::Card::Buffer seen = rig.card().levels200();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        expect(name, seen[i] == static_cast<std::uint8_t>(levels[i]), "card holds other levels");
    }
    for ([[maybe_unused]] const auto& _ : state) {
        rig.library.DMXSEND(kCardWindow, levels.data());
    }
    framesPerSecond(state);
}

void captureCard(benchmark::State& state, const char* name, sim::Sync sync) {
    SimRig rig(sync);
    const auto sent = levelsFor(11);
    rig.card().setInput(sim::CardInput{0, bytesOf(sent), {}});
    std::array<std::int32_t, kChannels> levels{};
    std::int32_t startCode = -1;
    std::int32_t levelCount = 0;
    rig.library.DMXCAPTURE(kCardWindow, startCode, levelCount, levels.data());
    // Compares all 512 levels and the count; unlike the box case, the start code is not part of
    // this check.
    expect(name, levelCount == kChannels && levels == sent, "frame not captured");
    for ([[maybe_unused]] const auto& _ : state) {
        rig.library.DMXCAPTURE(kCardWindow, startCode, levelCount, levels.data());
        benchmark::DoNotOptimize(levelCount);
    }
    framesPerSecond(state);
}

// ---- the simulated drop-in library ----------------------------------------

/// The drop-in library's box at 0x378 (its default), registered and started.
void startDropIn(const char* name) {
    // The exports work on one library for the whole process, so without this reset a case would
    // start with the slots and input left by the case before it.
    lumenio_sim_reset();
    // The exports take every argument by address, so even constants need a variable of their own.
    std::int32_t port = kBoxBase;
    std::int32_t channels = kChannels;
    std::int32_t mode = 0;
    std::int32_t parameter = 0;
    std::int32_t result = -1;
    DMXINIT(&port, &channels, &mode);
    DMXDRIVE(&port, &parameter, &result);
    expect(name, result == 0, "drop-in box not started");
}

void dropInSendBox(benchmark::State& state) {
    const char* name = "dropin/send_box_512";
    startDropIn(name);
    std::int32_t port = kBoxBase;
    // Not const, because the export takes a pointer to non-const levels. The same holds for the
    // input frame in dropInCaptureBox.
    auto levels = levelsFor(3);
    DMXSEND(&port, levels.data());
    std::array<std::int32_t, kChannels> seen{};
    // The return value is the number of levels copied out, so it must be 512 before comparing the
    // whole arrays means anything.
    expect(name, lumenio_sim_box_levels(port, seen.data(), kChannels) == kChannels,
           "drop-in box kept no frame");
    expect(name, seen == levels, "drop-in box saw other levels");
    for ([[maybe_unused]] const auto& _ : state) {
        DMXSEND(&port, levels.data());
    }
    framesPerSecond(state);
}

void dropInCaptureBox(benchmark::State& state) {
    const char* name = "dropin/capture_box_512";
    startDropIn(name);
    std::int32_t port = kBoxBase;
    auto sent = levelsFor(13);
    // The input has to be set after startDropIn, whose reset comes first, and before the first
    // capture.
    expect(name, lumenio_sim_set_input(port, 0, sent.data(), kChannels) == 0, "input not set");
    std::array<std::int32_t, kChannels> levels{};
    std::int32_t startCode = -1;
    std::int32_t levelCount = 0;
    DMXCAPTURE(&port, &startCode, &levelCount, levels.data());
    expect(name, startCode == 0 && levelCount == kChannels && levels == sent, "frame not captured");
    for ([[maybe_unused]] const auto& _ : state) {
        DMXCAPTURE(&port, &startCode, &levelCount, levels.data());
        benchmark::DoNotOptimize(levelCount);
    }
    framesPerSecond(state);
}

} // namespace

void registerSimCases() {
    struct Case {
        const char* name;
        void (*run)(benchmark::State&);
    };
    // The lambdas capture nothing, so they convert to the plain function pointer in Case. Each
    // repeats its name because the benchmark function receives only the State, while a failed
    // check has to say which case it was. When renaming a case, change both strings.
    const std::array cases{
        Case{"sim/send_box_512",
             [](benchmark::State& s) { sendBox(s, "sim/send_box_512", sim::Sync::Locked); }},
        Case{"sim/send_box_512_unlocked",
             [](benchmark::State& s) {
                 sendBox(s, "sim/send_box_512_unlocked", sim::Sync::Unlocked);
             }},
        Case{"sim/capture_box_512",
             [](benchmark::State& s) { captureBox(s, "sim/capture_box_512", sim::Sync::Locked); }},
        Case{"sim/capture_box_512_unlocked",
             [](benchmark::State& s) {
                 captureBox(s, "sim/capture_box_512_unlocked", sim::Sync::Unlocked);
             }},
        Case{"sim/send_card_512",
             [](benchmark::State& s) { sendCard(s, "sim/send_card_512", sim::Sync::Locked); }},
        Case{
            "sim/capture_card_512",
            [](benchmark::State& s) { captureCard(s, "sim/capture_card_512", sim::Sync::Locked); }},
        Case{"dropin/send_box_512", dropInSendBox},
        Case{"dropin/capture_box_512", dropInCaptureBox},
    };
    for (const Case& c : cases) {
        benchmark::RegisterBenchmark(c.name, c.run)->Unit(benchmark::kMicrosecond);
    }
}

} // namespace lumenio::bench
