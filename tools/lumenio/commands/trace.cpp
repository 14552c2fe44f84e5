// lumenio trace: one operation on the machine's own interface or on the
// simulated hardware, with every register and window access it makes, in
// order, decoded; for a parallel port also as a logic-analyser dump (VCD)
// and as a timing diagram (SVG).
#include "cli/exit_status.hpp"
#include "cli/interrupt.hpp"
#include "cli/options.hpp"
#include "cli/output_file.hpp"
#include "cli/port_argument.hpp"
#include "commands/commands.hpp"
#include "render/accesses.hpp"
#include "render/levels.hpp"
#include "render/names.hpp"
#include "render/outcomes.hpp"
#include "render/port_kind.hpp"
#include "render/register_names.hpp"
#include "render/reporter.hpp"
#include "render/standard_output.hpp"
#include "render/svg.hpp"
#include "render/vcd.hpp"
#include "render/waveform.hpp"
#include "session/recording_backend.hpp"
#include "session/session.hpp"

#include <lumenio/registers.hpp>
#include <lumenio/sim/fault_names.hpp>
#include <lumenio/slots.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <system_error>

namespace lumenio::tool {

namespace {

/// A table of fault names as a map from each name to its fault.
template <class Fault, std::size_t N>
std::map<std::string, Fault> byName(const std::array<sim::FaultName<Fault>, N>& names) {
    std::map<std::string, Fault> faults;
    for (const auto& [name, fault] : names) {
        faults.emplace(name, fault);
    }
    return faults;
}

const std::map<std::string, sim::BoxFault>& boxFaults() {
    static const std::map<std::string, sim::BoxFault> faults = byName(sim::kBoxFaultNames);
    return faults;
}

const std::map<std::string, sim::CardFault>& cardFaults() {
    static const std::map<std::string, sim::CardFault> faults = byName(sim::kCardFaultNames);
    return faults;
}

template <class Faults> std::string joined(const Faults& faults) {
    std::string names;
    for (const auto& [name, fault] : faults) {
        names += (names.empty() ? "" : ", ") + name;
    }
    return names;
}

/// A fault of the box made by the tool rather than the simulator: after
/// every byte written to Data the box reads busy (Busy bit 0) for
/// kPollBudget - 1 reads, so each wait for it ends one read before its
/// budget runs out. A DMXSEND of 512 channels then makes about a billion
/// reads (tens of seconds on the simulator, some twenty minutes on a real
/// port), and only Ctrl-C stops it early.
constexpr std::string_view kAnswersLate = "answers-late";

std::string faultNames() {
    return fmt::format("box: {}, {}; card: {}", kAnswersLate, joined(boxFaults()),
                       joined(cardFaults()));
}

/// The simulated hardware seen through a box that answers late
/// (kAnswersLate), once start() is called.
class LateStatusBackend final : public HardwareBackend, public PortIo {
  public:
    explicit LateStatusBackend(std::unique_ptr<HardwareBackend> inner) : inner_(std::move(inner)) {}
    void start() noexcept { started_ = true; }

    PortIo& ports() noexcept override { return *this; }
    PhysicalMemory& memory() noexcept override { return inner_->memory(); }
    [[nodiscard]] std::string name() const override { return inner_->name(); }
    [[nodiscard]] std::string describe(std::int32_t port) override {
        return inner_->describe(port);
    }
    [[nodiscard]] bool reachable(std::int32_t port) override { return inner_->reachable(port); }
    [[nodiscard]] bool simulated() const noexcept override { return inner_->simulated(); }

    std::uint8_t in(std::uint16_t address) noexcept override {
        const std::uint8_t now = inner_->ports().in(address);
        if (address % 4 != reg::Status || busyFor_ == 0) {
            return now;
        }
        --busyFor_;
        return static_cast<std::uint8_t>(now & ~status::Busy);
    }
    void out(std::uint16_t address, std::uint8_t value) noexcept override {
        inner_->ports().out(address, value);
        if (started_ && address % 4 == reg::Data) {
            busyFor_ = kDelay;
        }
    }

  private:
    static constexpr std::int64_t kDelay = kPollBudget - 1;
    std::unique_ptr<HardwareBackend> inner_;
    bool started_ = false;
    std::int64_t busyFor_ = 0; ///< reads left that show the box busy
};

struct TraceOptions {
    CommonOptions common;
    std::string operation;
    std::string port = "0x378";
    int channels = 3;
    std::string levels;
    int driveParameter = 0;
    std::string fault;
    std::string faultAfter; ///< as written: checked against the fault (faultCount)
    std::string vcd;        ///< --vcd FILE ("-": standard output)
    std::string svg;        ///< --svg FILE
    std::uint64_t accessNs = 1000;
};

/// The signature bytes and reply bytes a card fault may corrupt.
constexpr std::uint64_t kFirstSignatureOffset = window::kName;
constexpr std::uint64_t kLastSignatureOffset = window::kName + window::kSignature.size() - 1;
constexpr std::uint64_t kLastReplyOffset = window::kSignature.size() - 1;

/// --fault-after as a number: decimal or 0x hex, no sign.
std::optional<std::uint64_t> countValue(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || ec != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return value;
}

/// The fault the options ask for, checked against the interface: a box
/// fault on a box, a card fault on a card, and a --fault-after in the range
/// the fault takes. Throws UsageError otherwise.
struct FaultChoice {
    bool answersLate = false; ///< the tool's own fault: LateStatusBackend
    std::optional<sim::BoxFault> box;
    std::optional<sim::CardFault> card;
    std::uint64_t after = 0;
};

FaultChoice faultChoice(const TraceOptions& options, PortKind kind) {
    FaultChoice choice;
    if (options.fault.empty()) {
        return choice;
    }
    const std::string& name = options.fault;
    if (name == kAnswersLate) {
        choice.answersLate = true;
    } else if (const auto b = boxFaults().find(name); b != boxFaults().end()) {
        choice.box = b->second;
    } else if (const auto c = cardFaults().find(name); c != cardFaults().end()) {
        choice.card = c->second;
    } else {
        throw UsageError(fmt::format("--fault {}: no such fault ({})", name, faultNames()));
    }
    if (!options.common.sim) {
        throw UsageError(
            fmt::format("--fault {}: faults are of the simulated hardware; add --sim", name));
    }
    if ((choice.box || choice.answersLate) && kind != PortKind::Box) {
        throw UsageError(fmt::format("--fault {}: a fault of the box, but --port {} is a card "
                                     "(card faults: {})",
                                     name, options.port, joined(cardFaults())));
    }
    if (choice.card && kind != PortKind::Card) {
        throw UsageError(fmt::format("--fault {}: a fault of the card, but --port {} is a "
                                     "parallel-port box (box faults: {})",
                                     name, options.port, joined(boxFaults())));
    }
    if (choice.card == sim::CardFault::WrongSignature) {
        choice.after = kFirstSignatureOffset; // without --fault-after: the first name byte
    }
    if (options.faultAfter.empty()) {
        return choice;
    }
    const std::optional<std::uint64_t> value = countValue(options.faultAfter);
    if (!value) {
        throw UsageError(
            fmt::format("--fault-after {}: not a count (0 to {})", options.faultAfter, UINT64_MAX));
    }
    if (choice.card == sim::CardFault::WrongSignature &&
        (*value < kFirstSignatureOffset || *value > kLastSignatureOffset)) {
        throw UsageError(fmt::format("--fault-after {}: wrong-signature corrupts one signature "
                                     "byte, at window offset 1 to 6 (0x01-0x06)",
                                     options.faultAfter));
    }
    if (choice.card == sim::CardFault::WrongReply && *value > kLastReplyOffset) {
        throw UsageError(fmt::format("--fault-after {}: wrong-reply corrupts one reply byte, "
                                     "0 to 5",
                                     options.faultAfter));
    }
    choice.after = *value;
    return choice;
}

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
                  return TraceOutcome{fmt::format("\"{}\"", libraryVersionText(v)),
                                      Json{{"value", v}, {"version", libraryVersionText(v)}}};
              }},
};

/// Operations whose steps depend on the slot's fast-link flag, which only
/// DMXIDENT sets.
bool dependsOnTheLink(const Operation& op) {
    constexpr std::array kNames{"DMXDRIVE", "DMXSEND", "DMXRELAX", "DMXSTANDARD", "DMXCAPTURE"};
    return std::find(kNames.begin(), kNames.end(), op.name) != kNames.end();
}

std::string libraryVersion() {
    std::int32_t v = 0;
    Library::LIBVER(v);
    return libraryVersionText(v);
}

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

/// DMXSEND's levels: --levels, or 255, 239, 223, ...
Frame traceLevels(const TraceOptions& options) {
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
    return levels;
}

/// The waveform options as a whole: a card has no lines, standard output
/// takes one thing, and each FILE can be replaced. Throws UsageError.
void checkWaveformOptions(const TraceOptions& options, PortKind kind) {
    if (kind == PortKind::Card && !options.vcd.empty()) {
        throw UsageError(fmt::format("--vcd: waveforms are for the parallel-port link, and a card "
                                     "has no lines; --svg draws a card's window accesses"));
    }
    if (options.vcd == "-" && options.svg == "-") {
        throw UsageError("--vcd - and --svg -: only one of them can go to standard output");
    }
    if (options.common.json && (options.vcd == "-" || options.svg == "-")) {
        throw UsageError(fmt::format("--json and --{} -: both would go to standard output",
                                     options.vcd == "-" ? "vcd" : "svg"));
    }
    checkOutputPaths("--vcd", options.vcd, "--svg", options.svg);
}

/// The set-up before the recorded operation; what it had to do beyond the
/// usual, in words (empty when nothing).
std::string setUp(Session& session, const Operation& op, std::int32_t port, PortKind kind,
                  const TraceOptions& options, bool simulated) {
    const bool identify = simulated ? options.common.simFastLink : dependsOnTheLink(op);
    std::string setUpNote;
    if (op.setUp != SetUp::None) {
        session.init(port, options.channels, 0);
        if (identify && kind == PortKind::Box) {
            const bool answered = simulated || session.sense(port).responding();
            if (answered) {
                (void)session.ident(port);
            }
            if (!session.online(port)) {
                session.init(port, options.channels, 0);
                setUpNote = fmt::format("{} had no answer and took the box offline; registered "
                                        "again with DMXINIT and traced as a standard link",
                                        answered ? "DMXIDENT" : "DMXSENSE");
            }
        }
        if (op.setUp == SetUp::RegisterAndDrive && kind == PortKind::Box) {
            (void)session.drive(port, options.driveParameter);
        }
    }
    return setUpNote;
}

/// What a trace shows once its operation has run.
struct TraceReport {
    const Operation& op;
    std::int32_t port;
    bool simulated;
    std::uint64_t total;
    const std::vector<TraceLine>& lines;
    const std::string& outcome;
    const Json& outcomeJson;
    bool ok;
    const std::string& setUpNote;
    const std::string& where;
    const std::string& caption;
};

/// Prints the report: as JSON, as the list, or (when a waveform goes to
/// standard output) only the caption on standard error.
void printReport(const TraceReport& r, const TraceOptions& options, bool waveformToStdout) {
    const Operation& op = r.op;
    const std::int32_t port = r.port;
    const bool simulated = r.simulated;
    const std::uint64_t total = r.total;
    const std::vector<TraceLine>& lines = r.lines;
    const std::string& outcome = r.outcome;
    const Json& outcomeJson = r.outcomeJson;
    const bool ok = r.ok;
    const std::string& setUpNote = r.setUpNote;
    const std::string& where = r.where;
    const std::string& caption = r.caption;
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
        Json json{{"operation", std::string(op.name)},
                  {"port", port},
                  {"simulated", simulated},
                  {"total", total},
                  {"accesses", accesses},
                  {"outcome", outcome},
                  {"result", outcomeJson},
                  {"ok", ok}};
        if (!setUpNote.empty()) {
            json["setUp"] = setUpNote;
        }
        printOut("{}\n", jsonText(json));
    } else if (waveformToStdout) {
        // Standard output carries the waveform alone.
        fmt::print(stderr, "{}{}\n", ok ? "" : "lumenio: ", caption);
    } else {
        printOut("lumenio trace {} on {} ({})\n", op.name, portDescription(port), where);
        if (!options.fault.empty()) {
            printOut("fault: {}\n", options.fault);
        }
        if (!setUpNote.empty()) {
            printOut("set-up: {}\n", setUpNote);
        }
        printOut("{} accesses{}\n", total,
                 lines.size() < total ? ", identical consecutive ones counted (x N)" : "");
        if (!lines.empty()) {
            printLines(lines);
        }
        printOut("{}\n", caption);
    }
}

int trace(const TraceOptions& options) {
    const Operation& op = operation(upper(options.operation));
    const std::int32_t port = portValue(options.port);
    const PortKind kind = portKind(port);
    const Frame levels = traceLevels(options);

    checkWaveformOptions(options, kind);
    const FaultChoice fault = faultChoice(options, kind);
    // Each waveform goes to a temporary file beside its target, created
    // now so that a path that cannot be written stops the trace before it
    // touches the hardware, and put in place only once it is complete.
    OutputFile vcd(options.vcd);
    OutputFile svg(options.svg);
    for (const auto& [output, option] : {std::pair{&vcd, "--vcd"}, std::pair{&svg, "--svg"}}) {
        if (!output->error().empty()) {
            fmt::print(stderr, "lumenio: trace: {} {}: cannot write: {}\n", option,
                       option == std::string_view("--vcd") ? options.vcd : options.svg,
                       output->error());
            return kExitFailed;
        }
    }

    // Every access goes through a recorder on its way to the backend: the
    // simulated hardware, or the machine's own interface.
    // A box that answers late sits between the recorder and the simulator.
    std::unique_ptr<HardwareBackend> hardware;
    SimHardware* sim = nullptr;
    LateStatusBackend* late = nullptr;
    if (options.common.sim) {
        auto simulator = std::make_unique<SimHardware>(simSetup(options.common));
        sim = simulator.get();
        hardware = std::move(simulator);
        if (fault.answersLate) {
            auto slow = std::make_unique<LateStatusBackend>(std::move(hardware));
            late = slow.get();
            hardware = std::move(slow);
        }
    } else {
        hardware = makePlatformBackend();
    }
    auto recorded = std::make_unique<RecordingBackend>(std::move(hardware));
    RecordingBackend& recorder = *recorded;
    Session session(std::move(recorded));
    const bool simulated = sim != nullptr;
    // Ctrl-C (or SIGTERM) cuts a long call short (session/cut_seams.hpp).
    installInterruptHandler();
    session.stopWhen(interrupted);

    // An interface the backend cannot reach: say why, as probe does, and
    // touch nothing.
    if (!simulated && !recorder.reachable(port)) {
        vcd.discard();
        svg.discard();
        const std::string access = recorder.describe(port);
        const std::string why =
            fmt::format("{} cannot be reached: {}", portDescription(port), access);
        if (options.common.json) {
            printOut("{}\n", Json{{"operation", std::string(op.name)},
                                  {"port", port},
                                  {"simulated", false},
                                  {"reachable", false},
                                  {"access", access},
                                  {"why", why},
                                  {"ok", false}}
                                 .dump(2));
        } else {
            fmt::print(stderr, "lumenio: trace {}: {}\n", op.name, why);
        }
        return kExitFailed;
    }

    // Set-up, recorded apart and not listed: register the interface, start
    // output before a send, identify a box first where its kind of link
    // matters (on the simulator only when it is set up as a fast-link box).
    // On a real box a sense comes first, as send's bring-up does, and only a
    // box that answers it is identified. A box that does not answer (or
    // nothing attached at all) is taken offline by the sense or the
    // identification, and the operation would then do nothing: it is
    // registered again and traced as a standard link, which is what the
    // identification would have left it as.
    const std::string setUpNote = setUp(session, op, port, kind, options, simulated);
    if (late != nullptr) {
        late->start();
    } else if (fault.box) {
        sim->box().setFault(*fault.box, fault.after);
    } else if (fault.card) {
        sim->card().setFault(*fault.card, static_cast<std::uint32_t>(fault.after));
    }
    const auto base = static_cast<std::uint16_t>(kind == PortKind::Box ? port : 0);
    const PortState before = afterRuns({}, base, recorder.take().ports);
    const std::uint8_t controlBefore =
        simulated ? sim->box().control() : before.control.value_or(0);
    const std::int32_t bitsBefore = session.errorBits(port);

    const TraceOutcome result =
        op.run(TraceRun{session, session.library(), port, kind, options, levels});
    const RecordingBackend::Record record = recorder.take();
    if (session.cut()) {
        // What the call reports now means nothing: no listing, no waveform.
        session.idleAfterCut(port);
        vcd.discard();
        svg.discard();
        (void)flushOut();
        fmt::print(stderr,
                   "lumenio: interrupted during {} after {} accesses; the call was cut short "
                   "{}\n",
                   op.name, record.total,
                   kind == PortKind::Box ? "and the box's control lines left idle (Control 0x04)"
                                         : "(the card's window as it was)");
        return kExitInterrupted;
    }
    const std::string& outcome = result.text;
    Json outcomeJson = result.json;
    bool ok = result.ok;
    const std::int32_t bitsAfter = session.errorBits(port);
    ok = ok && (bitsAfter & ~bitsBefore) == 0;
    outcomeJson["errorBits"] = errorBitsJson(bitsAfter);

    // Decode the record.
    std::vector<TraceLine> lines;
    PortDecoder ports(op.decoding, base, controlBefore);
    for (const sim::Run& run : record.ports) {
        lines.push_back(ports.decode(run));
    }
    for (const sim::Run& run : record.memory) {
        lines.push_back(decodeWindow(run, static_cast<std::uint32_t>(port)));
    }
    const std::uint64_t total = record.total;
    const std::string where = recorder.describe(port);

    // The waveforms.
    const std::string title =
        fmt::format("lumenio trace {} on {} ({}){}", op.name, portDescription(port), where,
                    options.fault.empty() ? "" : ", fault " + options.fault);
    const std::string caption = fmt::format("{}: {}", op.name, outcome);
    bool written = true;
    if (vcd.wanted()) {
        VcdOptions v;
        v.accessNs = options.accessNs;
        v.title = title;
        v.version = fmt::format("lumenio {}", libraryVersion());
        written = vcd.write(vcdText(linkWaveform(base, before, record.ports), v)) && written;
    }
    if (svg.wanted()) {
        const SvgOptions o{options.accessNs, title, caption};
        written = svg.write(kind == PortKind::Box
                                ? linkSvg(linkWaveform(base, before, record.ports), o)
                                : windowSvg(static_cast<std::uint32_t>(port), record.memory, o)) &&
                  written;
    }

    printReport(TraceReport{op, port, simulated, total, lines, outcome, outcomeJson, ok, setUpNote,
                            where, caption},
                options, vcd.toStdout() || svg.toStdout());
    // The outcome is the result and stays on stdout; a failed one says why
    // on stderr too, so that a redirected trace is not silent.
    if (!ok && !vcd.toStdout() && !svg.toStdout()) {
        fmt::print(stderr, "lumenio: trace {}: {}\n", op.name, outcome);
    }
    for (const auto& [output, option] : {std::pair{&vcd, "--vcd"}, std::pair{&svg, "--svg"}}) {
        if (!output->error().empty()) {
            fmt::print(stderr, "lumenio: trace: {}: not written: {}\n", option, output->error());
        }
    }
    if (!written) {
        return kExitFailed;
    }
    return ok ? kExitOk : kExitFailed;
}

} // namespace

void addTraceCommand(CLI::App& app, int& exitCode) {
    auto options = std::make_shared<TraceOptions>();
    CLI::App* cmd = app.add_subcommand(
        "trace", "Run one operation on the interface and print every register and window "
                 "access it makes, in order, decoded; --vcd and --svg draw it as waveforms");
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
        ->check(CLI::Range(1, kMaxLevels))
        ->capture_default_str();
    cmd->add_option("--levels", options->levels,
                    "DMXSEND's levels, as LEVELS in one argument, e.g. '255,128,0' (default: 255, "
                    "239, 223, ...)");
    cmd->add_option("--drive-parameter", options->driveParameter, "DMXDRIVE's parameter byte")
        ->check(CLI::Range(0, 255));
    CLI::Option* fault = cmd->add_option(
        "--fault", options->fault,
        "With --sim: set a fault of the simulated box or card (whichever --port names) before "
        "the operation (" +
            faultNames() + ")");
    cmd->add_option("--fault-after", options->faultAfter,
                    "The count of stops-ready-after (level bytes) and reply-stalls-after "
                    "(nibble answers), 0 to 2^64-1; the window offset of the wrong-signature "
                    "byte, 1-6 (default 1); the reply byte of wrong-reply, 0-5")
        ->type_name("COUNT")
        ->needs(fault);
    cmd->add_option("--vcd", options->vcd,
                    "Also write the accesses of a parallel-port operation as a Value Change Dump "
                    "(IEEE 1364) to FILE ('-': standard output, instead of the list): one wire "
                    "per connector line at its level on the cable, for sigrok-cli, PulseView or "
                    "GTKWave")
        ->type_name("FILE");
    cmd->add_option("--svg", options->svg,
                    "Also draw the operation as a timing diagram (SVG) in FILE ('-': standard "
                    "output): one row per line, or for a card one row of window accesses")
        ->type_name("FILE");
    cmd->add_option("--access-ns", options->accessNs,
                    "The time one register access takes in the waveforms, in ns (about one ISA "
                    "bus cycle by default)")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1000000000}))
        ->capture_default_str();
    cmd->footer(
        std::string("Without --sim the operation runs on this machine's own interface, "
                    "through the same access as send and probe; an interface it cannot "
                    "reach is not touched, and the reason is given as probe gives it. "
                    "Before the operation the interface is registered with DMXINIT "
                    "(and, for DMXSEND on a box, started with DMXDRIVE; on a real box "
                    "DMXSENSE and DMXIDENT first tell a fast link where the operation "
                    "depends on it, and a box that does not answer is registered again "
                    "and traced as a standard link); those accesses are not shown. Identical "
                    "consecutive accesses, "
                    "such as a polling wait, are shown once with their count. In a "
                    "waveform each access lasts --access-ns, a status line changes at "
                    "the read that first shows it, and a line no access has shown yet "
                    "is unknown (x). A waveform FILE is written beside itself first and "
                    "replaces FILE (through a symbolic link: the file it leads to) only once "
                    "it is complete, so a failed trace leaves FILE as it was; a FILE that is a "
                    "directory, a device or a FIFO, or one file for both --vcd and --svg, is "
                    "a usage error. Ctrl-C ends even an operation in progress (a box that "
                    "answers late can make one last an hour; --fault answers-late shows it): "
                    "the call is cut short, a box's control lines are left idle (Control "
                    "0x04, as DMXINIT leaves them), nothing is listed or drawn, and the status "
                    "is 130. ") +
        kExitStatusHelp);
    cmd->callback([options, &exitCode] { exitCode = trace(*options); });
}

} // namespace lumenio::tool
