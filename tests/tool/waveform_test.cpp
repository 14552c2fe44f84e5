// The waveform of an operation as a logic analyser on the cable records it:
// the library drives a simulated box through a recorder, the recorded
// accesses become a Value Change Dump, and a small VCD reader here decodes
// the dump the way analyser software would (bytes clocked by nStrobe,
// nibbles clocked by nAck). The levels are checked against what the
// protocol puts on the pins, inversions included, since a dump with every
// control line inverted would still decode its Data bytes.
#include "render/svg.hpp"
#include "render/vcd.hpp"
#include "render/waveform.hpp"
#include "vcd_reader.hpp"

#include <lumenio/library.hpp>
#include <lumenio/sim/sim.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace lumenio::tool {
namespace {

using namespace lumenio::testing::vcd;

constexpr std::int32_t kPort = 0x378;
constexpr std::uint16_t kBase = 0x378;

// ---- A box on a recorded bus ---------------------------------------------

sim::ReplyFields replyFields() {
    sim::ReplyFields fields;
    fields.extended = true;
    fields.identDigits = "12345";
    fields.versionMajor = '2';
    fields.versionMinorHigh = '1';
    fields.versionMinorLow = '4';
    return fields;
}

/// A library driving one box at 0x378 through a recorder. Set-up calls are
/// recorded apart from the operation, as a trace does.
struct Bench {
    sim::Box box{sim::behaviourFor(replyFields())};
    sim::PortBus bus;
    sim::RecordingPortIo ports{bus};
    sim::FloatingMemory memory;
    Library lib{ports, memory};
    sim::Runs setup;

    Bench() { bus.attach(kBase, box); }

    /// Ends the set-up: what was recorded so far is the state before.
    void operationStarts() {
        setup = ports.runs();
        ports.clear();
    }
    [[nodiscard]] LinkWaveform wave() const {
        return linkWaveform(kBase, afterRuns({}, kBase, setup), ports.runs());
    }
    [[nodiscard]] Dump dump(std::uint64_t accessNs = 1000) const {
        VcdOptions options;
        options.accessNs = accessNs;
        options.title = "test";
        return readVcd(vcdText(wave(), options));
    }
    void started(std::int32_t channels) {
        lib.DMXINIT(kPort, channels, 0);
        std::int32_t result = -1;
        lib.DMXDRIVE(kPort, 0, result);
        ASSERT_EQ(result, LUMENIO_DRIVE_STARTED);
    }
};

// ---- Register bits and pins ------------------------------------------------

struct PolarityCase {
    const char* name;
    PortState state;
    std::map<std::string, Level> expected;
    friend void PrintTo(const PolarityCase& row, std::ostream* out) { *out << row.name; }
};

class Polarity : public ::testing::TestWithParam<PolarityCase> {};

TEST_P(Polarity, CableLevelsFollowThePortsInversions) {
    const PolarityCase& c = GetParam();
    const LineLevels levels = cableLevels(c.state);
    const auto lines = connectorLines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto it = c.expected.find(std::string(lines[i].name));
        if (it != c.expected.end()) {
            EXPECT_EQ(levels[i], it->second) << lines[i].name;
        }
    }
}

using enum Level;
INSTANTIATE_TEST_SUITE_P(
    Registers, Polarity,
    ::testing::Values(
        // The idle link: nInit set, the others clear: all four high on the cable.
        PolarityCase{"IdleControl",
                     {{}, {}, 0x04},
                     {{"nStrobe", High}, {"nAutoFd", High}, {"nInit", High}, {"nSelectIn", High}}},
        // Every control bit set: the three inverted lines low, nInit high.
        PolarityCase{"AllControlBitsSet",
                     {{}, {}, 0x0F},
                     {{"nStrobe", Low}, {"nAutoFd", Low}, {"nInit", High}, {"nSelectIn", Low}}},
        PolarityCase{"RequestPulse", {{}, {}, 0x00}, {{"nInit", Low}, {"nStrobe", High}}},
        // Status 0x80 (the box ready): the Busy pin is low.
        PolarityCase{"ReadyBox",
                     {{}, 0xC8, {}},
                     {{"Busy", Low}, {"nAck", High}, {"nError", High}, {"PError", Low}}},
        PolarityCase{"NibbleA",
                     {{}, 0x10, {}},
                     {{"Busy", High}, {"nAck", Low}, {"Select", High}, {"nError", Low}}},
        PolarityCase{"Data5A",
                     {0x5A, {}, {}},
                     {{"D0", Low}, {"D1", High}, {"D3", High}, {"D6", High}, {"D7", Low}}},
        PolarityCase{"NothingSeen", {}, {{"D0", Unknown}, {"nInit", Unknown}, {"Busy", Unknown}}}),
    [](const auto& row) { return std::string(row.param.name); });

// Control and Data lines are what the PC wrote; a read fills in only a
// register that was never written; Status follows every read.
TEST(PortStateTest, WritesDriveReadsOnlyFillIn) {
    using sim::In;
    using sim::Out;
    const PortState s =
        afterRuns({}, kBase,
                  {In(0x37A, 0xCC), Out(0x37A, 0x04), In(0x37A, 0xFF), In(0x379, 0x80),
                   In(0x379, 0xC8), Out(0x378, 0x42), In(0x278, 0x00), sim::Read(0xD0001, 0x44)});
    EXPECT_EQ(s, (PortState{0x42, 0xC8, 0x04}));
}

// ---- The dump ------------------------------------------------------------

TEST(Vcd, DeclaresOneWirePerLineInThePortsScope) {
    Bench b;
    b.started(3);
    b.operationStarts();
    const std::array<std::int32_t, 3> levels{1, 2, 3};
    b.lib.DMXSEND(kPort, levels.data());
    const Dump d = b.dump();
    EXPECT_EQ(d.scope, "lpt_378");
    EXPECT_EQ(d.timescale, "1 ns");
    EXPECT_EQ(d.wires, (std::vector<std::string>{"D0", "D1", "D2", "D3", "D4", "D5", "D6", "D7",
                                                 "nStrobe", "nAutoFd", "nInit", "nSelectIn", "nAck",
                                                 "Busy", "PError", "Select", "nError"}));
    ASSERT_FALSE(d.moments.empty());
    EXPECT_EQ(d.moments[0].time, 0U);
    EXPECT_EQ(d.moments[0].level.size(), d.wires.size()) << "every wire valued at time 0";
}

// DMXSEND of known levels on a started box: the bytes clocked by nStrobe
// are the levels; the link starts idle (all four PC lines high, the box
// ready: Busy low); each strobe is a low pulse of nine accesses (set, eight
// reads, clear).
TEST(Vcd, SendDecodesBackToTheLevelsWithTheLinesPolarity) {
    Bench b;
    const std::vector<std::int32_t> levels{0x00, 0x5A, 0xFF, 0x81, 0x10, 0xC3};
    b.started(static_cast<std::int32_t>(levels.size()));
    b.operationStarts();
    b.lib.DMXSEND(kPort, levels.data());
    constexpr std::uint64_t kNs = 250;
    const Dump d = b.dump(kNs);

    EXPECT_EQ(strobedBytes(d), std::vector<int>(levels.begin(), levels.end()));
    const auto& before = d.moments[0].level;
    EXPECT_EQ(before.at("nInit"), '1');
    EXPECT_EQ(before.at("nStrobe"), '1');
    EXPECT_EQ(before.at("nAutoFd"), '1');
    EXPECT_EQ(before.at("nSelectIn"), '1');
    EXPECT_EQ(before.at("nAck"), '1');
    EXPECT_EQ(before.at("Busy"), '0') << "Status Busy 1 (ready) is a low pin";

    const auto falls = edges(d, "nStrobe", '0');
    const auto rises = edges(d, "nStrobe", '1');
    ASSERT_EQ(falls.size(), levels.size());
    ASSERT_EQ(rises.size(), levels.size());
    for (std::size_t i = 0; i < falls.size(); ++i) {
        EXPECT_EQ(rises[i] - falls[i], 9 * kNs) << "strobe " << i;
    }
    EXPECT_EQ(d.moments.back().level.at("nStrobe"), '1');
    EXPECT_EQ(d.end(), (b.ports.total() + 1) * kNs);
}

// DMXIDENT: the identification reply travels in nibble mode; decoded from
// the cable (nibble bit 3 is the Busy pin), it is the box's reply, and the
// end mark on nError is set after the last byte only.
TEST(Vcd, IdentificationReplyInNibbleModeWithTheLastByteMarked) {
    Bench b;
    b.lib.DMXINIT(kPort, 512, 0);
    b.operationStarts();
    std::int32_t result = -1;
    std::int32_t kind = 0;
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t number = 0;
    b.lib.DMXIDENT(kPort, result, kind, major, minor, number);
    ASSERT_EQ(kind, LUMENIO_KIND_BOX);

    const Dump d = b.dump();
    const std::vector<std::uint8_t> sent = sim::makeIdentReply(replyFields());
    const NibbleReply reply = nibbleReply(d);
    EXPECT_EQ(reply.bytes, std::vector<int>(sent.begin(), sent.end()));
    std::vector<char> marks(sent.size(), '0');
    marks.back() = '1';
    EXPECT_EQ(reply.lastMarks, marks);
    EXPECT_EQ(strobedBytes(d), std::vector<int>{}) << "a reply strobes nothing";
}

// Before any access has shown a line its value is x: DMXINIT writes only
// Control, so Data and the status lines are unknown before the first
// operation.
TEST(Vcd, LinesNoAccessHasShownAreUnknown) {
    Bench b;
    b.lib.DMXINIT(kPort, 512, 0);
    b.operationStarts();
    b.lib.DMXSTANDARD(kPort);
    const Dump d = b.dump();
    const auto& before = d.moments[0].level;
    EXPECT_EQ(before.at("D0"), 'x');
    EXPECT_EQ(before.at("nAck"), 'x');
    EXPECT_EQ(before.at("nInit"), '1');
    // The first Status read shows the box's lines.
    EXPECT_NE(d.moments[1].level.at("nAck"), 'x');
    // CMD_STANDARD is on the Data lines when nInit falls.
    const auto request = edges(d, "nInit", '0');
    ASSERT_EQ(request.size(), 1U);
    for (const Dump::Moment& m : d.moments) {
        if (m.time == request[0]) {
            EXPECT_EQ(dataByte(m), 0x03);
        }
    }
}

// Time is a count of accesses: a status line changes at the read that first
// shows it (a box answering after three reads: nAck falls at the fourth
// access after nInit), and a timed-out wait of 2,097,151 identical reads
// lasts that many access times.
TEST(Vcd, TimeCountsAccessesAndPollingWaits) {
    {
        Bench b;
        b.box.setTiming(sim::BoxTiming{3, 1, 0});
        b.lib.DMXINIT(kPort, 512, 0);
        b.operationStarts();
        b.lib.DMXSTANDARD(kPort);
        const Dump d = b.dump(100);
        const auto request = edges(d, "nInit", '0');
        const auto taken = edges(d, "nAck", '0');
        ASSERT_EQ(request.size(), 1U);
        ASSERT_EQ(taken.size(), 1U);
        EXPECT_EQ(taken[0] - request[0], 4 * 100U);
    }
    {
        Bench b;
        b.lib.DMXINIT(kPort, 512, 0);
        b.box.setFault(sim::BoxFault::NotTaken);
        b.operationStarts();
        b.lib.DMXSTANDARD(kPort);
        const Dump d = b.dump(1000);
        const auto request = edges(d, "nInit", '0');
        const auto ended = edges(d, "nInit", '1');
        ASSERT_EQ(request.size(), 1U);
        ASSERT_EQ(ended.size(), 1U);
        // The request write, the budget of Status reads, and linkIdle's
        // read-modify-writes up to its last write (nInit set).
        EXPECT_EQ(ended[0] - request[0], (1 + 2097151 + 5) * 1000ULL);
    }
}

// ---- The picture -----------------------------------------------------------

std::size_t at(const std::string& text, const std::string& what) {
    const std::size_t where = text.find(what);
    EXPECT_NE(where, std::string::npos) << what;
    return where;
}

TEST(Svg, RowsForEveryLineBusBytesAndTheCaption) {
    Bench b;
    const std::vector<std::int32_t> levels{0x5A, 0x01};
    b.started(2);
    b.operationStarts();
    b.lib.DMXSEND(kPort, levels.data());
    SvgOptions options;
    options.title = "DMXSEND on 0x378";
    options.caption = "DMXSEND: 2 channels; error bits: none <ok> & done";
    const std::string svg = linkSvg(b.wave(), options);

    EXPECT_EQ(svg.rfind("<?xml", 0), 0U);
    std::size_t previous = 0;
    for (const char* row : {"row-D0-D7", "row-nStrobe", "row-nAutoFd", "row-nInit", "row-nSelectIn",
                            "row-nAck", "row-Busy", "row-PError", "row-Select", "row-nError"}) {
        const std::size_t where = at(svg, std::string("id='") + row + "'");
        EXPECT_GT(where, previous) << row << " out of order";
        previous = where;
    }
    at(svg, ">5A</text>");
    at(svg, ">01</text>");
    at(svg, "error bits: none &lt;ok&gt; &amp; done");
    EXPECT_EQ(svg.find("<ok>"), std::string::npos);
    at(svg, ">µs</text>");
}

TEST(Svg, LongWaitIsShortenedWithItsCount) {
    Bench b;
    b.lib.DMXINIT(kPort, 512, 0);
    b.box.setFault(sim::BoxFault::NotTaken);
    b.operationStarts();
    b.lib.DMXSTANDARD(kPort);
    const std::string svg = linkSvg(b.wave(), SvgOptions{});
    at(svg, "×2097151<");
    // Shortened: the picture stays a screen or two wide.
    const std::size_t w = at(svg, "width='");
    EXPECT_LT(std::stoul(svg.substr(w + 7)), 4000U);
}

TEST(Svg, CardIsOneRowOfWindowAccesses) {
    using sim::Read;
    using sim::Write;
    const sim::Runs runs{Read(0xD0001, 'D'), Read(0xD0002, 'M'),        Read(0xD0003, 'X'),
                         Write(0xD0200, 1),  Write(0xD0201, 2),         Write(0xD0202, 3),
                         Write(0xD000D, 3),  Read(0xD000D, 3) * 2097151};
    const std::string svg = windowSvg(0xD00, runs, SvgOptions{1000, "card", "done"});
    at(svg, "id='row-window'");
    const std::size_t signature = at(svg, ">R 001-003<");
    const std::size_t levels = at(svg, ">W 200-202<");
    const std::size_t command = at(svg, ">W 00D<");
    const std::size_t wait = at(svg, ">03 ×2097151<");
    EXPECT_LT(signature, levels);
    EXPECT_LT(levels, command);
    EXPECT_LT(command, wait);
    at(svg, ">01 02 03<");
    at(svg, ">44 4D 58<");
}

} // namespace
} // namespace lumenio::tool
