// lumenio-soak: a long run of frames through the simulated box with faults
// injected at random (seeded), to show that every frame the box does not
// receive is reported to the application, and that nothing else goes wrong.
//
// Per frame: maybe inject a fault, DMXSEND the frame, DMXSENSE (which reports
// LINK_SEND_TIMEOUT, or NOT_RESPONDING when the box is gone), clear the
// fault, and DMXINIT again after a report (the sticky bits clear only there).
// The box checks every completed frame against what was sent.
//
// Faults:
//   slow        the box holds Busy low for up to 200 reads after each byte:
//               within the polling budget, so the frame must arrive;
//   busy-stuck  Busy never reads ready: the first wait times out;
//   stops-ready the box stops being ready after a random number of bytes
//               of the frame: a wait times out mid-frame;
//   unplugged   the box floats for the frame and the sense after it.
// The three hard faults each cost a full polling budget (2,097,151 Status
// reads), so they are kept rare.
//
//     lumenio-soak [--frames N] [--channels C] [--seed S]
#include <lumenio/library.hpp>
#include <lumenio/sim/box.hpp>
#include <lumenio/sim/rig.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using lumenio::sim::Box;
using lumenio::sim::BoxFault;

constexpr std::int32_t kBase = 0x378;

enum Fault : std::uint8_t { None, Slow, BusyStuck, StopsReady, Unplugged, kFaultKinds };
constexpr std::array<const char*, kFaultKinds> kFaultNames{"none", "slow", "busy-stuck",
                                                           "stops-ready", "unplugged"};

/// xorshift64*: fast, and the same sequence on every platform.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    std::uint64_t next() {
        state_ ^= state_ >> 12U;
        state_ ^= state_ << 25U;
        state_ ^= state_ >> 27U;
        return state_ * 0x2545F4914F6CDD1DULL;
    }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }

  private:
    std::uint64_t state_;
};

struct Options {
    std::uint64_t frames = 1'000'000;
    std::int32_t channels = 24;
    std::uint64_t seed = 1;
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            return false;
        }
        if (i + 1 >= argc) {
            return false;
        }
        const char* value = argv[++i];
        if (arg == "--frames") {
            options.frames = std::strtoull(value, nullptr, 0);
        } else if (arg == "--channels") {
            options.channels = static_cast<std::int32_t>(std::strtol(value, nullptr, 0));
        } else if (arg == "--seed") {
            options.seed = std::strtoull(value, nullptr, 0);
        } else {
            return false;
        }
    }
    return options.channels >= 1 && options.channels <= 512;
}

/// Which fault the next frame gets: about 1 in 100 slow, 1 in 20,000 of
/// each hard fault.
Fault pickFault(Random& random) {
    const std::uint32_t roll = random.below(1'000'000);
    if (roll < 50) {
        return BusyStuck;
    }
    if (roll < 100) {
        return StopsReady;
    }
    if (roll < 150) {
        return Unplugged;
    }
    if (roll < 10'150) {
        return Slow;
    }
    return None;
}

/// What the soak counted.
struct Tally {
    std::array<std::uint64_t, kFaultKinds> injected{};
    std::array<std::uint64_t, kFaultKinds> lostBy{};
    std::uint64_t delivered = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t notResponding = 0;
    std::uint64_t lost = 0;
    std::uint64_t lostReported = 0;
    std::uint64_t lostSilently = 0;
    std::uint64_t falseReports = 0;
    std::uint64_t corrupt = 0;
    std::uint64_t reinits = 0;
};

/// Sets up `fault` on the box for the next frame.
void inject(Box& box, Fault fault, Random& random, std::int32_t channels) {
    switch (fault) {
    case Slow:
        box.setTiming(
            {.ackDelay = random.below(4), .busyReads = 1, .byteBusyReads = 1 + random.below(200)});
        break;
    case BusyStuck:
        box.setFault(BoxFault::BusyStuckLow);
        break;
    case StopsReady:
        box.setFault(BoxFault::StopsReadyAfter, random.below(static_cast<std::uint32_t>(channels)));
        break;
    case Unplugged:
        box.setFault(BoxFault::Unplugged);
        break;
    default:
        break;
    }
}

/// Takes the frame's fault off the box again.
void takeOff(Box& box, Fault fault) {
    if (fault == Slow) {
        box.setTiming({});
    } else if (fault != None) {
        box.clearFault();
    }
}

/// Counts one frame: whether it arrived, and what DMXSENSE reported.
void count(Tally& tally, Fault fault, bool delivered, std::int32_t senseResult) {
    const bool timedOut = (senseResult & LINK_SEND_TIMEOUT) != 0;
    const bool gone = (senseResult & NOT_RESPONDING) != 0;
    tally.timeouts += timedOut ? 1 : 0;
    tally.notResponding += gone ? 1 : 0;
    if (delivered) {
        ++tally.delivered;
        tally.falseReports += senseResult != 0 ? 1 : 0;
    } else {
        ++tally.lost;
        ++tally.lostBy[fault];
        if (senseResult != 0) {
            ++tally.lostReported;
        } else {
            ++tally.lostSilently;
        }
    }
}

void printReport(const Options& options, const Tally& tally, std::uint64_t overruns,
                 double seconds) {
    std::printf("lumenio soak: %llu frames of %d channels through the simulated box, seed %llu\n",
                static_cast<unsigned long long>(options.frames), options.channels,
                static_cast<unsigned long long>(options.seed));
    std::printf("  frames sent            %llu\n", static_cast<unsigned long long>(options.frames));
    std::printf("  frames delivered       %llu\n",
                static_cast<unsigned long long>(tally.delivered));
    std::printf("  faults injected        %llu\n",
                static_cast<unsigned long long>(options.frames - tally.injected[None]));
    for (std::size_t f = Slow; f < kFaultKinds; ++f) {
        std::printf("    %-12s         %llu (frames lost: %llu)\n", kFaultNames[f],
                    static_cast<unsigned long long>(tally.injected[f]),
                    static_cast<unsigned long long>(tally.lostBy[f]));
    }
    std::printf("  timeouts recorded      %llu (LINK_SEND_TIMEOUT via DMXSENSE)\n",
                static_cast<unsigned long long>(tally.timeouts));
    std::printf("  not responding         %llu (NOT_RESPONDING via DMXSENSE)\n",
                static_cast<unsigned long long>(tally.notResponding));
    std::printf("  frames lost            %llu\n", static_cast<unsigned long long>(tally.lost));
    std::printf("    reported             %llu\n",
                static_cast<unsigned long long>(tally.lostReported));
    std::printf("    not reported         %llu\n",
                static_cast<unsigned long long>(tally.lostSilently));
    std::printf("  reports without loss   %llu\n",
                static_cast<unsigned long long>(tally.falseReports));
    std::printf("  corrupt frames         %llu\n", static_cast<unsigned long long>(tally.corrupt));
    std::printf("  bytes strobed unready  %llu\n", static_cast<unsigned long long>(overruns));
    std::printf("  re-registrations       %llu\n", static_cast<unsigned long long>(tally.reinits));
    std::printf("  crashes                0\n");
    std::printf("  time                   %.1f s (%.1f us per frame)\n", seconds,
                seconds * 1e6 / static_cast<double>(options.frames ? options.frames : 1));
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        (void)std::fprintf(stderr,
                           "usage: lumenio-soak [--frames N] [--channels 1-512] [--seed S]\n"
                           "  defaults: 1000000 frames of 24 channels, seed 1\n");
        return 2;
    }

    lumenio::sim::BoxBehaviour behaviour;
    behaviour.frameLength = static_cast<std::size_t>(options.channels);
    behaviour.rawLimit = 0; // the box checks frames itself; keep no raw stream
    // One box and no card, unsynchronised: the soak runs on one thread.
    lumenio::sim::Rig rig(lumenio::sim::RigLayout{.bases = {kBase},
                                                  .windows = {},
                                                  .boxSync = lumenio::sim::Sync::Unlocked,
                                                  .cardSync = lumenio::sim::Sync::Unlocked,
                                                  .box = behaviour,
                                                  .card = {}});
    Box& box = *rig.box(kBase);
    lumenio::Library library(rig.ports(), rig.memory());

    // The frame in flight, and whether the box received it intact.
    Tally tally;
    std::vector<std::int32_t> levels(static_cast<std::size_t>(options.channels));
    bool delivered = false;
    box.setFrameCallback([&](const Box::Universe& universe) {
        bool same = true;
        for (std::size_t i = 0; i < levels.size(); ++i) {
            same = same && universe[i] == static_cast<std::uint8_t>(levels[i]);
        }
        delivered = same;
        tally.corrupt += same ? 0 : 1;
    });

    library.DMXINIT(kBase, options.channels, 1);
    std::int32_t senseResult = 0;
    std::int32_t senseFlag = 0;

    Random random(options.seed);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t frame = 0; frame < options.frames; ++frame) {
        for (std::int32_t& level : levels) {
            level = static_cast<std::int32_t>(random.below(256));
        }
        const Fault fault = pickFault(random);
        ++tally.injected[fault];
        inject(box, fault, random, options.channels);

        delivered = false;
        library.DMXSEND(kBase, levels.data());
        senseResult = 0;
        library.DMXSENSE(kBase, senseResult, senseFlag);

        takeOff(box, fault);
        count(tally, fault, delivered, senseResult);
        if (senseResult != 0) {
            library.DMXINIT(kBase, options.channels, 1); // clears the sticky bits
            box.startFrame();
            ++tally.reinits;
        }
        if (frame % 4096 == 0) {
            box.clearRecord();
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printReport(options, tally, box.overruns(), seconds);

    const bool ok = tally.lostSilently == 0 && tally.falseReports == 0 && tally.corrupt == 0 &&
                    box.overruns() == 0;
    if (!ok) {
        std::printf(
            "FAIL: a frame was lost without a report, reported without loss, or corrupted\n");
    }
    return ok ? 0 : 1;
}
