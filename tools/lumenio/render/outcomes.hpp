// The outcomes of the library's calls as sentences and as JSON. Names come
// from render/names.hpp.
#ifndef LUMENIO_TOOL_RENDER_OUTCOMES_HPP
#define LUMENIO_TOOL_RENDER_OUTCOMES_HPP

#include "render/port_kind.hpp"
#include "render/results.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace lumenio::tool {

using Json = nlohmann::ordered_json;

std::string senseText(const SenseOutcome& sense, PortKind kind);
std::string identText(const IdentOutcome& ident);
std::string revisionText(const RevisionOutcome& revision);
std::string driveText(const DriveOutcome& drive);
std::string captureText(const CaptureOutcome& capture);

/// {"value": 320, "names": ["LINK_COMMAND_TIMEOUT", "NOT_RESPONDING"]}
Json errorBitsJson(std::int32_t bits);
Json senseJson(const SenseOutcome& sense);
Json identJson(const IdentOutcome& ident);
Json revisionJson(const RevisionOutcome& revision);
Json driveJson(const DriveOutcome& drive);
Json captureJson(const CaptureOutcome& capture);
Json levelsJson(std::span<const std::int32_t> levels);
Json levelsJson(std::span<const std::uint8_t> levels);

/// The current time in UTC with milliseconds, "2026-12-24T07:05:09.042Z".
std::string utcTimestamp();
/// One frame of a stream (capture, monitor --json): port, frame number,
/// time, then the capture's start code, count and levels; printed compact,
/// one object per line.
Json streamFrameJson(std::int32_t port, long long frame, const CaptureOutcome& capture);

} // namespace lumenio::tool

#endif
