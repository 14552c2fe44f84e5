// The simulator commands of `--sim-commands`, read from a stream in lines of
// bounded length: a line longer than kMaxCommandLine bytes is refused (its
// line number reported once, as soon as it is too long) and skipped to its
// end, so that no input, /dev/zero included, makes the reader hold more
// than one line's worth.
#ifndef LUMENIO_TOOLS_BRIDGE_COMMAND_LINES_HPP
#define LUMENIO_TOOLS_BRIDGE_COMMAND_LINES_HPP

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

namespace lumenio::bridge {

/// The longest command line taken, in bytes without its line end: the same
/// bound as send's LEVELS lines, far above any frame (512 levels of three
/// digits with separators and comments).
inline constexpr std::size_t kMaxCommandLine = std::size_t{64} * 1024;

/// Reads `in` to its end: `line(text)` for each line (without its line
/// end; a last line without one included), `refused(number)` for each line
/// longer than kMaxCommandLine (numbered from 1), which is not passed on.
template <class OnLine, class OnRefused>
void readCommandLines(std::istream& in, OnLine line, OnRefused refused) {
    std::streambuf* const buffer = in.rdbuf();
    if (buffer == nullptr) {
        return;
    }
    std::string text;
    std::uint64_t number = 1;
    bool tooLong = false;
    bool any = false; // a byte of the current line was read
    for (;;) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof() || c == '\n') {
            if (!tooLong && (any || c == '\n')) {
                line(text);
            }
            if (c == std::char_traits<char>::eof()) {
                return;
            }
            text.clear();
            tooLong = false;
            any = false;
            ++number;
            continue;
        }
        any = true;
        if (tooLong) {
            continue;
        }
        if (text.size() == kMaxCommandLine) {
            tooLong = true;
            text.clear();
            text.shrink_to_fit();
            refused(number);
            continue;
        }
        text.push_back(static_cast<char>(c));
    }
}

} // namespace lumenio::bridge

#endif
