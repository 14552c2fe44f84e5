// The PORT argument of the commands: a parallel-port base or a card window,
// written in C notation: 0x378 or 0X378 (hexadecimal), 888 (decimal), 01570
// (a leading 0: octal). Nothing else: no sign, no spaces, no suffix; 0888 is
// not a number, 03000 is window 0x600, which names no interface.
#ifndef LUMENIO_TOOL_CLI_PORT_ARGUMENT_HPP
#define LUMENIO_TOOL_CLI_PORT_ARGUMENT_HPP

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumenio::tool {

/// Parses a port argument: C notation (see above). Accepts the three
/// parallel-port bases and card windows 0xA00-0xFF9, whose window lies in
/// the upper memory area. nullopt for anything else.
std::optional<std::int32_t> parsePort(std::string_view text);
/// Why parsePort refused `text`, in one sentence.
std::string portError(std::string_view text);

/// CLI11 validator of a PORT: a parallel-port base or a card window.
CLI::Validator portValidator();
/// Adds the required positional PORT argument, checked by portValidator.
void addPortArgument(CLI::App& command, std::string& port);
/// The value of a PORT that portValidator accepted; throws UsageError on
/// one it would refuse.
std::int32_t portValue(const std::string& text);

} // namespace lumenio::tool

#endif
