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

class LostOutput : public testing::TestWithParam<Case> {};

// Text and JSON of every command fit in the stdio buffer, so before, the
// loss was noticed by nobody and the run ended with status 0. A closed
// descriptor 1 is taken by /dev/null, read-only: the writes fail instead of
// reaching the next file the tool opens.
TEST_P(LostOutput, IsReportedAndFailsTheRun) {
    const Case& c = GetParam();
    for (const Stdout to : {Stdout::Full, Stdout::Closed}) {
        SCOPED_TRACE(to == Stdout::Full ? ">/dev/full" : ">&-");
        const Result r = run(c.args, to);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        expectSaysWhyItFailed(r);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, LostOutput,
    testing::Values(Case{"Demo", {"demo", "--fast"}, 1, kWriteError},
                    Case{"DemoJson", {"demo", "--fast", "--json"}, 1, kWriteError},
                    Case{"Probe", {"probe", "--sim"}, 1, kWriteError},
                    Case{"ProbeJson", {"probe", "--sim", "--json"}, 1, kWriteError},
                    Case{"Send", {"send", "--sim", "0x378", "1=2"}, 1, kWriteError},
                    Case{"SendJson", {"send", "--sim", "0xD00", "1=2", "--json"}, 1, kWriteError},
                    Case{"Capture", {"capture", "--sim", "0x378", "--count", "2"}, 1, kWriteError},
                    Case{"Monitor", {"monitor", "--sim", "0xD00", "--count", "2"}, 1, kWriteError},
                    Case{"Trace", {"trace", "DMXSENSE", "--sim"}, 1, kWriteError},
                    Case{"Help", {"--help"}, 1, kWriteError},
                    // A failure or a usage error keeps its own status.
                    Case{"AbsentBox", {"send", "--sim", "0x278", "1"}, 1, kWriteError},
                    Case{"UsageError", {"send", "--sim", "0x379", "1"}, 2, "names no interface"}),
    caseName);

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
