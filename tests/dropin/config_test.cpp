// The simulated build's environment: which values it uses as written, and
// the one line on standard error for every value it does not.
#include "sim_config.hpp"

#include <lumenio/sim/box.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using lumenio::platform::sim_::readConfig;
using lumenio::platform::sim_::SimConfig;
using Env = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

// Runs readConfig on a map in place of the process environment. A name missing from the map comes
// back as nullptr, which means not set, while an entry with empty text comes back as "". The two
// must stay apart: LUMENIO_SIM_CARDS left out gives the default card at 0xD00, but set to "" gives
// no card at all. The pointers handed out belong to `env`, so they are good only as long as the
// map lives, which covers the whole call.
SimConfig read(const Env& env) {
    return readConfig([&env](const char* variable) -> const char* {
        const auto it = env.find(variable);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

// Builds the reply with the simulator's own makeIdentReply, so a row checks identity, version and
// link kind as the one text they form together, not field by field.
std::string replyText(const SimConfig& config) {
    const std::vector<std::uint8_t> reply = lumenio::sim::makeIdentReply(config.replyFields());
    return {reply.begin(), reply.end()};
}

// GoogleTest appends this to the test's name, so each row's name must be unique within its suite
// and made of letters and digits alone.
template <class Case> std::string caseName(const testing::TestParamInfo<Case>& row) {
    return row.param.name;
}

// ---- where the boxes and cards are -----------------------------------------

struct PlaceCase {
    std::string name;
    // Variables not listed count as unset, so a row that sets just one of them also checks the
    // default of the other.
    Env env;
    // Compared in order: boxes are expected in the order written, not sorted, so "0x278,888,01674"
    // gives 0x278, 0x378, 0x3BC.
    std::vector<std::uint16_t> boxes;
    std::vector<std::uint32_t> cards;
    // The complete list, in order, with box lines before card lines. An empty list asserts that
    // nothing was reported.
    Lines warnings;
};

class Places : public testing::TestWithParam<PlaceCase> {};

TEST_P(Places, AreTakenAsWrittenOrWarnedAbout) {
    const PlaceCase& c = GetParam();
    const SimConfig config = read(c.env);
    EXPECT_EQ(config.boxes, c.boxes);
    EXPECT_EQ(config.cards, c.cards);
    EXPECT_EQ(config.warnings, c.warnings);
}

// An expected line is put together from a prefix naming the variable, the entry in single quotes
// and one of the reasons below. Changing the wording in the reader means changing it here too.
const std::string kBoxes = "lumenio-sim: LUMENIO_SIM_BOXES: ";
const std::string kCards = "lumenio-sim: LUMENIO_SIM_CARDS: ";
// The three spellings in the message are one number: 0x378 is 888, and octal 01570 is 512 + 320 +
// 56 = 888.
const std::string kNotNumber = " is not a number (write 0x378, 888 or 01570); ignored";
const std::string kNotBase = " is not a parallel-port base (0x378, 0x278 or 0x3BC); ignored";
// Both ends belong to the range: the rows accept 0xA00 and 0xFF9 and refuse 0x9FF and 0xFFA.
const std::string kNotWindow = " is not a card window (0xA00-0xFF9); ignored";

// For each variable the first four bad entries get a line of their own and the rest are only
// counted, yet good entries after them still count, such as 0xE00 after five bad windows. If every
// entry is refused the list stays empty; the default does not return. -18446744073709550728 would
// wrap to 888 in 64 bits and 4294968184 in 32, so both catch a parser that wraps. Overlap is
// judged against accepted windows only: 0xCF9 is seven below the refused 0xD00 but eight below
// 0xD01, so it is taken.
INSTANTIATE_TEST_SUITE_P(
    Environment, Places,
    testing::Values(
        PlaceCase{"Defaults", {}, {0x378}, {0xD00}, {}},
        PlaceCase{"EveryNotation",
                  {{"LUMENIO_SIM_BOXES", "0x278,888,01674"}, {"LUMENIO_SIM_CARDS", "0XA00,4089"}},
                  {0x278, 0x378, 0x3BC},
                  {0xA00, 0xFF9},
                  {}},
        PlaceCase{
            "NoneAndEmpty", {{"LUMENIO_SIM_BOXES", "none"}, {"LUMENIO_SIM_CARDS", ""}}, {}, {}, {}},
        PlaceCase{"NegativeAndDecoratedNumbersAreRefused",
                  {{"LUMENIO_SIM_BOXES", "-18446744073709550728, 888,+888,0x,4294968184"},
                   {"LUMENIO_SIM_CARDS", "-0xD00"}},
                  {},
                  {},
                  {kBoxes + "'-18446744073709550728'" + kNotNumber, kBoxes + "' 888'" + kNotNumber,
                   kBoxes + "'+888'" + kNotNumber, kBoxes + "'0x'" + kNotNumber,
                   kBoxes + "1 more entry ignored", kCards + "'-0xD00'" + kNotNumber}},
        PlaceCase{"LeadingZeroIsOctal",
                  {{"LUMENIO_SIM_BOXES", "0888,01570,03000"}},
                  {0x378},
                  {0xD00},
                  {kBoxes + "'0888'" + kNotNumber, kBoxes + "'03000'" + kNotBase}},
        PlaceCase{"OnlyTheThreeBases",
                  {{"LUMENIO_SIM_BOXES", "0x379,0x278,0x3BC0"}},
                  {0x278},
                  {0xD00},
                  {kBoxes + "'0x379'" + kNotBase, kBoxes + "'0x3BC0'" + kNotBase}},
        PlaceCase{"OnlyWindowsTheLibraryReaches",
                  {{"LUMENIO_SIM_CARDS", "888,0x100,0x9FF,0xFFA,0xFFFF,0xE00"}},
                  {0x378},
                  {0xE00},
                  {kCards + "'888'" + kNotWindow, kCards + "'0x100'" + kNotWindow,
                   kCards + "'0x9FF'" + kNotWindow, kCards + "'0xFFA'" + kNotWindow,
                   kCards + "1 more entry ignored"}},
        PlaceCase{"RepeatsAndEmptyEntries",
                  {{"LUMENIO_SIM_BOXES", "0x378,888,"}, {"LUMENIO_SIM_CARDS", "0xD00,,3328"}},
                  {0x378},
                  {0xD00},
                  {kBoxes + "'888' names the box at 0x378 again; ignored",
                   kBoxes + "an empty entry; ignored", kCards + "an empty entry; ignored",
                   kCards + "'3328' names the card at window 0xD00 again; ignored"}},
        // A card's window is 0x800 bytes: windows less than eight apart
        // would share bytes.
        PlaceCase{"OverlappingWindows",
                  {{"LUMENIO_SIM_CARDS", "0xD01,0xD00,0xD09,0xCFA,0xCF9"}},
                  {0x378},
                  {0xD01, 0xD09, 0xCF9},
                  {kCards + "'0xD00' overlaps the card at window 0xD01 (a card's window is 0x800 "
                            "bytes); ignored",
                   kCards + "'0xCFA' overlaps the card at window 0xD01 (a card's window is 0x800 "
                            "bytes); ignored"}}),
    caseName<PlaceCase>);

// ---- what the boxes say and what every interface receives -----------------

struct ValueCase {
    std::string name;
    Env env;
    std::string reply; ///< the boxes' identification reply
    // Element 0 is channel 1. Gaps below the highest channel set are 0, and nothing follows that
    // channel.
    std::vector<std::uint8_t> input;
    Lines warnings;
};

class Values : public testing::TestWithParam<ValueCase> {};

TEST_P(Values, AreTakenAsWrittenOrWarnedAbout) {
    const ValueCase& c = GetParam();
    const SimConfig config = read(c.env);
    EXPECT_EQ(replyText(config), c.reply);
    // Index 14 is the last letter of the name in the reply, 'P' with the fast link and 'S'
    // without. Every row's reply must therefore have at least 15 characters.
    EXPECT_EQ(config.fastLink, c.reply[14] == 'P');
    EXPECT_EQ(config.input, c.input);
    EXPECT_EQ(config.warnings, c.warnings);
}

// The character at index 10 differs as well: a space while all defaults hold, a dash once the fast
// link, an identity or a version is in effect. Refused values leave the space.
const std::string kPlain = "DMX512 BOX SIMS ID 00000 V1.00";
const std::string kFast = "DMX512 BOX-SIMP ID 00000 V1.00";
const std::string kFastLink = "lumenio-sim: LUMENIO_SIM_FAST_LINK: ";
const std::string kInput = "lumenio-sim: LUMENIO_SIM_INPUT: ";
const std::string kNeither = " is neither 1 (fast link) nor 0 (none); ignored";
const std::string kNotLevel = " is not a level (write 0-255, C=V or A-B=V); ignored";

// Levels 0 to 255, then again from 0, so 512 channels hold two full runs.
std::vector<std::uint8_t> ramp(std::size_t n) {
    std::vector<std::uint8_t> levels(n);
    for (std::size_t i = 0; i < n; ++i) {
        levels[i] = static_cast<std::uint8_t>(i % 256);
    }
    return levels;
}

// Ends in a comma as well. The input syntax takes that without a warning, unlike the box and card
// lists, which report an empty entry.
std::string rampText(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        text += std::to_string(i % 256) + ",";
    }
    return text;
}

// A plain level goes to the channel after the last one set: in "1-3=9 5=7,100" the 100 lands on
// channel 6. A refused entry uses up no channel, so in "1,-18446744073709551615,256,0x10,2" the 2
// lands on channel 2. For the same reason all the entries past 512 are reported at channel 513:
// 600 entries leave 88 over, four quoted and 84 counted. The tab in the version is expected as the
// visible text \x09, followed by the 4.
INSTANTIATE_TEST_SUITE_P(
    Environment, Values,
    testing::Values(
        ValueCase{"Defaults", {}, kPlain, {}, {}},
        ValueCase{"FastLinkOn", {{"LUMENIO_SIM_FAST_LINK", "1"}}, kFast, {}, {}},
        ValueCase{"FastLinkZeroIsOff", {{"LUMENIO_SIM_FAST_LINK", "0"}}, kPlain, {}, {}},
        ValueCase{"FastLinkEmptyIsOff", {{"LUMENIO_SIM_FAST_LINK", ""}}, kPlain, {}, {}},
        ValueCase{"FastLinkWordsAreNotOne",
                  {{"LUMENIO_SIM_FAST_LINK", "yes"}},
                  kPlain,
                  {},
                  {kFastLink + "'yes'" + kNeither}},
        ValueCase{"FastLinkSpacedOrDoubled",
                  {{"LUMENIO_SIM_FAST_LINK", " 1"}},
                  kPlain,
                  {},
                  {kFastLink + "' 1'" + kNeither}},
        ValueCase{"FastLinkEleven",
                  {{"LUMENIO_SIM_FAST_LINK", "11"}},
                  kPlain,
                  {},
                  {kFastLink + "'11'" + kNeither}},
        ValueCase{"IdentAndVersion",
                  {{"LUMENIO_SIM_BOX_ID", "12345"}, {"LUMENIO_SIM_BOX_VERSION", "2.3a"}},
                  "DMX512 BOX-SIMS ID 12345 V2.3a",
                  {},
                  {}},
        ValueCase{"BadIdentAndControlCharactersInTheVersion",
                  {{"LUMENIO_SIM_BOX_ID", "1234a"}, {"LUMENIO_SIM_BOX_VERSION", "2.\t4"}},
                  kPlain,
                  {},
                  {"lumenio-sim: LUMENIO_SIM_BOX_ID: '1234a' is not five digits; ignored",
                   "lumenio-sim: LUMENIO_SIM_BOX_VERSION: '2.\\x094' is not M.mm (as 2.34); "
                   "ignored"}},
        ValueCase{"InputInTheLevelsSyntax",
                  {{"LUMENIO_SIM_INPUT", "1-3=9 5=7,100"}},
                  kPlain,
                  {9, 9, 9, 0, 7, 100},
                  {}},
        ValueCase{"InputWithoutWrapOrHex",
                  {{"LUMENIO_SIM_INPUT", "1,-18446744073709551615,256,0x10,2"}},
                  kPlain,
                  {1, 2},
                  {kInput + "'-18446744073709551615'" + kNotLevel,
                   kInput + "'256': level 256 is out of range 0-255; ignored",
                   kInput + "'0x10'" + kNotLevel}},
        ValueCase{"InputBeyondChannel512",
                  {{"LUMENIO_SIM_INPUT", rampText(600)}},
                  kPlain,
                  ramp(512),
                  {kInput + "'0': channel 513 is out of range 1-512; ignored",
                   kInput + "'1': channel 513 is out of range 1-512; ignored",
                   kInput + "'2': channel 513 is out of range 1-512; ignored",
                   kInput + "'3': channel 513 is out of range 1-512; ignored",
                   kInput + "84 more entries ignored"}}),
    caseName<ValueCase>);

TEST(Environment, HugeBadValuesGiveShortLines) {
    const std::string huge(std::size_t{60} * 1024, 'x'); // within kMaxValueBytes
    // 10000 entries in 39999 bytes, below the size limit, so the list is parsed entry by entry and
    // not dropped whole.
    std::string list = "bad";
    for (int i = 1; i < 10000; ++i) {
        list += ",bad";
    }
    const SimConfig config = read({{"LUMENIO_SIM_BOXES", list},
                                   {"LUMENIO_SIM_CARDS", huge},
                                   {"LUMENIO_SIM_BOX_VERSION", huge},
                                   {"LUMENIO_SIM_INPUT", huge}});
    // Four lines for the first bad entries of the list, one that counts the
    // rest, and one for each of the other three values.
    ASSERT_EQ(config.warnings.size(), 8U);
    // 10000 bad entries less the four quoted ones leave 9996.
    EXPECT_EQ(config.warnings[4], "lumenio-sim: LUMENIO_SIM_BOXES: 9996 more entries ignored");
    for (const std::string& line : config.warnings) {
        // The bound holds for each line, whatever the size of the value that caused it.
        EXPECT_LT(line.size(), 140U) << line;
    }
    // A long entry is quoted by its first 40 characters and "...". Index 5 is the card line
    // because the five box lines come first.
    EXPECT_EQ(config.warnings[5], kCards + "'" + std::string(40, 'x') + "...'" + kNotNumber);
}

// A value longer than any variable needs is not read at all: one line says
// so, and the variable counts as not set (the default box and card, no
// input), however its text would have read.
TEST(Environment, OverlongValuesAreIgnoredWhole) {
    struct Row {
        const char* variable;
        std::string value;
    };
    // Repeats a valid ten-byte entry until the text passes the limit, at 65540 bytes. Since every
    // entry would parse, an empty input can only come from the length.
    const std::string levels = [] {
        std::string text;
        while (text.size() <= lumenio::platform::sim_::kMaxValueBytes) {
            text += "1-512=255 ";
        }
        return text;
    }();
    // The box value begins with a valid 0x278, so a reader that merely cut the text short would
    // show that box instead of the default. The version is exactly one byte over the limit.
    const std::vector<Row> rows = {
        {"LUMENIO_SIM_BOXES", "0x278" + std::string(70000, ',')},
        {"LUMENIO_SIM_CARDS", std::string(70000, '7')},
        {"LUMENIO_SIM_BOX_VERSION", std::string(65537, '1')},
        {"LUMENIO_SIM_INPUT", levels},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.variable);
        const SimConfig config = read({{row.variable, row.value}});
        ASSERT_EQ(config.warnings.size(), 1U);
        // The limit is spelled out in this text, so a change to kMaxValueBytes has to be made here
        // and in the literal sizes above.
        EXPECT_EQ(config.warnings[0], std::string("lumenio-sim: ") + row.variable +
                                          ": a value of " + std::to_string(row.value.size()) +
                                          " bytes, more than the 65536 any of these variables "
                                          "needs; ignored");
        // Each row sets one variable, yet all four results are checked, so an overlong value must
        // not disturb the others either.
        EXPECT_EQ(config.boxes, std::vector<std::uint16_t>{0x378});
        EXPECT_EQ(config.cards, std::vector<std::uint32_t>{0xD00});
        EXPECT_EQ(config.input, std::vector<std::uint8_t>{});
        EXPECT_EQ(replyText(config), kPlain);
    }
    // At the limit a value is still read.
    std::string atLimit = "1=9";
    // Pads to exactly the limit. Spaces separate entries in the input syntax, so the padding adds
    // neither levels nor warnings.
    atLimit.resize(lumenio::platform::sim_::kMaxValueBytes, ' ');
    const SimConfig config = read({{"LUMENIO_SIM_INPUT", atLimit}});
    EXPECT_EQ(config.warnings, Lines{});
    EXPECT_EQ(config.input, std::vector<std::uint8_t>{9});
}

} // namespace
