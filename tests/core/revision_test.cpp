// DMXREV: a box's identification reply as text, and a card's 15-character
// name-and-version text.
#include "rig.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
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
constexpr std::size_t kMaxReply = LUMENIO_MAX_REPLY_LENGTH;
/// The documented room plus one guard element that must stay untouched.
constexpr std::size_t kRoom = kMaxReply + 1;

std::string hex(std::int32_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << std::uppercase << static_cast<std::uint32_t>(value);
    return text.str();
}

struct Revision {
    std::int32_t textLength = kUntouched;
    std::vector<std::int32_t> text = callerArray(kRoom);
};

Revision revision(Rig& rig, std::int32_t port) {
    Revision r;
    rig.lib.DMXREV(port, r.textLength, r.text.data());
    return r;
}

/// `count` reply bytes covering 0x00-0xFF, so that every element shows its
/// byte zero-extended.
std::vector<std::uint8_t> replyBytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(0xFF - i * 37);
    }
    return bytes;
}

void expectText(const Revision& r, const std::vector<std::int32_t>& written) {
    for (std::size_t i = 0; i < kRoom; ++i) {
        const std::int32_t expected = i < written.size() ? written[i] : -1;
        if (r.text[i] != expected) {
            ADD_FAILURE() << "element " << i << " holds " << hex(r.text[i]) << ", expected "
                          << hex(expected);
            return;
        }
    }
}

std::vector<std::int32_t> widened(const std::vector<std::uint8_t>& bytes, std::size_t count) {
    std::vector<std::int32_t> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(bytes[i % bytes.size()]);
    }
    return out;
}

// ---- Box ------------------------------------------------------------------------

struct BoxCase {
    const char* name;
    std::int32_t base;
    std::vector<std::uint8_t> reply;
    FaultSpec fault;
    std::int32_t textLength;
    std::size_t written;
    std::int32_t errorBits;
};

TEST(RevisionBox, ReplyAsText) {
    const std::vector<BoxCase> cases = {
        {"a thirty-byte reply", 0x378, replyBytes(30), {}, 30, 30, 0},
        {"nError after the first byte", 0x278, replyBytes(1), {}, 1, 1, 0},
        {"the longest reply", 0x3BC, replyBytes(kMaxReply), {}, kMaxReply, kMaxReply, 0},
        // Stalls keep the text so far and report nothing complete.
        {"stall after ten bytes",
         0x378,
         replyBytes(30),
         {BoxFault::ReplyStallsAfter, 10 * kAnswersPerByte},
         0,
         10,
         0},
        {"no reply", 0x278, {}, {}, 0, 0, 0},
        {"never turns ready", 0x3BC, replyBytes(30), {BoxFault::BusyStuckLow}, 0, 0, 0},
        // Past the documented room the reply counts as stalled: no element
        // beyond the maximum is written.
        {"one byte past the maximum", 0x378, replyBytes(kMaxReply + 1), {}, 0, kMaxReply, 0},
        {"sends forever", 0x278, replyBytes(7), {BoxFault::SendsForever}, 0, kMaxReply, 0},
        // A refused request: idle lines and LINK_COMMAND_TIMEOUT, at any of
        // the three waits.
        {"box not ready", 0x3BC, replyBytes(30), {BoxFault::NotReady}, 0, 0, LINK_COMMAND_TIMEOUT},
        {"request not taken",
         0x378,
         replyBytes(30),
         {BoxFault::NotTaken},
         0,
         0,
         LINK_COMMAND_TIMEOUT},
        {"nAck never released",
         0x278,
         replyBytes(30),
         {BoxFault::NotReleased},
         0,
         0,
         LINK_COMMAND_TIMEOUT},
    };
    for (const BoxCase& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " on " + hex(k.base));
        Rig rig;
        rig.init(k.base);
        rig.box(k.base).setIdentReply(k.reply);
        rig.box(k.base).setFault(k.fault);
        rig.clearRecords();

        const Revision r = revision(rig, k.base);

        EXPECT_EQ(r.textLength, static_cast<std::int32_t>(k.textLength));
        expectText(r, widened(k.reply.empty() ? std::vector<std::uint8_t>{0} : k.reply, k.written));
        EXPECT_EQ(rig.lpt(k.base).errorBits, k.errorBits);
        if (k.errorBits != 0) {
            EXPECT_EQ(rig.box(k.base).control(), 0x04);
        }
        // DMXREV leaves the identification state alone.
        EXPECT_EQ(rig.lpt(k.base).fastLink, 0);
        EXPECT_EQ(rig.lpt(k.base).identExtended, 0);
    }
}

// The request is the identification command, and nothing else reaches Data.
TEST(RevisionBox, SendsTheIdentificationCommand) {
    for (const std::int32_t base : kBases) {
        SCOPED_TRACE(hex(base));
        Rig rig;
        rig.init(base);
        rig.box(base).setIdentReply(replyBytes(2));
        rig.clearRecords();

        EXPECT_EQ(revision(rig, base).textLength, 2);
        const auto c = controlOf(base);
        EXPECT_EQ(rig.ports.select(AccessKind::Out),
                  (Runs{Out(c, 0x04) * 2, Out(dataOf(base), CMD_IDENTIFY), Out(c, 0x00),
                        Out(c, 0x04) * 3, Out(c, 0x06), Out(c, 0x04), Out(c, 0x06), Out(c, 0x04),
                        Out(c, 0x06), Out(c, 0x04), Out(c, 0x06), Out(c, 0x04)}));
        EXPECT_EQ(rig.box(base).commands(), std::vector<std::uint8_t>{CMD_IDENTIFY});
    }
}

// An extended fast-link reply read by DMXREV does not switch the link.
TEST(RevisionBox, DoesNotInterpretTheReply) {
    Rig rig;
    rig.init(0x3BC);
    const std::vector<std::uint8_t> reply = makeIdentReply({.extended = true, .fastLink = true});
    rig.box(0x3BC).setIdentReply(reply);

    const Revision r = revision(rig, 0x3BC);

    EXPECT_EQ(r.textLength, static_cast<std::int32_t>(reply.size()));
    expectText(r, widened(reply, reply.size()));
    EXPECT_EQ(rig.lpt(0x3BC).fastLink, 0);
    EXPECT_EQ(rig.lpt(0x3BC).identValue, 0);
}

TEST(RevisionBox, OfflineSlotWritesOnlyTheLength) {
    for (const std::int32_t base : kBases) {
        SCOPED_TRACE(hex(base));
        Rig rig; // never registered
        const Revision r = revision(rig, base);
        EXPECT_EQ(r.textLength, 0);
        expectText(r, {});
        EXPECT_EQ(rig.ports.total(), 0U);
    }
}

// ---- Card -----------------------------------------------------------------------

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

/// The 15 characters in the low bytes of elements whose other bits are set.
std::vector<std::int32_t> cardText(std::string_view text) {
    std::vector<std::int32_t> out;
    for (const char ch : text) {
        out.push_back(static_cast<std::int32_t>(0xFFFFFF00U | static_cast<std::uint8_t>(ch)));
    }
    return out;
}

TEST(RevisionCard, NameAndVersionAsFifteenCharacters) {
    struct Row {
        std::string_view name;
        std::uint8_t major, minor;
        std::string_view text;
    };
    const std::vector<Row> rows = {
        {"DMXOEM 512", 2, 5, "DMXOEM 512 V2.5"},
        {"DMXOEMcard", 1, 2, "DMXOEMcard V1.2"},
        {"DMXOEM", 0, 9, "DMXOEM     V0.9"},
    };
    for (const Row& row : rows) {
        for (const std::int32_t w : kCardPorts) {
            SCOPED_TRACE(std::string(row.text) + " on " + hex(w));
            auto rig = cardRig();
            CardBehaviour behaviour;
            behaviour.name = row.name;
            behaviour.versionMajor = row.major;
            behaviour.versionMinor = row.minor;
            rig->card(w).setBehaviour(behaviour);

            const Revision r = revision(*rig, w);

            EXPECT_EQ(r.textLength, 15);
            expectText(r, cardText(row.text));
            // The name field, then the two digits; nothing is written.
            Runs expected;
            for (std::uint32_t i = 0; i < 10; ++i) {
                expected.emplace_back(
                    Read(windowAt(w, 0x01 + i), static_cast<std::uint8_t>(row.text[i])));
            }
            expected.emplace_back(Read(windowAt(w, 0x0B), row.major));
            expected.emplace_back(Read(windowAt(w, 0x0C), row.minor));
            EXPECT_EQ(rig->memory.runs(), expected);
        }
    }
}

// No signature check is made: a window that does not read "DMXOEM" still
// gives its text.
TEST(RevisionCard, NoSignatureCheck) {
    auto rig = cardRig();
    rig->card(0xE00).setFault(CardFault::Absent);

    const Revision r = revision(*rig, 0xE00);

    EXPECT_EQ(r.textLength, 15);
    std::vector<std::int32_t> expected(10, -1); // 0xFF into bits 0-7 of -1
    for (const char ch : std::string_view(" V")) {
        expected.push_back(static_cast<std::int32_t>(0xFFFFFF00U | static_cast<std::uint8_t>(ch)));
    }
    expected.insert(expected.end(), {-1, static_cast<std::int32_t>(0xFFFFFF2EU), -1});
    expectText(r, expected);
}

TEST(RevisionCard, OfflineCardWritesOnlyTheLength) {
    auto rig = cardRig();
    rig->lib.DMXDEMO(0xD00);
    const Revision r = revision(*rig, 0xD00);
    EXPECT_EQ(r.textLength, 0);
    expectText(r, {});
    EXPECT_EQ(rig->memory.total(), 0U);
}

} // namespace
