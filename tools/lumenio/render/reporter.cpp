/*
 * Prints a command's steps either at once as wrapped text or at the end as one JSON document. In
 * JSON mode step() collects objects tagged with the section set last, so section() has to come
 * before the steps it covers, and nothing reaches stdout until finish(). Problems and warnings go
 * to stderr in both modes and are also stored in the document.
 */
#include "render/reporter.hpp"

#include "render/standard_output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace lumenio::tool {

namespace {

/// `text` after `first`, wrapped at spaces; continuation lines start with
/// `indent` spaces.
std::string wrap(const std::string& first, const std::string& text, std::size_t indent,
                 std::size_t width) {
    if (width == 0) {
        return first + text;
    }
    // Example: step() passes a 16-column label and an indent of 16, so the text's first word
    // always follows the label directly.
    std::string out = first;
    std::size_t column = first.size();
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = text.find(' ', i);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string word = text.substr(i, end - i);
        // The first test keeps a word wider than the whole line from leaving an empty line above
        // it; such a word simply sticks out.
        if (column > indent && column + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (i > 0) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        i = end + 1;
    }
    return out;
}

// Recurses with a deeper indent for objects and for arrays that hold structured elements. Scalars,
// empty containers and flat arrays fall through to dump() and stay on one line.
void appendJson(std::string& out, const Json& json, std::size_t indent) {
    const auto flat = [](const Json& array) {
        return std::none_of(array.begin(), array.end(),
                            [](const Json& element) { return element.is_structured(); });
    };
    if (json.is_object() && !json.empty()) {
        out += "{\n";
        bool first = true;
        for (const auto& [key, value] : json.items()) {
            out += first ? "" : ",\n";
            first = false;
            // The key goes through dump() as well, so it is quoted and escaped like any JSON
            // string.
            out += std::string(indent + 2, ' ') + Json(key).dump() + ": ";
            appendJson(out, value, indent + 2);
        }
        out += "\n" + std::string(indent, ' ') + "}";
    } else if (json.is_array() && !json.empty() && !flat(json)) {
        out += "[\n";
        bool first = true;
        for (const Json& element : json) {
            out += first ? "" : ",\n";
            first = false;
            out += std::string(indent + 2, ' ');
            appendJson(out, element, indent + 2);
        }
        out += "\n" + std::string(indent, ' ') + "]";
    } else {
        out += json.dump();
    }
}

} // namespace

std::string jsonText(const Json& json) {
    std::string out;
    appendJson(out, json, 0);
    return out;
}

void Reporter::section(const std::string& title, const std::string& key) {
    section_ = key;
    if (!json_) {
        printOut("\n{}\n", title);
        (void)flushOut();
    }
}

void Reporter::step(std::string_view call, const std::string& text, Json data) {
    if (json_) {
        Json step{{"section", section_}, {"call", call}, {"text", text}};
        // The data's members sit beside the fixed ones, so a member called "text" would replace
        // the step's own text.
        for (const auto& [key, value] : data.items()) {
            step[key] = value;
        }
        steps_.push_back(std::move(step));
        return;
    }
    printOut("{}\n", wrap(fmt::format("  {:<13} ", call), text, 16, wrapWidth_));
    (void)flushOut();
}

void Reporter::lines(const std::vector<std::string>& lines, int indent) const {
    if (json_) {
        return;
    }
    for (const std::string& line : lines) {
        printOut("{}\n", wrap(std::string(static_cast<std::size_t>(indent), ' '), line,
                              static_cast<std::size_t>(indent) + 2, wrapWidth_));
    }
    (void)flushOut();
}

void Reporter::note(const std::string& text) const {
    if (!json_) {
        printOut("{}\n", text);
        (void)flushOut();
    }
}

void Reporter::problem(const std::string& text) {
    // Stored in text mode too, where finish() does not print it. Flushing stdout before writing to
    // stderr keeps the two in order on a shared terminal.
    document_["problem"] = text;
    (void)flushOut();
    fmt::print(stderr, "lumenio: {}\n", text);
}

void Reporter::warning(const std::string& text) {
    // The first warning turns the missing member into an array; without warnings the document has
    // no such key.
    document_["warnings"].push_back(text);
    (void)flushOut();
    fmt::print(stderr, "lumenio: warning: {}\n", text);
}

void Reporter::finish() {
    if (json_) {
        // Works on a copy, so document_ itself never gains the steps; in the ordered copy a new
        // "steps" member comes last.
        Json out = document_;
        out["steps"] = steps_;
        printOut("{}\n", jsonText(out));
    }
    (void)flushOut();
}

} // namespace lumenio::tool
