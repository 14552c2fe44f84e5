// The `bridge` subcommand of the lumenio tool.
#include "bridge/bridge.hpp"

#include "bridge/ola_client.hpp"

#include "cli/exit_status.hpp"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <utility>

namespace lumenio::bridge {

namespace {

constexpr const char* kDescription =
    "Join an Open Lighting Architecture daemon (olad) and carry one of its universes to the "
    "interface: each new frame of --universe goes out with DMXSEND; with --input-universe the "
    "interface's input (DMXCAPTURE) is sent into that universe. Frames that arrive faster than "
    "the interface takes them are coalesced to the newest; a frame shorter than the channel "
    "count leaves the other channels at their last level. The bridge reconnects to olad with "
    "back-off and senses an interface that stops answering until it answers again. Statistics "
    "go to standard error on SIGUSR1, every --stats-interval and on exit; SIGINT or SIGTERM "
    "stop it.";

constexpr const char* kSimCommandsHelp =
    "With --sim: read simulator commands from standard input, one per line: "
    "'input L1,L2,...' (the frame the simulated interface receives on its input), "
    "'unplug' and 'replug' (the interface stops and starts answering), 'stall' (a box stops "
    "taking levels), 'stats'";

} // namespace

CLI::App* addBridgeCommand(CLI::App& app) {
    auto options = std::make_shared<BridgeOptions>();
    auto windowNumber = std::make_shared<std::int32_t>(0);
    auto inputUniverse = std::make_shared<unsigned>(0);
    auto statsMs = std::make_shared<unsigned>(0);
    auto runForSeconds = std::make_shared<double>(0.0);

    CLI::App* sub =
        app.add_subcommand("bridge", "Carry DMX512 frames between OLA and an interface");
    sub->footer(kDescription);
    sub->add_option("-u,--universe", options->universe, "OLA universe sent to the interface")
        ->capture_default_str();
    CLI::Option* input = sub->add_option("--input-universe", *inputUniverse,
                                         "OLA universe that captured input frames are sent into");
    CLI::Option* port = sub->add_option("--port", options->port,
                                        "Parallel-port base of the interface box: 0x378, 0x278 "
                                        "or 0x3BC (default 0x378)");
    port->check(CLI::IsMember({0x378, 0x278, 0x3BC}));
    CLI::Option* window = sub->add_option("--window", *windowNumber,
                                          "Window number of a memory-mapped card (window 0xD00 "
                                          "lies at 0xD0000); 0xA00-0xFF9")
                              ->check(CLI::Range(0xA00, 0xFF9));
    window->excludes(port);
    sub->add_flag("--sim", options->sim,
                  "Drive a simulated box (or card with --window) instead of hardware");
    CLI::Option* json =
        sub->add_flag("--json", options->json,
                      "With --sim: write one JSON object per line to standard output for each "
                      "frame the simulated interface received: {\"port\":888,\"levels\":[...]} "
                      "(port as a decimal number, levels channel 1 first)");
    CLI::Option* commands = sub->add_flag("--sim-commands", options->simCommands, kSimCommandsHelp);
    sub->add_option("--ola-port", options->olaPort, "RPC port of olad on 127.0.0.1")
        ->capture_default_str();
    sub->add_option("-c,--channels", options->channelCount, "Channels per frame (DMXINIT)")
        ->capture_default_str()
        ->check(CLI::Range(1, 512));
    sub->add_option("--drive-parameter", options->driveParameter, "DMXDRIVE's parameter byte")
        ->capture_default_str()
        ->check(CLI::Range(0, 255));
    sub->add_option("--stats-interval", *statsMs,
                    "Also write statistics every this many milliseconds (0: only on SIGUSR1 and "
                    "exit)");
    sub->add_option("--run-for", *runForSeconds, "Stop by itself after this many seconds");

    sub->callback([=] {
        BridgeOptions o = *options;
        if (input->count() > 0) {
            o.inputUniverse = *inputUniverse;
        }
        if (*windowNumber != 0) {
            o.card = true;
            o.port = *windowNumber;
        }
        if ((json->count() > 0 || commands->count() > 0) && !o.sim) {
            throw CLI::ValidationError("--json and --sim-commands need --sim");
        }
        o.statsInterval = std::chrono::milliseconds(*statsMs);
        if (*runForSeconds > 0) {
            o.runFor = std::chrono::milliseconds(static_cast<long>(*runForSeconds * 1000.0));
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
