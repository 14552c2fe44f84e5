/*
 * Lays out levels as labelled rows of text in two ways. grid() draws a frame from its first
 * channel in rows of kGridColumns and sums up what it left out in a closing line; the gridLines()
 * overloads only pass it their element type. channelRows() draws a chosen range with the caller's
 * row width and row limit and adds no closing line. Labels count channels from 1, while the spans
 * are indexed from 0.
 */
#include "render/grid.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace lumenio::tool {

namespace {

template <class T>
std::vector<std::string> grid(std::span<const T> levels, std::size_t count, bool trimZeros,
                              std::size_t maxRows) {
    // Keeps each index below inside the span when the caller asks for more levels than there are.
    count = std::min(count, levels.size());
    std::size_t shown = count;
    if (trimZeros) {
        shown = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (levels[i] != 0) {
                shown = i + 1;
            }
        }
        // Whole rows, and at least one row so the grid never vanishes.
        shown = std::min(count, std::max<std::size_t>(1, (shown + kGridColumns - 1) / kGridColumns *
                                                             kGridColumns));
    }
    // The row limit comes after the trimming, so it can also cut off levels that are not zero.
    shown = std::min(shown, maxRows * kGridColumns);
    constexpr int labelWidth = 7;
    std::vector<std::string> lines;
    for (std::size_t row = 0; row < shown; row += kGridColumns) {
        const std::size_t end = std::min(shown, row + kGridColumns);
        std::string line =
            fmt::format("  {:>{}} |", fmt::format("{}-{}", row + 1, end), labelWidth);
        for (std::size_t i = row; i < end; ++i) {
            line += fmt::format(" {:3}", static_cast<int>(levels[i]));
        }
        lines.push_back(std::move(line));
    }
    if (shown < count) {
        bool allZero = true;
        // The remainder may have been trimmed or cut by maxRows, so it is looked at again: "all 0"
        // is claimed only if each level in it is zero.
        for (std::size_t i = shown; i < count; ++i) {
            allZero = allZero && levels[i] == 0;
        }
        lines.push_back(
            fmt::format("  channels {}-{}: {}", shown + 1, count, allZero ? "all 0" : "not shown"));
    }
    return lines;
}

} // namespace

std::vector<std::string> gridLines(std::span<const std::int32_t> levels, std::size_t count,
                                   bool trimZeros, std::size_t maxRows) {
    return grid(levels, count, trimZeros, maxRows);
}

std::vector<std::string> gridLines(std::span<const std::uint8_t> levels, std::size_t count,
                                   bool trimZeros, std::size_t maxRows) {
    return grid(levels, count, trimZeros, maxRows);
}

std::vector<std::string> channelRows(std::span<const std::int32_t> levels, std::size_t received,
                                     std::size_t first, std::size_t last, std::size_t perRow,
                                     std::size_t rows) {
    std::vector<std::string> lines;
    // With 0 per row, start would never advance and the same label would repeat until the row
    // limit.
    perRow = std::max<std::size_t>(1, perRow);
    last = std::min(last, levels.size());
    // Channel 0 is raised to 1 because levels are read at channel - 1, which would wrap. A first
    // beyond last gives no rows.
    for (std::size_t start = std::max<std::size_t>(1, first); start <= last && lines.size() < rows;
         start += perRow) {
        const std::size_t end = std::min(last, start + perRow - 1);
        std::string line = fmt::format("  {:>7} |", fmt::format("{}-{}", start, end));
        for (std::size_t channel = start; channel <= end; ++channel) {
            // The span may be longer than the frame received; a dot keeps such places apart from a
            // received level of 0 and is as wide as a number.
            if (channel <= received) {
                line += fmt::format(" {:3}", levels[channel - 1]);
            } else {
                line += "   .";
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

} // namespace lumenio::tool
