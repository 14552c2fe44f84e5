// The manual page lumenio(1), made from the tool's own help: `lumenio help
// --man` prints it, the build installs what it prints, and docs/lumenio.1 is
// a copy checked against it (tests/tool/check_manual.cmake), so the page
// names every command and option --help names, in the same words.
#ifndef LUMENIO_TOOL_CLI_MANUAL_HPP
#define LUMENIO_TOOL_CLI_MANUAL_HPP

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>

namespace lumenio::tool {

/// The whole page in roff (man macros) for `app` and its commands.
std::string manualPage(const CLI::App& app, std::string_view version);

} // namespace lumenio::tool

#endif
