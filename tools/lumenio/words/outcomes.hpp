// The outcomes of the library's calls as sentences and as JSON. Names come
// from words/names.hpp.
#ifndef LUMENIO_TOOL_WORDS_OUTCOMES_HPP
#define LUMENIO_TOOL_WORDS_OUTCOMES_HPP

#include "session/outcomes.hpp"
#include "session/port.hpp"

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

} // namespace lumenio::tool

#endif
