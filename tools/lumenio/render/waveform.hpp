// The lines of a PC parallel port's connector and the levels that one
// operation's register accesses put on them, as a logic analyser clipped onto
// the cable would record them. The VCD dump (vcd.hpp) and the timing diagram
// (svg.hpp) are both drawn from this one model.
//
// Register bits are not pin levels: the port inverts nStrobe, nAutoFd and
// nSelectIn between the Control register and the pin, and Busy between the
// pin and Status bit 7. nInit and the other status lines pass straight
// through. So the idle link (Control 0x04: nInit set, the others clear) has
// all four PC control lines high on the cable, and a strobe
// (setControlBits(nStrobe)) pulls the nStrobe pin low.
//
// What the model knows comes from the accesses alone:
//   - Data and Control lines are what the PC last wrote (a read of a register
//     that was never written fills in its lines);
//   - a status line changes when a Status read first shows its new value;
//   - a line no access has shown yet is unknown (`x` in a dump).
#ifndef LUMENIO_TOOL_RENDER_WAVEFORM_HPP
#define LUMENIO_TOOL_RENDER_WAVEFORM_HPP

#include <lumenio/registers.hpp>
#include <lumenio/sim/recording.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lumenio::tool {

// ---- The connector -------------------------------------------------------
// The register bits are those of <lumenio/registers.hpp>; this table adds
// their pins and the port's inversions.

/// Which end of the cable drives a line.
enum class DrivenBy : std::uint8_t { Pc, Box };

/// One line of the connector: its name, the register (reg::Data,
/// reg::Status, reg::Control) and bit it shows in, and whether the port
/// inverts between the two.
struct ConnectorLine {
    std::string_view name;
    std::uint16_t reg;
    std::uint8_t bit;
    bool inverted;
    DrivenBy drivenBy;
};

/// The number of connector lines the model follows.
inline constexpr std::size_t kConnectorLineCount = 17;

/// D0-D7, nStrobe, nAutoFd, nInit, nSelectIn (driven by the PC), then nAck,
/// Busy, PError, Select, nError (driven by the box), in that order.
std::span<const ConnectorLine, kConnectorLineCount> connectorLines() noexcept;

/// Index of the first data line and of each named line in connectorLines().
inline constexpr std::size_t kLineD0 = 0;
inline constexpr std::size_t kLineNStrobe = 8;
inline constexpr std::size_t kLineNAutoFd = 9;
inline constexpr std::size_t kLineNInit = 10;
inline constexpr std::size_t kLineNSelectIn = 11;
inline constexpr std::size_t kLineNAck = 12;
inline constexpr std::size_t kLineBusy = 13;
inline constexpr std::size_t kLinePError = 14;
inline constexpr std::size_t kLineSelect = 15;
inline constexpr std::size_t kLineNError = 16;

// ---- Levels -------------------------------------------------------------

enum class Level : std::uint8_t { Low, High, Unknown };

/// The level of every connector line, in connectorLines() order.
using LineLevels = std::array<Level, kConnectorLineCount>;

/// What the port's registers last held, as far as the accesses have shown.
struct PortState {
    std::optional<std::uint8_t> data;
    std::optional<std::uint8_t> status;
    std::optional<std::uint8_t> control;

    friend bool operator==(const PortState&, const PortState&) = default;
};

/// The cable levels of a register state.
LineLevels cableLevels(const PortState& state) noexcept;

/// The state after one access to the port at `base`; accesses to other
/// addresses and window accesses change nothing.
PortState afterAccess(PortState state, std::uint16_t base, const sim::Access& access) noexcept;

/// The state after a list of accesses, e.g. the unrecorded set-up of a trace.
PortState afterRuns(PortState state, std::uint16_t base, const sim::Runs& runs) noexcept;

// ---- The waveform of one operation --------------------------------------

/// One run of identical accesses and the line levels from its first access on.
struct WaveStep {
    sim::Run run;
    std::uint64_t first = 0; ///< index of its first access in the operation, from 0
    PortState state;         ///< the registers from its first access on
    LineLevels levels{};     ///< the cable levels from its first access on
};

/// The accesses of one operation on a parallel port with the line levels
/// they show. Time is counted in accesses: the state before the operation
/// holds for one access time, access number k (from 0) starts at access
/// time k + 1, and the waveform ends at access time total + 1.
struct LinkWaveform {
    std::uint16_t base = 0;
    PortState before;
    LineLevels beforeLevels{};
    std::vector<WaveStep> steps;
    std::uint64_t total = 0; ///< accesses in the operation

    /// The access time at which step `i` starts.
    [[nodiscard]] std::uint64_t startOf(std::size_t i) const noexcept { return steps[i].first + 1; }
    /// The access time at which the waveform ends.
    [[nodiscard]] std::uint64_t end() const noexcept { return total + 1; }
};

/// The waveform of `operation` (the accesses of one operation, port accesses
/// only) on the port at `base`, starting from the state `before`.
LinkWaveform linkWaveform(std::uint16_t base, const PortState& before, const sim::Runs& operation);

} // namespace lumenio::tool

#endif
