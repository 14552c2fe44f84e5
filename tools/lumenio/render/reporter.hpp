// Text and JSON output of a command's steps.
#ifndef LUMENIO_TOOL_RENDER_REPORTER_HPP
#define LUMENIO_TOOL_RENDER_REPORTER_HPP

#include "render/outcomes.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace lumenio::tool {

/// `json` as the tool prints a document: indented by 2 as nlohmann's
/// dump(2), except that an array holding no object or array (levels, say)
/// stays on one line, so that 512 levels are one line and not 512.
std::string jsonText(const Json& json);

/// Text and JSON output of a command's steps: in text mode each step is
/// printed as it happens ("  DMXSENSE      answers; ..."), wrapped to
/// `wrapWidth` columns (the terminal's; 0, no wrapping, when stdout is not
/// one: cli/terminal.hpp's textWidth()); in JSON mode
/// the steps are collected and printed as one document by finish().
/// Results go to stdout; a problem or a warning goes to stderr as well
/// (and into the document), so that it shows when stdout is redirected.
class Reporter {
  public:
    Reporter(bool json, std::size_t wrapWidth) : json_(json), wrapWidth_(wrapWidth) {}

    [[nodiscard]] bool json() const noexcept { return json_; }
    /// A heading line (text) / the section the next steps belong to (JSON).
    void section(const std::string& title, const std::string& key);
    /// One call and its outcome.
    void step(std::string_view call, const std::string& text, Json data = Json::object());
    /// Lines printed under the last step (text only).
    void lines(const std::vector<std::string>& lines, int indent = 4) const;
    /// A plain line of text (text only).
    void note(const std::string& text) const;
    /// Why the command failed: "lumenio: TEXT" on stderr; "problem" in the
    /// JSON document.
    void problem(const std::string& text);
    /// Something the command did other than asked: "lumenio: warning: TEXT"
    /// on stderr; appended to "warnings" in the JSON document.
    void warning(const std::string& text);
    /// Extra top-level members of the JSON document.
    Json& document() noexcept { return document_; }
    /// Prints the JSON document (JSON mode); flushes stdout.
    void finish();

  private:
    bool json_;
    std::size_t wrapWidth_;
    std::string section_;
    Json document_ = Json::object();
    Json steps_ = Json::array();
};

} // namespace lumenio::tool

#endif
