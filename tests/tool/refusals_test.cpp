// What the tool refuses to pass off as success: output it could not write,
// numbers that are not finite or out of their range, PORT text that is not
// a number in C notation.
#include "process.hpp"
#include "says_why.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using lumenio::testing::expectSaysWhyItFailed;
using lumenio::testing::Result;
using lumenio::testing::Stdout;

/// Runs the tool with `args`, standard input /dev/null, standard output `to`.
Result run(const std::vector<std::string>& args, Stdout to = Stdout::File) {
    std::vector<std::string> argv{LUMENIO_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return lumenio::testing::spawn({.argv = argv, .in = lumenio::testing::Stdin::Null, .out = to});
}

struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says; ///< on standard error
    friend void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }
};

std::string caseName(const testing::TestParamInfo<Case>& row) {
    return row.param.name;
}

// ---- output that cannot be written ----------------------------------------

constexpr const char* kWriteError = "lumenio: write error on standard output";

/// Standard outputs that take nothing, and the reason each write gives.
struct LostTo {
    Stdout to;
    const char* name;
    const char* reason;
};
constexpr LostTo kLostOutputs[] = {
    {Stdout::Full, ">/dev/full", "No space left on device"},
    // A closed descriptor 1 is taken by /dev/null, read-only: the writes
    // fail instead of reaching the next file the tool opens.
    {Stdout::Closed, ">&-", "Bad file descriptor"},
    {Stdout::ClosedPipe, "a pipe nobody reads, SIGPIPE ignored", "Broken pipe"},
};

struct LostCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    /// What the command says on standard error before the write error.
    std::string says;
    friend void PrintTo(const LostCase& row, std::ostream* out) { *out << row.name; }
};

class LostOutput : public testing::TestWithParam<LostCase> {};

// Text and JSON of most commands fit in the stdio buffer, so before, the
// loss was noticed by nobody and the run ended with status 0. Then the
// message came without its reason: by exit stdio had dropped what it could
// not write, and errno no longer said why. Output longer than the buffer
// (a long trace, the manual page) failed inside the formatting library,
// which said "cannot write to file" besides.
TEST_P(LostOutput, IsReportedWithItsReasonAndFailsTheRun) {
    const LostCase& c = GetParam();
    for (const LostTo& lost : kLostOutputs) {
        SCOPED_TRACE(lost.name);
        const Result r = run(c.args, lost.to);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.says + kWriteError + ": " + lost.reason + "\n");
        expectSaysWhyItFailed(r);
    }
}

constexpr const char* kSimAbsent =
    "lumenio: parallel-port box at 0x278 does not answer (NOT_RESPONDING (0x100)); 0x278: no "
    "simulated box there (the simulator has one at 0x378)\n";

INSTANTIATE_TEST_SUITE_P(
    Commands, LostOutput,
    testing::Values(
        LostCase{"Demo", {"demo", "--fast"}, 1, ""},
        LostCase{"DemoJson", {"demo", "--fast", "--json"}, 1, ""},
        LostCase{"Probe", {"probe", "--sim"}, 1, ""},
        LostCase{"ProbeJson", {"probe", "--sim", "--json"}, 1, ""},
        LostCase{"Send", {"send", "--sim", "0x378", "1=2"}, 1, ""},
        LostCase{"SendJson", {"send", "--sim", "0xD00", "1=2", "--json"}, 1, ""},
        LostCase{"Capture", {"capture", "--sim", "0x378", "--count", "2"}, 1, ""},
        LostCase{"CaptureJson", {"capture", "--sim", "0x378", "--count", "2", "--json"}, 1, ""},
        LostCase{"Monitor", {"monitor", "--sim", "0xD00", "--count", "2"}, 1, ""},
        LostCase{"MonitorJson", {"monitor", "--sim", "0xD00", "--count", "2", "--json"}, 1, ""},
        LostCase{"Trace", {"trace", "DMXSENSE", "--sim"}, 1, ""},
        LostCase{"TraceJson", {"trace", "DMXSENSE", "--sim", "--json"}, 1, ""},
        // More than stdio's buffer: the write fails in the middle.
        LostCase{"TraceLong", {"trace", "DMXSEND", "--sim", "--channels", "512"}, 1, ""},
        LostCase{"Help", {"--help"}, 1, ""},
        LostCase{"HelpOfACommand", {"capture", "--help"}, 1, ""},
        LostCase{"HelpCommand", {"help", "trace"}, 1, ""},
        LostCase{"ManualPage", {"help", "--man"}, 1, ""}, LostCase{"Version", {"--version"}, 1, ""},
        // A failure keeps its own status and says its own reason first.
        LostCase{"AbsentBox", {"send", "--sim", "0x278", "1"}, 1, kSimAbsent}),
    [](const testing::TestParamInfo<LostCase>& row) { return std::string(row.param.name); });

// A waveform on standard output: the summary, then the waveform's own
// message, then the exit's, both with the reason.
TEST(LostOutput, AWaveformOnStandardOutputSaysItWasNotWritten) {
    for (const LostTo& lost : kLostOutputs) {
        SCOPED_TRACE(lost.name);
        const Result r = run({"trace", "DMXSEND", "--sim", "--vcd", "-"}, lost.to);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, std::string("DMXSEND: 3 channels; error bits: none\n"
                                     "lumenio: trace: --vcd: not written: ") +
                             lost.reason + "\n" + kWriteError + ": " + lost.reason + "\n");
    }
}

// A usage error writes nothing on standard output: nothing is lost.
TEST(LostOutput, AUsageErrorKeepsItsStatusAndSaysNoMore) {
    for (const LostTo& lost : kLostOutputs) {
        SCOPED_TRACE(lost.name);
        const Result r = run({"send", "--sim", "0x379", "1"}, lost.to);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("names no interface"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(kWriteError), std::string::npos) << r.err;
    }
}

TEST(LostOutput, WrittenOutputIsNotAnError) {
    const Result r = run({"send", "--sim", "0x378", "1=2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
    EXPECT_EQ(r.err.find(kWriteError), std::string::npos) << r.err;
}

// ---- rates and durations ----------------------------------------------------

class Numbers : public testing::TestWithParam<Case> {};

TEST_P(Numbers, OutsideTheirRangeAreUsageErrors) {
    const Case& c = GetParam();
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    expectSaysWhyItFailed(r);
}

constexpr const char* kNotFinite = "is not a finite number";

// NaN passed every range check before: `monitor --rate nan` ran above the
// documented maximum of 1000 frames/s, `--seconds nan` ran without a limit.
INSTANTIATE_TEST_SUITE_P(
    Options, Numbers,
    testing::Values(
        Case{"SendRateNan", {"send", "--sim", "0x378", "1", "--rate", "nan"}, 2, kNotFinite},
        Case{"CaptureRateNan", {"capture", "--sim", "0x378", "--rate", "NaN"}, 2, kNotFinite},
        Case{"MonitorRateNan",
             {"monitor", "--sim", "0x378", "--count", "1", "--rate", "nan"},
             2,
             kNotFinite},
        Case{"MonitorRateMinusNan",
             {"monitor", "--sim", "0x378", "--count", "1", "--rate", "-nan"},
             2,
             kNotFinite},
        Case{"DemoRateNan", {"demo", "--fast", "--rate", "nan"}, 2, kNotFinite},
        Case{"MonitorSecondsNan",
             {"monitor", "--sim", "0x378", "--count", "1", "--seconds", "nan"},
             2,
             kNotFinite},
        Case{"DemoSecondsNan", {"demo", "--fast", "--seconds", "nan"}, 2, kNotFinite},
        Case{"DemoSecondsInfinite", {"demo", "--fast", "--seconds", "inf"}, 2, kNotFinite},
        Case{"MonitorRateOverflows",
             {"monitor", "--sim", "0x378", "--count", "1", "--rate", "1e400"},
             2,
             kNotFinite},
        Case{"MonitorRateAboveMaximum",
             {"monitor", "--sim", "0x378", "--count", "1", "--rate", "1001"},
             2,
             "not in range"},
        Case{"MonitorSecondsNegative",
             {"monitor", "--sim", "0x378", "--count", "1", "--seconds", "-1"},
             2,
             "not in range"},
        Case{"SendRateBelowMinimum",
             {"send", "--sim", "0x378", "1", "--rate", "0.05"},
             2,
             "not in range"},
        Case{"CaptureCountWraps",
             {"capture", "--sim", "0x378", "--count", "4294967297"},
             2,
             "--count"},
        Case{"MonitorAtTheMaximum",
             {"monitor", "--sim", "0x378", "--count", "1", "--rate", "1000", "--seconds", "1e9"},
             0,
             ""}),
    caseName);

// ---- PORT in C notation -------------------------------------------------------

struct PortCase {
    const char* name;
    const char* port;
    int status;
    const char* says;
    friend void PrintTo(const PortCase& row, std::ostream* out) { *out << row.name; }
};

class Port : public testing::TestWithParam<PortCase> {};

TEST_P(Port, IsReadInCNotation) {
    const PortCase& c = GetParam();
    const Result r = run({"send", "--sim", c.port, "1=7"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    expectSaysWhyItFailed(r);
}

constexpr const char* kNoNumber = "is not a number (write 0x378, 888 or 01570";
constexpr const char* kNoInterface = "names no interface";

// Before, 0888 was read as 888 (0x378) and 03000 as window 0xBB8, while
// 01570 (888 in octal) was refused.
INSTANTIATE_TEST_SUITE_P(
    Notation, Port,
    testing::Values(
        PortCase{"Hex", "0x378", 0, "0x378"}, PortCase{"HexUpperCaseX", "0X3bc", 1, "0x3BC"},
        PortCase{"Decimal", "888", 0, "0x378"}, PortCase{"Octal", "01570", 0, "0x378"},
        PortCase{"OctalWindow", "06400", 0, "0xD00"}, PortCase{"NotOctal", "0888", 2, kNoNumber},
        PortCase{"OctalOfNoInterface", "03000", 2, "'03000' (octal, 0x600) names no"},
        PortCase{"Negative", "-888", 2, kNoNumber}, PortCase{"Plus", "+888", 2, kNoNumber},
        PortCase{"Space", " 888", 2, kNoNumber}, PortCase{"Wraps", "4294968184", 2, kNoNumber},
        PortCase{"PrefixOnly", "0x", 2, kNoNumber}, PortCase{"Zero", "0", 2, kNoInterface},
        // The card windows are 0xA00 to 0xFF9, both ends included; no card
        // is simulated there, so those two are named and do not answer.
        PortCase{"BelowTheWindows", "0x9FF", 2, kNoInterface},
        PortCase{"FirstWindow", "0xA00", 1, "card at window 0xA00 (address 0xA0000) does not"},
        PortCase{"LastWindow", "0xFF9", 1, "card at window 0xFF9 (address 0xFF900) does not"},
        PortCase{"AboveTheWindows", "0xFFA", 2, kNoInterface}),
    [](const testing::TestParamInfo<PortCase>& row) { return std::string(row.param.name); });

} // namespace
