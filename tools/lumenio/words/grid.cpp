/*
 * Formats channel levels as text rows, each labelled with its channel range. Both gridLines()
 * overloads feed one template, which first settles how many channels to show, then builds the
 * rows, and finally sums up in one line what was left out. An empty input gives no lines.
 */
#include "words/grid.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace lumenio::tool {

namespace {

template <class T>
std::vector<std::string> grid(std::span<const T> levels, std::size_t count, bool trimZeros,
                              std::size_t maxRows) {
    // A count beyond the data is cut to what the span holds, so the loops below stay inside it.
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
    // The row limit applies after trimming, so it can also hide channels that are not zero.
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
        // Trimming alone leaves only zeros behind; a nonzero level here was cut off by the row
        // limit.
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

} // namespace lumenio::tool
