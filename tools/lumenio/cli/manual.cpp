#include "cli/manual.hpp"

#include "cli/exit_status.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace lumenio::tool {

namespace {

constexpr const char* kOutputHelp =
    "Results go to standard output; failures and warnings to standard error, each starting "
    "\"lumenio:\", so that a redirected command still says why it failed. On a terminal text "
    "is wrapped to its width; piped, each step is one line. --json prints one document for a "
    "one-shot command, and for a stream of frames (capture, monitor) one compact object per "
    "frame and line, with port, frame number and timestamp (UTC).";

constexpr const char* kExitStatusNotes =
    "Ctrl-C (SIGINT) stops send and capture with 130 after their summary; monitor ends with 0 "
    "on Ctrl-C or q, and the bridge with 0 on SIGINT or SIGTERM. A command whose standard "
    "output is a pipe that its reader closed early (lumenio capture --json | head -1) is ended "
    "by SIGPIPE as other commands are, and the shell reports 141 (128 + 13): the reader "
    "stopped listening, no failure of the interface.";

constexpr const char* kSeeAlsoHelp =
    "/usr/share/doc/lumenio (the installed documentation: the library's reference, the "
    "protocol, the simulator, the bridge and its recipes); lumenio help COMMAND.";

/// `text` as roff running text: backslashes escaped, every hyphen a minus
/// sign (so that options can be copied from the page), and a line that
/// would start with a control character protected.
std::string roff(std::string_view text) {
    std::string out;
    bool lineStart = true;
    for (const char c : text) {
        if (lineStart && (c == '.' || c == '\'')) {
            out += "\\&";
        }
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
        lineStart = c == '\n';
    }
    return out;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

/// The command line of `sub` as its --help shows it, without "Usage: ".
std::string usage(const CLI::App& sub, const std::string& path) {
    const CLI::Formatter formatter;
    std::string line = trimmed(formatter.make_usage(&sub, path));
    if (const auto colon = line.find(": "); colon != std::string::npos) {
        line.erase(0, colon + 2);
    }
    return line;
}

/// One option or positional: its names and value as --help shows them, then
/// its description.
void option(std::string& page, const CLI::Option& opt) {
    const bool positional = !opt.nonpositional();
    std::string names = positional ? opt.get_name(true, false) : opt.get_name(false, true);
    const CLI::Formatter formatter;
    std::string value = trimmed(formatter.make_option_opts(&opt));
    value.erase(0, value.find_first_not_of(' ') == std::string::npos
                       ? value.size()
                       : value.find_first_not_of(' '));
    page += ".TP\n";
    // The names bold, the value (its type, range, default) italic; a long
    // list of choices may break after each comma.
    std::string breakable;
    for (const char c : roff(value)) {
        breakable += c;
        if (c == ',') {
            breakable += "\\:";
        }
    }
    page += value.empty() ? fmt::format(".B {}\n", roff(names))
                          : fmt::format(".BI \"{} \" \"{}\"\n", roff(names), breakable);
    page += roff(opt.get_description()) + "\n";
}

void command(std::string& page, const CLI::App& sub, const std::string& path) {
    page += fmt::format(".SS \"{}\"\n", roff(usage(sub, path)));
    page += roff(sub.get_description()) + "\n";
    const auto listed = [&sub](bool positional) {
        return sub.get_options([&sub, positional](const CLI::Option* opt) {
            return opt != sub.get_help_ptr() && opt != sub.get_help_all_ptr() &&
                   !opt->get_group().empty() && opt->nonpositional() != positional;
        });
    };
    for (const bool positional : {true, false}) {
        const std::vector<const CLI::Option*> options = listed(positional);
        if (options.empty()) {
            continue;
        }
        for (const CLI::Option* opt : options) {
            option(page, *opt);
        }
    }
    if (const std::string footer = trimmed(sub.get_footer()); !footer.empty()) {
        page += ".PP\n" + roff(footer) + "\n";
    }
    for (const CLI::App* nested : sub.get_subcommands([](const CLI::App*) { return true; })) {
        command(page, *nested, path + " " + nested->get_name());
    }
}

} // namespace

std::string manualPage(const CLI::App& app, std::string_view version) {
    std::string page;
    page += fmt::format(".\\\" lumenio(1), printed by `lumenio help --man` from the tool's own "
                        "help.\n.\\\" Do not edit: change the help and run it again.\n");
    page += fmt::format(".TH LUMENIO 1 \"\" \"lumenio {}\" \"User Commands\"\n", version);
    page += ".SH NAME\nlumenio \\- drive and check DMX512 interface hardware\n";
    page += ".SH SYNOPSIS\n.B lumenio\n.I COMMAND\n.RI [ OPTIONS ]\n.br\n.B lumenio help\n"
            ".RI [ COMMAND ]\n.br\n.B lumenio help \\-\\-man\n.br\n.B lumenio \\-\\-version\n";
    page += ".SH DESCRIPTION\n" + roff(app.get_description()) + "\n";
    page += ".PP\n" + roff(trimmed(app.get_footer())) + "\n";
    page += ".SH COMMANDS\nEach command's options, as\n.B lumenio help\n.I COMMAND\nprints them.\n";
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        command(page, *sub, app.get_name() + " " + sub->get_name());
    }
    page += ".SH OUTPUT\n" + roff(kOutputHelp) + "\n";
    page += ".SH EXIT STATUS\n" + roff(kExitStatusHelp) + "\n.PP\n" + roff(kExitStatusNotes) + "\n";
    page += ".SH EXAMPLES\n.nf\n" +
            roff("lumenio demo --fast\nlumenio probe\nlumenio probe --window 0xD00\n"
                 "lumenio send --sim 0x378 1-24=255\nlumenio capture --sim 0xD00 --count 3\n"
                 "lumenio trace DMXSEND --sim --svg send.svg\n") +
            ".fi\n";
    page += ".SH FILES\n.TP\n.I /etc/lumenio/bridge.conf\nThe mappings of the lumenio\\-bridge "
            "service (lumenio bridge \\-\\-config).\n.TP\n.I /run/lumenio/bridge.sock\nThe "
            "service's status socket (lumenio status).\n";
    page += ".SH SEE ALSO\n" + roff(kSeeAlsoHelp) + "\n";
    return page;
}

} // namespace lumenio::tool
