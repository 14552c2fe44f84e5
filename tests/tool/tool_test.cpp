// The lumenio tool as a user runs it: a process with arguments and standard
// input, judged by what it prints and by its exit status. Everything runs on
// the tool's simulated hardware (--sim).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using nlohmann::json;

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Runs the tool with `args`, `input` on its standard input; stdout and
/// stderr go to files, so a chatty run cannot block on a pipe.
Result run(const std::vector<std::string>& args, const std::string& input = "") {
    std::string dir = "/tmp/lumenio-tool-test-XXXXXX";
    EXPECT_NE(mkdtemp(dir.data()), nullptr);
    const std::string in = dir + "/in";
    const std::string out = dir + "/out";
    const std::string err = dir + "/err";
    std::ofstream(in) << input;

    std::vector<std::string> argv{LUMENIO_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (std::string& a : argv) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    (void)posix_spawn_file_actions_init(&actions);
    (void)posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    (void)posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                           0600);
    (void)posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                           0600);
    pid_t pid = 0;
    Result result;
    if (posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ) == 0) {
        int status = 0;
        (void)waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    (void)posix_spawn_file_actions_destroy(&actions);
    result.out = slurp(out);
    result.err = slurp(err);
    (void)std::remove(in.c_str());
    (void)std::remove(out.c_str());
    (void)std::remove(err.c_str());
    (void)rmdir(dir.c_str());
    return result;
}

json parse(const Result& r) {
    try {
        return json::parse(r.out);
    } catch (const json::exception& e) {
        ADD_FAILURE() << "not JSON: " << e.what() << "\n" << r.out;
        return json::object();
    }
}

std::vector<int> ints(const json& array) {
    return array.get<std::vector<int>>();
}

std::vector<int> firstLevels(const json& array, std::size_t n) {
    std::vector<int> all = ints(array);
    all.resize(std::min(n, all.size()));
    return all;
}

/// Test names from the table rows.
template <class Case> std::string caseName(const testing::TestParamInfo<Case>& row) {
    return row.param.name;
}

// ---- send: what the simulated hardware received ---------------------------

struct SendCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<int> received; ///< first levels the interface holds afterwards
    friend void PrintTo(const SendCase& row, std::ostream* out) { *out << row.name; }
};

class Send : public testing::TestWithParam<SendCase> {};

TEST_P(Send, InterfaceReceivesTheLevels) {
    const SendCase& c = GetParam();
    std::vector<std::string> args{"send", "--sim", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json j = parse(r);
    EXPECT_EQ(firstLevels(j["received"], c.received.size()), c.received);
    EXPECT_EQ(j["errorBits"]["value"], 0);
}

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

TEST(SendFrames, EachLineOfStandardInputIsOneFrame) {
    const Result r = run({"send", "--sim", "--json", "--rate", "1000", "0x378", "-"},
                         "# three frames\n1=10\n\n1=20 2=21\n1-3=30\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json j = parse(r);
    const json& send = j["steps"][3];
    EXPECT_EQ(send["call"], "DMXSEND");
    EXPECT_EQ(send["frames"], 3);
    EXPECT_EQ(firstLevels(j["received"], 4), (std::vector<int>{30, 30, 30, 0}));
}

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
    const char* port;
    friend void PrintTo(const CaptureCase& row, std::ostream* out) { *out << row.name; }
};

class Capture : public testing::TestWithParam<CaptureCase> {};

TEST_P(Capture, ReadsTheFrameTheInterfaceReceives) {
    const Result r = run({"capture", "--sim", "--json", GetParam().port, "--sim-input",
                          "1-3=9,200,6=1", "--sim-start-code", "5", "--count", "2"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json j = parse(r);
    ASSERT_EQ(j["frames"].size(), 2U);
    for (const json& frame : j["frames"]) {
        EXPECT_EQ(frame["startCode"], 5);
        EXPECT_EQ(frame["levelCount"], 6);
        EXPECT_EQ(ints(frame["levels"]), (std::vector<int>{9, 9, 9, 200, 0, 1}));
    }
}

INSTANTIATE_TEST_SUITE_P(Interfaces, Capture,
                         testing::Values(CaptureCase{"Box", "0x378"}, CaptureCase{"Card", "0xD00"}),
                         caseName<CaptureCase>);

TEST(CaptureText, SaysStartCodeAndCountAndDrawsTheLevels) {
    const Result r = run({"capture", "--sim", "0x378", "--sim-input", "1-3=9,200"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("start code 0, 4 levels"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1-4 |   9   9   9 200"), std::string::npos) << r.out;
}

// ---- trace: the access list of an operation ------------------------------

struct Access {
    std::string kind;
    unsigned address;
    unsigned value;
    std::uint64_t count;
    friend bool operator==(const Access&, const Access&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Access& a) {
        return out << a.kind << "(0x" << std::hex << a.address << ", 0x" << a.value << std::dec
                   << ") x " << a.count;
    }
};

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
    const Result r = run({"trace", "DMXSTANDARD", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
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
    EXPECT_EQ(j["total"], expected.size());
    EXPECT_EQ(j["accesses"][5]["meaning"], "command CMD_STANDARD");
    EXPECT_EQ(j["accesses"][7]["meaning"], "nInit cleared; now no line set");
    EXPECT_EQ(j["accesses"][8]["meaning"], "Busy=1 nAck=0 PError=0 Select=0 nError=1");
}

// The box unplugged: the bus floats (0xFF), the second nAck wait uses its
// whole budget, linkIdle follows and LINK_COMMAND_TIMEOUT is recorded.
TEST(Trace, TimeoutIsOneCollapsedRunAndFailsTheExit) {
    const Result r = run({"trace", "dmxstandard", "--fault", "unplugged", "--json"});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<Access> expected{
        {"In", 0x379, 0xFF, 1},  {"In", 0x37A, 0xFF, 1},  {"Out", 0x37A, 0x1D, 1},
        {"In", 0x37A, 0xFF, 1},  {"Out", 0x37A, 0x17, 1}, {"Out", 0x378, 0x03, 1},
        {"In", 0x37A, 0xFF, 1},  {"Out", 0x37A, 0x1B, 1}, {"In", 0x379, 0xFF, 2097151},
        {"In", 0x37A, 0xFF, 1},  {"Out", 0x37A, 0x1D, 1}, // linkIdle
        {"In", 0x37A, 0xFF, 1},  {"Out", 0x37A, 0x17, 1}, {"In", 0x37A, 0xFF, 1},
        {"Out", 0x37A, 0x1F, 1},
    };
    const json j = parse(r);
    EXPECT_EQ(accesses(j), expected);
    EXPECT_EQ(j["result"]["errorBits"]["names"], json::array({"LINK_COMMAND_TIMEOUT"}));
    EXPECT_NE(j["accesses"][8]["meaning"].get<std::string>().find("timeout"), std::string::npos);
}

TEST(Trace, TextNamesLinesAndWindowRoles) {
    const Result box = run({"trace", "DMXSTANDARD"});
    ASSERT_EQ(box.status, 0) << box.err;
    EXPECT_NE(box.out.find("Out   0x37A = 0x00"), std::string::npos) << box.out;
    EXPECT_NE(box.out.find("nInit cleared"), std::string::npos) << box.out;
    EXPECT_NE(box.out.find("command CMD_STANDARD"), std::string::npos) << box.out;

    const Result card = run({"trace", "DMXSEND", "--port", "0xD00", "--levels", "1,2,3"});
    ASSERT_EQ(card.status, 0) << card.err;
    EXPECT_NE(card.out.find("Write 0xD0200-0xD0202"), std::string::npos) << card.out;
    EXPECT_NE(card.out.find("level buffer 0x200, channels 1-3: 01 02 03"), std::string::npos)
        << card.out;
}

// ---- exit status --------------------------------------------------------

struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says; ///< on stdout or stderr
    friend void PrintTo(const ExitCase& row, std::ostream* out) { *out << row.name; }
};

class Exit : public testing::TestWithParam<ExitCase> {};

TEST_P(Exit, StatusAndMessage) {
    const ExitCase& c = GetParam();
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
}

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

INSTANTIATE_TEST_SUITE_P(
    Outcome, Exit,
    testing::Values(
        ExitCase{"SendToAbsentBox", {"send", "--sim", "0x278", "1"}, 1, "NOT_RESPONDING"},
        ExitCase{"CaptureFromAbsentCard", {"capture", "--sim", "0xE00"}, 1, "no card signature"},
        ExitCase{"ProbeNamedAbsentBox",
                 {"probe", "--sim", "--port", "0x278"},
                 1,
                 "no simulated box there"},
        ExitCase{"ProbeScanFindsTheBox", {"probe", "--sim"}, 0, "1 of 3 interfaces answered"},
        ExitCase{"ProbeBoxAndCard",
                 {"probe", "--sim", "--port", "0x378", "--window", "0xD00"},
                 0,
                 "DMXOEM 512 V1.2"},
        ExitCase{"TraceIdentFallsBackOnSense",
                 {"trace", "DMXIDENT", "--fault", "never-acknowledges"},
                 1,
                 "LUMENIO_KIND_NONE"}),
    caseName<ExitCase>);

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

// ---- demo and monitor, with stdout not a terminal ------------------------

TEST(Demo, RunsPipedAndExplainsEachStep) {
    const Result r = run({"demo", "--fast"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* words :
         {"library version \"0.12\"", "LUMENIO_KIND_BOX (3)", "firmware 1.00",
          "LUMENIO_DRIVE_STARTED", "LUMENIO_KIND_CARD (4)", "\"DMXOEM 512 V1.2\"",
          "start code 0, 24 levels", "result 0x140: NOT_RESPONDING (0x100)",
          "LINK_COMMAND_TIMEOUT (0x40)", "1-16 |"}) {
        EXPECT_NE(r.out.find(words), std::string::npos) << words << "\n" << r.out;
    }
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "terminal escapes in piped output";
}

TEST(Demo, JsonHasEveryStepAndTheUniverse) {
    const Result r = run({"demo", "--fast", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = parse(r);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["received"].size(), 512U);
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
    EXPECT_NE(r.out.find("frame 1 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("frame 3 "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("frame 4 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("error bits: none"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

} // namespace
