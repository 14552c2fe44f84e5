/*
 * Reads PORT text through text::parseCNumber and accepts it only if it names a parallel-port base
 * or a card window. The validator and portValue both rest on parsePort, so the check during the
 * parse and the later conversion agree.
 */
#include "cli/port_argument.hpp"

#include "cli/exit_status.hpp"
#include "render/names.hpp"
#include "render/port_kind.hpp"

#include <fmt/format.h>

#include <lumenio/registers.hpp>
#include <lumenio/text.hpp>

namespace lumenio::tool {

namespace {
// Looks at the prefix alone, which is enough because portError calls it only after the text has
// parsed. A lone 0 does not count, as its value is the same in either base.
bool octal(std::string_view text) {
    return text.size() > 1 && text[0] == '0' && text[1] != 'x' && text[1] != 'X';
}
} // namespace

std::optional<std::int32_t> parsePort(std::string_view text) {
    const auto value = text::parseCNumber(text);
    if (!value) {
        return std::nullopt;
    }
    if (baseIndex(*value)) {
        return static_cast<std::int32_t>(*value);
    }
    if (*value >= window::kFirstNumber && *value <= window::kLastNumber) {
        return static_cast<std::int32_t>(*value);
    }
    return std::nullopt;
}

std::string portError(std::string_view text) {
    const auto value = text::parseCNumber(text);
    if (!value) {
        return fmt::format("'{}' is not a number (write 0x378, 888 or 01570: a leading 0 means "
                           "octal)",
                           text::shown(text));
    }
    // The octal note shows the value actually read: 03000 is 3 * 512 = 1536, or 0x600, which
    // explains why it lies outside the windows.
    return fmt::format("'{}'{} names no interface: a parallel-port base is 0x378, 0x278 or 0x3BC, "
                       "a card window is 0xA00-0xFF9 (0xD00 for address 0xD0000)",
                       text, octal(text) ? fmt::format(" (octal, {})", hex(*value)) : "");
}

CLI::Validator portValidator() {
    // An empty string tells CLI11 that the value is accepted; any other is the error it reports.
    return {[](std::string& text) -> std::string {
                return parsePort(text) ? std::string{} : portError(text);
            },
            "PORT"};
}

void addPortArgument(CLI::App& command, std::string& port) {
    command
        .add_option("PORT", port,
                    "The interface: a parallel-port base (0x378, 0x278, 0x3BC) or a card window "
                    "(0xA00-0xFF9), in C notation: 0x378, 888 or 01570 (a leading 0 is octal)")
        ->required()
        ->check(portValidator());
}

// Parses again because the option stores the text as typed, not the number the validator found.
std::int32_t portValue(const std::string& text) {
    const auto port = parsePort(text);
    if (!port) {
        throw UsageError(portError(text));
    }
    return *port;
}
} // namespace lumenio::tool
