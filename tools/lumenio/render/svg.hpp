// One operation's accesses drawn as a timing diagram in SVG, for a browser.
//
// A parallel port: one row per connector line (the eight data lines as one
// bus row with each byte's hex value), the PC's lines first, then the box's,
// levels as on the cable (waveform.hpp), a time axis in µs, and the
// operation's result as a caption. A polling wait of many identical reads is
// drawn shortened, with its count written on it. A line no access has shown
// yet is drawn grey.
//
// A card: one row of window accesses in order, each with its offset, read or
// write, and value; consecutive bytes of one field (a level buffer, the
// signature) share one box.
#ifndef LUMENIO_TOOL_RENDER_SVG_HPP
#define LUMENIO_TOOL_RENDER_SVG_HPP

#include "render/waveform.hpp"

#include <lumenio/sim/recording.hpp>

#include <cstdint>
#include <string>

namespace lumenio::tool {

struct SvgOptions {
    /// Nanoseconds per register access, for the time axis.
    std::uint64_t accessNs = 1000;
    /// The heading: what was traced.
    std::string title;
    /// The operation's result, under the diagram.
    std::string caption;
};

/// Runs of more identical reads than this are drawn shortened.
inline constexpr std::uint64_t kSvgShortenAbove = 32;

/// The timing diagram of a parallel-port operation.
std::string linkSvg(const LinkWaveform& wave, const SvgOptions& options);

/// The window accesses of a card operation (window number `window`, its
/// window at `window` x 256).
std::string windowSvg(std::uint32_t window, const sim::Runs& runs, const SvgOptions& options);

} // namespace lumenio::tool

#endif
