// Numbers and frames of levels as a person writes them: on the tool's
// command line, in its level files and in the simulated build's environment
// (LUMENIO_SIM_*). One parser for all of them, so a value means the same
// wherever it is written.
//
// A frame is a list of items separated by spaces or commas:
//   V          the level V (0-255) for the next channel
//   C=V        channel C (1-512) at level V
//   A-B=V      channels A to B at level V
// Plain levels go to the channel after the last one written, starting at
// channel 1: "255 128 0", "1-24=255", "10=200 100" (channel 10 at 200,
// channel 11 at 100). Channels not named are 0. Levels and channels are
// decimal.
#ifndef LUMENIO_TEXT_HPP
#define LUMENIO_TEXT_HPP

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumenio::text {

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

/// Parses the items of one frame (see the file comment); stops at the first
/// item that is not one.
ParsedFrame parseFrame(std::string_view text);
/// Parses several arguments as one frame.
ParsedFrame parseFrame(const std::vector<std::string>& args);

/// Builds a frame item by item, for a caller that skips the items that are
/// not valid and goes on with the rest.
class FrameBuilder {
  public:
    /// Applies one item; returns why it is not one (the frame unchanged),
    /// or an empty string.
    std::string apply(std::string_view item);
    [[nodiscard]] const Frame& frame() const noexcept { return frame_; }

  private:
    Frame frame_;
    std::size_t next_ = 1;
};

/// The items of `text`: the runs between spaces, tabs, line ends and commas.
std::vector<std::string_view> frameItems(std::string_view text);

/// Levels as bytes (for the simulator's input frames): the first `count`
/// channels, at most kUniverseSize.
std::vector<std::uint8_t> toBytes(const Frame& frame, std::size_t count);

/// A non-negative number in C notation: 0x378 or 0X378 (hexadecimal), 01570
/// (a leading 0: octal), 888 (decimal), 0. Nothing else: no sign, no spaces,
/// no suffix. nullopt also for values above 0xFFFFFFFF.
std::optional<std::uint32_t> parseCNumber(std::string_view text);

/// `text` for a message: at most `limit` characters (then "..."), control
/// and non-ASCII bytes as \xNN, so that it stays short and on one line.
std::string shown(std::string_view text, std::size_t limit = 40);

/// `value` in hexadecimal as C writes it, upper-case digits, zero-padded to
/// at least `digits` digits: hex(0x378) is "0x378", hex(0xD, 2) "0x0D".
/// Inline, so that a library taking only this links nothing else.
inline std::string hex(std::uint32_t value, int digits = 0) {
    std::array<char, 16> out{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
    const int length = std::snprintf(out.data(), out.size(), "0x%0*X", digits, value);
    return {out.data(), static_cast<std::size_t>(length < 0 ? 0 : std::min<int>(length, 15))};
}

} // namespace lumenio::text

#endif
