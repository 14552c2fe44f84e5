// The simulated build in a process of its own, as an application's test
// suite meets it: the environment decides what answers, and each value not
// used as written gives exactly one line on standard error, once.
#include "process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using lumenio::testing::Result;

/// Runs `program` with `args` and the LUMENIO_SIM_* variables of this
/// process replaced by `variables` ("NAME=value").
Result spawn(const std::string& program, const std::vector<std::string>& variables,
             const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("LUMENIO_SIM_", 0) != 0) {
            env.emplace_back(*e);
        }
    }
    env.insert(env.end(), variables.begin(), variables.end());
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return lumenio::testing::spawn({.argv = argv, .environment = &env});
}

/// The drop-in probe on `ports` (decimal).
Result probe(const std::vector<std::string>& variables, const std::vector<std::string>& ports) {
    return spawn(LUMENIO_DROPIN_PROBE, variables, ports);
}

struct ProbeCase {
    std::string name;
    std::vector<std::string> variables;
    std::vector<std::string> ports; ///< decimal
    std::string out;
    std::string err;
};

class Probe : public testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, SeesWhatTheEnvironmentAsks) {
    const ProbeCase& c = GetParam();
    const Result r = probe(c.variables, c.ports);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

const std::string kBox = "888 sense=0 kind=3 rev=DMX512 BOX SIMS ID 00000 V1.00";
const std::string kAbsentBox = "888 sense=256 kind=0 rev= in=\n";
const std::string kAbsentCard = "3328 sense=256 kind=0 rev= in=\n";

INSTANTIATE_TEST_SUITE_P(
    Environment, Probe,
    testing::Values(
        ProbeCase{"InputInTheLevelsSyntax",
                  {"LUMENIO_SIM_INPUT=1-3=9,20"},
                  {"888", "3328"},
                  kBox + " in=9,9,9,20\n3328 sense=0 kind=4 rev=DMXOEM 512 V1.2 in=9,9,9,20\n",
                  ""},
        ProbeCase{"NegativeBaseMakesNoBox",
                  {"LUMENIO_SIM_BOXES=-18446744073709550728", "LUMENIO_SIM_FAST_LINK=yes"},
                  {"888"},
                  kAbsentBox,
                  "lumenio-sim: LUMENIO_SIM_BOXES: '-18446744073709550728' is not a number "
                  "(write 0x378, 888 or 01570); ignored\n"
                  "lumenio-sim: LUMENIO_SIM_FAST_LINK: 'yes' is neither 1 (fast link) nor 0 "
                  "(none); ignored\n"},
        ProbeCase{"WindowOutsideTheUpperMemoryArea",
                  {"LUMENIO_SIM_CARDS=888"},
                  {"888", "3328"},
                  kBox + " in=\n" + kAbsentCard,
                  "lumenio-sim: LUMENIO_SIM_CARDS: '888' is not a card window (0xA00-0xFF9); "
                  "ignored\n"},
        // Before, the second card answered the sense through the first
        // one's window and then failed its identification.
        ProbeCase{"OverlappingWindowIsRefused",
                  {"LUMENIO_SIM_CARDS=0xD01,0xD00"},
                  {"3329", "3328"},
                  "3329 sense=0 kind=4 rev=DMXOEM 512 V1.2 in=\n" + kAbsentCard,
                  "lumenio-sim: LUMENIO_SIM_CARDS: '0xD00' overlaps the card at window 0xD01 (a "
                  "card's window is 0x800 bytes); ignored\n"}),
    [](const testing::TestParamInfo<ProbeCase>& row) { return row.param.name; });

#ifdef LUMENIO_TOOL_PATH
/// The text between the quotes of the first line of `text` that holds
/// `label`.
std::string quotedOnLine(const std::string& text, const std::string& label) {
    const std::size_t at = text.find(label);
    const std::size_t open = text.find('"', at);
    const std::size_t close = text.find('"', open + 1);
    if (at == std::string::npos || open == std::string::npos || close == std::string::npos) {
        return "(no " + label + " line)";
    }
    return text.substr(open + 1, close - open - 1);
}

// `lumenio --sim` and the simulated build are the same box and card: an
// application's tests see what the tool showed.
TEST(Probe, BoxAndCardSayWhatTheToolsSimulatorSays) {
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast link" : "plain link");
        const Result dropin =
            probe({fast ? "LUMENIO_SIM_FAST_LINK=1" : "LUMENIO_SIM_FAST_LINK=0"}, {"888", "3328"});
        ASSERT_EQ(dropin.status, 0) << dropin.err;
        const std::size_t cardLine = dropin.out.find("\n3328 ");
        ASSERT_NE(cardLine, std::string::npos) << dropin.out;
        for (const auto& [option, line] :
             {std::pair{"--port=0x378", dropin.out.substr(0, cardLine)},
              std::pair{"--window=0xD00", dropin.out.substr(cardLine + 1)}}) {
            std::vector<std::string> args{"probe", "--sim", option};
            if (fast) {
                args.emplace_back("--sim-fast-link");
            }
            const Result tool = spawn(LUMENIO_TOOL_PATH, {}, args);
            ASSERT_EQ(tool.status, 0) << tool.out << tool.err;
            const std::size_t rev = line.find(" rev=");
            const std::size_t in = line.find(" in=");
            ASSERT_NE(in, std::string::npos) << line;
            EXPECT_EQ(quotedOnLine(tool.out, "DMXREV"), line.substr(rev + 5, in - rev - 5));
            const std::size_t kind = line.find(" kind=");
            const std::string kindNumber = line.substr(kind + 6, rev - kind - 6);
            EXPECT_NE(tool.out.find("(" + kindNumber + ")"), std::string::npos)
                << "kind " << kindNumber << " in\n"
                << tool.out;
        }
    }
}
#endif

} // namespace
