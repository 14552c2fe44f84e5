// The simulated card: its window on the memory bus, its firmware's answers
// to the command and request bytes, and its faults.
#include <lumenio/sim/bus.hpp>
#include <lumenio/sim/recording.hpp>

#include <gtest/gtest.h>

#include <string>

namespace lumenio::sim {
namespace {

// Drives a simulated card through a memory bus as a host would, then checks both what the host
// reads back and what the card reports about itself. The CardOnBus fixture gives each test a fresh
// card, and its helpers turn window offsets into bus addresses. Tests set input, behaviour or a
// fault on the card directly, then write bytes through the bus. To identify the card, the command
// byte has to be in place before the request byte is written, and the reply is read once the
// request byte has cleared.
constexpr std::uint32_t kWindow = 0xD00;
// A window number counts steps of 256 bytes, so 0xD00 starts at address 0xD0000.
constexpr std::uint32_t kBase = kWindow * 256;

class CardOnBus : public ::testing::Test {
  protected:
    void SetUp() override { bus.attach(kWindow, card); }
    std::uint8_t at(std::uint32_t offset) { return bus.read(kBase + offset); }
    void put(std::uint32_t offset, std::uint8_t value) { bus.write(kBase + offset, value); }
    std::string text(std::uint32_t offset, std::size_t length) {
        std::string s;
        for (std::size_t i = 0; i < length; ++i) {
            s += static_cast<char>(at(offset + static_cast<std::uint32_t>(i)));
        }
        return s;
    }
    // The bus works on this very object, which is why writes through the bus show up in
    // levels200(). Members are destroyed in reverse order, so with card declared first the bus
    // goes away before it.
    Card card;
    MemoryBus bus;
};

TEST_F(CardOnBus, WindowShowsNameAndVersionAndFloatsAroundIt) {
    EXPECT_EQ(text(window::kName, 10), "DMXOEM 512");
    EXPECT_EQ(at(window::kVersionMajor), 1);
    EXPECT_EQ(at(window::kVersionMinor), 2);
    EXPECT_EQ(at(window::kCommand), 0);
    // One byte below the window and the first byte past it must both float. 0xE0001 floats too,
    // because the second card is attached only further down.
    EXPECT_EQ(bus.read(kBase - 1), 0xFF);
    EXPECT_EQ(bus.read(kBase + Card::kWindowSize), 0xFF);
    EXPECT_EQ(bus.read(0xE0001), 0xFF);

    Card other({.name = "DMXOEM", .versionMajor = 3, .versionMinor = 4});
    bus.attach(0xE00, other);
    EXPECT_EQ(bus.read(0xE0001 + 6), ' '); // the name field is padded
    EXPECT_EQ(bus.read(0xE000B), 3);
    bus.write(0xE0200, 0x55);
    EXPECT_EQ(other.levels200()[0], 0x55);
    EXPECT_EQ(card.levels200()[0], 0);
}

TEST_F(CardOnBus, TestsReadWhatTheHostWrote) {
    // Each offset is written with its own number, so a swapped or misplaced byte shows in
    // timing(). The four bytes are not contiguous: 0x14 and 0x15 lie between them.
    for (std::uint32_t offset : {0x12U, 0x13U, 0x16U, 0x17U}) {
        put(offset, static_cast<std::uint8_t>(offset));
    }
    EXPECT_EQ(card.timing(), (std::array<std::uint8_t, 4>{0x12, 0x13, 0x16, 0x17}));
    put(window::kLevels400 + 511, 0xAB);
    EXPECT_EQ(card.levels400()[511], 0xAB);
    put(window::kChannelCount, 0x12);
    put(window::kChannelCount + 1, 0x34);
    EXPECT_EQ(card.peek(0x10), 0x12);
    EXPECT_EQ(card.peek(0x11), 0x34);
    card.poke(window::kCommand, CARD_START2);
    EXPECT_EQ(at(window::kCommand), CARD_START2);
    EXPECT_TRUE(card.commandsWritten().empty()); // a poke is not the host's write
}

// The two flags say which level buffers must hold the card's input after the host writes the
// command.
struct InputCase {
    const char* name;
    std::uint8_t command;
    bool fills400;
    bool fills200;
};

class CardInputs : public CardOnBus, public ::testing::WithParamInterface<InputCase> {};

TEST_P(CardInputs, CommandByteDecidesWhichBufferReceives) {
    card.setInput2({.startCode = 0x99, .levels = {0x01, 0x02}, .count = {}});
    card.poke(window::kCommand, CARD_START2); // output on both buffers: nothing is received
    card.setInput({.startCode = 0x55, .levels = {0x10, 0x20, 0x30}, .count = {}});
    // 0xEE differs from the first level of either input, 0x10 and 0x01, so a buffer that was not
    // filled cannot pass for one that was.
    put(window::kLevels200, 0xEE); // output levels the host wrote
    put(window::kLevels400, 0xEE);

    put(window::kCommand, GetParam().command);
    // Exactly one entry is expected: neither the poke nor the two level writes may count as a
    // command.
    EXPECT_EQ(card.commandsWritten(), std::vector<std::uint8_t>{GetParam().command});
    const bool got400 = at(window::kLevels400) == 0x10;
    EXPECT_EQ(got400, GetParam().fills400);
    if (GetParam().fills400) {
        EXPECT_EQ(at(window::kStartCode), 0x55);
        // With no count given, the card reports the number of levels, high byte first: three
        // levels read back as 0, then 3.
        EXPECT_EQ(at(window::kCount400), 0);
        EXPECT_EQ(at(window::kCount400 + 1), 3);
    }
    EXPECT_EQ(at(window::kLevels200) == 0x01, GetParam().fills200);
    if (GetParam().fills200) {
        EXPECT_EQ(at(window::kCount200 + 1), 2);
        EXPECT_EQ(at(window::kStartCode), 0x55); // 0x19 belongs to the buffer at 0x400
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, CardInputs,
                         ::testing::Values(InputCase{"Start", CARD_START, true, false},
                                           InputCase{"Start2", CARD_START2, false, false},
                                           InputCase{"Capture2", CARD_CAPTURE2, true, true},
                                           InputCase{"Zero", 0, false, false}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(CardOnBus, ReportedCountMayExceedTheBuffer) {
    std::vector<std::uint8_t> levels(600, 0x77);
    // 768 is 0x0300, hence 0x03 and 0x00 below. The reported count is independent of the 600
    // levels supplied and of the 512 that fit.
    card.setInput({.startCode = 0, .levels = levels, .count = std::uint16_t{768}});
    put(window::kCommand, CARD_START);
    EXPECT_EQ(at(window::kCount400), 0x03);
    EXPECT_EQ(at(window::kCount400 + 1), 0x00);
    EXPECT_EQ(at(window::kLevels400 + 511), 0x77);
    EXPECT_EQ(at(window::kReply), 0x00); // nothing spilled past the buffer
}

class CardIdentification : public CardOnBus, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(CardIdentification, AnswersTheRequestAfterItsReads) {
    const std::uint32_t reads = GetParam();
    card.setBehaviour({.answerReads = reads});
    RecordingMemory recorder(bus);
    recorder.write(kBase + window::kCommand, CARD_IDENTIFY);
    recorder.write(kBase + window::kRequest, 0x03);
    // The first `reads` polls still return 0x03 and the next returns 0x00, so the loop makes one
    // more: with 5 it reads 0x03 five times, then 0x00.
    for (std::uint32_t i = 0; i <= reads; ++i) {
        recorder.read(kBase + window::kRequest);
    }
    Runs expected{Write(kBase + 0x0D, 0x21), Write(kBase + 0x23, 0x03)};
    // With 0 there are no 0x03 reads to record, so the expected list must not hold an empty run.
    if (reads > 0) {
        expected.push_back(Read(kBase + 0x23, 0x03) * reads);
    }
    expected.push_back(Read(kBase + 0x23, 0x00));
    EXPECT_EQ(recorder.runs(), expected);
    EXPECT_EQ(text(window::kReply, 6), "DMXOEM");
    EXPECT_EQ(card.answers(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Reads, CardIdentification, ::testing::Values(0U, 1U, 5U));

TEST_F(CardOnBus, RequestByteIgnoredUnlessTheIdentifyCommandIsPosted) {
    put(window::kRequest, 0x03);
    EXPECT_EQ(at(window::kRequest), 0x03);
    EXPECT_EQ(at(window::kReply), 0x00);
    EXPECT_EQ(card.answers(), 0U);
}

TEST_F(CardOnBus, HostGivingUpCancelsTheRequest) {
    card.setBehaviour({.answerReads = 3});
    put(window::kCommand, CARD_IDENTIFY);
    put(window::kRequest, 0x03);
    put(window::kRequest, 0x00);
    put(window::kCommand, 0x00);
    // Five reads go past the three the card was told to wait, so a request that was still pending
    // would have been answered by now.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(at(window::kRequest), 0x00);
    }
    EXPECT_EQ(card.answers(), 0U);
    EXPECT_EQ(at(window::kReply), 0x00);
}

// ---- faults ----------------------------------------------------------------

TEST_F(CardOnBus, WrongSignatureSpoilsExactlyItsByte) {
    for (std::uint32_t offset = 1; offset <= 6; ++offset) {
        // This fault takes a window offset, and the signature starts at offset 1 while kSignature
        // counts from 0. Each call replaces the previous fault, so one byte is wrong per round.
        card.setFault(CardFault::WrongSignature, offset);
        for (std::uint32_t i = 1; i <= 6; ++i) {
            EXPECT_EQ(at(i) == static_cast<std::uint8_t>(kSignature[i - 1]), i != offset)
                << "fault at " << offset << ", byte " << i;
        }
    }
    card.clearFault();
    EXPECT_EQ(text(1, 6), "DMXOEM");
}

TEST_F(CardOnBus, StuckRequestNeverClears) {
    card.setFault(CardFault::RequestStuck);
    put(window::kCommand, CARD_IDENTIFY);
    put(window::kRequest, 0x03);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(at(window::kRequest), 0x03);
    }
    card.clearFault(); // the card recovers and answers
    // The request survived the fault. This read's value is not checked; the next one must show it
    // cleared.
    at(window::kRequest);
    EXPECT_EQ(at(window::kRequest), 0x00);
}

TEST_F(CardOnBus, WrongReplyAnswersWithASpoiledByte) {
    for (std::uint32_t offset = 0; offset < 6; ++offset) {
        // Here the offset counts from 0 within the reply, unlike WrongSignature. Command and
        // request are written again each round, because answering clears the request byte.
        card.setFault(CardFault::WrongReply, offset);
        put(window::kCommand, CARD_IDENTIFY);
        put(window::kRequest, 0x03);
        EXPECT_EQ(at(window::kRequest), 0x00);
        const std::string reply = text(window::kReply, 6);
        for (std::uint32_t i = 0; i < 6; ++i) {
            EXPECT_EQ(reply[i] == kSignature[i], i != offset) << "fault at " << offset;
        }
    }
}

TEST_F(CardOnBus, AbsentCardFloats) {
    card.setFault(CardFault::Absent);
    EXPECT_EQ(at(window::kName), 0xFF);
    EXPECT_EQ(at(window::kCommand), 0xFF);
    // A write to an absent card is lost rather than kept: the level is still 0x00 once the fault
    // is cleared.
    put(window::kLevels200, 0x12);
    card.clearFault();
    EXPECT_EQ(card.levels200()[0], 0x00);
    EXPECT_EQ(at(window::kName), 'D');
}

} // namespace
} // namespace lumenio::sim
