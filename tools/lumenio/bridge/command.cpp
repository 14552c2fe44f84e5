// The `bridge` subcommand of the lumenio tool.
#include "bridge/bridge.hpp"

#include "bridge/config.hpp"
#include "bridge/log.hpp"
#include "bridge/ola_client.hpp"
#include "bridge/status.hpp"

#include "cli/exit_status.hpp"
#include "cli/options.hpp"
#include "cli/port_argument.hpp"
#include "render/port_kind.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lumenio::bridge {

namespace {

// Shown as the footer of the subcommand's help. Figures such as the retry delays (100 ms doubling
// to 2 s) are plain text here and again in the help of --retry, so a change of behaviour has to be
// carried into both by hand.
constexpr const char* kDescription =
    "Join an Open Lighting Architecture daemon (olad) and carry one of its universes to the "
    "interface: each frame of --universe is laid over the levels (a short frame leaves the other "
    "channels at their last level) and goes out with DMXSEND when it changes a level (unchanged "
    "levels once a second), at most --max-rate frames a second, the newest frame winning. When "
    "no frame comes for --loss-timeout seconds the source is lost: the interface holds the last "
    "levels or, with --on-loss blackout, goes to 0; the first frame that comes again goes out "
    "at once. With --input-universe the interface's input (DMXCAPTURE) is sent into that "
    "universe. The bridge reconnects to olad with back-off and senses an interface that stops "
    "answering until it answers again. Statistics (frames in, sent, coalesced, skipped) go to "
    "standard error on SIGUSR1, every --stats-interval and on exit; SIGINT or SIGTERM stop it. "
    "Several interfaces in one process: several PORTs (universes --universe, --universe+1, ...), "
    "--map PORT=UNIVERSE[,KEY=VALUE...] for each, or --config FILE (the service's is "
    "/etc/lumenio/bridge.conf); one that fails does not stop the others. An interface that does "
    "not answer at the start is given up at once unless --retry or --config is given, which try "
    "it again (100 ms doubling to 2 s) until it answers. `lumenio status` shows a running "
    "bridge. Exit status: 0 after a clean stop (with --retry or --config also when an interface "
    "never answered); 1 when an interface never answered (at once when none answers at the "
    "start) or the JSON stream could not be written; 2 usage error or a bad configuration.";

// The 64 KiB named at the end is kMaxCommandLine of command_lines.hpp written out as text; nothing
// ties the two together, so change them together.
constexpr const char* kSimCommandsHelp =
    "With --sim: read simulator commands from standard input, one per line: "
    "'input LEVELS' (the frame the simulated interface receives on its input, LEVELS as "
    "send takes them: '1,2,3', '255 128 0', '1-24=255'), "
    "'unplug' and 'replug' (the interface stops and starts answering), 'stall' (a box stops "
    "taking levels), 'hang SECONDS' (a test hook: the mapping's loop stops that long, as in a "
    "call that does not return), 'stats'; with several interfaces each line starts with the "
    "port, e.g. "
    "'0x278 unplug'; a line longer than 64 KiB is refused";

/// The longest --run-for: a year. Longer runs need no timer.
constexpr double kMaxRunForSeconds = 365.0 * 24 * 3600;

/// A PORT of one kind: a parallel-port base, or (`window`) a card window.
CLI::Validator kindValidator(bool window) {
    // CLI11 takes an empty string from a validator as accepted and anything else as the error to
    // show. `window` is captured by value because the validator outlives this call.
    return {[window](std::string& text) -> std::string {
                const auto port = tool::parsePort(text);
                if (!port) {
                    return tool::portError(text);
                }
                // Refuses the wrong kind with one comparison: 0x378 has a base index, so it fails
                // when a window is wanted (true == true) and passes when a base is wanted (true ==
                // false). 0xD00 has none, so it fails only when a base is wanted (false == false).
                if (tool::baseIndex(*port).has_value() == window) {
                    return window ? fmt::format("{} is a parallel-port base, not a card window "
                                                "(0xA00-0xFF9)",
                                                text)
                                  : fmt::format("{} is not a parallel-port base (0x378, 0x278, "
                                                "0x3BC)",
                                                text);
                }
                return {};
            },
            window ? "WINDOW" : "BASE"};
}

/// The mappings and settings the command line asks for. Throws ConfigError
/// for a bad configuration or --map, CLI::ValidationError for bad options.
struct Plan {
    // Filled from exactly one source: the configuration file, the --map options, or PORT with its
    // --port and --window forms.
    std::vector<Mapping> mappings;
    ServiceSettings settings;
};

/// Prints a configuration problem as the tool prints usage errors and ends
/// the command with status 2.
[[noreturn]] void configFailure(const ConfigError& e) {
    // The text has to be printed here because CLI11 prints nothing for a RuntimeError; the
    // exception only carries the exit status out of the parse.
    std::cerr << "lumenio: " << e.what() << '\n' << std::flush;
    throw CLI::RuntimeError(tool::kExitUsage);
}

} // namespace

// Declares the options first and leaves the work to a callback that CLI11 runs once parsing has
// succeeded. The callback turns the options into defaults, builds the mappings from them, checks
// them, and then opens the sessions and clients and runs the bridge until it ends. The returned
// subcommand belongs to `app`.
CLI::App* addBridgeCommand(CLI::App& app) {
    // CLI11 keeps references to the variables the options are bound to and writes them during the
    // parse, after this function has returned. Shared pointers, copied into the callback, keep
    // that storage alive as long as the subcommand holds the callback.
    auto options = std::make_shared<BridgeOptions>();
    auto portTexts = std::make_shared<std::vector<std::string>>();
    auto basePort = std::make_shared<std::string>();
    auto windowNumber = std::make_shared<std::string>();
    // Universe 0 is a valid number, so the value cannot tell whether the option was given; the
    // callback looks at the option's count instead.
    auto inputUniverse = std::make_shared<unsigned>(0);
    auto statsMs = std::make_shared<unsigned>(0);
    auto runForSeconds = std::make_shared<double>(0.0);
    auto onLoss = std::make_shared<std::string>("hold");
    // Converted to seconds before the option is declared, since capture_default_str takes the
    // default for the help text from the variable's current value.
    auto lossSeconds =
        std::make_shared<double>(std::chrono::duration<double>(kDefaultLossTimeout).count());
    auto maps = std::make_shared<std::vector<std::string>>();
    auto configPath = std::make_shared<std::string>();
    auto statusSocket = std::make_shared<std::string>();
    auto syslog = std::make_shared<bool>(false);

    CLI::App* sub =
        app.add_subcommand("bridge", "Carry DMX512 frames between OLA and an interface");
    sub->footer(kDescription);
    CLI::Option* positional =
        sub->add_option("PORT", *portTexts,
                        "The interface, as for send: a parallel-port base (0x378, 0x278, 0x3BC) "
                        "or a card window (0xA00-0xFF9); default 0x378. Several: one mapping "
                        "each, universes --universe, --universe+1, ...")
            ->check(tool::portValidator());
    CLI::Option* universe =
        sub->add_option("-u,--universe", options->universe, "OLA universe sent to the interface")
            ->capture_default_str();
    CLI::Option* input = sub->add_option("--input-universe", *inputUniverse,
                                         "OLA universe that captured input frames are sent into");
    CLI::Option* port = sub->add_option("--port", *basePort,
                                        "The same as PORT for a parallel-port base: 0x378, 0x278 "
                                        "or 0x3BC")
                            ->check(kindValidator(false));
    CLI::Option* window = sub->add_option("--window", *windowNumber,
                                          "The same as PORT for a card window: 0xA00-0xFF9 "
                                          "(window 0xD00 lies at 0xD0000)")
                              ->check(kindValidator(true));
    // CLI11 records an exclusion on both options, so naming each pair once is enough. As a result
    // at most one of PORT, --port and --window reaches the callback.
    window->excludes(port);
    positional->excludes(port)->excludes(window);
    CLI::Option* map =
        sub->add_option("--map", *maps,
                        "One mapping, PORT=UNIVERSE then ,KEY=VALUE with the keys of a "
                        "configuration's [interface] section (input-universe, on-loss, "
                        "loss-timeout, max-rate, channels, drive-parameter), e.g. "
                        "0x278=2,on-loss=blackout; repeat for more")
            ->excludes(positional)
            ->excludes(port)
            ->excludes(window)
            ->excludes(universe)
            ->excludes(input);
    // Only the options that choose ports and universes are excluded. Others, such as --on-loss or
    // --max-rate, stay allowed because they become the defaults that each section may override.
    CLI::Option* config =
        sub->add_option("--config", *configPath,
                        "Read the mappings from FILE ([bridge] and [interface PORT] sections; "
                        "see /etc/lumenio/bridge.conf); the other options give the defaults. "
                        "Implies --retry")
            ->excludes(positional)
            ->excludes(port)
            ->excludes(window)
            ->excludes(universe)
            ->excludes(input)
            ->excludes(map);
    sub->add_option("--on-loss", *onLoss,
                    "What the interface shows when no frame has come for --loss-timeout: "
                    "'hold' the last levels or 'blackout' (every channel 0)")
        ->capture_default_str()
        ->check(CLI::IsMember({"hold", "blackout"}));
    sub->add_option("--loss-timeout", *lossSeconds,
                    "Seconds without a frame after which the source counts as lost (E1.31 "
                    "receivers: 2.5); 0.1-3600")
        ->capture_default_str()
        ->check(tool::finiteRange(0.1, 3600.0));
    sub->add_option("--max-rate", options->maxRate,
                    "Frames per second sent to the interface at most, on average: a token "
                    "bucket of 2, so a frame that finds a token goes out at once and two may go "
                    "out back to back after a pause; the newest frame wins (44: what DMX512 "
                    "carries for 512 channels); 0.1-1000")
        ->capture_default_str()
        ->check(tool::finiteRange(kMinMaxRate, kMaxMaxRate));
    sub->add_flag("--retry", options->retry,
                  "Try an interface that does not answer at the start again (100 ms doubling "
                  "to 2 s) until it answers, instead of giving it up");
    sub->add_flag("--sim", options->sim,
                  "Run on simulated hardware where send --sim has it: a box at 0x378 and a "
                  "card at window 0xD00 (with several interfaces, one at each PORT)");
    CLI::Option* json =
        sub->add_flag("--json", options->json,
                      "With --sim: write one JSON object per line to standard output for each "
                      "frame the simulated interface received, {\"port\":888,\"levels\":[...]} "
                      "(port as a decimal number, levels channel 1 first), and for each loss "
                      "of the source and its return, {\"event\":\"sourceLost\",...} and "
                      "{\"event\":\"sourceBack\",...}");
    // The need for simulated interfaces is not declared as a CLI11 dependency on --sim, because a
    // configuration file can switch simulation on as well; the callback checks it in two steps.
    CLI::Option* commands = sub->add_flag("--sim-commands", options->simCommands, kSimCommandsHelp);
    sub->add_option("--ola-port", options->olaPort, "RPC port of olad on 127.0.0.1; 1-65535")
        ->capture_default_str()
        ->check(CLI::Range(1, 65535));
    sub->add_option("-c,--channels", options->channelCount, "Channels per frame (DMXINIT)")
        ->capture_default_str()
        ->check(CLI::Range(1, 512));
    sub->add_option("--drive-parameter", options->driveParameter, "DMXDRIVE's parameter byte")
        ->capture_default_str()
        ->check(CLI::Range(0, 255));
    sub->add_option("--stats-interval", *statsMs,
                    "Also write statistics every this many milliseconds (0: only on SIGUSR1 and "
                    "exit)");
    CLI::Option* runFor =
        sub->add_option("--run-for", *runForSeconds,
                        "Stop by itself after this many seconds; 0.001 to 31536000 (a year)")
            ->check(tool::finiteRange(0.001, kMaxRunForSeconds));
    CLI::Option* socketOption =
        sub->add_option("--status-socket", *statusSocket,
                        "Answer `lumenio status` on this Unix socket (default: "
                        "$RUNTIME_DIRECTORY/bridge.sock under systemd, else "
                        "$XDG_RUNTIME_DIR/lumenio-bridge.sock; '' for none)");
    sub->add_flag("--syslog", *syslog, "Log to syslog (facility daemon) instead of standard error");

    // Everything is captured by value: the shared pointers keep the option values alive, and the
    // plain option pointers refer to objects owned by the subcommand.
    sub->callback([=] {
        BridgeOptions o = *options;
        // With --config the answer depends on the file's `sim` key, so the check is put off until
        // the file has been read.
        if ((json->count() > 0 || commands->count() > 0) && !o.sim && config->count() == 0) {
            throw CLI::ValidationError("--json and --sim-commands need --sim");
        }
        // From here `o` is the template that each mapping starts from, so values derived from the
        // command line must be in it before the mappings are built.
        o.onLoss = *onLoss == "blackout" ? OnLoss::Blackout : OnLoss::Hold;
        // Rounds to whole milliseconds, so 2.5 seconds becomes 2500 ms and 0.1 becomes 100 ms
        // instead of losing one to a fraction just below it.
        o.lossTimeout = std::chrono::milliseconds(std::lround(*lossSeconds * 1000.0));
        o.statsInterval = std::chrono::milliseconds(*statsMs);
        // Left unset without the option, so the run has no time limit. A year is 31,536,000,000
        // ms, more than 32 bits hold, hence llround and long long; the lower bound of 1 keeps a
        // tiny value from rounding to 0.
        if (runFor->count() > 0) {
            o.runFor = std::chrono::milliseconds(
                std::max<long long>(1, std::llround(*runForSeconds * 1000.0)));
        }
        Plan plan;
        plan.settings.simCommands = o.simCommands;
        plan.settings.runFor = o.runFor;
        std::optional<std::string> socketFromFile;
        try {
            if (config->count() > 0) {
                // Has to come before the file is read, because `o` is copied into each mapping as
                // its section header is met.
                o.retry = true;
                BridgeConfig file = readConfigFile(*configPath, o);
                // The parser accepts a file without interface sections, such as one with
                // everything commented out; the command needs at least one mapping, and later code
                // relies on that when it takes the first.
                if (file.mappings.empty()) {
                    throw ConfigError(fmt::format(
                        "{}: no [interface PORT] section is on (fix: uncomment one, e.g. "
                        "[interface 0x378] with universe = 1)",
                        *configPath));
                }
                plan.mappings = std::move(file.mappings);
                socketFromFile = file.settings.statusSocket;
                // In a simulated configuration each interface gets a simulated device at its own
                // port, even when there is only one section.
                if (file.settings.sim) {
                    for (Mapping& m : plan.mappings) {
                        m.options.simPort = m.options.port;
                    }
                }
            } else if (map->count() > 0) {
                for (const std::string& mapping : *maps) {
                    plan.mappings.push_back(parseMapSpec(mapping, o));
                }
            } else {
                // An input universe may belong to one mapping only, and a single option value
                // cannot be spread over several ports.
                if (portTexts->size() > 1 && input->count() > 0) {
                    throw CLI::ValidationError("--input-universe takes one interface: give "
                                               "each its own with --map PORT=U,input-universe=M");
                }
                std::vector<std::string> texts = *portTexts;
                // No positional PORT: take --window or --port. When neither was given, the text is
                // empty and stands for the default port.
                if (texts.empty()) {
                    texts.push_back(window->count() > 0 ? *windowNumber : *basePort);
                }
                // Ports get consecutive universes in the order given: `0x378 0x278 -u 3` maps
                // 0x378 to universe 3 and 0x278 to universe 4.
                for (std::size_t i = 0; i < texts.size(); ++i) {
                    Mapping m{o, fmt::format("PORT {}", texts[i])};
                    if (input->count() > 0) {
                        m.options.inputUniverse = *inputUniverse;
                    }
                    // An empty text leaves the port that BridgeOptions starts with. Other texts
                    // have already passed an option validator during the parse.
                    if (!texts[i].empty()) {
                        m.options.port = tool::portValue(texts[i]);
                    }
                    m.options.universe = o.universe + static_cast<unsigned>(i);
                    plan.mappings.push_back(std::move(m));
                }
            }
            // Derives the kind of interface from the port for all three sources. The PORT path
            // sets only the number, so without this step its mappings would keep the default kind.
            for (Mapping& m : plan.mappings) {
                m.options.card = !tool::baseIndex(m.options.port).has_value();
            }
            // Conflicts between mappings can only be seen once all are known. This covers --map
            // and PORT, whose mappings are built one at a time; those of a file were checked by
            // the parser too.
            checkMappings(plan.mappings);
        } catch (const ConfigError& e) {
            configFailure(e);
        }
        // Only --config can get here without simulation, as the other sources were refused at the
        // top. Looking at the first mapping is enough because the parser gives all of them the
        // same `sim` value.
        if ((json->count() > 0 || commands->count() > 0) && !plan.mappings.front().options.sim) {
            configFailure(ConfigError(fmt::format(
                "{}: --json and --sim-commands need simulated interfaces (fix: sim = yes in "
                "[bridge])",
                *configPath)));
        }
        // With several interfaces under --sim each needs a simulated device at its own port. A
        // single one keeps the default placement that the help of --sim describes.
        if (plan.mappings.size() > 1 && o.sim) {
            for (Mapping& m : plan.mappings) {
                m.options.simPort = m.options.port;
            }
        }
        // The key comes from a configuration section, where `sim` may be set further down, so the
        // pair can be judged only after the whole file has been read.
        for (const Mapping& m : plan.mappings) {
            if (!m.options.simAbsentUntil.empty() && !m.options.sim) {
                configFailure(ConfigError(fmt::format(
                    "{}: sim-absent-until is a simulator option (fix: sim = yes in [bridge], "
                    "or remove it)",
                    m.where)));
            }
        }
        // The command line wins over the file, and the file over the default. An option given as
        // '' still counts as given: it turns the socket off and keeps the file's path from being
        // used. Only a path that was named explicitly is marked as asked for.
        if (socketOption->count() > 0) {
            plan.settings.statusSocket = *statusSocket;
            plan.settings.statusSocketAsked = !statusSocket->empty();
        } else if (socketFromFile) {
            plan.settings.statusSocket = *socketFromFile;
            plan.settings.statusSocketAsked = !socketFromFile->empty();
        } else {
            plan.settings.statusSocket = defaultStatusSocket();
        }

        // Each mapping its own interface session and its own client of olad.
        std::vector<Simulated> driven;
        // The parts take plain pointers to the sessions and clients held in `driven` and `olas`.
        // Both vectors are declared first and stay in scope until runBridges has returned, which
        // those pointers depend on.
        std::vector<std::unique_ptr<OlaClient>> olas;
        std::vector<BridgeParts> parts;
        driven.reserve(plan.mappings.size());
        for (const Mapping& m : plan.mappings) {
            if (m.options.sim) {
                driven.push_back(makeSimulated(m.options));
            } else {
                // Real hardware has no simulator to steer, so its control is null.
                driven.push_back(Simulated{tool::openSession(false), nullptr});
            }
            // OLA's select server on the mapping's own thread: a frame wakes one.
            olas.push_back(std::make_unique<OlaClient>(m.options.olaPort, m.options.universe,
                                                       m.options.inputUniverse, OlaThread::Caller));
            // back() is the session and client made in this same pass, so the three vectors stay
            // in step, one entry per mapping.
            parts.push_back(BridgeParts{m.options, driven.back().session.get(),
                                        driven.back().control, olas.back().get()});
        }
        // The log goes to standard error or syslog, which leaves standard output to the JSON
        // stream.
        Log log(std::cerr, chooseLogMode(*syslog));
        const int status = runBridges(parts, plan.settings, std::cout, log);
        // A CLI11 callback returns nothing, so a status other than success leaves as an exception
        // carrying the number.
        if (status != tool::kExitOk) {
            throw CLI::RuntimeError(status);
        }
    });
    // Registers on `app`, not on `sub`: the status command is a sibling of this one.
    addStatusCommand(app);
    return sub;
}

} // namespace lumenio::bridge
