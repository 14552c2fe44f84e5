// DMXCAPTURE and DMXCAPTURE2: the capture request, the Busy turn and the
// nibble-mode frame on a box; the command byte rules and buffer copies on a
// card.
#include "rig.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using lumenio::testing::callerArray;
using lumenio::testing::controlOf;
using lumenio::testing::dataOf;
using lumenio::testing::kBases;
using lumenio::testing::Rig;
using lumenio::testing::windowAt;
using namespace lumenio::sim;

constexpr std::int32_t kUntouched = 0x5A5A5A5A;
/// Room for a whole frame plus one guard element that must stay untouched.
constexpr std::size_t kRoom = LUMENIO_MAX_LEVELS + 1;

std::string hex(std::int32_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << std::uppercase << static_cast<std::uint32_t>(value);
    return text.str();
}

struct Capture {
    std::int32_t startCode = kUntouched;
    std::int32_t levelCount = kUntouched;
    std::vector<std::int32_t> levels = callerArray(kRoom);
};

Capture capture(Rig& rig, std::int32_t port) {
    Capture c;
    rig.lib.DMXCAPTURE(port, c.startCode, c.levelCount, c.levels.data());
    return c;
}

Capture capture2(Rig& rig, std::int32_t port) {
    Capture c;
    rig.lib.DMXCAPTURE2(port, c.startCode, c.levelCount, c.levels.data());
    return c;
}

/// Levels 0, 1, 2, ... wrapping at 256.
std::vector<std::uint8_t> ramp(std::size_t count, unsigned step = 1) {
    std::vector<std::uint8_t> levels(count);
    for (std::size_t i = 0; i < count; ++i) {
        levels[i] = static_cast<std::uint8_t>(i * step);
    }
    return levels;
}

/// Control writes of the capture request from idle: nAutoFd set, nSelectIn
/// set, nInit pulsed, then nAutoFd and nSelectIn cleared again.
Runs captureRequest(std::uint32_t c) {
    return {Out(c, 0x06), Out(c, 0x0E), Out(c, 0x0A), Out(c, 0x0E), Out(c, 0x0C), Out(c, 0x04)};
}

/// Control writes of `bytes` whole nibble-mode bytes: nAutoFd set for each
/// nibble and cleared when it is taken.
void appendNibbleBytes(Runs& runs, std::uint32_t c, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        runs.insert(runs.end(), {Out(c, 0x06), Out(c, 0x04), Out(c, 0x06), Out(c, 0x04)});
    }
}

/// Has DMXIDENT put the slot on the fast link: the box identifies itself
/// with an extended reply carrying 'P' at position 14 and sends its frames
/// without a start code.
void fastLinkBox(Rig& rig, std::int32_t base) {
    rig.box(base).setBehaviour(behaviourFor({.extended = true, .fastLink = true}));
    std::int32_t r = 0;
    std::int32_t k = 0;
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t id = 0;
    rig.lib.DMXIDENT(base, r, k, major, minor, id);
    ASSERT_EQ(rig.lpt(base).fastLink, 0xFF);
}

/// The bytes the core stores as levels from a box sending `frame`: the
/// reply after its start code (if one is sent), repeated when the box
/// never ends it.
std::vector<std::int32_t> storedLevels(const InputFrame& frame, bool startCodeSent,
                                       std::size_t count) {
    std::vector<std::uint8_t> stream;
    if (startCodeSent) {
        stream.push_back(frame.startCode);
    }
    stream.insert(stream.end(), frame.levels.begin(), frame.levels.end());
    std::vector<std::int32_t> levels;
    const std::size_t skip = startCodeSent ? 1 : 0;
    for (std::size_t i = 0; i < count; ++i) {
        levels.push_back(stream[(i + skip) % stream.size()]);
    }
    return levels;
}

void expectStored(const Capture& c, const std::vector<std::int32_t>& stored) {
    for (std::size_t i = 0; i < kRoom; ++i) {
        const std::int32_t expected = i < stored.size() ? stored[i] : -1;
        if (c.levels[i] != expected) {
            ADD_FAILURE() << "element " << i << " holds " << hex(c.levels[i]) << ", expected "
                          << hex(expected);
            return;
        }
    }
}

// ---- Box: frames that end with the end mark ---------------------------------------

struct FrameCase {
    const char* name;
    bool fastLink; // the slot's fastLink, set by DMXIDENT
    InputFrame frame;
    std::int32_t startCode;
    std::int32_t levelCount;
    std::size_t bytesFetched;
    std::size_t stored;
};

TEST(CaptureBox, FramesOnEveryBase) {
    const std::vector<FrameCase> cases = {
        {"start code and three levels", false, {0x00, {0x10, 0x20, 0xFF}}, 0x00, 3, 4, 3},
        {"start code 0xCC", false, {0xCC, {0x5A, 0x00, 0xA5}}, 0xCC, 3, 4, 3},
        // No start code travels on a fast link: the first byte is channel 1.
        {"fast link", true, {0x77, {0x10, 0x20, 0xFF}}, 0x00, 3, 3, 3},
        {"start code only", false, {0x17, {}}, 0x17, 0, 1, 0},
        {"a whole universe", false, {0x00, ramp(512, 3)}, 0x00, 512, 513, 512},
        {"a whole universe on a fast link", true, {0x00, ramp(512, 5)}, 0x00, 512, 512, 512},
        // One level too many: storing stops at 512 and the transfer ends
        // there as a stalled one.
        {"513 levels", false, {0x00, ramp(513)}, 0x00, 0, 513, 512},
        {"600 levels on a fast link", true, {0x00, ramp(600)}, 0x00, 0, 512, 512},
    };
    for (const FrameCase& k : cases) {
        for (const std::int32_t base : kBases) {
            SCOPED_TRACE(std::string(k.name) + " on " + hex(base));
            Rig rig;
            rig.init(base);
            if (k.fastLink) {
                fastLinkBox(rig, base);
            }
            std::int32_t driven = -1;
            rig.lib.DMXDRIVE(base, 0, driven);
            ASSERT_EQ(driven, 0);
            rig.box(base).setInputFrame(k.frame);
            rig.clearRecords();

            const Capture c = capture(rig, base);

            EXPECT_EQ(c.startCode, k.startCode);
            EXPECT_EQ(c.levelCount, k.levelCount);
            expectStored(c, storedLevels(k.frame, !k.fastLink, k.stored));
            const auto ctl = controlOf(base);
            Runs expected = captureRequest(ctl);
            appendNibbleBytes(expected, ctl, k.bytesFetched);
            EXPECT_EQ(rig.controlWrites(base), expected);
            EXPECT_EQ(rig.ports.count(AccessKind::Out, dataOf(base)), 0U);
            // The box has turned to input: no output until DMXDRIVE.
            EXPECT_EQ(rig.lpt(base).mode, 0);
            const std::array<std::int32_t, 1> levels{0x42};
            rig.lib.DMXSEND(base, levels.data());
            EXPECT_EQ(rig.box(base).strobeCount(), 0U);
        }
    }
}

// A box with nothing to send shows nError clear after its Busy turn: no
// nibble is asked for.
TEST(CaptureBox, NErrorClearAfterTheBusyTurnFetchesNothing) {
    for (const std::int32_t base : kBases) {
        SCOPED_TRACE(hex(base));
        Rig rig;
        rig.started(base);
        rig.box(base).setFastLink(true); // an empty frame and no start code
        rig.box(base).setInputFrame({0x33, {}});
        rig.clearRecords();

        const Capture c = capture(rig, base);

        EXPECT_EQ(c.startCode, 0);
        EXPECT_EQ(c.levelCount, 0);
        expectStored(c, {});
        EXPECT_EQ(rig.controlWrites(base), captureRequest(controlOf(base)));
        EXPECT_EQ(rig.lpt(base).mode, 0);
    }
}

// ---- Box: requests not taken (F1) and transfers that stall (F2) --------------------

struct StallCase {
    const char* name;
    std::int32_t base;
    FaultSpec fault;
    InputFrame frame;
    bool linkIdle;          // F1: the lines go back to idle after the request
    std::size_t wholeBytes; // nibble-mode bytes completed (F2)
    Runs tail;              // Control writes after those bytes, for 0x37A
    std::int32_t startCode;
    std::size_t stored;
};

TEST(CaptureBox, StalledRequestsAndTransfers) {
    constexpr std::uint32_t c = 0x37A;
    const InputFrame eight{0x91, ramp(8, 17)};
    const std::vector<StallCase> cases = {
        {"box not ready", 0x378, {BoxFault::NotReady}, eight, true, 0, {}, 0, 0},
        {"request not taken", 0x278, {BoxFault::NotTaken}, eight, true, 0, {}, 0, 0},
        {"nAck never released", 0x3BC, {BoxFault::NotReleased}, eight, true, 0, {}, 0, 0},
        {"never turns busy", 0x378, {BoxFault::BusyStuckHigh}, eight, false, 0, {}, 0, 0},
        {"never turns ready", 0x278, {BoxFault::BusyStuckLow}, eight, false, 0, {}, 0, 0},
        // The high nibble of the start code never comes: nAutoFd stays set.
        {"stall inside the start code",
         0x3BC,
         {BoxFault::ReplyStallsAfter, 2},
         eight,
         false,
         0,
         {Out(c, 0x06), Out(c, 0x04), Out(c, 0x06)},
         0,
         0},
        // The level is stored before the box's release is awaited.
        {"nAck not released after a level",
         0x378,
         {BoxFault::ReplyStallsAfter, 2 * kAnswersPerByte - 1},
         eight,
         false,
         1,
         {Out(c, 0x06), Out(c, 0x04), Out(c, 0x06), Out(c, 0x04)},
         0x91,
         1},
        {"stall after five levels",
         0x278,
         {BoxFault::ReplyStallsAfter, 6 * kAnswersPerByte},
         eight,
         false,
         6,
         {Out(c, 0x06)},
         0x91,
         5},
        // A box that never sets the end mark: 512 levels, then the transfer
        // ends as a stalled one.
        {"sends forever",
         0x3BC,
         {BoxFault::SendsForever},
         {0x44, {1, 2, 3}},
         false,
         513,
         {},
         0x44,
         512},
    };
    for (const StallCase& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " on " + hex(k.base));
        Rig rig;
        rig.started(k.base);
        rig.box(k.base).setInputFrame(k.frame);
        rig.box(k.base).setFault(k.fault);
        rig.clearRecords();

        const Capture cap = capture(rig, k.base);

        EXPECT_EQ(cap.levelCount, 0);
        EXPECT_EQ(cap.startCode, k.startCode);
        expectStored(cap, storedLevels(k.frame, true, k.stored));
        const auto ctl = controlOf(k.base);
        Runs expected;
        if (k.fault.fault == BoxFault::NotReady) {
            expected = {Out(ctl, 0x04) * 3};
        } else if (k.fault.fault == BoxFault::NotTaken) {
            expected = {Out(ctl, 0x06), Out(ctl, 0x0E), Out(ctl, 0x0A),
                        Out(ctl, 0x08), Out(ctl, 0x00), Out(ctl, 0x04)};
        } else if (k.fault.fault == BoxFault::NotReleased) {
            expected = {Out(ctl, 0x06), Out(ctl, 0x0E), Out(ctl, 0x0A),
                        Out(ctl, 0x0E), Out(ctl, 0x0C), Out(ctl, 0x04) * 2};
        } else {
            expected = captureRequest(ctl);
            appendNibbleBytes(expected, ctl, k.wholeBytes);
            for (lumenio::sim::Run run : k.tail) {
                run.access.address = ctl;
                expected.push_back(run);
            }
        }
        EXPECT_EQ(rig.controlWrites(k.base), expected);
        if (k.linkIdle) {
            EXPECT_EQ(rig.box(k.base).control(), 0x04);
        }
        // A capture records no error bit, and the output stays off.
        EXPECT_EQ(rig.lpt(k.base).errorBits, 0);
        EXPECT_EQ(rig.lpt(k.base).mode, 0);
    }
}

TEST(CaptureBox, OfflineSlotKeepsModeAndTouchesNothing) {
    Rig rig;
    rig.started(0x278);
    rig.box(0x278).setFault(BoxFault::NotTaken);
    std::int32_t result = 0;
    std::int32_t flag = 0;
    rig.lib.DMXSENSE(0x278, result, flag); // the first sense fails: offline
    ASSERT_EQ(rig.lpt(0x278).online, 0);
    rig.clearRecords();

    const Capture c = capture(rig, 0x278);

    EXPECT_EQ(c.startCode, 0);
    EXPECT_EQ(c.levelCount, 0);
    expectStored(c, {});
    EXPECT_EQ(rig.lpt(0x278).mode, 1);
    EXPECT_EQ(rig.ports.total(), 0U);
}

// ---- Cards ------------------------------------------------------------------------

/// The three assignable slots, the overflow slot (0xC80) and a window that
/// no slot holds and that reaches the overflow slot (0xC00).
constexpr std::array<std::int32_t, 5> kCardPorts{0xD00, 0xE00, 0xF00, 0xC80, 0xC00};

std::unique_ptr<Rig> cardRig() {
    auto rig = std::make_unique<Rig>();
    for (const std::int32_t window : {0xD00, 0xE00, 0xF00, 0xC80}) {
        rig->init(window);
    }
    rig->clearRecords();
    return rig;
}

/// What the core leaves in elements that held `fill`: bits 0-7 replaced.
std::vector<std::int32_t> lowBytes(const std::vector<std::uint8_t>& levels, std::size_t count,
                                   std::uint32_t fill = 0xFFFFFFFFU) {
    std::vector<std::int32_t> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(static_cast<std::int32_t>((fill & ~0xFFU) | levels[i]));
    }
    return out;
}

TEST(CaptureCard, AccessOrderOfBothBuffers) {
    for (const std::int32_t w : kCardPorts) {
        SCOPED_TRACE(hex(w));
        auto rig = cardRig();
        Card& card = rig->card(w);
        card.setInput({0x55, {0x11, 0x22, 0x33}, {}});
        card.setInput2({0x66, ramp(24, 9), {}});

        const Capture first = capture(*rig, w);

        EXPECT_EQ(rig->memory.runs(),
                  (Runs{Read(windowAt(w, 0x0D), 0), Write(windowAt(w, 0x0D), 3),
                        Read(windowAt(w, 0x19), 0x55), Read(windowAt(w, 0x1C), 0),
                        Read(windowAt(w, 0x1D), 3), Read(windowAt(w, 0x400), 0x11),
                        Read(windowAt(w, 0x401), 0x22), Read(windowAt(w, 0x402), 0x33)}));
        EXPECT_EQ(first.startCode, 0x55);
        EXPECT_EQ(first.levelCount, 3);
        expectStored(first, lowBytes({0x11, 0x22, 0x33}, 3));

        rig->clearRecords();
        const Capture second = capture2(*rig, w);

        Runs expected{Write(windowAt(w, 0x0D), 5), Read(windowAt(w, 0x1A), 0),
                      Read(windowAt(w, 0x1B), 24)};
        for (std::uint32_t i = 0; i < 24; ++i) {
            expected.emplace_back(Read(windowAt(w, 0x200 + i), static_cast<std::uint8_t>(i * 9)));
        }
        EXPECT_EQ(rig->memory.runs(), expected);
        EXPECT_EQ(second.startCode, 0); // the buffer at 0x200 carries none
        EXPECT_EQ(second.levelCount, 24);
        expectStored(second, lowBytes(ramp(24, 9), 24));
        EXPECT_EQ(rig->ports.total(), 0U);
    }
}

// DMXCAPTURE leaves a 5 posted by DMXCAPTURE2 and otherwise posts 3;
// DMXCAPTURE2 posts 5 whatever the byte held.
TEST(CaptureCard, CommandByteRules) {
    struct Row {
        std::uint8_t before;
        std::vector<std::uint8_t> captureWrites;
    };
    const std::vector<Row> rows = {{0, {3}}, {3, {3}}, {4, {3}}, {5, {}}, {0x21, {3}}};
    for (const Row& row : rows) {
        for (const std::int32_t w : {0xD00, 0xC80}) {
            SCOPED_TRACE("command byte " + hex(row.before) + " on " + hex(w));
            auto rig = cardRig();
            rig->card(w).poke(0x0D, row.before);
            capture(*rig, w);
            EXPECT_EQ(rig->card(w).commandsWritten(), row.captureWrites);
            EXPECT_EQ(rig->card(w).commandByte(), row.captureWrites.empty() ? 5 : 3);

            rig->card(w).poke(0x0D, row.before);
            rig->card(w).clearRecord();
            capture2(*rig, w);
            EXPECT_EQ(rig->card(w).commandsWritten(), std::vector<std::uint8_t>{5});
        }
    }
}

// Receive counts are read high byte first; above 512 the copy is cut at one
// buffer, and a count of 0 copies nothing (the start code is still read).
TEST(CaptureCard, ReceiveCounts) {
    struct Row {
        const char* name;
        bool second; // DMXCAPTURE2
        std::uint16_t count;
        std::size_t levels;
        std::int32_t levelCount;
    };
    const std::vector<Row> rows = {
        {"0x012C", false, 0x012C, 300, 300},
        {"0x0300", false, 0x0300, 512, 512},
        {"0", false, 0, 0, 0},
        {"0x0300 into 0x200", true, 0x0300, 512, 512},
        {"0x0001 into 0x200", true, 0x0001, 1, 1},
    };
    for (const Row& row : rows) {
        for (const std::int32_t w : kCardPorts) {
            SCOPED_TRACE(std::string(row.name) + " on " + hex(w));
            auto rig = cardRig();
            const std::vector<std::uint8_t> levels = ramp(row.levels, 7);
            const CardInput input{0x66, levels, row.count};
            if (row.second) {
                rig->card(w).setInput2(input);
            } else {
                rig->card(w).setInput(input);
            }

            const Capture c = row.second ? capture2(*rig, w) : capture(*rig, w);

            EXPECT_EQ(c.levelCount, row.levelCount);
            EXPECT_EQ(c.startCode, row.second ? 0 : 0x66);
            expectStored(c, lowBytes(levels, static_cast<std::size_t>(row.levelCount)));
            // The copy ends inside its buffer.
            const std::uint32_t buffer = row.second ? 0x200 : 0x400;
            const auto reads = rig->memory.select(AccessKind::Read);
            ASSERT_FALSE(reads.empty());
            const std::uint32_t last = reads.back().access.address;
            EXPECT_EQ(last,
                      row.levelCount == 0
                          ? windowAt(w, buffer == 0x200 ? 0x1B : 0x1D)
                          : windowAt(w, buffer + static_cast<std::uint32_t>(row.levelCount) - 1));
        }
    }
}

TEST(CaptureCard, StoresTheLowByteOnly) {
    auto rig = cardRig();
    rig->card(0xE00).setInput({0, {0xAB, 0x00}, {}});
    Capture c;
    c.levels.assign(kRoom, 0x00001200);
    rig->lib.DMXCAPTURE(0xE00, c.startCode, c.levelCount, c.levels.data());
    EXPECT_EQ(c.levelCount, 2);
    EXPECT_EQ(c.levels[0], 0x12AB);
    EXPECT_EQ(c.levels[1], 0x1200);
    EXPECT_EQ(c.levels[2], 0x1200);
}

TEST(CaptureCard, OfflineCardIsNotTouched) {
    for (const std::int32_t w : kCardPorts) {
        SCOPED_TRACE(hex(w));
        auto rig = cardRig();
        rig->lib.DMXDEMO(w);
        const Capture first = capture(*rig, w);
        const Capture second = capture2(*rig, w);
        for (const Capture* c : {&first, &second}) {
            EXPECT_EQ(c->startCode, 0);
            EXPECT_EQ(c->levelCount, 0);
            expectStored(*c, {});
        }
        EXPECT_EQ(rig->memory.total(), 0U);
    }
}

TEST(Capture2, ParallelPortBaseWritesNothing) {
    for (const std::int32_t base : kBases) {
        SCOPED_TRACE(hex(base));
        Rig rig;
        rig.init(base);
        rig.clearRecords();
        std::int32_t startCode = 7;
        std::int32_t levelCount = 7;
        std::vector<std::int32_t> levels = callerArray(kRoom, 7);
        rig.lib.DMXCAPTURE2(base, startCode, levelCount, levels.data());
        EXPECT_EQ(startCode, 7);
        EXPECT_EQ(levelCount, 7);
        EXPECT_EQ(levels, callerArray(kRoom, 7));
        EXPECT_EQ(rig.ports.total(), 0U);
        EXPECT_EQ(rig.memory.total(), 0U);
        EXPECT_EQ(rig.lpt(base).mode, 0);
    }
}

} // namespace
