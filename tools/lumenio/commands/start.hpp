// The start that send, capture and monitor share: the interface named in
// words, and its bring-up reported step by step.
#ifndef LUMENIO_TOOL_COMMANDS_START_HPP
#define LUMENIO_TOOL_COMMANDS_START_HPP

#include "render/reporter.hpp"
#include "session/session.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace lumenio::tool {

/// Where the levels a command names are: the interface's side of things,
/// printed after the outcome.
std::string target(Session& session, std::int32_t port);

/// Prints `heading` with the target, brings the interface up and reports
/// each step of it; when it does not come up, reports why and finishes the
/// report. False then.
bool startReported(Reporter& report, Session& session, std::string_view heading, std::int32_t port,
                   std::int32_t channels, std::int32_t driveParameter, bool drive);

} // namespace lumenio::tool

#endif
