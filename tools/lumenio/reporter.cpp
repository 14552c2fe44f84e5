/*
 * Reports a command's progress as text at once or, in JSON mode, as a single document at the end.
 * section() sets the key that later step() calls carry; step() prints or collects, and finish()
 * writes what was collected.
 */
#include "commands.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace lumenio::tool {

void Reporter::section(const std::string& title, const std::string& key) {
    section_ = key;
    if (!json_) {
        fmt::print("\n{}\n", title);
    }
}

void Reporter::step(std::string_view call, const std::string& text, Json data) {
    if (json_) {
        Json step{{"section", section_}, {"call", call}, {"text", text}};
        // Runs after the fixed fields, so a key in data named "text" replaces the text given.
        for (auto& [key, value] : data.items()) {
            step[key] = value;
        }
        steps_.push_back(std::move(step));
        return;
    }
    fmt::print("  {:<13} {}\n", call, text);
    std::fflush(stdout);
}

void Reporter::lines(const std::vector<std::string>& lines, int indent) {
    if (json_) {
        return;
    }
    for (const std::string& line : lines) {
        fmt::print("{:{}}{}\n", "", indent, line);
    }
}

void Reporter::note(const std::string& text) {
    if (!json_) {
        fmt::print("{}\n", text);
    }
}

void Reporter::finish() {
    if (json_) {
        Json out = document_;
        // Replaces a "steps" entry already in the document.
        out["steps"] = steps_;
        fmt::print("{}\n", out.dump(2));
    }
    std::fflush(stdout);
}

} // namespace lumenio::tool
