/*
 * Turns typed text into frames of levels and C-style numbers, and makes text fit for error
 * messages. Both parseFrame overloads split their input with frameItems and pass the items in
 * order to one FrameBuilder, stopping at the first error. The builder carries the next channel
 * from item to item, so the order of items matters. Errors travel as strings, where an empty one
 * means success, and the input they quote goes through shown first.
 */
#include <lumenio/text.hpp>

#include <algorithm>
#include <charconv>
#include <system_error>

namespace lumenio::text {

namespace {

// Succeeds only if the whole text is one decimal number that fits a long. A leading '-' is
// accepted, so callers must check the range; '+', spaces and trailing characters are refused.
bool number(std::string_view text, long& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc{} && ptr == end;
}

std::string quoted(std::string_view text) {
    // Appended, not "'" + ...: GCC 12 at -O3 takes the insert at the front
    // for an overlapping copy (-Wrestrict).
    std::string out(1, '\'');
    out += shown(text);
    out += '\'';
    return out;
}

bool separator(char c) {
    return c == ' ' || c == ',' || c == '\t' || c == '\r' || c == '\n';
}

// After an error the frame still holds the items before the bad one, so callers must look at error
// first.
ParsedFrame parseItems(const std::vector<std::string_view>& items) {
    FrameBuilder builder;
    ParsedFrame parsed;
    for (const std::string_view item : items) {
        parsed.error = builder.apply(item);
        if (!parsed.error.empty()) {
            break;
        }
    }
    parsed.frame = builder.frame();
    return parsed;
}

} // namespace

// Every check comes before the first write, so a refused item leaves both the levels and the next
// channel as they were.
std::string FrameBuilder::apply(std::string_view item) {
    long level = 0;
    long first = 0;
    long last = 0;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
        if (!number(item, level)) {
            return quoted(item) + " is not a level (write 0-255, C=V or A-B=V)";
        }
        // After channel 512 next_ is 513, so a further plain level fails the channel check below.
        first = last = static_cast<long>(next_);
    } else {
        const std::string_view channels = item.substr(0, eq);
        if (!number(item.substr(eq + 1), level)) {
            return quoted(item) + ": " + quoted(item.substr(eq + 1)) + " is not a level";
        }
        const auto dash = channels.find('-');
        // A single channel becomes a range of one; the comma expression copies first to last and
        // yields true. With "-5=10" the part before the dash is empty, so it is refused here.
        const bool ok = dash == std::string_view::npos
                            ? number(channels, first) && ((last = first), true)
                            : number(channels.substr(0, dash), first) &&
                                  number(channels.substr(dash + 1), last);
        if (!ok) {
            return quoted(item) + ": " + quoted(channels) +
                   " is not a channel or a range of channels";
        }
        if (first > last) {
            return quoted(item) + ": the range runs backwards";
        }
    }
    if (level < 0 || level > 255) {
        return quoted(item) + ": level " + std::to_string(level) + " is out of range 0-255";
    }
    if (first < 1 || last > static_cast<long>(kUniverseSize)) {
        // Names the end that is out of range: "500-600=1" reports channel 600.
        return quoted(item) + ": channel " + std::to_string(first < 1 ? first : last) +
               " is out of range 1-512";
    }
    for (long c = first; c <= last; ++c) {
        frame_.levels[static_cast<std::size_t>(c - 1)] = static_cast<std::int32_t>(level);
    }
    // The next plain level follows the last channel written, even if that lies below earlier ones:
    // after "10=200 3=5" it goes to channel 4, while highest stays 10.
    next_ = static_cast<std::size_t>(last) + 1;
    frame_.highest = std::max(frame_.highest, static_cast<std::size_t>(last));
    return {};
}

// The items are views into text, which must outlive them.
std::vector<std::string_view> frameItems(std::string_view text) {
    std::vector<std::string_view> items;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && separator(text[i])) {
            ++i;
        }
        std::size_t j = i;
        while (j < text.size() && !separator(text[j])) {
            ++j;
        }
        // Separators at the end leave j equal to i, so no empty item is added.
        if (j > i) {
            items.push_back(text.substr(i, j - i));
        }
        i = j;
    }
    return items;
}

ParsedFrame parseFrame(std::string_view text) {
    return parseItems(frameItems(text));
}

ParsedFrame parseFrame(const std::vector<std::string>& args) {
    std::vector<std::string_view> items;
    for (const std::string& arg : args) {
        // These views point into the strings of args, not into more, so they stay valid after this
        // pass of the loop.
        const std::vector<std::string_view> more = frameItems(arg);
        items.insert(items.end(), more.begin(), more.end());
    }
    return parseItems(items);
}

std::vector<std::uint8_t> toBytes(const Frame& frame, std::size_t count) {
    std::vector<std::uint8_t> bytes(std::min(count, kUniverseSize));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(frame.levels[i]);
    }
    return bytes;
}

std::optional<std::uint32_t> parseCNumber(std::string_view text) {
    int base = 10;
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        // Octal: "01570" is read as "1570" in base 8, which is 888. A lone "0" is too short for
        // this branch and stays decimal.
        base = 8;
        text.remove_prefix(1);
    }
    // from_chars takes a leading '-' for signed types only; an unsigned
    // target refuses it, so "-1" never wraps.
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    // Refuses values above 32 bits and digits outside the base, such as the 8 in "08".
    if (ec != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// The limit counts bytes of the input, before escaping; an escaped byte takes four characters in
// the result.
std::string shown(std::string_view text, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        // Unsigned, so that bytes from 0x80 up compare as large values and their shifted halves
        // index digits correctly: 0xC3 gives "\xC3".
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7F) {
            constexpr std::string_view digits = "0123456789ABCDEF";
            out += "\\x";
            out += digits[c >> 4U];
            out += digits[c & 0xFU];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > limit) {
        out += "...";
    }
    return out;
}

} // namespace lumenio::text
