// lumenio probe: sense, identify and read the revision text of interfaces,
// and say in words why one that does not answer cannot.
#include "cli/exit_status.hpp"
#include "cli/interrupt.hpp"
#include "cli/options.hpp"
#include "cli/port_argument.hpp"
#include "cli/terminal.hpp"
#include "commands/commands.hpp"
#include "render/grid.hpp"
#include "render/levels.hpp"
#include "render/names.hpp"
#include "render/outcomes.hpp"
#include "render/port_kind.hpp"
#include "render/reporter.hpp"
#include "session/session.hpp"

#include <fmt/format.h>

#include <memory>

namespace lumenio::tool {

namespace {

// Both lists keep the text as typed, so that probe() can quote it in a usage error. Both left
// empty means a scan of the default bases.
struct ProbeOptions {
    CommonOptions common;
    std::vector<std::string> ports;
    std::vector<std::string> windows;
};

/// Sentence for an interface that does not answer although its port or
/// window is reachable. Where it is not, the access line already says why.
std::string whyNot(std::int32_t port) {
    // Asked only for a port that is reachable but silent; a kind other than Box gets the card
    // sentence.
    if (portKind(port) == PortKind::Box) {
        return "the port is there but no box answered: check the cable, the box's power and "
               "that no printer driver holds the port";
    }
    return "the window is mapped but holds no card signature: check the card's window setting "
           "(jumpers) against the window number";
}

// Converts and checks all arguments before a session is opened, so a UsageError leaves no
// half-printed report. After that a silent interface is a result, not an exception: it is
// recorded, the loop goes on, and the exit status is settled from the count at the end.
int probe(const ProbeOptions& options) {
    std::vector<std::int32_t> ports;
    for (const std::string& text : options.ports) {
        const std::int32_t port = portValue(text);
        // Both options share one validator at parse time, which cannot tell a base from a window,
        // so the kind is checked here. For example, --port 0xD00 names a card window and is
        // refused with a pointer to --window.
        if (portKind(port) != PortKind::Box) {
            throw UsageError(fmt::format("--port {}: not a parallel-port base (0x378, 0x278, "
                                         "0x3BC); for a card use --window",
                                         text));
        }
        ports.push_back(port);
    }
    for (const std::string& text : options.windows) {
        const std::int32_t port = portValue(text);
        if (portKind(port) != PortKind::Card) {
            throw UsageError(
                fmt::format("--window {}: that is a parallel-port base; use --port", text));
        }
        // Windows follow the ports, so interfaces are probed in that order whatever the order on
        // the command line. A value given twice stays in the list twice and is probed and counted
        // each time.
        ports.push_back(port);
    }
    // Has to be taken before the defaults are filled in below, since ports is no longer empty
    // afterwards. It later selects the success rule and the wording of the problem.
    const bool scan = ports.empty();
    if (scan) {
        ports.assign(kLptBases.begin(), kLptBases.end());
    }

    auto session = openSession(options.common.sim, simSetup(options.common));
    Reporter report(options.common.json, textWidth());
    report.note(fmt::format("lumenio probe on {}", session->backend().name()));
    report.document()["backend"] = session->backend().name();
    Json interfaces = Json::array();
    int answered = 0;
    for (const std::int32_t port : ports) {
        const PortKind kind = portKind(port);
        report.section(portDescription(port), hex(static_cast<std::uint32_t>(port)));
        // Not a gate: an unreachable port still goes through init and sense below. The flag is put
        // in the JSON and decides whether a "why" line is added.
        const bool reachable = session->backend().reachable(port);
        const std::string access = session->backend().describe(port);
        report.step("access", access);
        // The JSON twin of the printed steps. Each entry gains "sense" and "responding"; "why" is
        // added only for a reachable interface that is silent, "ident" and "revision" only for one
        // that answered.
        Json entry{{"port", port},
                   {"portText", hex(static_cast<std::uint32_t>(port))},
                   {"kind", kind == PortKind::Box ? "box" : "card"},
                   {"access", access},
                   {"reachable", reachable}};

        // Registers the interface before it is sensed. No drive call follows, unlike the bring-up
        // for send, as a probe has no levels to put out.
        session->init(port, static_cast<std::int32_t>(kUniverseSize), 0);
        const SenseOutcome sense = session->sense(port);
        report.step("DMXSENSE", senseText(sense, kind), senseJson(sense));
        entry["sense"] = senseJson(sense);
        entry["responding"] = sense.responding();
        if (!sense.responding()) {
            if (reachable) {
                const std::string why = whyNot(port);
                report.step("why", why);
                entry["why"] = why;
            }
            // A silent interface must be stored before the continue, or it would be missing from
            // the JSON while still counting in the total.
            interfaces.push_back(std::move(entry));
            continue;
        }
        // The sense alone makes an interface count as answered; a failed identification or
        // revision read below is reported but does not change the exit status.
        ++answered;
        const IdentOutcome ident = session->ident(port);
        report.step("DMXIDENT", identText(ident), identJson(ident));
        entry["ident"] = identJson(ident);
        const RevisionOutcome rev = session->revision(port);
        report.step("DMXREV", revisionText(rev), revisionJson(rev));
        entry["revision"] = revisionJson(rev);
        interfaces.push_back(std::move(entry));
    }
    report.document()["interfaces"] = interfaces;
    // A scan needs one answer, named interfaces must all answer. With one answer, a scan of three
    // bases succeeds (1 > 0), while two named ports fail (1 != 2).
    const bool ok = scan ? answered > 0 : answered == static_cast<int>(ports.size());
    report.note(fmt::format("\n{} of {} interfaces answered.", answered, ports.size()));
    report.document()["answered"] = answered;
    // Looks at the windows alone, so the note also appears when only --port was given.
    if (options.windows.empty()) {
        // A card is found only where it is looked for: its window is set on
        // the card, and probing every window would touch the whole upper
        // memory area.
        report.note("No card window was probed: name a card's window with --window (e.g. "
                    "--window 0xD00; windows 0xA00-0xFF9).");
    }
    if (!ok) {
        // Cannot wrap below zero, as answered grows at most once per port. Three named with one
        // answering gives "2 of the 3".
        const std::size_t missing = ports.size() - static_cast<std::size_t>(answered);
        report.problem(scan ? "no interface answered at the parallel-port bases; the "
                              "access line of each says why"
                       : ports.size() == 1 ? "the interface named did not answer; its access "
                                             "line says why"
                                           : fmt::format("{} of the {} interfaces named did not "
                                                         "answer; the access line of each says why",
                                                         missing, ports.size()));
    }
    report.finish();
    return ok ? kExitOk : kExitFailed;
}

} // namespace

// The callback runs during parsing, after this function has returned. The captured shared_ptr
// keeps alive the fields the options write to; exitCode is held by reference, so the caller's
// variable must outlive the parse.
void addProbeCommand(CLI::App& app, int& exitCode) {
    auto options = std::make_shared<ProbeOptions>();
    CLI::App* cmd = app.add_subcommand(
        "probe", "Sense, identify and read the revision text of interfaces, and explain in "
                 "words why one is absent or cannot be reached");
    addCommonOptions(*cmd, options->common);
    cmd->add_option("--port", options->ports,
                    "A parallel-port base to probe (0x378, 0x278, 0x3BC); repeatable")
        ->check(portValidator());
    cmd->add_option("--window", options->windows,
                    "A card window to probe (0xA00-0xFF9, e.g. 0xD00); repeatable")
        ->check(portValidator());
    cmd->footer(std::string("Without --port or --window the three parallel-port bases are "
                            "probed. The access line of each says how it is reached or why it "
                            "cannot be; on Linux: through ppdev or direct I/O, or why not (the "
                            "parport driver not loaded, no permission on /dev/parportN, the port "
                            "held by another program, the kernel's lockdown, missing kernel "
                            "options); on Windows: through the port-I/O helper driver (and "
                            "whether that driver is open) or direct I/O on Windows 9x, and why "
                            "card windows are absent (Windows NT, Wine). Exit status: 0 every "
                            "interface named answered (without names: at least one base "
                            "answered); 1 otherwise; 2 usage error."));
    // A UsageError from probe() passes through this callback and leaves exitCode unassigned.
    cmd->callback([options, &exitCode] { exitCode = probe(*options); });
}

} // namespace lumenio::tool
