// Outcomes as sentences, as JSON and as a grid of levels. Names come from
// decode.hpp.
#ifndef LUMENIO_TOOL_REPORT_HPP
#define LUMENIO_TOOL_REPORT_HPP

#include "words/decode.hpp"
#include "session/interface.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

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

/// Channels per grid row.
inline constexpr std::size_t kGridColumns = 16;

/// The first `count` levels as rows of kGridColumns, each labelled with its
/// channels ("  1-16 |   0 255 ..."). With `trimZeros`, rows after the last
/// non-zero level are summed up in one line ("channels 49-512: all 0").
/// At most `maxRows` rows of levels are drawn; the rest are summed up too.
std::vector<std::string> gridLines(std::span<const std::int32_t> levels, std::size_t count,
                                   bool trimZeros, std::size_t maxRows = 64);
std::vector<std::string> gridLines(std::span<const std::uint8_t> levels, std::size_t count,
                                   bool trimZeros, std::size_t maxRows = 64);

} // namespace lumenio::tool

#endif
