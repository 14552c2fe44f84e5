// The lumenio tool as a user runs it: a process with arguments and standard
// input, judged by what it prints and by its exit status. Everything runs on
// the tool's simulated hardware (--sim).
#include "process.hpp"
#include "says_why.hpp"
#include "vcd_reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#endif
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using nlohmann::json;
namespace vcd = lumenio::testing::vcd;

using lumenio::testing::expectSaysWhyItFailed;
using lumenio::testing::Result;
using lumenio::testing::slurp;

/// Runs the tool with `args`, `input` on its standard input.
Result run(const std::vector<std::string>& args, const std::string& input = "") {
    // The tool's path goes in front because argv[0] is the program; the words of `args` start at
    // argv[1], as they would after the command name in a shell.
    std::vector<std::string> argv{LUMENIO_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // Stdin::Text is used even when `input` is left at its default "", so a command that reads
    // standard input meets an empty text there. The EmptyStdin row below counts on this: it
    // expects "no frames in standard input", not a wait for input.
    return lumenio::testing::spawn(
        {.argv = argv, .in = lumenio::testing::Stdin::Text, .input = input});
}

// Turns the whole of stdout into one JSON document. It suits commands that print a single
// document; where a command prints one object per line, use jsonLines() below, since several
// objects in a row are not one valid document.
json parse(const Result& r) {
    try {
        return json::parse(r.out);
    } catch (const json::exception& e) {
        // ADD_FAILURE records the failure and lets the function go on, which a function that
        // returns a value needs: the ASSERT macros and FAIL() contain a bare `return` and compile
        // only in void functions. The output is shown along with the parser's message, so a stray
        // line of text in it can be spotted.
        ADD_FAILURE() << "not JSON: " << e.what() << "\n" << r.out;
        return json::object();
    }
}

// The conversion throws if `array` is not a JSON array or holds something other than numbers.
// GoogleTest by default catches the exception and counts it as a failure of the running test, so
// callers do not check the type first.
std::vector<int> ints(const json& array) {
    return array.get<std::vector<int>>();
}

// Takes the first `n` levels so that a row can list a few channels instead of 512. The length is
// capped at what is there, because a plain resize(n) would pad a short array with zeros: with n =
// 5, a reply of [255,128,0,7] must stay four long and differ from the expected {255,128,0,7,0}.
std::vector<int> firstLevels(const json& array, std::size_t n) {
    std::vector<int> all = ints(array);
    all.resize(std::min(n, all.size()));
    return all;
}

/// Test names from the table rows.
template <class Case> std::string caseName(const testing::TestParamInfo<Case>& row) {
    // GoogleTest builds the test's full name from this, so a row's `name` has to consist of
    // letters and digits and be unique within its table. The template works for any row type that
    // has a `name` member.
    return row.param.name;
}

// ---- send: what the simulated hardware received ---------------------------

struct SendCase {
    const char* name;
    std::vector<std::string> args;
    // The length of this list sets how many levels are compared. A 0 at its end therefore checks
    // something: that the channel after the last one set was left alone.
    std::vector<int> received; ///< first levels the interface holds afterwards
    // Makes GoogleTest print the row's name in its messages; without it the struct would be dumped
    // as raw bytes.
    friend void PrintTo(const SendCase& row, std::ostream* out) { *out << row.name; }
};

class Send : public testing::TestWithParam<SendCase> {};

TEST_P(Send, InterfaceReceivesTheLevels) {
    const SendCase& c = GetParam();
    // The command and its two options come first, so a row's `args` begin with the port, followed
    // by the levels or further options.
    std::vector<std::string> args{"send", "--sim", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run(args);
    // ASSERT, not EXPECT: after a failed run the lookups below would work on a document that may
    // lack these members.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json j = parse(r);
    EXPECT_EQ(firstLevels(j["received"], c.received.size()), c.received);
    EXPECT_EQ(j["errorBits"]["value"], 0);
}

// How the rows come out: "3=200", "100" sets channel 3 and then the one after it, so channels 1
// and 2 stay 0 and channel 4 is 100. "1-2=50", "60" puts 60 on channel 3 in the same way. The port
// 888 is 0x378 in decimal. FewerChannels gives three levels for two channels and compares just the
// two that are sent; the warning about the third is checked in the BeyondChannels table.
INSTANTIATE_TEST_SUITE_P(
    Levels, Send,
    testing::Values(SendCase{"List", {"0x378", "255", "128", "0", "7"}, {255, 128, 0, 7, 0}},
                    SendCase{"Range", {"0x378", "1-4=255"}, {255, 255, 255, 255, 0}},
                    SendCase{"ChannelThenNext", {"0x378", "3=200", "100"}, {0, 0, 200, 100, 0}},
                    SendCase{"Commas", {"888", "1,2,3"}, {1, 2, 3, 0}},
                    SendCase{"FewerChannels", {"0x378", "--channels", "2", "9", "9", "9"}, {9, 9}},
                    SendCase{"Card", {"0xD00", "--channels", "4", "1-2=50", "60"}, {50, 50, 60, 0}},
                    SendCase{"FastLinkBox", {"0x378", "--sim-fast-link", "10", "20"}, {10, 20, 0}}),
    caseName<SendCase>);

// The input has five lines, but the comment and the blank line make no frame, which leaves 3. The
// interface ends up holding the last one, 1-3=30: channel 2 shows 30 and not the 21 of the frame
// before, and channel 4 is still 0.
TEST(SendFrames, EachLineOfStandardInputIsOneFrame) {
    const Result r = run({"send", "--sim", "--json", "--rate", "1000", "0x378", "-"},
                         "# three frames\n1=10\n\n1=20 2=21\n1-3=30\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json j = parse(r);
    // The send is looked up by position, as the fourth entry of `steps`. If `send` gains or loses
    // a step ahead of it, this index must move; the check of "call" on the next line then points
    // at the cause.
    const json& send = j["steps"][3];
    EXPECT_EQ(send["call"], "DMXSEND");
    EXPECT_EQ(send["frames"], 3);
    EXPECT_EQ(firstLevels(j["received"], 4), (std::vector<int>{30, 30, 30, 0}));
}

// The drawing has 16 channels to a row, each level right-aligned in three places. 1-16=255 fills
// the first row, 17=1 starts the second, and the rows after that hold nothing but zeros, so they
// are folded into the single line "channels 33-512: all 0".
TEST(SendFrames, TextOutputDrawsWhatTheBoxReceived) {
    const Result r = run({"send", "--sim", "0x378", "1-16=255", "17=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("LUMENIO_DRIVE_STARTED"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1-16 | 255 255 255 255 255 255 255 255 255 255 255 255 255 255 255 255"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("17-32 |   1   0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("channels 33-512: all 0"), std::string::npos) << r.out;
}

TEST(SendFrames, BadLineOnStandardInputIsAUsageError) {
    const Result r = run({"send", "--sim", "0x378", "--file", "-"}, "1=10\n1=999\n");
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("line 2: '1=999': level 999 is out of range 0-255"), std::string::npos)
        << r.err;
}

// ---- capture: a known frame --------------------------------------------

struct CaptureCase {
    const char* name;
    // The port as typed on the command line, a text; the tool decides from its value whether it
    // means a box or a card.
    const char* port;
    friend void PrintTo(const CaptureCase& row, std::ostream* out) { *out << row.name; }
};

class Capture : public testing::TestWithParam<CaptureCase> {};

// The simulated input "1-3=9,200,6=1" works out as follows: channels 1 to 3 get 9, the bare 200
// goes to the next channel, 4, and 6=1 names channel 6. Channel 5 is not mentioned and reads 0.
// The highest channel named sets the length, hence a levelCount of 6 and the levels 9 9 9 200 0 1.
TEST_P(Capture, ReadsTheFrameTheInterfaceReceives) {
    const Result r = run({"capture", "--sim", "--json", GetParam().port, "--sim-input",
                          "1-3=9,200,6=1", "--sim-start-code", "5", "--count", "2"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // One JSON object per frame, one per line.
    std::vector<json> frames;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // A line that is not JSON makes parse throw, which ends the test as a failure. A document
        // spread over several lines would fail here too, since its first line alone would be
        // incomplete.
        frames.push_back(json::parse(line));
    }
    // With --count 2 there must be exactly two lines. Without this check an empty output would
    // pass, because the loop below would have nothing to look at.
    ASSERT_EQ(frames.size(), 2U) << r.out;
    for (const json& frame : frames) {
        EXPECT_EQ(frame["startCode"], 5);
        EXPECT_EQ(frame["levelCount"], 6);
        EXPECT_EQ(ints(frame["levels"]), (std::vector<int>{9, 9, 9, 200, 0, 1}));
    }
}

// The same frame is expected from both kinds of interface, so the box at 0x378 and the card at
// window 0xD00 share one test body.
INSTANTIATE_TEST_SUITE_P(Interfaces, Capture,
                         testing::Values(CaptureCase{"Box", "0x378"}, CaptureCase{"Card", "0xD00"}),
                         caseName<CaptureCase>);

// No --sim-start-code is given here, and the text reports start code 0. "1-3=9,200" covers
// channels 1 to 4, which gives the "4 levels" and a single row labelled 1-4.
TEST(CaptureText, SaysStartCodeAndCountAndDrawsTheLevels) {
    const Result r = run({"capture", "--sim", "0x378", "--sim-input", "1-3=9,200"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("start code 0, 4 levels"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1-4 |   9   9   9 200"), std::string::npos) << r.out;
}

// ---- trace: the access list of an operation ------------------------------

struct Access {
    // One entry of a trace's "accesses": a run of `count` identical accesses in a row, so a long
    // polling loop takes a single entry.
    std::string kind;
    unsigned address;
    unsigned value;
    std::uint64_t count;
    // Compares the four members, the count included: a wait that polls twice where one read is
    // expected makes the lists differ.
    friend bool operator==(const Access&, const Access&) = default;
    // Lets GoogleTest print the entries when two lists differ. std::hex stays in force on a stream
    // until it is changed, so std::dec is needed before the count; without it 2097151 would appear
    // as 1fffff.
    friend std::ostream& operator<<(std::ostream& out, const Access& a) {
        return out << a.kind << "(0x" << std::hex << a.address << ", 0x" << a.value << std::dec
                   << ") x " << a.count;
    }
};

// Keeps the order of the trace, since the tests compare the sequence of accesses and not just
// their set. The JSON values convert to the members' types on the way, and a kind that is not a
// string throws.
std::vector<Access> accesses(const json& trace) {
    std::vector<Access> list;
    for (const json& a : trace["accesses"]) {
        list.push_back({a["kind"], a["address"], a["value"], a["count"]});
    }
    return list;
}

// DMXSTANDARD on a registered box: the command handshake sendCommand(0x03).
// After DMXINIT the Control register is idle (nInit set, 0x04); the box pulls
// nAck low (Status 0x88) while nInit is clear and releases it (0xC8).
TEST(Trace, DmxStandardIsTheCommandHandshake) {
    const Result r = run({"trace", "DMXSTANDARD", "--sim", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The In/Out pairs on 0x37A are read-modify-write steps, so the written value follows from the
    // one read. 0x04 AND 0x1D and 0x04 AND 0x17 both give 0x04: those lines were clear already,
    // but the write still takes place and belongs in the list. 0x04 AND 0x1B gives 0x00, which is
    // the write that takes nInit low.
    const std::vector<Access> expected{
        {"In", 0x379, 0xC8, 1},                           // waitStatusSet(nAck)
        {"In", 0x37A, 0x04, 1},  {"Out", 0x37A, 0x04, 1}, // nAutoFd clear (AND 0x1D)
        {"In", 0x37A, 0x04, 1},  {"Out", 0x37A, 0x04, 1}, // nSelectIn clear (AND 0x17)
        {"Out", 0x378, 0x03, 1},                          // CMD_STANDARD on Data
        {"In", 0x37A, 0x04, 1},  {"Out", 0x37A, 0x00, 1}, // nInit clear (AND 0x1B)
        {"In", 0x379, 0x88, 1},                           // waitStatusClear(nAck)
        {"In", 0x37A, 0x00, 1},  {"Out", 0x37A, 0x04, 1}, // nInit set
        {"In", 0x379, 0xC8, 1},                           // waitStatusSet(nAck)
        {"In", 0x37A, 0x04, 1},  {"Out", 0x37A, 0x04, 1}, // nAutoFd clear
        {"In", 0x37A, 0x04, 1},  {"Out", 0x37A, 0x04, 1}, // nSelectIn clear
    };
    const json j = parse(r);
    EXPECT_EQ(accesses(j), expected);
    // The list has 16 entries with a count of 1 each, so the number of accesses and the number of
    // entries coincide here. In a trace with a collapsed run, such as the timeout below, they
    // would not.
    EXPECT_EQ(j["total"], expected.size());
    // The indices 5, 7 and 8 are positions in `expected` above: the command byte, the write that
    // clears nInit and the Status read after it. Adding an entry before them shifts all three.
    EXPECT_EQ(j["accesses"][5]["meaning"], "command CMD_STANDARD");
    EXPECT_EQ(j["accesses"][7]["meaning"], "nInit cleared; now no line set (nInit line low)");
    // Status 0x88 is 1000 1000 in binary. From bit 7 down that is Busy 1, nAck 0, PError 0, Select
    // 0, nError 1. The port hardware inverts Busy, so its set bit stands for a low line, while
    // nError's set bit is a high one.
    EXPECT_EQ(j["accesses"][8]["meaning"], "Busy=1 (line low) nAck=0 (line low) PError=0 (line "
                                           "low) Select=0 (line low) nError=1 (line high)");
}

// The box unplugged: the bus floats (0xFF), the second nAck wait uses its
// whole budget, linkIdle follows and LINK_COMMAND_TIMEOUT is recorded.
TEST(Trace, TimeoutIsOneCollapsedRunAndFailsTheExit) {
    // The operation is given in lower case here and in capitals elsewhere; both must be accepted.
    const Result r = run({"trace", "dmxstandard", "--sim", "--fault", "unplugged", "--json"});
    EXPECT_EQ(r.status, 1) << r.err;
    // Reads of the floating bus give 0xFF, so each AND leaves its own mask: 0x1D, 0x17 and 0x1B
    // are what gets written. The first wait, for nAck set, is satisfied by 0xFF after one read.
    // The second wants nAck clear, which 0xFF can't show, so it polls 2097151 times (2 to the
    // 21st, less one), collapsed into one entry.
    const std::vector<Access> expected{
        {"In", 0x379, 0xFF, 1},  {"In", 0x37A, 0xFF, 1},  {"Out", 0x37A, 0x1D, 1},
        {"In", 0x37A, 0xFF, 1},  {"Out", 0x37A, 0x17, 1}, {"Out", 0x378, 0x03, 1},
        {"In", 0x37A, 0xFF, 1},  {"Out", 0x37A, 0x1B, 1}, {"In", 0x379, 0xFF, 2097151},
        {"In", 0x37A, 0xFF, 1},  {"Out", 0x37A, 0x1D, 1}, // linkIdle
        {"In", 0x37A, 0xFF, 1},  {"Out", 0x37A, 0x17, 1}, {"In", 0x37A, 0xFF, 1},
        {"Out", 0x37A, 0x1F, 1},
    };
    // The JSON is parsed although the run failed: a trace that ends in a timeout still prints its
    // accesses and its result.
    const json j = parse(r);
    EXPECT_EQ(accesses(j), expected);
    // Comparing with the whole array also excludes further error bits. json::array() spells out
    // that an array is meant, here one with a single element.
    EXPECT_EQ(j["result"]["errorBits"]["names"], json::array({"LINK_COMMAND_TIMEOUT"}));
    EXPECT_NE(j["accesses"][8]["meaning"].get<std::string>().find("timeout"), std::string::npos);
}

// A card's window number counts units of 16 bytes: window 0xD00 starts at address 0xD0000, and its
// level buffer at offset 0x200 is at 0xD0200. Three levels take the three bytes 0xD0200 to
// 0xD0202, printed as one line with the values in hexadecimal.
TEST(Trace, TextNamesLinesAndWindowRoles) {
    const Result box = run({"trace", "DMXSTANDARD", "--sim"});
    ASSERT_EQ(box.status, 0) << box.err;
    EXPECT_NE(box.out.find("Out   0x37A = 0x00"), std::string::npos) << box.out;
    EXPECT_NE(box.out.find("nInit cleared"), std::string::npos) << box.out;
    EXPECT_NE(box.out.find("command CMD_STANDARD"), std::string::npos) << box.out;

    const Result card = run({"trace", "DMXSEND", "--sim", "--port", "0xD00", "--levels", "1,2,3"});
    ASSERT_EQ(card.status, 0) << card.err;
    EXPECT_NE(card.out.find("Write 0xD0200-0xD0202"), std::string::npos) << card.out;
    EXPECT_NE(card.out.find("level buffer 0x200, channels 1-3: 01 02 03"), std::string::npos)
        << card.out;
}

// ---- trace as waveforms ----------------------------------------------------

// The dump of a DMXSEND on standard output decodes back to the levels, with
// the idle link's polarity (nInit and the three inverted PC lines high; the
// box ready, which is a low Busy pin); the list is left out of standard
// output and the outcome goes to standard error.
TEST(TraceVcd, SendOnStandardOutputDecodesBackToTheLevels) {
    // Five channels and five levels, so the whole frame is known. The levels mix set and clear
    // bits, and 16 also tells the bit order: read backwards it would be 8, whereas 0, 90, 255 and
    // 129 are the same both ways.
    const Result r = run({"trace", "DMXSEND", "--sim", "--channels", "5", "--levels",
                          "0,90,255,129,16", "--vcd", "-", "--access-ns", "500"});
    ASSERT_EQ(r.status, 0) << r.err;
    const vcd::Dump d = vcd::readVcd(r.out);
    EXPECT_EQ(d.scope, "lpt_378");
    EXPECT_EQ(vcd::strobedBytes(d), (std::vector<int>{0, 90, 255, 129, 16}));
    // The first moment is the state before the first access, hence the idle link. at() throws on
    // an empty dump or an unknown line name, so either one fails the test instead of reading past
    // the end.
    const auto& idle = d.moments.at(0).level;
    for (const char* line : {"nInit", "nStrobe", "nAutoFd", "nSelectIn", "nAck"}) {
        EXPECT_EQ(idle.at(line), '1') << line;
    }
    EXPECT_EQ(idle.at("Busy"), '0');
    EXPECT_NE(r.out.find("$comment"), std::string::npos);
    // With the dump on standard output the list must not be mixed into it, or a waveform viewer
    // could not read the result. The one-line outcome is therefore looked for on stderr.
    EXPECT_EQ(r.out.find("accesses"), std::string::npos) << "no list on standard output";
    EXPECT_NE(r.err.find("DMXSEND: 5 channels; error bits: none"), std::string::npos) << r.err;
}

// Written to a file, the waveforms leave the list and the JSON as they are;
// the dump lasts one access time per access (and one for the state before).
TEST(TraceVcd, FilesLeaveTheListAsItIs) {
    // mkdtemp replaces the X's in place with the name it picked, so this string has to be writable
    // and the file paths can be put together only after the call.
    std::string dir = "/tmp/lumenio-trace-vcd-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string vcdFile = dir + "/ident.vcd";
    const std::string svgFile = dir + "/ident.svg";
    const Result plain = run({"trace", "DMXIDENT", "--sim", "--json"});
    const Result both = run({"trace", "DMXIDENT", "--sim", "--json", "--vcd", vcdFile, "--svg",
                             svgFile, "--access-ns", "250"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(both.status, 0) << both.err;
    // The two runs are compared byte for byte. This works as long as a trace's JSON holds nothing
    // that changes from run to run, such as a time of day or the names of the output files.
    EXPECT_EQ(both.out, plain.out);
    const vcd::Dump d = vcd::readVcd(slurp(vcdFile));
    // Worked out: a trace of 16 accesses at 250 ns each would end at (16 + 1) * 250 = 4250 ns, the
    // extra one being the state before the first access. The total is taken from the plain run, so
    // the dump is checked against the list and not against itself.
    EXPECT_EQ(d.end(), (parse(plain)["total"].get<std::uint64_t>() + 1) * 250);
    const vcd::NibbleReply reply = vcd::nibbleReply(d);
    std::string text(reply.bytes.begin(), reply.bytes.end());
    // find() has to return 0, so the decoded reply must begin with "DMX512"; what follows it is
    // left open.
    EXPECT_EQ(text.find("DMX512"), 0U) << text;
    // Calling back() on an empty vector is undefined, so the test has to stop here if no marks
    // were decoded.
    ASSERT_FALSE(reply.lastMarks.empty());
    EXPECT_EQ(reply.lastMarks.back(), '1');
    // The picture is checked by two landmarks, the reply row and the title, so its layout can
    // change without touching this test.
    const std::string svg = slurp(svgFile);
    EXPECT_NE(svg.find("id='row-reply'"), std::string::npos);
    EXPECT_NE(svg.find("DMXIDENT: "), std::string::npos);
    (void)std::remove(vcdFile.c_str());
    (void)std::remove(svgFile.c_str());
    (void)rmdir(dir.c_str());
}

// ---- trace on the machine's own interface ----------------------------------

/// True when this machine gives no access to the port at 0x378: no parport
/// device and no ioperm. Only then may a test run the tool there without
/// --sim, since it would otherwise drive a real port.
bool noPortAccess() {
    // Looks at /dev/parport0 to /dev/parport7. F_OK asks whether the device exists, not whether
    // this user may open it: a port that is there but closed to the user still counts as one, and
    // the test keeps away from it.
    for (int i = 0; i < 8; ++i) {
        if (access(("/dev/parport" + std::to_string(i)).c_str(), F_OK) == 0) {
            return false;
        }
    }
#if defined(__x86_64__) || defined(__i386__)
    // ioperm asks the kernel for the three ports 0x378 to 0x37A (Data, Status, Control) and
    // succeeds just for a privileged process. Success means the tool could reach them as well, so
    // the permission is handed back and the answer is "access". On other processors there is no
    // ioperm, and the device files alone decide.
    if (ioperm(0x378, 3, 1) == 0) {
        (void)ioperm(0x378, 3, 0);
        return false;
    }
#endif
    return true;
}

// Without --sim the trace goes to the machine's interface; where there is
// none it ends with the reason probe gives for the port, exit status 1.
TEST(TraceReal, AbsentInterfaceEndsWithProbesReason) {
    // The guard has to come before the first run(), because the commands below have no --sim and
    // would drive a real port if there were one.
    if (!noPortAccess()) {
        GTEST_SKIP() << "this machine has a parallel port or port access: not driving it";
    }
    const Result probe = run({"probe", "--port", "0x378", "--json"});
    ASSERT_EQ(probe.status, 1) << probe.out << probe.err;
    // The reason is taken from probe instead of being written out here, since its wording depends
    // on the machine. The test thus demands that trace and probe agree, whatever the reason is.
    const std::string reason = parse(probe)["interfaces"][0]["access"];

    const Result asJson = run({"trace", "DMXSENSE", "--json"});
    EXPECT_EQ(asJson.status, 1) << asJson.err;
    const auto j = parse(asJson);
    // The JSON is printed in spite of status 1, and it says in separate members that the hardware
    // was real and that it was not reached.
    EXPECT_EQ(j["simulated"], false);
    EXPECT_EQ(j["reachable"], false);
    EXPECT_EQ(j["access"], reason);

    // In text form with the dump meant for standard output, an unreached interface must leave that
    // output empty, so that a program reading it isn't handed a dump of nothing. The reason goes
    // to stderr.
    const Result text = run({"trace", "DMXSEND", "--vcd", "-"});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "") << "nothing to dump from an interface never reached";
    EXPECT_NE(text.err.find(reason), std::string::npos) << text.err;

    const std::string picture = "/tmp/lumenio-trace-unreached.svg";
    // Status 1 and no file at that path: the check is satisfied whether the tool creates the
    // picture late or removes it again.
    EXPECT_EQ(run({"trace", "DMXSEND", "--svg", picture}).status, 1);
    EXPECT_NE(access(picture.c_str(), F_OK), 0) << "an empty picture was left behind";
}

// ---- exit status --------------------------------------------------------

struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    // The tables below use three values: 0 for success, 1 for a run that failed on its hardware or
    // its output, 2 for a command line or input that was refused.
    int status;
    const char* says; ///< on stdout or stderr
    friend void PrintTo(const ExitCase& row, std::ostream* out) { *out << row.name; }
};

// Also the base of BridgeExit further down, which takes the same rows but needs a check in SetUp
// and a different rule for stderr.
class Exit : public testing::TestWithParam<ExitCase> {};

/// Runs the case: the exit status it names, its text on stdout or stderr;
/// a failure says why on stderr (stdout as if discarded). With `log`,
/// stderr is a running command's log once past its command line: a usage
/// error still starts "lumenio:", a failed run ends its log with why.
void expectExit(const ExitCase& c, bool log = false) {
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // The two streams are joined before the search, so a row says what is printed and not where.
    // Rows that must pin down the stream belong in the Streams tables.
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    // The log of a run that failed may open with ordinary progress lines, so "starts with
    // lumenio:" would be the wrong demand there; instead the row's text itself must be on stderr.
    // Status 0 and 2 take the other branch, and for status 0 expectSaysWhyItFailed returns at
    // once.
    if (log && r.status == 1) {
        EXPECT_NE(r.err.find(c.says), std::string::npos) << "stderr: " << r.err;
    } else {
        expectSaysWhyItFailed(r);
    }
}

TEST_P(Exit, StatusAndMessage) {
    expectExit(GetParam());
}

// Several rows sit just past a limit: level 256 where 255 is the highest, channel 513 where 512 is
// the last. NoCommand runs the tool with no arguments at all; like the other rows it has status 2,
// so its stderr must start with "lumenio:" even though the row looks for "Usage".
INSTANTIATE_TEST_SUITE_P(
    Usage, Exit,
    testing::Values(
        ExitCase{"PortNotANumber", {"send", "--sim", "abc", "1"}, 2, "'abc' is not a number"},
        ExitCase{"PortNoInterface", {"send", "--sim", "0x379", "1"}, 2, "names no interface"},
        ExitCase{"LevelTooHigh", {"send", "--sim", "0x378", "300"}, 2, "out of range 0-255"},
        ExitCase{
            "ChannelLevelTooHigh", {"send", "--sim", "0x378", "5=256"}, 2, "out of range 0-255"},
        ExitCase{"ChannelTooHigh", {"send", "--sim", "0x378", "513=1"}, 2, "out of range 1-512"},
        ExitCase{"LevelNotANumber", {"send", "--sim", "0x378", "bright"}, 2, "is not a level"},
        ExitCase{"NoLevels", {"send", "--sim", "0x378"}, 2, "no levels given"},
        ExitCase{"UnknownCommand", {"frobnicate"}, 2, "unknown command 'frobnicate'"},
        ExitCase{"NoCommand", {}, 2, "Usage"},
        ExitCase{"UnknownOperation", {"trace", "DMXFOO"}, 2, "DMXFOO"},
        ExitCase{"UnknownFault", {"trace", "DMXSENSE", "--fault", "gremlins"}, 2, "no such fault"},
        ExitCase{"CountZero", {"capture", "--sim", "0x378", "--count", "0"}, 2, "count"}),
    caseName<ExitCase>);

// A trace refuses what its interface cannot have: a fault of the other kind
// of interface, an offset outside the bytes a fault corrupts, a count that
// does not fit, a waveform of a card's lines.
INSTANTIATE_TEST_SUITE_P(
    TraceUsage, Exit,
    testing::Values(
        ExitCase{"CardFaultOnABox",
                 {"trace", "DMXSENSE", "--sim", "--fault", "absent"},
                 2,
                 "a fault of the card"},
        ExitCase{"BoxFaultOnACard",
                 {"trace", "DMXSENSE", "--sim", "--port", "0xD00", "--fault", "unplugged"},
                 2,
                 "a fault of the box"},
        ExitCase{"SignatureOffsetPastTheName",
                 {"trace", "DMXIDENT", "--sim", "--port", "0xD00", "--fault", "wrong-signature",
                  "--fault-after", "7"},
                 2,
                 "offset 1 to 6"},
        ExitCase{"SignatureOffsetThatWouldTruncate",
                 {"trace", "DMXIDENT", "--sim", "--port", "0xD00", "--fault", "wrong-signature",
                  "--fault-after", "4294967297"},
                 2,
                 "offset 1 to 6"},
        ExitCase{"ReplyOffsetPastTheReply",
                 {"trace", "DMXIDENT", "--sim", "--port", "0xD00", "--fault", "wrong-reply",
                  "--fault-after", "6"},
                 2,
                 "0 to 5"},
        ExitCase{
            "NegativeCount",
            {"trace", "DMXSEND", "--sim", "--fault", "stops-ready-after", "--fault-after", "-1"},
            2,
            "not a count"},
        ExitCase{"CountPast64Bits",
                 {"trace", "DMXSEND", "--sim", "--fault", "stops-ready-after", "--fault-after",
                  "18446744073709551616"},
                 2,
                 "not a count"},
        ExitCase{
            "CountWithoutFault", {"trace", "DMXSEND", "--sim", "--fault-after", "3"}, 2, "--fault"},
        ExitCase{"FaultWithoutSim", {"trace", "DMXSENSE", "--fault", "unplugged"}, 2, "add --sim"},
        ExitCase{"VcdOfACard",
                 {"trace", "DMXSEND", "--sim", "--port", "0xD00", "--vcd", "-"},
                 2,
                 "waveforms are for the parallel-port link"},
        ExitCase{"BothOnStandardOutput",
                 {"trace", "DMXSEND", "--sim", "--vcd", "-", "--svg", "-"},
                 2,
                 "only one of them"},
        ExitCase{"JsonAndDumpOnStandardOutput",
                 {"trace", "DMXSEND", "--sim", "--json", "--vcd", "-"},
                 2,
                 "standard output"},
        ExitCase{"AccessTimeZero",
                 {"trace", "DMXSEND", "--sim", "--vcd", "-", "--access-ns", "0"},
                 2,
                 "--access-ns"},
        ExitCase{"DumpToAFileThatCannotBeWritten",
                 {"trace", "DMXSEND", "--sim", "--vcd", "/nonexistent/dir/x.vcd"},
                 1,
                 "cannot write"}),
    caseName<ExitCase>);

// The faults that fit: wrong-signature without an offset corrupts the first
// name byte, at offset 6 the last; the largest count is accepted.
INSTANTIATE_TEST_SUITE_P(
    TraceFaults, Exit,
    testing::Values(ExitCase{"SignatureFirstByteByDefault",
                             {"trace", "DMXIDENT", "--sim", "--port", "0xD00", "--fault",
                              "wrong-signature"},
                             1,
                             "LUMENIO_KIND_NONE"},
                    ExitCase{"SignatureLastByte",
                             {"trace", "DMXIDENT", "--sim", "--port", "0xD00", "--fault",
                              "wrong-signature", "--fault-after", "0x06"},
                             1,
                             "LUMENIO_KIND_NONE"},
                    ExitCase{"LargestCount",
                             {"trace", "DMXSEND", "--sim", "--fault", "stops-ready-after",
                              "--fault-after", "18446744073709551615"},
                             0,
                             "error bits: none"}),
    caseName<ExitCase>);

// Probe's status depends on whether interfaces were named. A scan that finds 1 of 3 ends with 0,
// but when 0x278 and 0x378 are both named, 1 of 2 ends with 1, because one that was asked for is
// absent. In CaptureOfNoLevels the input "," names no level, so two frames pass without one and
// the capture counts as failed.
INSTANTIATE_TEST_SUITE_P(
    Outcome, Exit,
    testing::Values(
        ExitCase{"SendToAbsentBox", {"send", "--sim", "0x278", "1"}, 1, "NOT_RESPONDING"},
        ExitCase{"CaptureFromAbsentCard", {"capture", "--sim", "0xE00"}, 1, "no card signature"},
        ExitCase{"CaptureOfNoLevels",
                 {"capture", "--sim", "0xD00", "--count", "2", "--sim-input", ","},
                 1,
                 "no levels arrived at card at window 0xD00 (address 0xD0000) in 2 frames"},
        ExitCase{"ProbeNamedAbsentBox",
                 {"probe", "--sim", "--port", "0x278"},
                 1,
                 "no simulated box there"},
        ExitCase{"ProbeScanFindsTheBox", {"probe", "--sim"}, 0, "1 of 3 interfaces answered"},
        ExitCase{"ProbeScanNamesTheWindowOption",
                 {"probe", "--sim"},
                 0,
                 "No card window was probed: name a card's window with --window"},
        ExitCase{"ProbeOnlySomeOfTheNamedAnswer",
                 {"probe", "--sim", "--port", "0x278", "--port", "0x378"},
                 1,
                 "1 of 2 interfaces answered"},
        ExitCase{"ProbeBoxAndCard",
                 {"probe", "--sim", "--port", "0x378", "--window", "0xD00"},
                 0,
                 "DMXOEM 512 V1.2"},
        ExitCase{"TraceOfAnUnpluggedBox",
                 {"trace", "DMXSENSE", "--sim", "--fault", "unplugged"},
                 1,
                 "lumenio: trace DMXSENSE: NOT_RESPONDING (0x100)"},
        ExitCase{"TraceSendWithBusyStuckLow",
                 {"trace", "DMXSEND", "--sim", "--fault", "busy-stuck-low"},
                 1,
                 "lumenio: trace DMXSEND: 3 channels; error bits: LINK_SEND_TIMEOUT (0x04)"},
        ExitCase{"TraceIdentFallsBackOnSense",
                 {"trace", "DMXIDENT", "--sim", "--fault", "never-acknowledges"},
                 1,
                 "LUMENIO_KIND_NONE"}),
    caseName<ExitCase>);

// These rows settle the status and a typical phrase of each help page. That help goes to stdout
// and leaves stderr empty is checked for some pages in the VersionAndHelp table.
INSTANTIATE_TEST_SUITE_P(
    Help, Exit,
    testing::Values(ExitCase{"Main", {"--help"}, 0, "Exit status"},
                    ExitCase{"Demo", {"demo", "--help"}, 0, "Exit status"},
                    ExitCase{"Probe", {"probe", "--help"}, 0, "Exit status"},
                    ExitCase{"Send", {"send", "--help"}, 0, "A-B=V"},
                    ExitCase{"Capture", {"capture", "--help"}, 0, "Exit status"},
                    ExitCase{"Monitor", {"monitor", "--help"}, 0, "Exit status"},
                    ExitCase{"Trace", {"trace", "--help"}, 0, "DMXSTANDARD"}),
    caseName<ExitCase>);

// ---- bridge: numbers and ports checked, the run's outcome ------------------

/// The Exit table for `bridge`, which the tool has only when built with OLA.
/// The runs connect to olad on port 1 of 127.0.0.1, where nothing listens.
class BridgeExit : public Exit {
  protected:
    void SetUp() override {
        // A tool without the bridge refuses the command as unknown, which gives a status other
        // than 0. GTEST_SKIP in SetUp keeps the test body from running, so the rows show up as
        // skipped and not as failed. The question is asked anew for each row.
        if (run({"bridge", "--help"}).status != 0) {
            GTEST_SKIP() << "this tool is built without the OLA bridge";
        }
    }
};

// A derived fixture does not inherit the TEST_P bodies of its base, so this one is needed for the
// rows to run. The `true` selects the rule for a running command's log.
TEST_P(BridgeExit, StatusAndMessage) {
    expectExit(GetParam(), true);
}

// The values lie at or beyond the edges: zero, negative, not finite, or too large. 9.3e9 seconds
// are 9.3e18 nanoseconds, more than a signed 64-bit count can hold (about 9.22e18). The rows look
// for the option's name, so that the message says which number was wrong. --port and --window each
// refuse a value that belongs to the other.
INSTANTIATE_TEST_SUITE_P(
    Usage, BridgeExit,
    testing::Values(
        ExitCase{"RunForNegative", {"bridge", "--sim", "--run-for", "-1"}, 2, "--run-for"},
        ExitCase{"RunForNan", {"bridge", "--sim", "--run-for", "nan"}, 2, "--run-for"},
        ExitCase{"RunForInf", {"bridge", "--sim", "--run-for", "inf"}, 2, "--run-for"},
        ExitCase{"RunFor1e300", {"bridge", "--sim", "--run-for", "1e300"}, 2, "--run-for"},
        ExitCase{"RunForPastTheClock", {"bridge", "--sim", "--run-for", "9.3e9"}, 2, "--run-for"},
        ExitCase{"RunForZero", {"bridge", "--sim", "--run-for", "0"}, 2, "--run-for"},
        ExitCase{"OlaPortZero", {"bridge", "--sim", "--ola-port", "0"}, 2, "--ola-port"},
        ExitCase{
            "LossTimeoutNan", {"bridge", "--sim", "--loss-timeout", "nan"}, 2, "--loss-timeout"},
        ExitCase{
            "LossTimeoutZero", {"bridge", "--sim", "--loss-timeout", "0"}, 2, "--loss-timeout"},
        ExitCase{"MaxRateZero", {"bridge", "--sim", "--max-rate", "0"}, 2, "--max-rate"},
        ExitCase{"MaxRateInf", {"bridge", "--sim", "--max-rate", "inf"}, 2, "--max-rate"},
        ExitCase{"MaxRateAboveRange", {"bridge", "--sim", "--max-rate", "1001"}, 2, "--max-rate"},
        ExitCase{"OnLossUnknown", {"bridge", "--sim", "--on-loss", "fade"}, 2, "--on-loss"},
        ExitCase{"PortNoInterface", {"bridge", "--sim", "0x379"}, 2, "'0x379' names no interface"},
        ExitCase{"PortOptionGivenAWindow",
                 {"bridge", "--sim", "--port", "0xD00"},
                 2,
                 "0xD00 is not a parallel-port base (0x378, 0x278, 0x3BC)"},
        ExitCase{"WindowOptionGivenABase",
                 {"bridge", "--sim", "--window", "0x378"},
                 2,
                 "0x378 is a parallel-port base, not a card window (0xA00-0xFF9)"},
        ExitCase{"JsonWithoutSim", {"bridge", "--json"}, 2, "need --sim"}),
    caseName<ExitCase>);

// --run-for 0.3 makes the bridge end by itself, which run() needs because it waits for the exit.
// With the simulated interface answering, the status is 0 even though no olad can be reached; an
// interface that did not answer during the run turns it into 1.
INSTANTIATE_TEST_SUITE_P(
    Outcome, BridgeExit,
    testing::Values(
        ExitCase{"SimBoxAnswers",
                 {"bridge", "--sim", "0x378", "--run-for", "0.3", "--ola-port", "1"},
                 0,
                 "interface 0x378 answers: LUMENIO_KIND_BOX, error bits none"},
        ExitCase{"SimCardAnswers",
                 {"bridge", "--sim", "--window", "0xD00", "--run-for", "0.3", "--ola-port", "1"},
                 0,
                 "interface 0xD00 answers: LUMENIO_KIND_CARD"},
        // The simulated box is at 0x378, where send --sim has it.
        ExitCase{"NeverAnswered",
                 {"bridge", "--sim", "0x278", "--run-for", "0.3", "--ola-port", "1"},
                 1,
                 "does not answer (NOT_RESPONDING (0x100)); 0x278: no simulated box there"}),
    caseName<ExitCase>);

// ---- demo and monitor, with stdout not a terminal ------------------------

TEST(Probe, SaysWhyOnlyWhereTheAccessLineDoesNot) {
    // 0x278 has no simulated box, so it cannot be reached: the access line
    // says why, and no "why" line repeats it. The box at 0x378 answers.
    const Result r = run({"probe", "--sim", "--json", "--port", "0x278", "--port", "0x378"});
    EXPECT_EQ(r.status, 1) << "one of the interfaces named did not answer: " << r.err;
    const json doc = parse(r);
    ASSERT_EQ(doc["interfaces"].size(), 2U);
    // The interfaces are listed in the order of the --port options, so index 0 is 0x278 and index
    // 1 is 0x378.
    const json& absent = doc["interfaces"][0];
    EXPECT_FALSE(absent["reachable"].get<bool>());
    EXPECT_FALSE(absent["responding"].get<bool>());
    // Asked with contains(), since the member has to be missing altogether: an empty or null "why"
    // would fail as well.
    EXPECT_FALSE(absent.contains("why")) << absent.dump();
    EXPECT_NE(absent["access"].get<std::string>().find("no simulated box there"),
              std::string::npos);
    EXPECT_TRUE(doc["interfaces"][1]["responding"].get<bool>());
}

TEST(Demo, RunsPipedAndExplainsEachStep) {
    const Result r = run({"demo", "--fast"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Each phrase is searched for on its own, so the order of the steps is left open. The failing
    // step's numbers fit together: 0x140 is NOT_RESPONDING (0x100) plus LINK_COMMAND_TIMEOUT
    // (0x40). The demo shows that failure on purpose and still ends with 0.
    for (const char* words :
         {"library version \"0.12\"", "LUMENIO_KIND_BOX (3)", "firmware 1.00",
          "LUMENIO_DRIVE_STARTED", "LUMENIO_KIND_CARD (4)", "\"DMXOEM 512 V1.2\"",
          "start code 0, 24 levels", "result 0x140: NOT_RESPONDING (0x100)",
          "LINK_COMMAND_TIMEOUT (0x40)", "1-16 |"}) {
        EXPECT_NE(r.out.find(words), std::string::npos) << words << "\n" << r.out;
    }
    // '\x1b' is the escape character that starts a terminal's colour and cursor codes. In a pipe
    // or a file they would be clutter, so the output must not contain one.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "terminal escapes in piped output";
}

TEST(Demo, JsonHasEveryStepAndTheUniverse) {
    const Result r = run({"demo", "--fast", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = parse(r);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["received"].size(), 512U);
    // Gathers the names of the library calls and then asks for membership only: a call may come up
    // several times, in any order, and further calls do no harm. Removing a call from the demo is
    // what fails here.
    std::vector<std::string> calls;
    for (const json& step : j["steps"]) {
        calls.push_back(step["call"]);
    }
    for (const char* call : {"LIBVER", "DMXINIT", "DMXSENSE", "DMXIDENT", "DMXREV", "DMXDRIVE",
                             "DMXRELAX", "DMXSTANDARD", "DMXSEND", "DMXCAPTURE"}) {
        EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
    }
}

TEST(Monitor, OneLinePerFrameWhenPiped) {
    const Result r = run({"monitor", "--sim", "0x378", "--count", "3", "--rate", "200"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The space after the number matters: "frame 1" alone would also match "frame 10". Frames 1
    // and 3 being there and frame 4 missing shows that --count 3 is taken exactly.
    EXPECT_NE(r.out.find("frame 1 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("frame 3 "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("frame 4 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("error bits: none"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

} // namespace

// ---- which stream, what status: the rules every command follows ---------

struct StreamCase {
    // The code from here on stands outside the unnamed namespace. It can still use run(), parse()
    // and caseName() from it, being in the same source file, but its own types and functions have
    // external linkage, so their names must not clash with those of another test file linked into
    // the same program.
    const char* name;
    std::vector<std::string> args;
    const char* input; ///< standard input
    int status;
    const char* out; ///< printed on stdout; nullptr: stdout stays empty
    const char* err; ///< printed on stderr; nullptr: stderr stays empty
    // The parameter `out` is the stream to print on, not the member of the same name: a friend is
    // not a member function, so the row's own text would be row.out.
    friend void PrintTo(const StreamCase& row, std::ostream* out) { *out << row.name; }
};

class Streams : public testing::TestWithParam<StreamCase> {};

TEST_P(Streams, StatusAndWhereEachMessageGoes) {
    const StreamCase& c = GetParam();
    const Result r = run(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Applies on top of the row's own texts. A failing row may give just a piece of the message,
    // such as "unknown command 'frobnicate'", and the "lumenio:" at the start is still demanded.
    expectSaysWhyItFailed(r);
    // nullptr and "" mean different things in a row. nullptr demands an empty stream, while ""
    // would be found in whatever was printed and so check nothing.
    if (c.out == nullptr) {
        EXPECT_EQ(r.out, "");
    } else {
        EXPECT_NE(r.out.find(c.out), std::string::npos) << "stdout: " << r.out;
    }
    // With nullptr a successful run must be silent on stderr, so an unexpected warning fails the
    // row as well.
    if (c.err == nullptr) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(c.err), std::string::npos) << "stderr: " << r.err;
    }
}

// For successful rows the nullptr at the end says that help and version leave stderr empty. The
// manual page is recognised by "\n.SS", where the newline makes sure that the heading macro stands
// at the start of a line, the one place where it counts as a macro.
INSTANTIATE_TEST_SUITE_P(
    VersionAndHelp, Streams,
    testing::Values(
        StreamCase{"Version", {"--version"}, "", 0, "lumenio 0.12 (library 0.12)", nullptr},
        StreamCase{"Help", {"help"}, "", 0, "Usage: lumenio", nullptr},
        StreamCase{"HelpCommand", {"help", "send"}, "", 0, "Usage: lumenio send", nullptr},
        StreamCase{"HelpOfHelp", {"help", "help"}, "", 0, "Usage: lumenio help", nullptr},
        StreamCase{"ManualPage", {"help", "--man"}, "", 0, "\n.SS \"lumenio send ", nullptr},
        StreamCase{"ManualPageOfOneCommand",
                   {"help", "--man", "send"},
                   "",
                   2,
                   nullptr,
                   "lumenio: COMMAND excludes --man"},
        StreamCase{"HelpUnknownCommand",
                   {"help", "frobnicate"},
                   "",
                   2,
                   nullptr,
                   "unknown command 'frobnicate'"}),
    caseName<StreamCase>);

// A failure's reason goes to stderr, so that `>/dev/null` still shows it;
// the steps that led there are results and stay on stdout.
INSTANTIATE_TEST_SUITE_P(
    Failures, Streams,
    testing::Values(StreamCase{"SendToAbsentBox",
                               {"send", "--sim", "0x278", "1=2"},
                               "",
                               1,
                               "DMXSENSE",
                               "lumenio: parallel-port box at 0x278 does not answer"},
                    StreamCase{"CaptureFromAbsentCard",
                               {"capture", "--sim", "0xE00"},
                               "",
                               1,
                               "DMXSENSE",
                               "lumenio: card at window 0xE00 (address 0xE0000) does not answer"},
                    StreamCase{"ProbeNamedAbsentBox",
                               {"probe", "--sim", "--port", "0x278"},
                               "",
                               1,
                               "0 of 1 interfaces answered.",
                               "lumenio: the interface named did not answer"},
                    StreamCase{"MonitorAbsentBox",
                               {"monitor", "--sim", "0x3BC", "--count", "1"},
                               "",
                               1,
                               nullptr,
                               "lumenio: parallel-port box at 0x3BC does not answer"},
                    StreamCase{"JsonSendToAbsentBox",
                               {"send", "--sim", "--json", "0x278", "1"},
                               "",
                               1,
                               "\"problem\"",
                               "does not answer"}),
    caseName<StreamCase>);

// Nothing to send is refused before any hardware is touched.
INSTANTIATE_TEST_SUITE_P(
    NothingToSend, Streams,
    testing::Values(
        StreamCase{
            "EmptyLevels", {"send", "--sim", "0x378", ""}, "", 2, nullptr, "no levels given"},
        StreamCase{
            "OnlyCommas", {"send", "--sim", "0x378", ","}, "", 2, nullptr, "no levels given"},
        StreamCase{"EmptyStdin",
                   {"send", "--sim", "0x378", "-"},
                   "",
                   2,
                   nullptr,
                   "no frames in standard input"},
        StreamCase{"OnlyComments",
                   {"send", "--sim", "0x378", "-"},
                   "# nothing\n\n",
                   2,
                   nullptr,
                   "no frames in standard input"},
        StreamCase{"DevNull",
                   {"send", "--sim", "0x378", "--file", "/dev/null"},
                   "",
                   2,
                   nullptr,
                   "no frames in /dev/null"},
        StreamCase{"Directory",
                   {"send", "--sim", "0x378", "--file", "/"},
                   "",
                   2,
                   nullptr,
                   "cannot read /: it is a directory"},
        StreamCase{"MissingFile",
                   {"send", "--sim", "0x378", "--file", "/nonexistent/frames"},
                   "",
                   2,
                   nullptr,
                   "cannot read /nonexistent/frames"}),
    caseName<StreamCase>);

// Levels for channels beyond --channels are not sent; the tool says so.
// A document's arrays of levels are one line each; arrays of objects (the
// steps, a trace's accesses) keep one element per line.
INSTANTIATE_TEST_SUITE_P(
    JsonLayout, Streams,
    testing::Values(StreamCase{"SendReceivedOnOneLine",
                               {"send", "--sim", "--json", "0x378", "1-3=5"},
                               "",
                               0,
                               "\n  \"received\": [5,5,5,0,0,0,",
                               nullptr},
                    StreamCase{"DemoLevelsOnOneLine",
                               {"demo", "--fast", "--json"},
                               "",
                               0,
                               "\"levels\": [10,20,30,40,50,60,70,80,90,100,110,120,130,140,150,"
                               "160,170,180,190,200,210,220,230,240]",
                               nullptr},
                    StreamCase{"StepsOnePerLine",
                               {"send", "--sim", "--json", "0x378", "1"},
                               "",
                               0,
                               "\"steps\": [\n    {\n      \"section\": \"\",",
                               nullptr},
                    StreamCase{"TraceAccessesOnePerLine",
                               {"trace", "DMXSTANDARD", "--sim", "--json"},
                               "",
                               0,
                               "\"accesses\": [\n    {\n      \"kind\": \"In\",",
                               nullptr}),
    caseName<StreamCase>);

// Too many levels give a warning, not an error, so the status stays 0. In Levels the three 9s fall
// on channels 1 to 3 and --channels 2 leaves channel 3 over; in StreamLine the second line sets
// 1-6 and --channels 4 leaves 5-6 over, with the line number in the message. WithinChannels ends
// right at the limit and must print no warning.
INSTANTIATE_TEST_SUITE_P(
    BeyondChannels, Streams,
    testing::Values(
        StreamCase{"Levels",
                   {"send", "--sim", "0x378", "--channels", "2", "9", "9", "9"},
                   "",
                   0,
                   "1 frame of 2 channels",
                   "lumenio: warning: levels for channel 3 are beyond --channels 2 and not sent"},
        StreamCase{"StreamLine",
                   {"send", "--sim", "--rate", "1000", "0x378", "--channels", "4", "-"},
                   "1=1\n1-6=2\n",
                   0,
                   "2 frames of 4 channels",
                   "lumenio: warning: line 2: levels for channels 5-6 are beyond --channels 4"},
        StreamCase{"WithinChannels",
                   {"send", "--sim", "0x378", "--channels", "3", "1-3=5"},
                   "",
                   0,
                   "1 frame of 3 channels",
                   nullptr},
        // No progress line when stderr is not a terminal.
        StreamCase{"StreamPiped",
                   {"send", "--sim", "--rate", "1000", "0x378", "-"},
                   "1=1\n1=2\n",
                   0,
                   "2 frames of 512 channels",
                   nullptr}),
    caseName<StreamCase>);

// The demo runs on its own simulated hardware; the simulator's options set
// what its box and card receive.
INSTANTIATE_TEST_SUITE_P(
    DemoSimulator, Streams,
    testing::Values(StreamCase{"SimInputAndStartCode",
                               {"demo", "--fast", "--sim-input", "1-3=9,200", "--sim-start-code",
                                "5"},
                               "",
                               0,
                               "start code 5, 4 levels; the frame the box received on its input:\n"
                               "          1-4 |   9   9   9 200\n",
                               nullptr},
                    StreamCase{"SimInputWithoutLevels",
                               {"demo", "--fast", "--sim-input", ","},
                               "",
                               2,
                               nullptr,
                               "--sim-input names no levels"}),
    caseName<StreamCase>);

// monitor --channels: which channels the view shows.
INSTANTIATE_TEST_SUITE_P(
    MonitorChannels, Streams,
    testing::Values(StreamCase{"RangePiped",
                               {"monitor", "--sim", "0x378", "--count", "1", "--channels",
                                "305-320", "--sim-input", "305=7,8,320=9"},
                               "",
                               0,
                               "levels 305-320: 7 8 0 0 0 0 0 0 0 0 0 0 0 0 0 9\n",
                               nullptr},
                    StreamCase{"ZeroChannel",
                               {"monitor", "--sim", "0x378", "--channels", "0-5"},
                               "",
                               2,
                               nullptr,
                               "--channels '0-5'"},
                    StreamCase{"Backwards",
                               {"monitor", "--sim", "0x378", "--channels", "9-3"},
                               "",
                               2,
                               nullptr,
                               "the first channel is above the last"},
                    StreamCase{"PastTheUniverse",
                               {"monitor", "--sim", "0x378", "--channels", "500-513"},
                               "",
                               2,
                               nullptr,
                               "--channels '500-513'"}),
    caseName<StreamCase>);

// ---- output that is piped: no wrapping ------------------------------------

TEST(Piped, LinesAreNotWrapped) {
    // The absent box is used because its message is long, well over 80 columns. The text searched
    // for runs from the indentation to the newline, so a line break anywhere inside it would fail
    // the test.
    const Result r = run({"probe", "--sim", "--port", "0x278"});
    EXPECT_EQ(r.status, 1) << r.err;
    // On a terminal this step is wrapped to its width; piped it is one line.
    EXPECT_NE(r.out.find("  DMXSENSE      NOT_RESPONDING (0x100): the box did not answer the sense "
                         "request; error bits: none; taken offline until DMXINIT\n"),
              std::string::npos)
        << r.out;
}

// ---- JSON: error bits as the text says them, version bytes as text --------

TEST(Json, ErrorBitsLeaveOutNotResponding) {
    const Result r = run({"send", "--sim", "--json", "0x278", "1"});
    EXPECT_EQ(r.status, 1) << r.err;
    const json j = parse(r);
    // Against an absent box the sense request is the first step listed, whereas in a send that
    // works the DMXSEND is at index 3.
    const json& sense = j["steps"][0];
    EXPECT_EQ(sense["call"], "DMXSENSE");
    // "result" is the raw number, in which 0x100 says that nothing answered. "errorBits" has that
    // flag taken out and so is 0: the failure is reported by "responding", and a reader of the
    // error bits is not told of a link error that did not occur.
    EXPECT_EQ(sense["result"], 0x100);
    EXPECT_EQ(sense["responding"], false);
    EXPECT_EQ(sense["errorBits"]["value"], 0) << "text says: error bits: none";
    // An empty array, not null and not a missing member, so a script can loop over the names
    // without a special case.
    EXPECT_EQ(sense["errorBits"]["names"], json::array());
}

TEST(Json, LibraryVersionAsNumberAndText) {
    const Result r = run({"trace", "LIBVER", "--sim", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = parse(r);
    // The same four characters in both forms: "0.12" is 0x30, 0x2E, 0x31, 0x32 in ASCII, and with
    // the first character in the lowest byte that reads 0x32312E30.
    EXPECT_EQ(j["result"]["version"], "0.12");
    EXPECT_EQ(j["result"]["value"], 0x32312E30); // '0' '.' '1' '2', first byte lowest
}

// ---- streams of frames: one compact JSON object per line ------------------

std::vector<json> jsonLines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The try is inside the loop, so a bad line is reported with its text and the lines after
        // it are still parsed. The bad line adds no entry to the result, which makes the caller's
        // count come out short too. A blank line counts as bad.
        try {
            lines.push_back(json::parse(line));
        } catch (const json::exception& e) {
            ADD_FAILURE() << "not a JSON line: " << e.what() << "\n" << line;
        }
    }
    return lines;
}

struct FrameStreamCase {
    const char* name;
    std::vector<std::string> args;
    // The port as the number expected in the JSON, while `args` holds it as text. 0x378 must come
    // out as 888 and not as a string.
    int port;
    friend void PrintTo(const FrameStreamCase& row, std::ostream* out) { *out << row.name; }
};

class FrameStream : public testing::TestWithParam<FrameStreamCase> {};

TEST_P(FrameStream, OneObjectPerFrameWithPortNumberAndTime) {
    // Copied because GetParam() returns a const reference. The options shared by the rows go after
    // the command and port of the row.
    std::vector<std::string> args = GetParam().args;
    args.insert(args.end(),
                {"--sim", "--json", "--count", "3", "--rate", "1000", "--sim-input", "1-3=9,200"});
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<json> lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), 3U) << r.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["port"], GetParam().port);
        // Frames are numbered from 1, hence i + 1. Together with the count of 3 this shows that
        // none is skipped, repeated or out of order.
        EXPECT_EQ(lines[i]["frame"], i + 1);
        // Its value differs with every run, so no more than the type is checked.
        EXPECT_TRUE(lines[i]["timestamp"].is_string()) << lines[i];
        // The whole array is compared here, without firstLevels(): the input "1-3=9,200" names
        // four channels, and four levels must arrive, with no zeros after them.
        EXPECT_EQ(ints(lines[i]["levels"]), (std::vector<int>{9, 9, 9, 200}));
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, FrameStream,
                         testing::Values(FrameStreamCase{"Capture", {"capture", "0x378"}, 0x378},
                                         FrameStreamCase{
                                             "CaptureCard", {"capture", "0xD00"}, 0xD00},
                                         FrameStreamCase{"Monitor", {"monitor", "0x378"}, 0x378}),
                         caseName<FrameStreamCase>);

// ---- a running tool: output read while it runs, Ctrl-C --------------------

/// The tool running with its stdin and stdout on pipes (stderr to a file):
/// what it prints can be read before it ends, and it can be interrupted.
class Running {
  public:
    // Starts the tool at once. Afterwards this object owns the process, one end of each pipe and
    // the file that takes stderr; finish() gives up the process and the pipes, the destructor does
    // so if finish() was not called, and removes the file.
    explicit Running(const std::vector<std::string>& args) {
        std::vector<std::string> argv{LUMENIO_TOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv = lumenio::testing::pointers(argv);
        std::array<int, 2> inPipe{-1, -1};
        std::array<int, 2> outPipe{-1, -1};
        // EXPECT instead of ASSERT, because the ASSERT macros return from the function and may not
        // be used in a constructor.
        EXPECT_EQ(pipe(inPipe.data()), 0);
        EXPECT_EQ(pipe(outPipe.data()), 0);
        // stderr goes to a file because nobody reads it while the test is busy with stdout: a pipe
        // could fill up, and the tool would then stall in the middle of a write. mkstemp writes
        // the name it chose over the X's, so errPath_ is the real path afterwards.
        errPath_ = "/tmp/lumenio-tool-test-err-XXXXXX";
        const int errFile = mkstemp(errPath_.data());
        // The child carries these actions out in the order they are added. The dup2 calls have to
        // come before the closes, since they copy from the descriptors that are closed next.
        posix_spawn_file_actions_t actions;
        (void)posix_spawn_file_actions_init(&actions);
        (void)posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
        (void)posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        (void)posix_spawn_file_actions_adddup2(&actions, errFile, 2);
        // The child keeps just its copies at 0, 1 and 2. If it still held inPipe[1], the writing
        // end of its own standard input, it would never see the end of that input. The loop relies
        // on these five numbers being above 2, which is so while the test process has its own 0 to
        // 2 open.
        for (const int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errFile}) {
            (void)posix_spawn_file_actions_addclose(&actions, fd);
        }
        EXPECT_EQ(posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ), 0);
        (void)posix_spawn_file_actions_destroy(&actions);
        (void)close(inPipe[0]);
        (void)close(outPipe[1]);
        (void)close(errFile);
        // The parent has closed its copies of the child's ends by now, which leaves the child as
        // the writer of outPipe: when it exits, reading from out_ reports the end. With outPipe[1]
        // still open here, finish() would wait for more output forever.
        in_ = inPipe[1];
        out_ = outPipe[0];
    }
    // Neither copied nor moved: two objects with the same pid and descriptors would both try to
    // kill, wait for and close them.
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    Running(Running&&) = delete;
    Running& operator=(Running&&) = delete;
    ~Running() {
        // True if a test left early, for example through a failed ASSERT, before it called
        // finish(). The test for > 0 is essential: pid_ is -1 after finish(), and kill() takes -1
        // to mean all processes that the caller may signal.
        if (pid_ > 0) {
            (void)kill(pid_, SIGKILL);
            (void)finish();
        }
        (void)std::remove(errPath_.c_str());
    }

    void write(const std::string& text) const {
        // `::write` is the system call; a plain `write` would find this member function. The short
        // lines sent here fit in a pipe's buffer, so one call is expected to take the whole text.
        EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    /// Reads stdout until `text` has appeared (true) or stdout ends (false).
    bool readUntil(const std::string& text) {
        std::array<char, 4096> buffer{};
        // `out` collects stdout over the object's whole life and is searched as a whole. Text that
        // came in split over two reads is therefore found, and text that has already been read
        // gives true at once, without reading again.
        while (out.find(text) == std::string::npos) {
            // Blocks until the tool prints something or closes stdout; there is no time limit. A
            // test should wait for text that the tool is sure to print, or end the tool first.
            const ssize_t n = read(out_, buffer.data(), buffer.size());
            if (n <= 0) {
                return false;
            }
            out.append(buffer.data(), static_cast<std::size_t>(n));
        }
        return true;
    }
    // Sends the signal that Ctrl-C sends. Call it before finish(), which sets pid_ to -1.
    void interrupt() const { (void)kill(pid_, SIGINT); }
    /// Reads the rest of stdout and waits for the exit: its status, or
    /// 128 + the signal that ended it.
    int finish() {
        (void)readUntil(std::string(1, '\0')); // to the end of stdout
        // The tool's standard input is closed only now, after its stdout has ended. finish()
        // therefore doesn't end a tool that is waiting for input: it has to stop by itself or be
        // interrupted first. InterruptedSendEndsWithItsSummary depends on that, since otherwise
        // the end of input could finish the run in place of the signal.
        if (in_ >= 0) {
            (void)close(in_);
            in_ = -1;
        }
        (void)close(out_);
        int status = 0;
        (void)waitpid(pid_, &status, 0);
        // The process has been waited for, so its number may be given to another one. Setting -1
        // keeps the destructor from signalling that one.
        pid_ = -1;
        // Read after the exit, when the file is complete.
        err = slurp(errPath_);
        // An interrupted tool gives 130 either way: if it catches SIGINT and exits with 130
        // itself, or if the signal ends it, as SIGINT is number 2 and 128 + 2 = 130.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // What has been read from stdout so far. It grows with readUntil() and is never cleared.
    std::string out;
    // Empty until finish() has run. A test may still write `EXPECT_EQ(x.finish(), 130) << x.err`,
    // because the macro evaluates the comparison before the message.
    std::string err;

  private:
    // Above 0 while there is a child to wait for, -1 before the start and after finish().
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string errPath_;
};

// Each frame is printed whole as it is captured, not when the next one
// starts: the first frame's levels are readable while the capture of 20
// frames at 1 frame/s is still running (it is interrupted, so it ends with
// 130; one that printed only at its end would have ended with 0).
TEST(Running, CaptureShowsEachFrameAsItArrives) {
    Running text(
        {"capture", "--sim", "0x378", "--count", "20", "--rate", "1", "--sim-input", "1-3=9,200"});
    // The newline after the last level is part of the text waited for, so the row must have
    // arrived complete before the tool is interrupted.
    EXPECT_TRUE(text.readUntil("1-4 |   9   9   9 200\n")) << text.out;
    text.interrupt();
    EXPECT_EQ(text.finish(), 130) << text.err;

    Running lines({"capture", "--sim", "--json", "0x378", "--count", "20", "--rate", "1"});
    // Has to hold before the next line cuts `out` at the first newline. Just that first line is
    // parsed, because part of a second frame might have been read along with it.
    ASSERT_TRUE(lines.readUntil("\n")) << lines.out;
    EXPECT_EQ(json::parse(lines.out.substr(0, lines.out.find('\n')))["frame"], 1);
    lines.interrupt();
    EXPECT_EQ(lines.finish(), 130) << lines.err;
}

// Ctrl-C while frames come from standard input: the summary of what was
// sent, and status 130.
TEST(Running, InterruptedSendEndsWithItsSummary) {
    Running send({"send", "--sim", "0x378", "-"});
    send.write("1=10\n");
    // Waits until the run has got as far as DMXDRIVE, so that the interrupt meets a tool that is
    // at work and not one that is still starting. No further input is sent and standard input
    // stays open, which leaves the signal as the reason for the end.
    ASSERT_TRUE(send.readUntil("DMXDRIVE")) << send.out;
    send.interrupt();
    EXPECT_EQ(send.finish(), 130) << send.err;
    // The summary is printed after the interrupt; finish() has read stdout to its end, so it is in
    // `out` by now.
    EXPECT_NE(send.out.find("DMXSEND"), std::string::npos) << send.out;
    EXPECT_NE(send.err.find("interrupted"), std::string::npos) << send.err;
}

// ---- monitor on a terminal: pages of channels, keys, a header never cut ----

/// Reads the terminal's side of `master` until `text` has appeared (true)
/// or the other side is gone (false).
bool readTerminalUntil(int master, std::string& seen, const std::string& text) {
    std::array<char, 4096> buffer{};
    // Like Running::readUntil(), but `seen` belongs to the caller, who can clear it to ask for
    // text drawn from now on.
    while (seen.find(text) == std::string::npos) {
        const ssize_t n = read(master, buffer.data(), buffer.size());
        // On Linux, reading the master after the last holder of the slave has gone fails with an
        // error instead of returning 0, so both results count as the end.
        if (n <= 0) {
            return false;
        }
        seen.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return true;
}

TEST(MonitorTerminal, KeysPageThroughAllChannelsOfASmallTerminal) {
    int master = -1;
    int slave = -1;
    winsize size{};
    // The size is handed to openpty, so it is in place before the tool starts and its first
    // drawing is already laid out for 60 columns and 12 rows.
    size.ws_row = 12;
    size.ws_col = 60;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    // The run is meant to end with the key q. --seconds 60 is the fallback: should the keys have
    // no effect, the tool still ends and waitpid below returns.
    std::vector<std::string> argv{LUMENIO_TOOL_PATH, "monitor", "--sim",     "0x378",
                                  "--rate",          "20",      "--seconds", "60"};
    std::vector<char*> cargv = lumenio::testing::pointers(argv);
    posix_spawn_file_actions_t actions;
    (void)posix_spawn_file_actions_init(&actions);
    // Input, output and errors are all the slave side, so the tool finds a terminal on each of
    // them and reads its keys from there. The slave's original descriptor and the master are
    // closed in the child afterwards.
    for (const int fd : {0, 1, 2}) {
        (void)posix_spawn_file_actions_adddup2(&actions, slave, fd);
    }
    (void)posix_spawn_file_actions_addclose(&actions, master);
    (void)posix_spawn_file_actions_addclose(&actions, slave);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ), 0);
    (void)posix_spawn_file_actions_destroy(&actions);
    (void)close(slave);

    // 60 columns: twelve channels a row; 11 rows: the header takes seven
    // (the title and the status wrapped, not cut), four rows of levels remain.
    std::string seen;
    // Four rows of twelve channels make a page of 48, hence 1-48. The parent has closed its copy
    // of the slave, so if the tool dies early the read ends and the test fails instead of hanging.
    EXPECT_TRUE(readTerminalUntil(master, seen, "channels 1-48 of 1-512;")) << seen;
    // Looked up in what has been read already: the title must have been drawn by the time the
    // status text appeared.
    EXPECT_NE(seen.find("simulated box)"), std::string::npos) << "the title is cut: " << seen;
    // The fourth and last row of the first page, after 1-12, 13-24 and 25-36.
    EXPECT_TRUE(readTerminalUntil(master, seen, "   37-48 |")) << seen;
    // The order matters, as each key starts from the page the one before it left. n and Page Down
    // (ESC [6~) move on by 48: 49, then 97. The down arrow (ESC [B) moves by one row of 12, to
    // 109, and p goes back 48, to 61. End (ESC [F) shows 481-512, since 481 is 1 + 10 * 48 and
    // just 32 channels are left; Home (ESC [H) returns to 1-48.
    const std::vector<std::pair<const char*, const char*>> steps{
        {"n", "channels 49-96 of 1-512;"},        {"\x1b[6~", "channels 97-144 of 1-512;"},
        {"\x1b[B", "channels 109-156 of 1-512;"}, {"p", "channels 61-108 of 1-512;"},
        {"\x1b[F", "channels 481-512 of 1-512;"}, {"\x1b[H", "channels 1-48 of 1-512;"},
    };
    for (const auto& [keys, shows] : steps) {
        // Forgets what was drawn earlier. Otherwise the last step would pass without a redraw,
        // because "channels 1-48" was already seen at the start.
        seen.clear();
        // The key's bytes go out in a single write, so that the tool can read an escape sequence
        // in one piece and not take its first byte for a lone Escape key.
        ASSERT_EQ(write(master, keys, std::strlen(keys)), static_cast<ssize_t>(std::strlen(keys)));
        EXPECT_TRUE(readTerminalUntil(master, seen, shows)) << keys << " " << seen;
    }
    ASSERT_EQ(write(master, "q", 1), 1);
    // The master stays open until the tool has exited, so that what it writes last, on its way
    // out, still has a terminal to go to.
    int status = 0;
    (void)waitpid(pid, &status, 0);
    (void)close(master);
    // Leaving with q is a normal end with status 0, unlike an interrupt, which gives 130.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// send from a stream with stderr on a terminal: the progress line, redrawn
// with a carriage return and left standing as the summary.
TEST(SendTerminal, ProgressLineOnStandardError) {
    int master = -1;
    int slave = -1;
    // No window size is given, as this test looks at the progress line's text and not at its
    // layout.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::string dir = "/tmp/lumenio-tool-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string frames = dir + "/frames";
    const std::string out = dir + "/out";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file, so the three frames are on disk before the tool is started.
    std::ofstream(frames) << "1=10\n1=20\n1=30\n";
    std::vector<std::string> argv{LUMENIO_TOOL_PATH, "send",   "--sim", "--rate", "1000",
                                  "0x378",           "--file", frames};
    std::vector<char*> cargv = lumenio::testing::pointers(argv);
    // Only descriptor 2 becomes the terminal here: input comes from /dev/null and stdout goes to a
    // file. A progress line on the terminal thus shows that the tool looks at stderr when it
    // decides to draw one, not at stdout. StreamPiped above is the opposite case, where stderr is
    // no terminal and stays empty.
    posix_spawn_file_actions_t actions;
    (void)posix_spawn_file_actions_init(&actions);
    (void)posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    (void)posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                           0600);
    (void)posix_spawn_file_actions_adddup2(&actions, slave, 2);
    (void)posix_spawn_file_actions_addclose(&actions, master);
    (void)posix_spawn_file_actions_addclose(&actions, slave);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ), 0);
    (void)posix_spawn_file_actions_destroy(&actions);
    (void)close(slave);
    std::string seen;
    // The carriage return in front is part of the text: it puts the cursor back at the start of
    // the line, so the new count overwrites the old one.
    EXPECT_TRUE(readTerminalUntil(master, seen, "\rsent 3 frames in ")) << seen;
    // `seen` is not cleared in between, so the error bits may have arrived in the same read as the
    // count.
    EXPECT_TRUE(readTerminalUntil(master, seen, "error bits: none")) << seen;
    int status = 0;
    (void)waitpid(pid, &status, 0);
    (void)close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Read after waitpid, when the tool has written out its buffers.
    const std::string printed = slurp(out);
    EXPECT_NE(printed.find("3 frames of 512 channels"), std::string::npos) << printed;
    // The result on stdout is worded "3 frames of 512 channels", the progress line "sent 3 frames
    // in". The different wording lets this check tell that the progress line did not end up in the
    // file.
    EXPECT_EQ(printed.find("sent 3 frames"), std::string::npos)
        << "progress on stdout: " << printed;
    (void)std::remove(frames.c_str());
    (void)std::remove(out.c_str());
    (void)rmdir(dir.c_str());
}
