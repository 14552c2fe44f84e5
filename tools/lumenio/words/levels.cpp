/*
 * Turns text such as "1-24=255 10=200" into a frame of 512 levels, and a frame into bytes. Both
 * parseFrame overloads cut their input into items with split, and parseItems hands these to apply
 * in order, so a later item overwrites an earlier one on the same channel. The next free channel
 * is carried from item to item, and the first error text ends the parse.
 */
#include "words/levels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace lumenio::tool {

namespace {

// The whole text must be one decimal number: empty text, trailing characters as in "12a" and
// values too large for long all fail. A minus sign is accepted, so the caller has to check the
// range.
bool number(std::string_view text, long& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc{} && ptr == end;
}

/// Applies one item to the frame; returns an error text or empty.
std::string apply(std::string_view item, Frame& frame, std::size_t& next) {
    long level = 0;
    long first = 0;
    long last = 0;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
        if (!number(item, level)) {
            return fmt::format("'{}' is not a level (write 0-255, C=V or A-B=V)", item);
        }
        // After channel 512 has been written next is 513, which the channel check below refuses.
        first = last = static_cast<long>(next);
    } else {
        const std::string_view channels = item.substr(0, eq);
        if (!number(item.substr(eq + 1), level)) {
            return fmt::format("'{}': '{}' is not a level", item, item.substr(eq + 1));
        }
        const auto dash = channels.find('-');
        // The comma expression yields true even when first is 0, so "0=5" gets as far as the
        // channel check and is reported as out of range, not as unreadable.
        const bool ok = dash == std::string_view::npos
                            ? number(channels, first) && ((last = first), true)
                            : number(channels.substr(0, dash), first) &&
                                  number(channels.substr(dash + 1), last);
        if (!ok) {
            return fmt::format("'{}': '{}' is not a channel or a range of channels", item,
                               channels);
        }
        if (first > last) {
            return fmt::format("'{}': the range runs backwards", item);
        }
    }
    if (level < 0 || level > 255) {
        return fmt::format("'{}': level {} is out of range 0-255", item, level);
    }
    if (first < 1 || last > static_cast<long>(kUniverseSize)) {
        return fmt::format("'{}': channel {} is out of range 1-512", item,
                           first < 1 ? first : last);
    }
    // Nothing is written before this point, so a refused item leaves frame and next as they were.
    for (long c = first; c <= last; ++c) {
        frame.levels[static_cast<std::size_t>(c - 1)] = static_cast<std::int32_t>(level);
    }
    // Going back to a lower channel moves next but not highest: "10=200 3=5" ends with next at 4
    // and highest at 10.
    next = static_cast<std::size_t>(last) + 1;
    frame.highest = std::max(frame.highest, static_cast<std::size_t>(last));
    return {};
}

// The items are views into text, so the text must outlive them. Runs of separators give no empty
// items.
void split(std::string_view text, std::vector<std::string_view>& items) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ',' || text[i] == '\t' ||
                                   text[i] == '\r' || text[i] == '\n')) {
            ++i;
        }
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != ',' && text[j] != '\t' &&
               text[j] != '\r' && text[j] != '\n') {
            ++j;
        }
        if (j > i) {
            items.push_back(text.substr(i, j - i));
        }
        i = j;
    }
}

ParsedFrame parseItems(const std::vector<std::string_view>& items) {
    ParsedFrame parsed;
    std::size_t next = 1;
    for (const std::string_view item : items) {
        parsed.error = apply(item, parsed.frame, next);
        // The frame still holds the items applied before the bad one, so error has to be checked
        // before the frame is used.
        if (!parsed.error.empty()) {
            return parsed;
        }
    }
    return parsed;
}

} // namespace

ParsedFrame parseFrame(std::string_view text) {
    std::vector<std::string_view> items;
    split(text, items);
    return parseItems(items);
}

ParsedFrame parseFrame(const std::vector<std::string>& args) {
    std::vector<std::string_view> items;
    for (const std::string& arg : args) {
        split(arg, items);
    }
    return parseItems(items);
}

// A count above 512 is cut to 512. The narrowing loses nothing for parsed frames, because apply
// admits only 0-255.
std::vector<std::uint8_t> toBytes(const Frame& frame, std::size_t count) {
    std::vector<std::uint8_t> bytes(std::min(count, kUniverseSize));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(frame.levels[i]);
    }
    return bytes;
}

} // namespace lumenio::tool
