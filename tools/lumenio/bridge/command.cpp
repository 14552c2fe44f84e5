// The `bridge` subcommand of the lumenio tool.
#include "bridge/bridge.hpp"

#include "bridge/ola_client.hpp"

#include "cli/exit_status.hpp"
#include "cli/options.hpp"
#include "cli/port.hpp"
#include "session/port.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

namespace lumenio::bridge {

namespace {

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
    "Exit status: 0 after a clean stop; 1 when the interface never answered during the run or "
    "the JSON stream could not be written; 2 usage error.";

constexpr const char* kSimCommandsHelp =
    "With --sim: read simulator commands from standard input, one per line: "
    "'input LEVELS' (the frame the simulated interface receives on its input, LEVELS as "
    "send takes them: '1,2,3', '255 128 0', '1-24=255'), "
    "'unplug' and 'replug' (the interface stops and starts answering), 'stall' (a box stops "
    "taking levels), 'stats'; a line longer than 64 KiB is refused";

/// The longest --run-for: a year. Longer runs need no timer.
constexpr double kMaxRunForSeconds = 365.0 * 24 * 3600;

/// A PORT of one kind: a parallel-port base, or (`window`) a card window.
CLI::Validator kindValidator(bool window) {
    return {[window](std::string& text) -> std::string {
                const auto port = tool::parsePort(text);
                if (!port) {
                    return tool::portError(text);
                }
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

} // namespace

CLI::App* addBridgeCommand(CLI::App& app) {
    auto options = std::make_shared<BridgeOptions>();
    auto portText = std::make_shared<std::string>();
    auto basePort = std::make_shared<std::string>();
    auto windowNumber = std::make_shared<std::string>();
    auto inputUniverse = std::make_shared<unsigned>(0);
    auto statsMs = std::make_shared<unsigned>(0);
    auto runForSeconds = std::make_shared<double>(0.0);
    auto onLoss = std::make_shared<std::string>("hold");
    auto lossSeconds =
        std::make_shared<double>(std::chrono::duration<double>(kDefaultLossTimeout).count());

    CLI::App* sub =
        app.add_subcommand("bridge", "Carry DMX512 frames between OLA and an interface");
    sub->footer(kDescription);
    CLI::Option* positional =
        sub->add_option("PORT", *portText,
                        "The interface, as for send: a parallel-port base (0x378, 0x278, 0x3BC) "
                        "or a card window (0xA00-0xFF9); default 0x378")
            ->check(tool::portValidator());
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
    window->excludes(port);
    positional->excludes(port)->excludes(window);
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
    sub->add_flag("--sim", options->sim,
                  "Run on simulated hardware where send --sim has it: a box at 0x378 and a "
                  "card at window 0xD00");
    CLI::Option* json =
        sub->add_flag("--json", options->json,
                      "With --sim: write one JSON object per line to standard output for each "
                      "frame the simulated interface received, {\"port\":888,\"levels\":[...]} "
                      "(port as a decimal number, levels channel 1 first), and for each loss "
                      "of the source and its return, {\"event\":\"sourceLost\",...} and "
                      "{\"event\":\"sourceBack\",...}");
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

    sub->callback([=] {
        BridgeOptions o = *options;
        if (input->count() > 0) {
            o.inputUniverse = *inputUniverse;
        }
        const std::string& text =
            positional->count() > 0 ? *portText : (window->count() > 0 ? *windowNumber : *basePort);
        if (!text.empty()) {
            o.port = tool::portValue(text);
        }
        o.card = !tool::baseIndex(o.port).has_value();
        if ((json->count() > 0 || commands->count() > 0) && !o.sim) {
            throw CLI::ValidationError("--json and --sim-commands need --sim");
        }
        o.onLoss = *onLoss == "blackout" ? OnLoss::Blackout : OnLoss::Hold;
        o.lossTimeout = std::chrono::milliseconds(std::lround(*lossSeconds * 1000.0));
        o.statsInterval = std::chrono::milliseconds(*statsMs);
        if (runFor->count() > 0) {
            o.runFor = std::chrono::milliseconds(
                std::max<long long>(1, std::llround(*runForSeconds * 1000.0)));
        }
        Simulated driven;
        if (o.sim) {
            driven = makeSimulated(o);
        } else {
            driven.session = tool::openSession(false);
        }
        OlaClient ola(o.olaPort, o.universe, o.inputUniverse);
        const int status = runBridge(o, *driven.session, driven.control, ola, std::cout, std::cerr);
        if (status != tool::kExitOk) {
            throw CLI::RuntimeError(status);
        }
    });
    return sub;
}

} // namespace lumenio::bridge
