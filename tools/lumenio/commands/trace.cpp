// lumenio trace: one operation on the simulated hardware, with every register
// and window access it makes, in order, decoded.
#include "cli/exit_status.hpp"
#include "cli/options.hpp"
#include "cli/port.hpp"
#include "commands/commands.hpp"
#include "session/port.hpp"
#include "session/session.hpp"
#include "words/accesses.hpp"
#include "words/levels.hpp"
#include "words/names.hpp"
#include "words/outcomes.hpp"
#include "words/registers.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

namespace lumenio::tool {

namespace {

const std::map<std::string, sim::BoxFault>& boxFaults() {
    static const std::map<std::string, sim::BoxFault> faults{
        {"ack-stuck-low", sim::BoxFault::NotReady},
        {"never-acknowledges", sim::BoxFault::NotTaken},
        {"never-releases-ack", sim::BoxFault::NotReleased},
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

template <class Faults> std::string joined(const Faults& faults) {
    std::string names;
    for (const auto& [name, fault] : faults) {
        names += (names.empty() ? "" : ", ") + name;
    }
    return names;
}

std::string faultNames() {
    return fmt::format("box: {}; card: {}", joined(boxFaults()), joined(cardFaults()));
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

/// What one operation of a trace runs on: the session over the simulated
/// hardware and the options of the command line.
struct TraceRun {
    Session& session;
    Library& lib;
    std::int32_t port;
    PortKind kind;
    const TraceOptions& options;
    const Frame& levels;
};

/// What an operation reports: in words, as JSON, and whether it succeeded.
struct TraceOutcome {
    std::string text;
    Json json = Json::object();
    bool ok = true;
};

/// The set-up before the recorded call (not shown): nothing, DMXINIT, or
/// DMXINIT and, on a box, DMXDRIVE. A fast-link box is identified after
/// DMXINIT.
enum class SetUp : std::uint8_t { None, Register, RegisterAndDrive };

/// One operation the trace command offers.
struct Operation {
    std::string_view name;
    SetUp setUp;
    PortDecoding decoding;
    TraceOutcome (*run)(const TraceRun& r);
};

constexpr PortDecoding kCommands{};
constexpr PortDecoding kReply{PortDecoding::Data::Commands, true};
constexpr PortDecoding kLevels{PortDecoding::Data::Levels, false};
constexpr PortDecoding kDriveParameter{PortDecoding::Data::DriveParameter, false};

TraceOutcome drive(const TraceRun& r, bool second) {
    DriveOutcome d;
    d.result = -1;
    if (second) {
        r.lib.DMXDRIVE2(r.port, r.options.driveParameter, d.result);
    } else {
        r.lib.DMXDRIVE(r.port, r.options.driveParameter, d.result);
    }
    return {d.result == -1 ? "nothing done (result not written)" : driveText(d), driveJson(d),
            d.started()};
}

TraceOutcome send(const TraceRun& r, bool second) {
    if (second) {
        r.lib.DMXSEND2(r.port, r.levels.levels.data());
    } else {
        r.lib.DMXSEND(r.port, r.levels.levels.data());
    }
    return {fmt::format("{} channels; error bits: {}", r.options.channels,
                        errorBitsText(r.session.errorBits(r.port)))};
}

TraceOutcome timing(const TraceRun& r, bool relaxed) {
    if (relaxed) {
        r.lib.DMXRELAX(r.port);
    } else {
        r.lib.DMXSTANDARD(r.port);
    }
    return {fmt::format("error bits: {}", errorBitsText(r.session.errorBits(r.port)))};
}

TraceOutcome capture(const TraceRun& r, bool second) {
    CaptureOutcome c;
    if (second) {
        r.lib.DMXCAPTURE2(r.port, c.startCode, c.levelCount, c.levels.data());
    } else {
        r.lib.DMXCAPTURE(r.port, c.startCode, c.levelCount, c.levels.data());
    }
    return {captureText(c), captureJson(c), c.levelCount > 0};
}

/// The operations, in the order --help lists them.
constexpr std::array kOperations{
    Operation{"DMXINIT", SetUp::None, kCommands,
              [](const TraceRun& r) {
                  r.session.init(r.port, r.options.channels, 0);
                  return TraceOutcome{
                      fmt::format("registered with {} channels", r.options.channels)};
              }},
    Operation{"DMXSENSE", SetUp::Register, kCommands,
              [](const TraceRun& r) {
                  const SenseOutcome s = r.session.sense(r.port);
                  return TraceOutcome{senseText(s, r.kind), senseJson(s), s.responding()};
              }},
    Operation{"DMXIDENT", SetUp::Register, kReply,
              [](const TraceRun& r) {
                  const IdentOutcome i = r.session.ident(r.port);
                  return TraceOutcome{identText(i), identJson(i), i.identified()};
              }},
    Operation{"DMXREV", SetUp::Register, kReply,
              [](const TraceRun& r) {
                  const RevisionOutcome v = r.session.revision(r.port);
                  return TraceOutcome{revisionText(v), revisionJson(v), v.length > 0};
              }},
    Operation{"DMXDRIVE", SetUp::Register, kDriveParameter,
              [](const TraceRun& r) { return drive(r, false); }},
    Operation{"DMXDRIVE2", SetUp::Register, kCommands,
              [](const TraceRun& r) { return drive(r, true); }},
    Operation{"DMXSEND", SetUp::RegisterAndDrive, kLevels,
              [](const TraceRun& r) { return send(r, false); }},
    Operation{"DMXSEND2", SetUp::Register, kCommands,
              [](const TraceRun& r) { return send(r, true); }},
    Operation{"DMXRELAX", SetUp::Register, kCommands,
              [](const TraceRun& r) { return timing(r, true); }},
    Operation{"DMXSTANDARD", SetUp::Register, kCommands,
              [](const TraceRun& r) { return timing(r, false); }},
    Operation{"DMXCAPTURE", SetUp::Register, kReply,
              [](const TraceRun& r) { return capture(r, false); }},
    Operation{"DMXCAPTURE2", SetUp::Register, kCommands,
              [](const TraceRun& r) { return capture(r, true); }},
    Operation{"DMXDEMO", SetUp::Register, kCommands,
              [](const TraceRun& r) {
                  r.lib.DMXDEMO(r.port);
                  return TraceOutcome{r.session.online(r.port) ? "still online"
                                                               : "taken offline until DMXINIT"};
              }},
    Operation{"LIBVER", SetUp::None, kCommands,
              [](const TraceRun&) {
                  std::int32_t v = 0;
                  Library::LIBVER(v);
                  return TraceOutcome{fmt::format("\"{}\"", libraryVersionText(v))};
              }},
};

const Operation& operation(std::string_view name) {
    const auto* const it = std::find_if(kOperations.begin(), kOperations.end(),
                                        [name](const Operation& o) { return o.name == name; });
    if (it == kOperations.end()) {
        throw UsageError(fmt::format("no operation {}", name)); // the option's check refuses it
    }
    return *it;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

int trace(const TraceOptions& options) {
    const Operation& op = operation(upper(options.operation));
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

    auto session = openSession(true, simSetup(options.common));
    SimHardware& sim = *session->sim();

    // Set-up, not recorded: register the interface, start output before a
    // send, identify it first for a fast-link box.
    if (op.setUp != SetUp::None) {
        session->init(port, options.channels, 0);
        if (options.common.simFastLink && kind == PortKind::Box) {
            (void)session->ident(port);
        }
        if (op.setUp == SetUp::RegisterAndDrive && kind == PortKind::Box) {
            (void)session->drive(port, options.driveParameter);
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
    const std::int32_t bitsBefore = session->errorBits(port);

    sim.record(true);
    const TraceOutcome result =
        op.run(TraceRun{*session, session->library(), port, kind, options, levels});
    const std::string& outcome = result.text;
    Json outcomeJson = result.json;
    bool ok = result.ok;
    sim.record(false);
    const std::int32_t bitsAfter = session->errorBits(port);
    ok = ok && (bitsAfter & ~bitsBefore) == 0;
    outcomeJson["errorBits"] = errorBitsJson(bitsAfter);

    // Decode the record.
    std::vector<TraceLine> lines;
    PortDecoder ports(op.decoding, static_cast<std::uint16_t>(kind == PortKind::Box ? port : 0),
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
        fmt::print("{}\n", Json{{"operation", std::string(op.name)},
                                {"port", port},
                                {"simulated", true},
                                {"total", total},
                                {"accesses", accesses},
                                {"outcome", outcome},
                                {"result", outcomeJson},
                                {"ok", ok}}
                               .dump(2));
    } else {
        fmt::print("lumenio trace {} on {} ({})\n", op.name, portDescription(port),
                   sim.describe(port));
        if (!options.fault.empty()) {
            fmt::print("fault: {}\n", options.fault);
        }
        fmt::print("{} accesses{}\n", total,
                   lines.size() < total ? ", identical consecutive ones counted (x N)" : "");
        if (!lines.empty()) {
            printLines(lines);
        }
        fmt::print("{}: {}\n", op.name, outcome);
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
    std::vector<std::string> names;
    names.reserve(kOperations.size());
    for (const Operation& op : kOperations) {
        names.emplace_back(op.name);
    }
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
