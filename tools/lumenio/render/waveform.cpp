/*
 * Replays register accesses into a PortState and translates each state into pin levels through one
 * table of lines. linkWaveform works through the runs in order, each step building on the state
 * the previous one left. Levels are recomputed from the registers at each step, so the registers
 * are the only state carried forward.
 */
#include "render/waveform.hpp"

namespace lumenio::tool {

namespace {

// Row order is the index behind the kLine constants and LineLevels, so moving a row means changing
// those constants too.
constexpr std::array<ConnectorLine, kConnectorLineCount> kLines{{
    {"D0", reg::Data, 0x01, false, DrivenBy::Pc},
    {"D1", reg::Data, 0x02, false, DrivenBy::Pc},
    {"D2", reg::Data, 0x04, false, DrivenBy::Pc},
    {"D3", reg::Data, 0x08, false, DrivenBy::Pc},
    {"D4", reg::Data, 0x10, false, DrivenBy::Pc},
    {"D5", reg::Data, 0x20, false, DrivenBy::Pc},
    {"D6", reg::Data, 0x40, false, DrivenBy::Pc},
    {"D7", reg::Data, 0x80, false, DrivenBy::Pc},
    {"nStrobe", reg::Control, control::nStrobe, true, DrivenBy::Pc},
    {"nAutoFd", reg::Control, control::nAutoFd, true, DrivenBy::Pc},
    {"nInit", reg::Control, control::nInit, false, DrivenBy::Pc},
    {"nSelectIn", reg::Control, control::nSelectIn, true, DrivenBy::Pc},
    {"nAck", reg::Status, status::nAck, false, DrivenBy::Box},
    {"Busy", reg::Status, status::Busy, true, DrivenBy::Box},
    {"PError", reg::Status, status::PError, false, DrivenBy::Box},
    {"Select", reg::Status, status::Select, false, DrivenBy::Box},
    {"nError", reg::Status, status::nError, false, DrivenBy::Box},
}};

// Returns a reference into `state`, which must outlive it. An offset that is neither Data nor
// Status selects Control.
const std::optional<std::uint8_t>& registerOf(const PortState& state,
                                              std::uint16_t offset) noexcept {
    if (offset == reg::Data) {
        return state.data;
    }
    return offset == reg::Status ? state.status : state.control;
}

} // namespace

std::span<const ConnectorLine, kConnectorLineCount> connectorLines() noexcept {
    return kLines;
}

LineLevels cableLevels(const PortState& state) noexcept {
    LineLevels levels{};
    for (std::size_t i = 0; i < kLines.size(); ++i) {
        const ConnectorLine& line = kLines[i];
        const std::optional<std::uint8_t>& value = registerOf(state, line.reg);
        // One unseen register makes all its lines unknown together, for example D0 to D7 before
        // any Data access.
        if (!value) {
            levels[i] = Level::Unknown;
            continue;
        }
        const bool bitSet = (*value & line.bit) != 0;
        // The comparison acts as an exclusive or. With Control 0x04, nStrobe is clear but
        // inverted, and nInit is set and not inverted, so both come out High.
        levels[i] = bitSet != line.inverted ? Level::High : Level::Low;
    }
    return levels;
}

PortState afterAccess(PortState state, std::uint16_t base, const sim::Access& access) noexcept {
    if (access.kind != sim::AccessKind::In && access.kind != sim::AccessKind::Out) {
        return state;
    }
    // The lower bound is tested first, so the difference is not negative when it is compared with
    // the highest register offset.
    if (access.address < base || access.address - base > reg::Control) {
        return state;
    }
    const auto offset = static_cast<std::uint16_t>(access.address - base);
    const bool write = access.kind == sim::AccessKind::Out;
    if (offset == reg::Status) {
        // The box drives the status lines: a read shows them as they are.
        if (!write) {
            state.status = access.value;
        }
        return state;
    }
    // The PC drives the Data and Control lines: they are what it last wrote.
    // A read of a register never written yet tells what the lines were.
    std::optional<std::uint8_t>& held = offset == reg::Data ? state.data : state.control;
    // Once a value is held, only a write replaces it: after writing 0x55, a read that returns 0xFF
    // leaves 0x55 in place.
    if (write || !held) {
        held = access.value;
    }
    return state;
}

PortState afterRuns(PortState state, std::uint16_t base, const sim::Runs& runs) noexcept {
    for (const sim::Run& run : runs) {
        // Repeating an access changes nothing more than doing it once.
        state = afterAccess(state, base, run.access);
    }
    return state;
}

LinkWaveform linkWaveform(std::uint16_t base, const PortState& before, const sim::Runs& operation) {
    LinkWaveform wave;
    wave.base = base;
    wave.before = before;
    wave.beforeLevels = cableLevels(before);
    // Each run gets a step even if no level changes, so step i matches run i of the operation.
    wave.steps.reserve(operation.size());
    PortState state = before;
    std::uint64_t index = 0;
    for (const sim::Run& run : operation) {
        state = afterAccess(state, base, run.access);
        // `index` must advance only after the push, as it still counts the accesses before this
        // run. Runs of 1, 40 and 1 start at 0, 1 and 41, and the total is 42.
        wave.steps.push_back(WaveStep{run, index, state, cableLevels(state)});
        index += run.count;
    }
    wave.total = index;
    return wave;
}

} // namespace lumenio::tool
