/*
 * Follows a parallel port through a series of register accesses and works out the level of each
 * connector line. A PortState holds the data, status and control values known so far, each empty
 * until an access reveals it. afterAccess advances that state by one access, cableLevels
 * translates it into line levels through the kLines table, and linkWaveform records both for each
 * run of an operation.
 */
#include "words/waveform.hpp"

namespace lumenio::tool {

namespace {

// Each entry gives name, register, bit mask, whether the cable carries the opposite of the bit,
// and who drives the line. The position in this table is also the index into LineLevels, so
// reordering it reorders the levels.
constexpr std::array<ConnectorLine, kConnectorLineCount> kLines{{
    {"D0", PortRegister::Data, 0x01, false, DrivenBy::Pc},
    {"D1", PortRegister::Data, 0x02, false, DrivenBy::Pc},
    {"D2", PortRegister::Data, 0x04, false, DrivenBy::Pc},
    {"D3", PortRegister::Data, 0x08, false, DrivenBy::Pc},
    {"D4", PortRegister::Data, 0x10, false, DrivenBy::Pc},
    {"D5", PortRegister::Data, 0x20, false, DrivenBy::Pc},
    {"D6", PortRegister::Data, 0x40, false, DrivenBy::Pc},
    {"D7", PortRegister::Data, 0x80, false, DrivenBy::Pc},
    {"nStrobe", PortRegister::Control, kControlNStrobe, true, DrivenBy::Pc},
    {"nAutoFd", PortRegister::Control, kControlNAutoFd, true, DrivenBy::Pc},
    {"nInit", PortRegister::Control, kControlNInit, false, DrivenBy::Pc},
    {"nSelectIn", PortRegister::Control, kControlNSelectIn, true, DrivenBy::Pc},
    {"nAck", PortRegister::Status, kStatusNAck, false, DrivenBy::Box},
    {"Busy", PortRegister::Status, kStatusBusy, true, DrivenBy::Box},
    {"PError", PortRegister::Status, kStatusPError, false, DrivenBy::Box},
    {"Select", PortRegister::Status, kStatusSelect, false, DrivenBy::Box},
    {"nError", PortRegister::Status, kStatusNError, false, DrivenBy::Box},
}};

// The result refers into state, so it must not outlive it. Control leaves the switch and returns
// at the end, which gives every path a return value.
const std::optional<std::uint8_t>& registerOf(const PortState& state, PortRegister reg) noexcept {
    switch (reg) {
    case PortRegister::Data:
        return state.data;
    case PortRegister::Status:
        return state.status;
    case PortRegister::Control:
        break;
    }
    return state.control;
}

} // namespace

// The span refers to a constant with static lifetime, so callers may keep it.
std::span<const ConnectorLine, kConnectorLineCount> connectorLines() noexcept {
    return kLines;
}

LineLevels cableLevels(const PortState& state) noexcept {
    LineLevels levels{};
    for (std::size_t i = 0; i < kLines.size(); ++i) {
        const ConnectorLine& line = kLines[i];
        const std::optional<std::uint8_t>& value = registerOf(state, line.reg);
        if (!value) {
            levels[i] = Level::Unknown;
            continue;
        }
        const bool bitSet = (*value & line.bit) != 0;
        // An inverted line is high when its bit is clear. With the Busy bit set, true != true is
        // false, so the level is Low; nAck is not inverted, so its set bit gives High.
        levels[i] = bitSet != line.inverted ? Level::High : Level::Low;
    }
    return levels;
}

PortState afterAccess(PortState state, std::uint16_t base, const sim::Access& access) noexcept {
    if (access.kind != sim::AccessKind::In && access.kind != sim::AccessKind::Out) {
        return state;
    }
    // The first test keeps addresses below base out of the subtraction. Offsets 0 to 2 pass, and
    // the cast below relies on PortRegister being numbered by these offsets.
    if (access.address < base || access.address - base > 2) {
        return state;
    }
    const auto reg = static_cast<PortRegister>(access.address - base);
    const bool write = access.kind == sim::AccessKind::Out;
    switch (reg) {
    case PortRegister::Status:
        // The box drives the status lines: a read shows them as they are.
        if (!write) {
            state.status = access.value;
        }
        break;
    case PortRegister::Data:
    // The reference selects the field to update, so one assignment serves both registers. After a
    // write of 0x55, a later read of 0xFF leaves 0x55 in place.
    case PortRegister::Control:
        // The PC drives these lines: they are what it last wrote. A read of
        // a register never written yet tells what the lines were.
        if (std::optional<std::uint8_t>& held =
                reg == PortRegister::Data ? state.data : state.control;
            write || !held) {
            held = access.value;
        }
        break;
    }
    return state;
}

// Gives the same end state as linkWaveform without recording steps, in the form that function
// takes as before.
PortState afterRuns(PortState state, std::uint16_t base, const sim::Runs& runs) noexcept {
    for (const sim::Run& run : runs) {
        // Repeating an access changes nothing more than doing it once.
        state = afterAccess(state, base, run.access);
    }
    return state;
}

// Adds one step for each run, even if the run leaves the state unchanged. A step holds the state
// after its run, while index is the number of accesses before it: runs of 3, 1 and 5 accesses get
// indexes 0, 3 and 4, and total becomes 9.
LinkWaveform linkWaveform(std::uint16_t base, const PortState& before, const sim::Runs& operation) {
    LinkWaveform wave;
    wave.base = base;
    wave.before = before;
    wave.beforeLevels = cableLevels(before);
    wave.steps.reserve(operation.size());
    PortState state = before;
    std::uint64_t index = 0;
    for (const sim::Run& run : operation) {
        state = afterAccess(state, base, run.access);
        wave.steps.push_back(WaveStep{run, index, state, cableLevels(state)});
        index += run.count;
    }
    wave.total = index;
    return wave;
}

} // namespace lumenio::tool
