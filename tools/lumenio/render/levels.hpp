// Frames of levels as a person writes them on the command line or in a file:
// "255 128 0", "1-24=255", "10=200 100" (see lumenio/text.hpp). The
// parser is lumenio_text's, shared with the simulated build's
// LUMENIO_SIM_INPUT, so that a frame means the same in both.
#ifndef LUMENIO_TOOL_RENDER_LEVELS_HPP
#define LUMENIO_TOOL_RENDER_LEVELS_HPP

#include <lumenio.h>
#include <lumenio/text.hpp>

namespace lumenio::tool {

/// The most channels an interface carries (DMXINIT's channel count, a
/// frame's levels): LUMENIO_MAX_LEVELS.
inline constexpr int kMaxLevels = LUMENIO_MAX_LEVELS;

using text::Frame;
using text::kUniverseSize;
using text::ParsedFrame;
using text::parseFrame;
using text::toBytes;

} // namespace lumenio::tool

#endif
