// lumenio-bench: the library's time per frame against a reference loop that
// makes exactly the same seam accesses. Every case comes as a pair,
// `<case>/library` and `<case>/reference`; bench/compare.py checks that the
// library's median stays within 10% of its reference. The sim/ and dropin/
// cases (sim_cases.cpp) time the simulated hardware in frames per second.
//
// Before timing, each benchmark runs one frame and aborts unless it made
// exactly the protocol's number of accesses and delivered the frame, so a
// fast result can never come from skipped work.
#include "reference.hpp"
#include "seams.hpp"
#include "sim_cases.hpp"

#include <lumenio/library.hpp>
#include <lumenio/registers.hpp>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace lumenio::bench {
namespace {

constexpr std::int32_t kChannels = 512;

// Accesses per frame, as the protocol fixes them.
// A level byte is one Data write, a Control read-modify-write (nStrobe set),
// eight Control reads and a Control write (nStrobe clear): 12 accesses.
constexpr std::uint64_t kStrobeAccesses = 1 + 2 + 8 + 1;
// Normal link: a Busy wait (one Status read when the box is ready) per byte.
constexpr std::uint64_t kSendBoxAccesses = kChannels * (1 + kStrobeAccesses);
// Fast link: one Busy wait per frame.
constexpr std::uint64_t kSendFastAccesses = 1 + kChannels * kStrobeAccesses;
// Card: one window write per channel.
constexpr std::uint64_t kSendCardAccesses = kChannels;
// Capture request: 3 nAck waits and 6 Control read-modify-writes; the Busy
// turn: 2 Status reads; the nError check: 1. Each byte (the start code and
// 512 levels) in nibble mode: 4 nAck waits, 4 Control read-modify-writes,
// 2 nibble samples and the end mark.
constexpr std::uint64_t kCaptureRequestAccesses = 3 + 6 * 2 + 2 + 1;
constexpr std::uint64_t kNibbleByteAccesses = 4 + 4 * 2 + 2 + 1;
constexpr std::uint64_t kCaptureBoxAccesses =
    kCaptureRequestAccesses + (1 + kChannels) * kNibbleByteAccesses;
// Card: command byte read and write, start code, two count bytes, 512 levels.
constexpr std::uint64_t kCaptureCardAccesses = 1 + 1 + 1 + 2 + kChannels;
// A wait that times out: the whole budget of Status reads.
constexpr std::uint64_t kTimeoutAccesses = kPollBudget;

[[noreturn]] void fail(const char* name, const std::string& what) {
    (void)std::fprintf(stderr, "lumenio-bench: %s: %s\n", name, what.c_str());
    std::abort();
}

void expectAccesses(const char* name, std::uint64_t made, std::uint64_t protocol) {
    if (made != protocol) {
        fail(name, "made " + std::to_string(made) + " accesses per frame, the protocol " +
                       std::to_string(protocol));
    }
}

void expect(const char* name, bool ok, const char* what) {
    if (!ok) {
        fail(name, what);
    }
}

std::array<std::int32_t, kChannels> frameLevels() {
    std::array<std::int32_t, kChannels> levels{};
    for (std::size_t i = 0; i < levels.size(); ++i) {
        levels[i] = static_cast<std::int32_t>((i * 7 + 3) & 0xFF);
    }
    return levels;
}

std::uint64_t sumOf(const std::array<std::int32_t, kChannels>& levels) {
    std::uint64_t sum = 0;
    for (const std::int32_t level : levels) {
        sum += static_cast<std::uint8_t>(level);
    }
    return sum;
}

/// A library over the benchmark seams, with the box at kBase and the card at
/// kWindowNumber registered for 512 channels and ready to send.
struct Rig {
    ScriptedPort port;
    WindowMemory memory;
    Library library{port, memory};

    Rig() {
        library.DMXINIT(kBase, kChannels, 1);
        library.DMXINIT(kWindowNumber, kChannels, 1);
        port.resetCounts();
    }

    /// Identifies the box as a fast-link box from an extended reply with
    /// 'P' at position 14.
    void makeFastLink(const char* name) {
        std::vector<std::uint8_t> tape;
        appendRequestAndTurn(tape);
        // An extended reply (lumenio/registers.hpp): no short-reply mark at
        // the kind position, the fast-link mark, the ident digits, the
        // version.
        namespace at = lumenio::reply;
        std::string reply(at::kMinorLowPosition + 1, '.');
        reply[at::kKindPosition] = 'X';
        reply[at::kFastLinkPosition] = static_cast<char>(at::kFastLinkMark);
        reply.replace(at::kFirstDigit, at::kLastDigit - at::kFirstDigit + 1, "12345");
        reply[at::kMajorPosition] = '1';
        reply[at::kMinorHighPosition] = '0';
        reply[at::kMinorLowPosition] = '2';
        for (std::size_t i = 0; i < reply.size(); ++i) {
            appendNibbleByte(tape, static_cast<std::uint8_t>(reply[i]), i + 1 == reply.size());
        }
        port.play(tape);
        std::int32_t result = -1;
        std::int32_t kind = 0;
        std::int32_t major = 0;
        std::int32_t minor = 0;
        std::int32_t number = 0;
        library.DMXIDENT(kBase, result, kind, major, minor, number);
        expect(name, result == 0 && kind == LUMENIO_KIND_BOX_FAST, "box not identified as fast");
        port.play({kReady});
        port.resetCounts();
    }
};

/// The box's ports as the reference loops see them: through the base class,
/// behind a pointer the compiler cannot see through, as the library does.
PortIo& opaque(PortIo& io) {
    PortIo* p = &io;
    benchmark::DoNotOptimize(p);
    return *p;
}
PhysicalMemory& opaque(PhysicalMemory& memory) {
    PhysicalMemory* p = &memory;
    benchmark::DoNotOptimize(p);
    return *p;
}

// ---- send_box_512 ------------------------------------------------------------

template <bool FastLink> void sendBoxLibrary(benchmark::State& state, const char* name) {
    Rig rig;
    if (FastLink) {
        rig.makeFastLink(name);
    }
    const auto levels = frameLevels();
    const std::uint64_t protocol = FastLink ? kSendFastAccesses : kSendBoxAccesses;
    rig.library.DMXSEND(kBase, levels.data());
    expectAccesses(name, rig.port.accesses(), protocol);
    expect(name, rig.port.dataSum() == sumOf(levels), "levels not delivered");
    expect(name, rig.library.slots().lpt[0].errorBits == 0, "send timed out");
    for ([[maybe_unused]] const auto& _ : state) {
        rig.library.DMXSEND(kBase, levels.data());
    }
    state.counters["accesses"] = static_cast<double>(protocol);
}

template <bool FastLink> void sendBoxReference(benchmark::State& state, const char* name) {
    Rig rig; // the same seams the library uses, unused by it here
    ScriptedPort& port = rig.port;
    PortIo& io = opaque(port);
    const auto levels = frameLevels();
    const std::uint64_t protocol = FastLink ? kSendFastAccesses : kSendBoxAccesses;
    auto* send = FastLink ? reference::sendBoxFast : reference::sendBoxNormal;
    send(io, levels.data(), kChannels);
    expectAccesses(name, port.accesses(), protocol);
    expect(name, port.dataSum() == sumOf(levels), "levels not delivered");
    for ([[maybe_unused]] const auto& _ : state) {
        benchmark::DoNotOptimize(send(io, levels.data(), kChannels));
    }
    state.counters["accesses"] = static_cast<double>(protocol);
}

void sendBox512Library(benchmark::State& state) {
    sendBoxLibrary<false>(state, "send_box_512/library");
}
void sendBox512Reference(benchmark::State& state) {
    sendBoxReference<false>(state, "send_box_512/reference");
}
void sendBoxFast512Library(benchmark::State& state) {
    sendBoxLibrary<true>(state, "send_box_512_fastlink/library");
}
void sendBoxFast512Reference(benchmark::State& state) {
    sendBoxReference<true>(state, "send_box_512_fastlink/reference");
}

// ---- send_card_512 -----------------------------------------------------------

void sendCard512Library(benchmark::State& state) {
    const char* name = "send_card_512/library";
    Rig rig;
    const auto levels = frameLevels();
    rig.library.DMXSEND(kWindowNumber, levels.data());
    expectAccesses(name, rig.memory.accesses(), kSendCardAccesses);
    expect(name, rig.memory.peek(window::kLevels200 + 511) == (levels[511] & 0xFF),
           "levels not delivered");
    for ([[maybe_unused]] const auto& _ : state) {
        rig.library.DMXSEND(kWindowNumber, levels.data());
    }
    state.counters["accesses"] = static_cast<double>(kSendCardAccesses);
}

void sendCard512Reference(benchmark::State& state) {
    const char* name = "send_card_512/reference";
    Rig rig;
    WindowMemory& memory = rig.memory;
    memory.resetCounts();
    PhysicalMemory& seam = opaque(memory);
    const auto levels = frameLevels();
    reference::sendCard(seam, levels.data(), kChannels);
    expectAccesses(name, memory.accesses(), kSendCardAccesses);
    expect(name, memory.peek(window::kLevels200 + 511) == (levels[511] & 0xFF),
           "levels not delivered");
    for ([[maybe_unused]] const auto& _ : state) {
        reference::sendCard(seam, levels.data(), kChannels);
        benchmark::ClobberMemory();
    }
    state.counters["accesses"] = static_cast<double>(kSendCardAccesses);
}

// ---- capture_box_512 ---------------------------------------------------------

/// Status reads of a capture of a start code 0 and the frame's levels.
std::vector<std::uint8_t> captureTape(const std::array<std::int32_t, kChannels>& levels) {
    std::vector<std::uint8_t> tape;
    appendRequestAndTurn(tape);
    tape.push_back(kReady); // nError 1: the box has a frame to send
    appendNibbleByte(tape, 0x00, false);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        appendNibbleByte(tape, static_cast<std::uint8_t>(levels[i]), i + 1 == levels.size());
    }
    return tape;
}

void expectCaptured(const char* name, std::int32_t levelCount,
                    const std::array<std::int32_t, kChannels>& got,
                    const std::array<std::int32_t, kChannels>& sent) {
    expect(name, levelCount == kChannels && got == sent, "frame not captured");
}

void captureBox512Library(benchmark::State& state) {
    const char* name = "capture_box_512/library";
    Rig rig;
    const auto sent = frameLevels();
    rig.port.play(captureTape(sent));
    std::array<std::int32_t, kChannels> levels{};
    std::int32_t startCode = -1;
    std::int32_t levelCount = 0;
    rig.library.DMXCAPTURE(kBase, startCode, levelCount, levels.data());
    expectAccesses(name, rig.port.accesses(), kCaptureBoxAccesses);
    expectCaptured(name, levelCount, levels, sent);
    for ([[maybe_unused]] const auto& _ : state) {
        rig.port.rewind();
        rig.library.DMXCAPTURE(kBase, startCode, levelCount, levels.data());
        benchmark::DoNotOptimize(levelCount);
    }
    state.counters["accesses"] = static_cast<double>(kCaptureBoxAccesses);
}

void captureBox512Reference(benchmark::State& state) {
    const char* name = "capture_box_512/reference";
    Rig rig; // the same seams the library uses, unused by it here
    ScriptedPort& port = rig.port;
    PortIo& io = opaque(port);
    const auto sent = frameLevels();
    port.play(captureTape(sent));
    std::array<std::int32_t, kChannels> levels{};
    std::int32_t startCode = -1;
    std::int32_t levelCount = 0;
    reference::captureBox(io, startCode, levelCount, levels.data());
    expectAccesses(name, port.accesses(), kCaptureBoxAccesses);
    expectCaptured(name, levelCount, levels, sent);
    for ([[maybe_unused]] const auto& _ : state) {
        port.rewind();
        reference::captureBox(io, startCode, levelCount, levels.data());
        benchmark::DoNotOptimize(levelCount);
    }
    state.counters["accesses"] = static_cast<double>(kCaptureBoxAccesses);
}

// ---- capture_card_512 --------------------------------------------------------

void fillCardFrame(WindowMemory& memory, const std::array<std::int32_t, kChannels>& levels) {
    memory.poke(window::kCount400, kChannels >> 8);
    memory.poke(window::kCount400 + 1, kChannels & 0xFF);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        memory.poke(static_cast<std::uint32_t>(window::kLevels400 + i),
                    static_cast<std::uint8_t>(levels[i]));
    }
    memory.resetCounts();
}

void captureCard512Library(benchmark::State& state) {
    const char* name = "capture_card_512/library";
    Rig rig;
    const auto sent = frameLevels();
    fillCardFrame(rig.memory, sent);
    std::array<std::int32_t, kChannels> levels{};
    std::int32_t startCode = -1;
    std::int32_t levelCount = 0;
    rig.library.DMXCAPTURE(kWindowNumber, startCode, levelCount, levels.data());
    expectAccesses(name, rig.memory.accesses(), kCaptureCardAccesses);
    expectCaptured(name, levelCount, levels, sent);
    for ([[maybe_unused]] const auto& _ : state) {
        rig.library.DMXCAPTURE(kWindowNumber, startCode, levelCount, levels.data());
        benchmark::DoNotOptimize(levelCount);
    }
    state.counters["accesses"] = static_cast<double>(kCaptureCardAccesses);
}

void captureCard512Reference(benchmark::State& state) {
    const char* name = "capture_card_512/reference";
    Rig rig;
    WindowMemory& memory = rig.memory;
    memory.resetCounts();
    PhysicalMemory& seam = opaque(memory);
    const auto sent = frameLevels();
    fillCardFrame(memory, sent);
    std::array<std::int32_t, kChannels> levels{};
    std::int32_t startCode = -1;
    std::int32_t levelCount = 0;
    reference::captureCard(seam, startCode, levelCount, levels.data());
    expectAccesses(name, memory.accesses(), kCaptureCardAccesses);
    expectCaptured(name, levelCount, levels, sent);
    for ([[maybe_unused]] const auto& _ : state) {
        reference::captureCard(seam, startCode, levelCount, levels.data());
        benchmark::DoNotOptimize(levelCount);
    }
    state.counters["accesses"] = static_cast<double>(kCaptureCardAccesses);
}

// ---- wait_timeout ------------------------------------------------------------

// A box that never signals ready: DMXSEND's first Busy wait uses its whole
// budget, records LINK_SEND_TIMEOUT and sends nothing.
void waitTimeoutLibrary(benchmark::State& state) {
    const char* name = "wait_timeout/library";
    Rig rig;
    rig.port.play({kNeverReady});
    const std::array<std::int32_t, kChannels> levels{};
    rig.library.DMXSEND(kBase, levels.data());
    expectAccesses(name, rig.port.accesses(), kTimeoutAccesses);
    expect(name, rig.library.slots().lpt[0].errorBits == LINK_SEND_TIMEOUT, "no timeout recorded");
    for ([[maybe_unused]] const auto& _ : state) {
        rig.library.DMXSEND(kBase, levels.data());
    }
    state.counters["accesses"] = static_cast<double>(kTimeoutAccesses);
}

void waitTimeoutReference(benchmark::State& state) {
    const char* name = "wait_timeout/reference";
    Rig rig;
    ScriptedPort& port = rig.port;
    PortIo& io = opaque(port);
    port.play({kNeverReady});
    expect(name, !reference::waitSet(io, reference::Busy), "wait met");
    expectAccesses(name, port.accesses(), kTimeoutAccesses);
    for ([[maybe_unused]] const auto& _ : state) {
        benchmark::DoNotOptimize(reference::waitSet(io, reference::Busy));
    }
    state.counters["accesses"] = static_cast<double>(kTimeoutAccesses);
}

void registerAll() {
    struct Case {
        const char* name;
        void (*run)(benchmark::State&);
    };
    const std::array cases{
        Case{"send_box_512/library", sendBox512Library},
        Case{"send_box_512/reference", sendBox512Reference},
        Case{"send_box_512_fastlink/library", sendBoxFast512Library},
        Case{"send_box_512_fastlink/reference", sendBoxFast512Reference},
        Case{"send_card_512/library", sendCard512Library},
        Case{"send_card_512/reference", sendCard512Reference},
        Case{"capture_box_512/library", captureBox512Library},
        Case{"capture_box_512/reference", captureBox512Reference},
        Case{"capture_card_512/library", captureCard512Library},
        Case{"capture_card_512/reference", captureCard512Reference},
        Case{"wait_timeout/library", waitTimeoutLibrary},
        Case{"wait_timeout/reference", waitTimeoutReference},
    };
    for (const Case& c : cases) {
        benchmark::RegisterBenchmark(c.name, c.run)->Unit(benchmark::kMicrosecond);
    }
}

} // namespace
} // namespace lumenio::bench

// Repetitions with their median by default; later arguments override these.
int main(int argc, char** argv) {
    std::vector<char*> args{argv[0]};
    std::string repetitions = "--benchmark_repetitions=9";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    std::string minTime = "--benchmark_min_time=0.2";
    args.push_back(repetitions.data());
    args.push_back(aggregates.data());
    args.push_back(minTime.data());
    for (int i = 1; i < argc; ++i) {
        args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }
    lumenio::bench::registerAll();
    lumenio::bench::registerSimCases();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
