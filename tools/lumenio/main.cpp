// lumenio: the command-line tool. Runs a demo session on simulated hardware,
// probes interfaces, sends and captures levels, monitors input and traces the
// register accesses of one operation.
#include "cli/exit_status.hpp"
#include "cli/manual.hpp"
#include "cli/standard_streams.hpp"
#include "commands/commands.hpp"
#include "render/names.hpp"
#include "render/standard_output.hpp"

#include <lumenio/library.hpp>

#ifdef LUMENIO_HAVE_OLA
#include "bridge/bridge.hpp"
#endif

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

/// `lumenio --version`: the tool's version and that of the library core it
/// carries (LIBVER).
std::string versionText() {
    std::int32_t library = 0;
    lumenio::Library::LIBVER(library);
    return fmt::format("lumenio {} (library {})", LUMENIO_TOOL_VERSION,
                       lumenio::tool::libraryVersionText(library));
}

/// `lumenio help [COMMAND]`: the same text as `lumenio [COMMAND] --help`, on
/// stdout.
void addHelpCommand(CLI::App& app, int& exitCode) {
    auto topic = std::make_shared<std::string>();
    auto man = std::make_shared<bool>(false);
    CLI::App* cmd = app.add_subcommand(
        "help", "Print the help of lumenio or of one command (the same as COMMAND --help)");
    cmd->add_option("COMMAND", *topic, "The command to explain");
    cmd->add_flag("--man", *man,
                  "Print the manual page lumenio(1) instead: the help of every command, as roff")
        ->excludes(cmd->get_option("COMMAND"));
    cmd->footer("Exit status: 0 success; 1 the help could not be written; 2 an unknown COMMAND "
                "or another usage error.");
    cmd->callback([&app, topic, man, &exitCode] {
        // app.help() would explain the command being run (help itself).
        if (*man) {
            lumenio::tool::printOut("{}", lumenio::tool::manualPage(app, LUMENIO_TOOL_VERSION));
        } else if (topic->empty()) {
            lumenio::tool::printOut("{}", app.get_formatter()->make_help(
                                              &app, app.get_name(), CLI::AppFormatMode::Normal));
        } else {
            CLI::App* sub = nullptr;
            try {
                sub = app.get_subcommand(*topic);
            } catch (const CLI::OptionNotFound&) {
                sub = nullptr;
            }
            if (sub == nullptr) {
                throw lumenio::tool::UsageError(fmt::format(
                    "unknown command '{}' (run `lumenio help` for the commands)", *topic));
            }
            lumenio::tool::printOut("{}", sub->help(app.get_name()));
        }
        exitCode = lumenio::tool::kExitOk;
    });
}

int run(int argc, char** argv) {
    using namespace lumenio::tool;

    CLI::App app{"lumenio: drive and check DMX512 interface hardware (a parallel-port box or a "
                 "memory-mapped card). Start with `lumenio demo`.",
                 "lumenio"};
    app.require_subcommand(1);
    // The argument parser's messages carry the prefix every other message
    // of the tool has, so that a redirected command still says who failed.
    app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
        return "lumenio: " + CLI::FailureMessage::simple(failed, e);
    });
    app.set_version_flag("--version", versionText(),
                         "Print the version of lumenio and its library");
    app.footer(std::string("Every command takes --sim (the built-in simulated hardware), "
                           "--json (machine-readable output) and --help.\n") +
               kExitStatusHelp);

    int exitCode = kExitOk;
    addDemoCommand(app, exitCode);
    addProbeCommand(app, exitCode);
    addSendCommand(app, exitCode);
    addCaptureCommand(app, exitCode);
    addMonitorCommand(app, exitCode);
    addTraceCommand(app, exitCode);
    addHelpCommand(app, exitCode);
#ifdef LUMENIO_HAVE_OLA
    // `lumenio bridge` (bridge/bridge.hpp): a Session over the same
    // platform hardware as the commands above, or its own simulator with
    // --sim. A failing bridge throws CLI::RuntimeError with its exit status.
    lumenio::bridge::addBridgeCommand(app);
#endif

    if (argc < 2) {
        fmt::print(stderr, "lumenio: no command given\n{}", app.help());
        return kExitUsage;
    }
    // An unknown command gets its own message; CLI11 would only say that a
    // subcommand is required.
    if (const std::string first = argv[1]; !first.empty() && first[0] != '-') {
        std::vector<std::string> names;
        for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
            names.push_back(sub->get_name());
        }
        if (std::find(names.begin(), names.end(), first) == names.end()) {
            fmt::print(stderr,
                       "lumenio: unknown command '{}' (commands: {})\nRun with --help "
                       "for more information.\n",
                       first, fmt::join(names, ", "));
            return kExitUsage;
        }
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::RuntimeError& e) {
        return e.get_exit_code();
    } catch (const CLI::ParseError& e) {
        (void)app.exit(e);
        return kExitUsage;
    } catch (const UsageError& e) {
        (void)flushOut();
        fmt::print(stderr, "lumenio: {}\nRun with --help for more information.\n", e.what());
        return kExitUsage;
    } catch (const std::exception& e) {
        (void)flushOut();
        fmt::print(stderr, "lumenio: {}\n", e.what());
        return kExitFailed;
    }
    return exitCode;
}

} // namespace

int main(int argc, char** argv) {
    lumenio::tool::occupyClosedStandardDescriptors();
    lumenio::tool::routeStandardOutput();
    int status = lumenio::tool::kExitFailed;
    try {
        status = run(argc, argv);
    } catch (...) {
        status = lumenio::tool::kExitFailed;
    }
    return lumenio::tool::finishStandardOutput(status);
}
