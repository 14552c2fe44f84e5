// Frames of levels as a person writes them on the command line or in a file.
//
// A frame is a list of items separated by spaces or commas:
//   V          the level V (0-255) for the next channel
//   C=V        channel C (1-512) at level V
//   A-B=V      channels A to B at level V
// Plain levels go to the channel after the last one written, starting at
// channel 1: "255 128 0", "1-24=255", "10=200 100" (channel 10 at 200,
// channel 11 at 100). Channels not named are 0.
#ifndef LUMENIO_TOOL_LEVELS_HPP
#define LUMENIO_TOOL_LEVELS_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumenio::tool {

inline constexpr std::size_t kUniverseSize = 512;

/// One frame: channel 1 in element 0. Elements are 32-bit, as the library
/// takes them.
struct Frame {
    std::array<std::int32_t, kUniverseSize> levels{};
    /// Highest channel the text named (0 for an empty frame).
    std::size_t highest = 0;
};

/// Result of parsing: a frame, or the reason it is not one.
struct ParsedFrame {
    Frame frame;
    std::string error; ///< empty on success
};

/// Parses the items of one frame (see the file comment).
ParsedFrame parseFrame(std::string_view text);
/// Parses several arguments as one frame.
ParsedFrame parseFrame(const std::vector<std::string>& args);

/// Levels as bytes (for the simulator's input frames).
std::vector<std::uint8_t> toBytes(const Frame& frame, std::size_t count);

} // namespace lumenio::tool

#endif
