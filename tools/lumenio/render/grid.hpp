// A frame of levels as a grid of text, sixteen channels a row.
#ifndef LUMENIO_TOOL_RENDER_GRID_HPP
#define LUMENIO_TOOL_RENDER_GRID_HPP

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lumenio::tool {

/// Channels per grid row.
inline constexpr std::size_t kGridColumns = 16;

/// The first `count` levels as rows of kGridColumns, each labelled with its
/// channels ("  1-16 |   0 255 ..."). With `trimZeros`, rows after the last
/// non-zero level are summed up in one line ("channels 49-512: all 0").
/// At most `maxRows` rows of levels are drawn; the rest are summed up too.
std::vector<std::string> gridLines(std::span<const std::int32_t> levels, std::size_t count,
                                   bool trimZeros, std::size_t maxRows = 64);
std::vector<std::string> gridLines(std::span<const std::uint8_t> levels, std::size_t count,
                                   bool trimZeros, std::size_t maxRows = 64);

/// Channels `first` to `last` (1-512) of a captured frame as rows of
/// `perRow` levels, labelled with their channels (" 305-320 |   0 255 ...");
/// channels past the `received` levels show as ".". At most `rows` rows.
std::vector<std::string> channelRows(std::span<const std::int32_t> levels, std::size_t received,
                                     std::size_t first, std::size_t last, std::size_t perRow,
                                     std::size_t rows);

} // namespace lumenio::tool

#endif
