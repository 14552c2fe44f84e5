// The mappings of one bridge process: the configuration file and --map are
// read strictly (every refusal names the file and line and says how to mend
// it), clashes between mappings are refused, and a bridge of several
// interfaces gives up the ones that never answered without stopping the
// others.
#include "bridge/bridge.hpp"
#include "bridge/config.hpp"
#include "bridge/log.hpp"
#include "bridge/ola_side.hpp"
#include "bridge/status.hpp"
#include "cli/exit_status.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace lumenio::bridge {
namespace {

// One configuration text that must be refused, paired with its complete error. The fixture below
// passes the text to parseConfig, and the lambda at the end of the table turns name into the
// test's suffix, so a name has to be unique and made of letters and digits. The pointers refer to
// string literals, which live for the whole program, so rows can be copied freely.
struct BadCase {
    const char* name;
    const char* text;
    const char* message; ///< the whole ConfigError
};

// Empty because the cases share no setup; it exists to tie the BadCase parameter to the TEST_P
// body.
class BadConfig : public testing::TestWithParam<BadCase> {};

TEST_P(BadConfig, IsRefusedWithItsLineAndAFix) {
    const BadCase& c = GetParam();
    // Just ConfigError is caught: any other exception leaves the body, and the test framework
    // reports it as a failure of that row.
    try {
        (void)parseConfig(c.text, "bridge.conf", BridgeOptions{});
        // FAIL returns from the test body, so an accepted text ends the case here and the message
        // shows the text that got through.
        FAIL() << "accepted:\n" << c.text;
    } catch (const ConfigError& e) {
        // The text is compared as a whole, place and advice included, so adding a key to the
        // parser's list or rewording a hint means changing the rows that quote it. The std::string
        // makes this a comparison of characters; two const char pointers would be compared by
        // address.
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, BadConfig,
    testing::Values(
        BadCase{"UnknownKey", "[interface 0x378]\nuniverse = 1\nuniverses = 2\n",
                "bridge.conf:3: unknown key 'universes' (fix: one of universe, input-universe, "
                "on-loss, loss-timeout, max-rate, channels, drive-parameter, sim-absent-until)"},
        BadCase{"UnknownBridgeKey", "[bridge]\nolaport = 9010\n",
                "bridge.conf:2: unknown key 'olaport' in [bridge] (fix: one of ola-port, "
                "stats-interval, status-socket, sim)"},
        BadCase{"UnknownSection", "# x\n\n[interfaces 0x378]\n",
                "bridge.conf:3: unknown section [interfaces 0x378] (fix: [bridge] or "
                "[interface PORT])"},
        BadCase{"KeyOutsideSection", "universe = 1\n",
                "bridge.conf:1: 'universe' outside a section (fix: put it under [bridge] or "
                "[interface PORT])"},
        BadCase{"NotKeyValue", "[interface 0x378]\nuniverse 1\n",
                "bridge.conf:2: 'universe 1' is neither a section nor KEY = VALUE (fix: e.g. "
                "universe = 1)"},
        BadCase{"UnclosedSection", "[interface 0x378\n",
                "bridge.conf:1: a section header ends with ']' (fix: e.g. [interface 0x378])"},
        BadCase{"KeyTwice", "[interface 0x378]\nuniverse = 1\nuniverse = 2\n",
                "bridge.conf:3: 'universe' is set twice in this section (fix: keep one)"},
        BadCase{"BridgeTwice", "[bridge]\n[bridge]\n",
                "bridge.conf:2: a second [bridge] section (fix: one [bridge] section at most)"},
        BadCase{"PortNoInterface", "[interface 0x379]\n",
                "bridge.conf:1: '0x379' names no interface: a parallel-port base is 0x378, "
                "0x278 or 0x3BC, a card window is 0xA00-0xFF9 (0xD00 for address 0xD0000) (fix: "
                "a parallel-port base 0x378, 0x278, 0x3BC or a card window 0xA00-0xFF9)"},
        BadCase{"LossTimeoutNan", "[interface 0x378]\nloss-timeout = nan\n",
                "bridge.conf:2: loss-timeout 'nan' is not a number of seconds from 0.1 to 3600 "
                "(fix: e.g. 2.5)"},
        BadCase{"MaxRateAboveRange", "[interface 0x378]\nmax-rate = 1001\n",
                "bridge.conf:2: max-rate '1001' is not a number of frames a second from 0.1 to "
                "1000 (fix: e.g. 44)"},
        BadCase{"ChannelsZero", "[interface 0x378]\nchannels = 0\n",
                "bridge.conf:2: channels '0' is not a channel count (fix: 1 to 512)"},
        BadCase{"OnLossUnknown", "[interface 0x378]\non-loss = fade\n",
                "bridge.conf:2: on-loss 'fade' is unknown (fix: hold or blackout)"},
        BadCase{"UniverseNegative", "[interface 0x378]\nuniverse = -1\n",
                "bridge.conf:2: universe '-1' is not a universe number (fix: a whole number, 0 "
                "to 4294967295)"},
        BadCase{"InlineComment", "[interface 0x378]\nuniverse = 1 # the stage\n",
                "bridge.conf:2: universe '1 # the stage' is not a universe number (fix: a whole "
                "number, 0 to 4294967295)"},
        BadCase{"OlaPortZero", "[bridge]\nola-port = 0\n",
                "bridge.conf:2: ola-port '0' is not a port (fix: 1 to 65535; olad's is 9010)"},
        BadCase{"SimNotYesNo", "[bridge]\nsim = true\n",
                "bridge.conf:2: sim 'true' is neither yes nor no (fix: yes or no)"},
        BadCase{"InterfaceTwice",
                "[interface 0x378]\nuniverse = 1\n\n[interface 888]\nuniverse = 2\n",
                "bridge.conf:4: interface 0x378 is already mapped at bridge.conf:1 (fix: one "
                "mapping per interface)"},
        BadCase{"InputIsAnotherOutput",
                "[interface 0x378]\nuniverse = 1\n[interface 0xD00]\nuniverse = 2\n"
                "input-universe = 1\n",
                "bridge.conf:3: universe 1 is already used by interface 0x378 at bridge.conf:1 "
                "(fix: an input universe of its own, not an output or input universe of "
                "another mapping)"},
        BadCase{"InputTwice",
                "[interface 0x378]\ninput-universe = 5\n[interface 0x278]\nuniverse = 2\n"
                "input-universe = 5\n",
                "bridge.conf:3: universe 5 is already used by interface 0x378 at bridge.conf:1 "
                "(fix: an input universe of its own, not an output or input universe of "
                "another mapping)"},
        BadCase{"InputIsOwnOutput", "[interface 0x378]\nuniverse = 3\ninput-universe = 3\n",
                "bridge.conf:1: interface 0x378 has universe 3 as its output and its input "
                "(fix: an input universe of its own)"}),
    [](const testing::TestParamInfo<BadCase>& param) { return std::string(param.param.name); });

// Every key lands in its mapping; what a section leaves out comes from the
// command line's values; two interfaces may show one universe.
TEST(BridgeConfig, TakesEveryKeyAndTheDefaults) {
    // These play the command line's part. The text below never sets ola-port, so 9011 must show
    // through, while max-rate is set in the first interface section alone, so 20 must survive in
    // the second.
    BridgeOptions defaults;
    defaults.maxRate = 20;
    defaults.olaPort = 9011;
    // The first interface section sets every key and the second just its universe, so anything
    // else seen in the second came from the defaults. The indented key and the two comment styles,
    // # and ;, are part of what is tested.
    const BridgeConfig c = parseConfig("# the stage\n"
                                       "[bridge]\n"
                                       "  stats-interval = 500\n"
                                       "sim = yes\n"
                                       "status-socket = /tmp/s.sock\n"
                                       "\n"
                                       "[interface 0x278]\n"
                                       "universe = 7\n"
                                       "input-universe = 8\n"
                                       "on-loss = blackout\n"
                                       "loss-timeout = 0.5\n"
                                       "max-rate = 30.5\n"
                                       "channels = 24\n"
                                       "drive-parameter = 3\n"
                                       "sim-absent-until = /tmp/appears\n"
                                       "; another comment\n"
                                       "[interface 0xD00]\n"
                                       "universe = 7\n",
                                       "b.conf", defaults);
    // An ASSERT, because the lines below index both elements and would read past the end of a
    // shorter vector.
    ASSERT_EQ(c.mappings.size(), 2U);
    const BridgeOptions& a = c.mappings[0].options;
    // A mapping is placed by its section header, which is the seventh line when the comment, the
    // [bridge] section and the blank line are counted.
    EXPECT_EQ(c.mappings[0].where, "b.conf:7");
    EXPECT_EQ(a.port, 0x278);
    // No key says box or card; the kind follows from the port in the header, so 0x278 gives false
    // here and 0xD00 gives true for the second mapping.
    EXPECT_FALSE(a.card);
    EXPECT_EQ(a.universe, 7U);
    EXPECT_EQ(a.inputUniverse, 8U);
    EXPECT_EQ(a.onLoss, OnLoss::Blackout);
    // loss-timeout is written in seconds, so 0.5 becomes 500 ms.
    EXPECT_EQ(a.lossTimeout, std::chrono::milliseconds(500));
    EXPECT_DOUBLE_EQ(a.maxRate, 30.5);
    EXPECT_EQ(a.channelCount, 24);
    EXPECT_EQ(a.driveParameter, 3);
    EXPECT_EQ(a.simAbsentUntil, "/tmp/appears");
    // sim, stats-interval and ola-port belong to the whole bridge but are read from the mapping's
    // own options, so the parser has to carry them into the mapping even though its section does
    // not name them.
    EXPECT_TRUE(a.sim);
    // Unlike loss-timeout, this key is written in milliseconds: 500 in the file stays 500 ms.
    EXPECT_EQ(a.statsInterval, std::chrono::milliseconds(500));
    EXPECT_EQ(a.olaPort, 9011);
    const BridgeOptions& b = c.mappings[1].options;
    EXPECT_EQ(b.port, 0xD00);
    EXPECT_TRUE(b.card);
    // The same output universe as the first mapping is accepted; only an input universe must be
    // unshared.
    EXPECT_EQ(b.universe, 7U);
    EXPECT_FALSE(b.inputUniverse);
    // The value is 20 from the defaults and not 30.5 from the section before: keys of one section
    // must not leak into the next. The on-loss check below guards the same rule, since the first
    // section chose blackout.
    EXPECT_DOUBLE_EQ(b.maxRate, 20.0);
    EXPECT_EQ(b.onLoss, OnLoss::Hold);
    EXPECT_EQ(c.settings.statusSocket, "/tmp/s.sock");
}

// The installed default: every mapping commented out, and nothing refused.
TEST(BridgeConfig, TheInstalledDefaultHasNoMappingOn) {
    // A ConfigError thrown here would leave the body and fail the test, so this also proves that
    // the lines left active in the default file parse.
    const BridgeConfig c = readConfigFile(LUMENIO_DEFAULT_BRIDGE_CONF, BridgeOptions{});
    EXPECT_TRUE(c.mappings.empty());
}

// No line could be read, so the message carries the path without a line number. The reason in the
// middle is the system's own text for a missing file.
TEST(BridgeConfig, AFileThatCannotBeReadIsNamed) {
    try {
        (void)readConfigFile("/nonexistent/bridge.conf", BridgeOptions{});
        FAIL();
    } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "/nonexistent/bridge.conf: cannot be read: No such file or directory (fix: the "
                  "path of a readable file, e.g. /etc/lumenio/bridge.conf)");
    }
}

TEST(BridgeMap, TakesPortUniverseAndKeys) {
    // The first item gives port and universe; each further item, split at the commas, is a key of
    // an interface section with its value.
    const Mapping m = parseMapSpec("0x278=2,on-loss=blackout,max-rate=30", BridgeOptions{});
    EXPECT_EQ(m.options.port, 0x278);
    EXPECT_EQ(m.options.universe, 2U);
    EXPECT_EQ(m.options.onLoss, OnLoss::Blackout);
    EXPECT_DOUBLE_EQ(m.options.maxRate, 30.0);
    // A mapping from the command line has no file and line, so its place is the option as typed.
    // The refusals below begin with the same form.
    EXPECT_EQ(m.where, "--map 0x278=2,on-loss=blackout,max-rate=30");

    // The rows cover an item without '=', an empty item left by a doubled comma, an unknown key,
    // and a key that is known but refused here. The last one still appears in the list of keys in
    // the row before it, because that list is shared with the configuration file.
    for (const auto& [mapping, message] : std::vector<std::pair<const char*, const char*>>{
             {"0x278", "--map 0x278: '0x278' is not KEY=VALUE (fix: PORT=UNIVERSE then "
                       ",KEY=VALUE, e.g. 0x278=2,on-loss=blackout)"},
             {"0x278=2,,", "--map 0x278=2,,: '' is not KEY=VALUE (fix: PORT=UNIVERSE then "
                           ",KEY=VALUE, e.g. 0x278=2,on-loss=blackout)"},
             {"0x278=2,colour=red", "--map 0x278=2,colour=red: unknown key 'colour' (fix: one "
                                    "of universe, input-universe, on-loss, loss-timeout, "
                                    "max-rate, channels, drive-parameter, sim-absent-until)"},
             {"0x278=2,sim-absent-until=/x", "--map 0x278=2,sim-absent-until=/x: "
                                             "sim-absent-until is a key of the configuration "
                                             "file only (fix: --config)"}}) {
        try {
            (void)parseMapSpec(mapping, BridgeOptions{});
            // ADD_FAILURE records the failure and goes on, so the remaining specs are still tried;
            // FAIL would leave the whole test.
            ADD_FAILURE() << mapping << " accepted";
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

/// An OLA side that delivers nothing: the interfaces alone are looked at.
class QuietOla final : public OlaSide {
  public:
    // Neither argument is kept or used, so no frame enters the mailbox from this side and a run's
    // outcome depends on the interfaces alone.
    void start(FrameMailbox& /*mailbox*/, Report /*report*/) override {}
    void stop() override {}
    void sendInput(const std::vector<std::uint8_t>& /*levels*/) override {}
    [[nodiscard]] std::uint64_t reconnects() const override { return 0; }
    [[nodiscard]] std::uint64_t framesToOla() const override { return 0; }
};

// A bridge of several interfaces without --retry: the one that does not
// answer at the start is given up, the others run to the end; the run ends
// with status 1, since one never answered. Nothing answers: the run ends at
// once (its --run-for is a year).
TEST(RunBridges, GivesUpAnInterfaceThatDoesNotAnswerAndKeepsTheOthers) {
    // Both passes expect the same exit status, so it is the log text that tells them apart.
    for (const bool oneAnswers : {true, false}) {
        SCOPED_TRACE(oneAnswers ? "0x378 answers" : "nothing answers");
        BridgeOptions box;
        box.sim = true;
        box.channelCount = 3;
        // simPort stays unset, so the simulated box is at 0x378 whatever port is asked for. Asking
        // for 0x3BC, a valid base with nothing behind it, makes this interface absent too.
        box.port = oneAnswers ? 0x378 : 0x3BC; // the simulated box is at 0x378
        // Copied after sim and channelCount are set, so the two differ just in port and universe.
        BridgeOptions absent = box;
        absent.port = 0x278;
        absent.universe = 2;
        Simulated a = makeSimulated(box);
        Simulated b = makeSimulated(absent);
        QuietOla olaA;
        QuietOla olaB;
        // The parts hold plain pointers to the sessions and the OLA sides, so a, b, olaA and olaB
        // must outlive the run.
        std::vector<BridgeParts> parts{BridgeParts{box, a.session.get(), a.control, &olaA},
                                       BridgeParts{absent, b.session.get(), b.control, &olaB}};
        ServiceSettings settings;
        // With an interface answering, 300 ms bounds the test. With none, a year means the test
        // returns only if the run stops by itself. The LL keeps the product in 64 bits:
        // 31,536,000,000 ms would overflow a 32-bit int.
        settings.runFor = oneAnswers ? std::chrono::milliseconds(300)
                                     : std::chrono::milliseconds(365LL * 24 * 3600 * 1000);
        std::ostringstream out;
        std::ostringstream err;
        int status = 0;
        {
            // The inner block destroys the Log before err is read, so the text holds whatever it
            // wrote up to its end.
            Log log(err);
            status = runBridges(parts, settings, out, log);
        }
        EXPECT_EQ(status, tool::kExitFailed);
        const std::string text = err.str();
        EXPECT_NE(text.find("interface 0x278 did not answer at the start; given up (the service "
                            "and --retry keep trying)"),
                  std::string::npos)
            << text;
        // Holds in both passes for different reasons: in the first 0x378 answers, in the second
        // nobody asked for it.
        EXPECT_EQ(text.find("interface 0x378 did not answer"), std::string::npos) << text;
        // Comparing the search result with oneAnswers makes one check work both ways: the line
        // must be there when the box answers and must be missing when it does not. The final stats
        // check does the same.
        EXPECT_EQ(text.find("interface 0x378 answers: LUMENIO_KIND_BOX") != std::string::npos,
                  oneAnswers)
            << text;
        EXPECT_EQ(text.find("final stats port=0x378") != std::string::npos, oneAnswers) << text;
    }
}

// With several simulated interfaces each mapping's box or card sits at its
// own port or window (simPort), and nowhere else: a bridge to it answers,
// the default places of send --sim are empty, and the input it is given
// comes back in the LEVELS form send takes.
TEST(RunBridges, EachSimulatedInterfaceSitsAtItsOwnPort) {
    struct Case {
        std::int32_t port;
        bool card;
        // Empty leaves the place to the simulator, which then puts the box at 0x378, as the third
        // row shows.
        std::optional<std::int32_t> simPort;
        std::int32_t empty; ///< a place with nothing simulated
        const char* nothingThere;
    };
    // The first two rows move the box and the card away from 0x378 and 0xD00 and then probe those
    // very places. The third keeps the default place and probes another port.
    for (const Case& c : std::vector<Case>{
             {0x278, false, 0x278, 0x378,
              "0x378: no simulated box there (the simulator has one at 0x278)"},
             {0xE00, true, 0xE00, 0xD00,
              "window 0xD00: no simulated card there (the simulator has one at window 0xE00)"},
             {0x378, false, std::nullopt, 0x278,
              "0x278: no simulated box there (the simulator has one at 0x378)"}}) {
        SCOPED_TRACE(fmt::format("0x{:X}", c.port));
        BridgeOptions o;
        o.sim = true;
        // An interface that fails to answer must end the run with a failure instead of being tried
        // again.
        o.retry = false;
        o.channelCount = 3;
        // port is where the bridge looks and simPort is where the simulator puts the device; the
        // bridge gets an answer only if they agree.
        o.port = c.port;
        o.card = c.card;
        o.simPort = c.simPort;
        Simulated sim = makeSimulated(o);
        EXPECT_TRUE(sim.session->backend().reachable(c.port));
        EXPECT_FALSE(sim.session->backend().reachable(c.empty));
        EXPECT_EQ(sim.session->backend().describe(c.empty), c.nothingThere);
        EXPECT_EQ(sim.control->command("input 1-2=255"), "");
        // The reply that marks the range form above as accepted must not come back for a list
        // whose third item is not a number.
        EXPECT_NE(sim.control->command("input 1,2,x"), "");

        QuietOla ola;
        std::vector<BridgeParts> parts{BridgeParts{o, sim.session.get(), sim.control, &ola}};
        ServiceSettings settings;
        settings.runFor = std::chrono::milliseconds(100);
        std::ostringstream out;
        std::ostringstream err;
        int status = 0;
        {
            Log log(err);
            status = runBridges(parts, settings, out, log);
        }
        EXPECT_EQ(status, tool::kExitOk) << err.str();
        // The kind in the log has to match the mapping, for example "interface 0xE00 answers:
        // LUMENIO_KIND_CARD" for the second row.
        EXPECT_NE(err.str().find(fmt::format("interface 0x{:X} answers: LUMENIO_KIND_{}", c.port,
                                             c.card ? "CARD" : "BOX")),
                  std::string::npos)
            << err.str();
    }
}

TEST(StatusJson, HoldsEachMapping) {
    MappingStatus m;
    m.port = 0x378;
    m.universe = 1;
    m.state = "answering";
    // One value checked in two forms: 0x100 appears as the decimal number 256 and again as text
    // with the bit's name.
    m.errorBits = 0x100;
    m.stats.framesIn = 5;
    m.stats.framesSent = 4;
    m.lastFrameMs = 1234;
    const std::string json = statusJson({m}, 2000);
    // Each field is searched for by itself, so the order of the fields and any additional ones do
    // not matter. The errorBitsText literal needs the x delimiter because its content includes a
    // parenthesis followed by a quote, which would end a plain raw string early. inputUniverse was
    // never set and must appear as null rather than be left out.
    for (const char* field :
         {R"("portHex":"0x378")", R"("state":"answering")", R"("errorBits":256)",
          R"x("errorBitsText":"NOT_RESPONDING (0x100)")x", R"("framesIn":5)", R"("framesSent":4)",
          R"("lastFrameMs":1234)", R"("upMs":2000)", R"("inputUniverse":null)"}) {
        EXPECT_NE(json.find(field), std::string::npos) << field << " in " << json;
    }
}

// Each line as its reader takes it: the journal a priority (it stamps the
// time itself), a person at a terminal the local time, a file or pipe the
// plain line.
TEST(BridgeLog, EachModeFormatsTheLineForItsReader) {
    // The patterns are regular expressions because the terminal's time varies. The journal's <3>
    // is the syslog number for an error, matching Priority::Error below.
    for (const auto& [mode, pattern] : std::vector<std::pair<LogMode, const char*>>{
             {LogMode::Plain, "bridge: interface 0x378 answers\n"},
             {LogMode::Journal, "<3>bridge: interface 0x378 answers\n"},
             {LogMode::Terminal, "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                                 "bridge: interface 0x378 answers\n"}}) {
        std::ostringstream err;
        Log log(err, mode);
        log.line(Priority::Error, "interface 0x378 answers");
        // regex_match has to cover the whole output, so a plain line with a stray time or priority
        // in front fails, and so does a missing newline.
        EXPECT_TRUE(std::regex_match(err.str(), std::regex(pattern))) << err.str();
    }
}

// JOURNAL_STREAM counts only while it names standard error itself: a child
// whose standard error was redirected inherits it all the same.
// NOLINTBEGIN(concurrency-mt-unsafe): the test changes its environment on one thread
TEST(BridgeLog, TheJournalOnlyWhenItIsStandardError) {
    // JOURNAL_STREAM holds the device and inode numbers of the journal's stream as "device:inode",
    // so the test builds a matching value from its own standard error, whatever that happens to
    // be.
    struct stat st {};
    ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
    const std::string self = fmt::format("{}:{}", st.st_dev, st.st_ino);
    // Same device, next inode: a well-formed value that names a different file.
    const std::string other = fmt::format("{}:{}", st.st_dev, st.st_ino + 1);
    EXPECT_EQ(chooseLogMode(true), LogMode::Syslog);
    // The last argument overwrites a value inherited from the environment; with 0, a run started
    // under systemd would test that value instead.
    ASSERT_EQ(setenv("JOURNAL_STREAM", self.c_str(), 1), 0);
    EXPECT_EQ(chooseLogMode(false), LogMode::Journal);
    // A request for syslog wins even while the variable matches.
    EXPECT_EQ(chooseLogMode(true), LogMode::Syslog);
    // The third value has a valid start and one character too many, which catches a parser that
    // stops at the last digit and ignores the rest.
    for (const std::string& value : {other, std::string("junk"), self + "x"}) {
        ASSERT_EQ(setenv("JOURNAL_STREAM", value.c_str(), 1), 0);
        // Just the journal is ruled out, because which other mode is chosen may depend on where
        // the test's standard error goes.
        EXPECT_NE(chooseLogMode(false), LogMode::Journal) << value;
    }
    ASSERT_EQ(unsetenv("JOURNAL_STREAM"), 0);
    EXPECT_NE(chooseLogMode(false), LogMode::Journal);
}
// NOLINTEND(concurrency-mt-unsafe)

} // namespace
} // namespace lumenio::bridge
