// A parallel-port waveform (waveform.hpp) as an IEEE 1364 Value Change Dump,
// the file logic-analyser software (sigrok-cli, PulseView, GTKWave) reads.
//
// One 1-bit wire per connector line, named D0-D7, nStrobe, nAutoFd, nInit,
// nSelectIn, nAck, Busy, PError, Select, nError, in a scope named after the
// port (lpt_378). The values are cable levels. The timescale is 1 ns; each
// access lasts `accessNs`, so a polling wait of N identical reads lasts N
// access times. Time 0 holds the link's state before the operation, with `x`
// for a line no access has shown yet.
#ifndef LUMENIO_TOOL_RENDER_VCD_HPP
#define LUMENIO_TOOL_RENDER_VCD_HPP

#include "render/waveform.hpp"

#include <cstdint>
#include <string>

namespace lumenio::tool {

struct VcdOptions {
    /// Nanoseconds per register access (about one ISA bus cycle by default).
    std::uint64_t accessNs = 1000;
    /// What was traced, one line: "DMXSEND on the parallel-port box at 0x378".
    std::string title;
    /// The writer, for the $version section.
    std::string version;
};

/// The scope name of the port at `base`: "lpt_378".
std::string vcdScope(std::uint16_t base);

/// The whole dump, from $comment to the final time stamp.
std::string vcdText(const LinkWaveform& wave, const VcdOptions& options);

} // namespace lumenio::tool

#endif
