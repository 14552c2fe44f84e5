/*
 * Turns PORT text, decimal or 0x hexadecimal, into an interface number. parsePort decides what is
 * accepted, and both the validator and portValue ask it, so they agree. portError repeats only the
 * number parsing, to choose between its two messages.
 */
#include "cli/port.hpp"

#include "cli/exit_status.hpp"
#include "session/port.hpp"

#include <fmt/format.h>

#include <charconv>

namespace lumenio::tool {

namespace {
constexpr std::int32_t kFirstWindow = 0xA00;
constexpr std::int32_t kLastWindow = 0xFF9;

std::optional<std::int64_t> parseNumber(std::string_view text) {
    int base = 10;
    // 0x378 loses its prefix and reads as 888, while 0378 stays decimal 378. A bare 0x is too
    // short for this branch and fails below, where decimal parsing stops at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    // The whole text must be used up, so 888x is refused; overflow sets ec. from_chars takes a
    // leading minus, so a negative number passes here and is left to parsePort.
    if (text.empty() || ec != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return value;
}
} // namespace

std::optional<std::int32_t> parsePort(std::string_view text) {
    const auto value = parseNumber(text);
    if (!value) {
        return std::nullopt;
    }
    if (baseIndex(*value)) {
        return static_cast<std::int32_t>(*value);
    }
    // Compared in 64 bits before narrowing: 0x100000A00 is refused here, though its low 32 bits
    // are 0xA00.
    if (*value >= kFirstWindow && *value <= kLastWindow) {
        return static_cast<std::int32_t>(*value);
    }
    return std::nullopt;
}

std::string portError(std::string_view text) {
    if (!parseNumber(text)) {
        return fmt::format("'{}' is not a number (write 0x378 or 888)", text);
    }
    return fmt::format("'{}' names no interface: a parallel-port base is 0x378, 0x278 or 0x3BC, "
                       "a card window is 0xA00-0xFF9 (0xD00 for address 0xD0000)",
                       text);
}

CLI::Validator portValidator() {
    return {[](std::string& text) -> std::string {
                return parsePort(text) ? std::string{} : portError(text);
            },
            "PORT"};
}

void addPortArgument(CLI::App& command, std::string& port) {
    command
        .add_option("PORT", port,
                    "The interface: a parallel-port base (0x378, 0x278, 0x3BC) or a card window "
                    "(0xA00-0xFF9)")
        ->required()
        ->check(portValidator());
}

std::int32_t portValue(const std::string& text) {
    const auto port = parsePort(text);
    if (!port) {
        throw UsageError(portError(text));
    }
    return *port;
}
} // namespace lumenio::tool
