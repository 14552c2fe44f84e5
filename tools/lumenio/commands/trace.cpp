// lumenio trace: one operation on the simulated hardware, with every register
// and window access it makes, in order, decoded.
#include "commands/commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

namespace lumenio::tool {

namespace {

constexpr std::array kOperations{"DMXINIT",    "DMXSENSE",    "DMXIDENT", "DMXREV",   "DMXDRIVE",
                                 "DMXDRIVE2",  "DMXSEND",     "DMXSEND2", "DMXRELAX", "DMXSTANDARD",
                                 "DMXCAPTURE", "DMXCAPTURE2", "DMXDEMO",  "LIBVER"};

const std::map<std::string, sim::BoxFault>& boxFaults() {
    static const std::map<std::string, sim::BoxFault> faults{
        {"ack-stuck-low", sim::BoxFault::AckStuckLow},
        {"never-acknowledges", sim::BoxFault::NeverAcknowledges},
        {"never-releases-ack", sim::BoxFault::NeverReleasesAck},
        {"busy-stuck-low", sim::BoxFault::BusyStuckLow},
        {"busy-stuck-high", sim::BoxFault::BusyStuckHigh},
        {"stops-ready-after", sim::BoxFault::StopsReadyAfter},
        {"reply-stalls-after", sim::BoxFault::ReplyStallsAfter},
        {"sends-forever", sim::BoxFault::SendsForever},
        {"unplugged", sim::BoxFault::Unplugged},
    };
    return faults;
}

const std::map<std::string, sim::CardFault>& cardFaults() {
    static const std::map<std::string, sim::CardFault> faults{
        {"wrong-signature", sim::CardFault::WrongSignature},
        {"request-stuck", sim::CardFault::RequestStuck},
        {"wrong-reply", sim::CardFault::WrongReply},
        {"absent", sim::CardFault::Absent},
    };
    return faults;
}

std::string faultNames() {
    std::string names;
    for (const auto& [name, fault] : boxFaults()) {
        names += (names.empty() ? "" : ", ") + name;
    }
    std::string card;
    for (const auto& [name, fault] : cardFaults()) {
        card += (card.empty() ? "" : ", ") + name;
    }
    return fmt::format("box: {}; card: {}", names, card);
}

struct TraceOptions {
    CommonOptions common;
    std::string operation;
    std::string port = "0x378";
    int channels = 3;
    std::string levels;
    int driveParameter = 0;
    std::string fault;
    std::uint64_t faultAfter = 0;
};

/// One recorded run of accesses with its decoding.
struct TraceLine {
    sim::Run run;
    std::string reg;     ///< Data, Status, Control, or the window offset
    std::string meaning; ///< what the access did
    std::uint32_t offset = 0;
    int group = 0; ///< window accesses that print as one line (see windowGroup)
};

/// Decodes the parallel-port accesses of one operation.
class PortDecoder {
  public:
    PortDecoder(std::string_view operation, std::uint16_t base, std::uint8_t control)
        : operation_(operation), base_(base), control_(control) {}

    TraceLine decode(const sim::Run& run) {
        TraceLine line{run, "", "", 0, 0};
        const sim::Access& a = run.access;
        const std::uint32_t reg = a.address - base_;
        if (a.address < base_ || reg > 2) {
            line.reg = "(none)";
            line.meaning = "an address no register of this port has";
            return line;
        }
        if (reg == 0) {
            line.reg = "Data";
            line.meaning =
                a.kind == sim::AccessKind::Out ? dataMeaning(a.value, run.count) : "Data read";
        } else if (reg == 1) {
            line.reg = "Status";
            line.meaning = statusBits(a.value);
            if ((a.value & 0x40) == 0 && replyOperation()) {
                line.meaning += fmt::format("; nibble {}", hex(nibble(a.value)));
            }
        } else {
            line.reg = "Control";
            if (a.kind == sim::AccessKind::In) {
                line.meaning = "reads " + controlLines(a.value);
            } else {
                line.meaning = controlChange(control_, a.value) + "; now " + controlLines(a.value);
            }
            control_ = a.value;
        }
        if (run.count >= static_cast<std::uint64_t>(kPollBudget) && a.kind == sim::AccessKind::In &&
            reg == 1) {
            line.meaning += " (timeout: a whole poll budget of reads)";
        }
        return line;
    }

  private:
    [[nodiscard]] bool replyOperation() const {
        return operation_ == "DMXIDENT" || operation_ == "DMXREV" || operation_ == "DMXCAPTURE";
    }

    static std::uint32_t nibble(std::uint8_t status) {
        std::uint32_t n = 0;
        n |= (status & 0x08) != 0 ? 1U : 0U;
        n |= (status & 0x10) != 0 ? 2U : 0U;
        n |= (status & 0x20) != 0 ? 4U : 0U;
        n |= (status & 0x80) == 0 ? 8U : 0U;
        return n;
    }

    std::string dataMeaning(std::uint8_t value, std::uint64_t count) {
        if (operation_ == "DMXSEND") {
            const std::uint64_t first = channel_ + 1;
            channel_ += count;
            return count == 1 ? fmt::format("level of channel {}", first)
                              : fmt::format("levels of channels {}-{}", first, channel_);
        }
        if (operation_ == "DMXDRIVE") {
            return "drive parameter";
        }
        const std::string_view command = commandName(value);
        return command.empty() ? "data byte" : fmt::format("command {}", command);
    }

    std::string operation_;
    std::uint16_t base_;
    std::uint8_t control_;
    std::uint64_t channel_ = 0;
};

TraceLine decodeWindow(const sim::Run& run, std::uint32_t window) {
    const sim::Access& a = run.access;
    const std::uint32_t base = window * 256;
    TraceLine line{run, "", "", 0, 0};
    if (a.address < base || a.address - base >= sim::Card::kWindowSize) {
        line.reg = "(outside)";
        line.meaning = "outside this card's window";
        return line;
    }
    line.offset = a.address - base;
    line.reg = hex(line.offset, 3);
    line.group = run.count == 1 ? windowGroup(line.offset) : 0;
    line.meaning = windowRole(line.offset);
    if (line.offset == 0x0D) {
        const std::string_view name = cardCommandName(a.value);
        if (!name.empty()) {
            line.meaning += fmt::format(" ({})", name);
        }
    }
    if (run.count >= static_cast<std::uint64_t>(kPollBudget)) {
        line.meaning += " (timeout: a whole poll budget of reads)";
    }
    return line;
}

std::string kindText(sim::AccessKind kind) {
    switch (kind) {
    case sim::AccessKind::In:
        return "In";
    case sim::AccessKind::Out:
        return "Out";
    case sim::AccessKind::Read:
        return "Read";
    case sim::AccessKind::Write:
        return "Write";
    }
    return "?";
}

std::string accessText(const sim::Run& run) {
    std::string text = fmt::format("{:<5} {} = {}", kindText(run.access.kind),
                                   hex(run.access.address), hex(run.access.value, 2));
    if (run.count > 1) {
        text += fmt::format(" x {}", run.count);
    }
    return text;
}

/// Prints the lines, a group of consecutive window bytes as one line.
void printLines(const std::vector<TraceLine>& lines) {
    fmt::print("  {:>4}  {:<30} {:<8} {}\n", "#", "access", "register", "meaning");
    std::size_t i = 0;
    std::size_t number = 1;
    while (i < lines.size()) {
        std::size_t j = i + 1;
        const TraceLine& first = lines[i];
        while (first.group != 0 && j < lines.size() && lines[j].group == first.group &&
               lines[j].run.access.kind == first.run.access.kind &&
               lines[j].offset == lines[j - 1].offset + 1) {
            ++j;
        }
        if (j - i == 1) {
            fmt::print("  {:>4}  {:<30} {:<8} {}\n", number, accessText(first.run), first.reg,
                       first.meaning);
        } else {
            const TraceLine& last = lines[j - 1];
            std::string values;
            std::string chars;
            for (std::size_t k = i; k < j; ++k) {
                const std::uint8_t v = lines[k].run.access.value;
                values += fmt::format(" {:02X}", v);
                chars += v >= 0x20 && v < 0x7F ? static_cast<char>(v) : '.';
            }
            const std::string range =
                fmt::format("{}-{}", hex(first.run.access.address), hex(last.run.access.address));
            std::string what = first.meaning;
            if (first.group == 2 || first.group == 3) {
                what = fmt::format("level buffer {}, channels {}-{}",
                                   first.group == 2 ? "0x200" : "0x400", (first.offset & 0x1FF) + 1,
                                   (last.offset & 0x1FF) + 1);
            } else {
                what = fmt::format("{} \"{}\"",
                                   first.group == 1   ? "signature"
                                   : first.group == 4 ? "reply area"
                                                      : "name field",
                                   chars);
            }
            fmt::print("  {:>4}  {:<5} {:<24} {:<8} {}:{}\n", number,
                       kindText(first.run.access.kind), range,
                       fmt::format("{}-{}", first.reg, hex(last.offset, 3)), what, values);
        }
        number += j - i;
        i = j;
    }
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

int trace(const TraceOptions& options) {
    const std::string op = upper(options.operation);
    const std::int32_t port = portValue(options.port);
    const PortKind kind = portKind(port);
    Frame levels;
    if (!options.levels.empty()) {
        ParsedFrame parsed = parseFrame(options.levels);
        if (!parsed.error.empty()) {
            throw UsageError("--levels: " + parsed.error);
        }
        levels = parsed.frame;
    } else {
        for (std::size_t i = 0; i < levels.levels.size(); ++i) {
            levels.levels[i] = static_cast<std::int32_t>((255 - 16 * i) & 0xFF);
        }
    }

    auto iface = openInterface(true, simSetup(options.common));
    SimHardware& sim = *iface->sim();
    Library& lib = iface->library();

    // Set-up, not recorded: register the interface, start output before a
    // send, identify it first for a fast-link box.
    if (op != "DMXINIT" && op != "LIBVER") {
        iface->init(port, options.channels, 0);
        if (options.common.simFastLink && kind == PortKind::Box) {
            (void)iface->ident(port);
        }
        if (op == "DMXSEND" && kind == PortKind::Box) {
            (void)iface->drive(port, options.driveParameter);
        }
    }
    if (!options.fault.empty()) {
        if (const auto b = boxFaults().find(options.fault); b != boxFaults().end()) {
            sim.box().setFault(b->second, options.faultAfter);
        } else if (const auto c = cardFaults().find(options.fault); c != cardFaults().end()) {
            sim.card().setFault(c->second, static_cast<std::uint32_t>(options.faultAfter));
        } else {
            throw UsageError(
                fmt::format("--fault {}: no such fault ({})", options.fault, faultNames()));
        }
    }
    const std::uint8_t controlBefore = sim.box().control();
    const std::int32_t bitsBefore = iface->errorBits(port);

    sim.record(true);
    std::string outcome;
    Json outcomeJson = Json::object();
    bool ok = true;
    const std::int32_t param = options.driveParameter;
    if (op == "DMXINIT") {
        iface->init(port, options.channels, 0);
        outcome = fmt::format("registered with {} channels", options.channels);
    } else if (op == "DMXSENSE") {
        const SenseOutcome s = iface->sense(port);
        outcome = senseText(s, kind);
        outcomeJson = senseJson(s);
        ok = s.responding();
    } else if (op == "DMXIDENT") {
        const IdentOutcome i = iface->ident(port);
        outcome = identText(i);
        outcomeJson = identJson(i);
        ok = i.identified();
    } else if (op == "DMXREV") {
        const RevisionOutcome r = iface->revision(port);
        outcome = revisionText(r);
        outcomeJson = revisionJson(r);
        ok = r.length > 0;
    } else if (op == "DMXDRIVE" || op == "DMXDRIVE2") {
        DriveOutcome d;
        d.result = -1;
        if (op == "DMXDRIVE") {
            lib.DMXDRIVE(port, param, d.result);
        } else {
            lib.DMXDRIVE2(port, param, d.result);
        }
        outcome = d.result == -1 ? "nothing done (result not written)" : driveText(d);
        outcomeJson = driveJson(d);
        ok = d.started();
    } else if (op == "DMXSEND" || op == "DMXSEND2") {
        if (op == "DMXSEND") {
            lib.DMXSEND(port, levels.levels.data());
        } else {
            lib.DMXSEND2(port, levels.levels.data());
        }
        outcome = fmt::format("{} channels; error bits: {}", options.channels,
                              errorBitsText(iface->errorBits(port)));
    } else if (op == "DMXRELAX" || op == "DMXSTANDARD") {
        if (op == "DMXRELAX") {
            lib.DMXRELAX(port);
        } else {
            lib.DMXSTANDARD(port);
        }
        outcome = fmt::format("error bits: {}", errorBitsText(iface->errorBits(port)));
    } else if (op == "DMXCAPTURE" || op == "DMXCAPTURE2") {
        CaptureOutcome c;
        if (op == "DMXCAPTURE") {
            lib.DMXCAPTURE(port, c.startCode, c.levelCount, c.levels.data());
        } else {
            lib.DMXCAPTURE2(port, c.startCode, c.levelCount, c.levels.data());
        }
        outcome = captureText(c);
        outcomeJson = captureJson(c);
        ok = c.levelCount > 0;
    } else if (op == "DMXDEMO") {
        lib.DMXDEMO(port);
        outcome = iface->online(port) ? "still online" : "taken offline until DMXINIT";
    } else if (op == "LIBVER") {
        std::int32_t v = 0;
        Library::LIBVER(v);
        outcome = fmt::format("\"{}\"", libraryVersionText(v));
    }
    sim.record(false);
    const std::int32_t bitsAfter = iface->errorBits(port);
    ok = ok && (bitsAfter & ~bitsBefore) == 0;
    outcomeJson["errorBits"] = errorBitsJson(bitsAfter);

    // Decode the record.
    std::vector<TraceLine> lines;
    PortDecoder ports(op, static_cast<std::uint16_t>(kind == PortKind::Box ? port : 0),
                      controlBefore);
    for (const sim::Run& run : sim.portRecorder().runs()) {
        lines.push_back(ports.decode(run));
    }
    for (const sim::Run& run : sim.memoryRecorder().runs()) {
        lines.push_back(decodeWindow(run, static_cast<std::uint32_t>(port)));
    }
    const std::uint64_t total = sim.portRecorder().total() + sim.memoryRecorder().total();

    if (options.common.json) {
        Json accesses = Json::array();
        for (const TraceLine& line : lines) {
            accesses.push_back(Json{{"kind", kindText(line.run.access.kind)},
                                    {"address", line.run.access.address},
                                    {"value", line.run.access.value},
                                    {"count", line.run.count},
                                    {"register", line.reg},
                                    {"meaning", line.meaning}});
        }
        fmt::print("{}\n", Json{{"operation", op},
                                {"port", port},
                                {"simulated", true},
                                {"total", total},
                                {"accesses", accesses},
                                {"outcome", outcome},
                                {"result", outcomeJson},
                                {"ok", ok}}
                               .dump(2));
    } else {
        fmt::print("lumenio trace {} on {} ({})\n", op, portDescription(port), sim.describe(port));
        if (!options.fault.empty()) {
            fmt::print("fault: {}\n", options.fault);
        }
        fmt::print("{} accesses{}\n", total,
                   lines.size() < total ? ", identical consecutive ones counted (x N)" : "");
        if (!lines.empty()) {
            printLines(lines);
        }
        fmt::print("{}: {}\n", op, outcome);
    }
    return ok ? kExitOk : kExitFailed;
}

} // namespace

void addTraceCommand(CLI::App& app, int& exitCode) {
    auto options = std::make_shared<TraceOptions>();
    CLI::App* cmd = app.add_subcommand(
        "trace", "Run one operation on the simulated hardware and print every register and "
                 "window access it makes, in order, decoded");
    addCommonOptions(*cmd, options->common);
    std::vector<std::string> names(kOperations.begin(), kOperations.end());
    cmd->add_option("COMMAND", options->operation,
                    fmt::format("The operation: {}", fmt::join(names, ", ")))
        ->required()
        ->check(CLI::IsMember(names, CLI::ignore_case));
    cmd->add_option("--port", options->port,
                    "The interface (the simulator has a box at 0x378 and a card at window "
                    "0xD00; other ports float)")
        ->check(portValidator())
        ->capture_default_str();
    cmd->add_option("--channels", options->channels, "DMXINIT's channel count")
        ->check(CLI::Range(1, 512))
        ->capture_default_str();
    cmd->add_option("--levels", options->levels,
                    "DMXSEND's levels, as LEVELS in one argument, e.g. '255,128,0' (default: 255, "
                    "239, 223, ...)");
    cmd->add_option("--drive-parameter", options->driveParameter, "DMXDRIVE's parameter byte")
        ->check(CLI::Range(0, 255));
    cmd->add_option("--fault", options->fault,
                    "Set a fault of the simulated hardware before the operation (" + faultNames() +
                        ")");
    cmd->add_option("--fault-after", options->faultAfter,
                    "The count of stops-ready-after (level bytes) and reply-stalls-after "
                    "(nibble answers), or the offset of wrong-signature / wrong-reply");
    cmd->footer(std::string("Before the operation the interface is registered with DMXINIT "
                            "(and, for DMXSEND on a box, started with DMXDRIVE); those "
                            "accesses are not shown. Identical consecutive accesses, such as "
                            "a polling wait, are shown once with their count. ") +
                kExitStatusHelp);
    cmd->callback([options, &exitCode] { exitCode = trace(*options); });
}

} // namespace lumenio::tool
