/*
 * Puts the outcome of each library operation into words or into a JSON object. The text functions
 * choose what to mention from the state of the outcome, while the JSON functions keep the raw
 * numbers next to the names made from them. Names and explanations come from render/names.hpp, so
 * both forms use the same words. Frames go through levelsJson(), after the reported level count
 * has been limited to what a frame can hold.
 */
#include "render/outcomes.hpp"

#include "render/levels.hpp"

#include "render/names.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace lumenio::tool {

std::string senseText(const SenseOutcome& sense, PortKind kind) {
    // Must be tested first: an interface that was offline was not asked, so the other fields say
    // nothing about whether it answers.
    if (!sense.wasOnline) {
        return "offline: nothing was asked (DMXINIT registers it again)";
    }
    if (sense.responding()) {
        std::string text = "answers";
        if (kind == PortKind::Card) {
            // A negative flag means there is no PError state to report; it is left out here and in
            // senseJson().
            text += ", signature \"DMXOEM\" found";
        } else if (sense.flag >= 0) {
            text += fmt::format(", PError {}", sense.flag != 0 ? "high" : "low");
        }
        return text + fmt::format("; error bits: {}", errorBitsText(sense.errorBits()));
    }
    std::string text =
        fmt::format("NOT_RESPONDING (0x100): {}", kind == PortKind::Card
                                                      ? "no card signature \"DMXOEM\" in the window"
                                                      : "the box did not answer the sense request");
    text += fmt::format("; error bits: {}", errorBitsText(sense.errorBits()));
    // Having passed the first test, the interface was online before this request, so being offline
    // now is a result of it.
    if (!sense.nowOnline) {
        text += "; taken offline until DMXINIT";
    }
    return text;
}

std::string identText(const IdentOutcome& ident) {
    // Returns before version and ident number are looked at, so these appear only for an interface
    // that was identified.
    if (!ident.identified()) {
        return fmt::format("not identified ({}, result: {})", kindName(ident.kind),
                           errorBitsText(ident.result));
    }
    std::string text =
        fmt::format("{} ({}): {}", kindName(ident.kind), ident.kind, kindMeaning(ident.kind));
    const std::string version = versionText(ident.versionMajor, ident.versionMinor);
    text += version.empty() ? "; no firmware version" : fmt::format("; firmware {}", version);
    // Only these two kinds show an ident number and link speed in the text; identJson() writes
    // both fields for any kind.
    if (ident.kind == LUMENIO_KIND_BOX || ident.kind == LUMENIO_KIND_BOX_FAST) {
        text += fmt::format("; ident number {}", identNumberText(ident.identNumber));
        text += ident.fastLink ? "; fast link" : "";
    }
    return text;
}

std::string revisionText(const RevisionOutcome& revision) {
    // The length alone decides; the text field is not examined.
    if (revision.length == 0) {
        return "no revision text";
    }
    return fmt::format("\"{}\" ({} characters)", charactersText(revision.text), revision.length);
}

std::string driveText(const DriveOutcome& drive) {
    return fmt::format("{} ({}): {}", driveName(drive.result), drive.result,
                       driveMeaning(drive.result));
}

std::string captureText(const CaptureOutcome& capture) {
    if (capture.levelCount == 0) {
        // The start code is given even without levels, since it is then the only other detail of
        // the capture.
        return fmt::format("no levels received (start code {})", capture.startCode);
    }
    return fmt::format("start code {}, {} levels", capture.startCode, capture.levelCount);
}

Json errorBitsJson(std::int32_t bits) {
    // For 0 the list of names is empty, unlike errorBitsText(), which says "none".
    return Json{{"value", bits}, {"names", errorBitNames(bits)}};
}

Json senseJson(const SenseOutcome& sense) {
    Json j{{"result", sense.result},
           {"responding", sense.responding()},
           {"errorBits", errorBitsJson(sense.errorBits())},
           {"online", sense.nowOnline}};
    // The key is missing when there is no flag, so a reader of the JSON must test for it before
    // using it.
    if (sense.flag >= 0) {
        j["senseFlag"] = sense.flag;
    }
    return j;
}

Json identJson(const IdentOutcome& ident) {
    return Json{{"result", ident.result},
                {"errorBits", errorBitsJson(ident.result & 0xFF)},
                {"kind", ident.kind},
                {"kindName", kindName(ident.kind)},
                {"kindMeaning", kindMeaning(ident.kind)},
                {"versionMajor", ident.versionMajor},
                {"versionMinor", ident.versionMinor},
                {"version", versionText(ident.versionMajor, ident.versionMinor)},
                {"identNumber", ident.identNumber},
                {"identNumberText", identNumberText(ident.identNumber)},
                {"fastLink", ident.fastLink}};
}

Json revisionJson(const RevisionOutcome& revision) {
    return Json{{"length", revision.length}, {"text", charactersText(revision.text)}};
}

Json driveJson(const DriveOutcome& drive) {
    return Json{{"result", drive.result},
                {"name", driveName(drive.result)},
                {"meaning", driveMeaning(drive.result)}};
}

Json captureJson(const CaptureOutcome& capture) {
    // A negative count would turn into a huge size, and one above kMaxLevels would ask first() for
    // more than a frame holds. Only the list is limited: a count of -1 gives an empty list, while
    // "levelCount" still reports -1.
    const auto count = static_cast<std::size_t>(std::clamp(capture.levelCount, 0, kMaxLevels));
    return Json{{"startCode", capture.startCode},
                {"levelCount", capture.levelCount},
                {"levels", levelsJson(std::span(capture.levels).first(count))}};
}

Json levelsJson(std::span<const std::int32_t> levels) {
    // Starts as an array so that an empty span gives an empty list.
    Json j = Json::array();
    for (const std::int32_t v : levels) {
        j.push_back(v);
    }
    return j;
}

Json levelsJson(std::span<const std::uint8_t> levels) {
    Json j = Json::array();
    for (const std::uint8_t v : levels) {
        j.push_back(v);
    }
    return j;
}

std::string utcTimestamp() {
    using namespace std::chrono;
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    // Cutting to whole seconds leaves the milliseconds as the difference from now, padded to three
    // digits below: 7 ms is written as ".007". Both parts come from the same clock reading, so
    // they cannot disagree.
    const auto seconds = time_point_cast<std::chrono::seconds>(now);
    const std::time_t t = system_clock::to_time_t(seconds);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(t), (now - seconds).count());
}

Json streamFrameJson(std::int32_t port, long long frame, const CaptureOutcome& capture) {
    const auto count = static_cast<std::size_t>(std::clamp(capture.levelCount, 0, kMaxLevels));
    return Json{{"port", port},
                {"frame", frame},
                {"timestamp", utcTimestamp()},
                {"startCode", capture.startCode},
                {"levelCount", capture.levelCount},
                {"levels", levelsJson(std::span(capture.levels).first(count))}};
}

} // namespace lumenio::tool
