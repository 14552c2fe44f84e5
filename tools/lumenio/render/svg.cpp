/*
 * Draws recorded port accesses as SVG text: linkSvg gives a timing diagram of the parallel cable,
 * windowSvg a row of cells for a card window. For the cable, layOut first turns the steps into
 * spans along x, and all rows, the shaded bands and the axis are then placed from those spans.
 * Span 0 is the state before the operation, so step i belongs to span i + 1 throughout. Each
 * drawing function appends to one string, and since SVG paints in document order, the order of the
 * calls decides what lies on top.
 */
#include "render/svg.hpp"

#include "render/names.hpp"
#include "render/register_names.hpp"

#include <lumenio/sim/card.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <vector>

namespace lumenio::tool {

namespace {

// Geometry, in pixels.
constexpr double kLeft = 96; // the column of row names
constexpr double kRight = 40;
// The title, count labels and first row stack downwards at fixed heights, so moving one of them
// means checking the next.
constexpr double kTitleY = 22;
constexpr double kBandLabelY = 44; // counts of shortened waits
constexpr double kTop = 54;        // the first row
constexpr double kRowHeight = 30;
// Both level offsets are measured down from the row's top, as y grows downwards in SVG; that is
// why the high level has the smaller number.
constexpr double kHigh = 6;        // a high level, from the row's top
constexpr double kLow = 24;        // a low level
constexpr double kGroupGap = 16;   // between the PC's lines and the box's
constexpr double kShortWidth = 88; // a shortened wait
// A goal and not a limit: the unit per access is clamped to the two values below, so long
// operations grow wider and short ones stay narrower.
constexpr double kTargetWidth = 1400;
constexpr double kMinUnit = 2;
constexpr double kMaxUnit = 14;
// Text is not measured here; box and picture widths are estimated from these two advances, which
// must follow the font sizes in kStyle.
constexpr double kCharWidth = 7.3;      // monospace at 12 px
constexpr double kSmallCharWidth = 6.1; // at 10 px
constexpr double kMinTickGap = 64;

// The class names are used by the drawing code below. Wave colour depends on the enclosing group:
// a wave inside the "box" group takes the second stroke colour.
constexpr std::string_view kStyle =
    "text{font-family:monospace;font-size:12px;fill:#222}"
    ".name{text-anchor:end}.small{font-size:10px}.mid{text-anchor:middle}"
    ".wave{fill:none;stroke:#1a5fb4;stroke-width:1.5}"
    ".box .wave{stroke:#a51d2d}"
    ".unknown{fill:#c0c0c0;fill-opacity:0.6;stroke:none}"
    ".bus{fill:#e8f0fb;stroke:#1a5fb4;stroke-width:1.2}"
    ".short{fill:#f6f5f4;stroke:#9a9996;stroke-dasharray:3 3}"
    ".axis{stroke:#444;stroke-width:1}.grid{stroke:#ddd;stroke-width:1}"
    ".write{fill:#e8f0fb;stroke:#1a5fb4}.read{fill:#e9f7ef;stroke:#26a269}";

// Covers both quote characters as well as markup, so the result fits in element text and in
// attributes alike.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        // The cast matters where char is signed: bytes of a UTF-8 character such as µ would be
        // negative and count as control characters.
        default:
            // Control characters are not allowed in XML 1.0 text.
            out += static_cast<unsigned char>(c) < 0x20 && c != '\n' ? '?' : c;
        }
    }
    return out;
}

/// "12.5": a time in µs without trailing zeros.
std::string microseconds(std::uint64_t ns) {
    // For example 12500 ns becomes "12.500" and then "12.5", and 3000 ns becomes "3.000", "3." and
    // "3". The loop stops at the point at the latest, so the zeros of "100" survive.
    std::string text = fmt::format("{:.3f}", static_cast<double>(ns) / 1000.0);
    while (text.back() == '0') {
        text.pop_back();
    }
    if (text.back() == '.') {
        text.pop_back();
    }
    return text;
}

/// A stretch of the time axis: access times [from, to) drawn over [x0, x1).
struct Span {
    double x0;
    double x1;
    std::uint64_t from;
    std::uint64_t to;
    // True for a wait drawn at the fixed kShortWidth; x inside such a span is not proportional to
    // time.
    bool shortened;
};

// Shortened waits take a fixed width each, and the other accesses share what is left. With 99
// plain accesses and one shortened wait, plainSlots is 100, the room is 1400 - 88 = 1312 and the
// unit 13.12 px. Many waits can make the room negative; the clamp then yields kMinUnit.
std::vector<Span> layOut(const LinkWaveform& wave) {
    std::uint64_t plainSlots = 1; // the state before the operation
    std::size_t shortCount = 0;
    for (const WaveStep& step : wave.steps) {
        if (step.run.count > kSvgShortenAbove) {
            ++shortCount;
        } else {
            plainSlots += step.run.count;
        }
    }
    const double room = kTargetWidth - kShortWidth * static_cast<double>(shortCount);
    const double unit = std::clamp(room / static_cast<double>(plainSlots), kMinUnit, kMaxUnit);
    std::vector<Span> spans;
    spans.reserve(wave.steps.size() + 1);
    // The state before the operation gets one ordinary access width and slot 0. It is never
    // shortened, which drawAxis relies on to read the unit back.
    spans.push_back(Span{kLeft, kLeft + unit, 0, 1, false});
    for (std::size_t i = 0; i < wave.steps.size(); ++i) {
        const std::uint64_t count = wave.steps[i].run.count;
        const bool shortened = count > kSvgShortenAbove;
        // Each span starts where the last one ended, so the spans cover the axis without gaps or
        // overlaps.
        const double x0 = spans.back().x1;
        const double width = shortened ? kShortWidth : unit * static_cast<double>(count);
        spans.push_back(Span{x0, x0 + width, wave.startOf(i), wave.startOf(i) + count, shortened});
    }
    return spans;
}

/// The levels of line `line` over each span (span 0: before the operation).
std::vector<Level> levelsOf(const LinkWaveform& wave, std::size_t line) {
    std::vector<Level> levels;
    levels.reserve(wave.steps.size() + 1);
    levels.push_back(wave.beforeLevels[line]);
    for (const WaveStep& step : wave.steps) {
        levels.push_back(step.levels[line]);
    }
    return levels;
}

// Builds one path of M, H and V commands. With spans 96-110, 110-124 and 124-138, top 54 and
// levels High, High, Low it is "M96.0 60.0H110.0H124.0V78.0H138.0". The levels must have one entry
// per span, as levelsOf returns them.
void drawLine(std::string& out, const std::vector<Span>& spans, const std::vector<Level>& levels,
              double top) {
    auto put = std::back_inserter(out);
    std::string path;
    Level previous = Level::Unknown;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const Level level = levels[i];
        const Span& s = spans[i];
        if (level == Level::Unknown) {
            // Merge consecutive unknown spans into one grey block.
            std::size_t j = i;
            while (j + 1 < spans.size() && levels[j + 1] == Level::Unknown) {
                ++j;
            }
            fmt::format_to(put,
                           "<rect class='unknown' x='{:.1f}' y='{:.1f}' "
                           "width='{:.1f}' height='{:.1f}'/>",
                           s.x0, top + kHigh, spans[j].x1 - s.x0, kLow - kHigh);
            // Continues after the last merged span. Leaving previous at Unknown makes the next
            // known level start with M, so no edge is drawn out of the grey block.
            i = j;
            previous = Level::Unknown;
            continue;
        }
        const double y = top + (level == Level::High ? kHigh : kLow);
        if (previous == Level::Unknown) {
            path += fmt::format("M{:.1f} {:.1f}", s.x0, y);
        } else if (previous != level) {
            path += fmt::format("V{:.1f}", y);
        }
        path += fmt::format("H{:.1f}", s.x1);
        previous = level;
    }
    // A line that was unknown throughout has only its grey block and no path element.
    if (!path.empty()) {
        fmt::format_to(put, "<path class='wave' d='{}'/>", path);
    }
}

/// A stretch of a bus row: a byte, unknown (nullopt), drawn over [x0, x1).
struct BusSegment {
    double x0;
    double x1;
    std::optional<std::uint8_t> value;
    std::string tip; ///< the tooltip
};

// Picks the longest label that fits. "41 A" with its margin needs 6 * 7.3 + 4 = 47.8 px and a
// printable character; "41" needs 18.6 px. Anything narrower gets no label, and the byte is then
// found only in the tooltip.
std::string byteLabel(std::uint8_t value, double width, bool withCharacter) {
    if (withCharacter && value >= 0x20 && value < 0x7F && width >= 6 * kCharWidth + 4) {
        return fmt::format("{:02X} {}", value, static_cast<char>(value));
    }
    return width >= 2 * kCharWidth + 4 ? fmt::format("{:02X}", value) : std::string();
}

void drawBus(std::string& out, const std::vector<BusSegment>& segments, double top,
             bool withCharacters) {
    auto put = std::back_inserter(out);
    const double yTop = top + kHigh;
    const double yLow = top + kLow;
    const double yMid = (yTop + yLow) / 2;
    for (const BusSegment& g : segments) {
        const double width = g.x1 - g.x0;
        if (!g.value) {
            fmt::format_to(put,
                           "<rect class='unknown' x='{:.1f}' y='{:.1f}' "
                           "width='{:.1f}' height='{:.1f}'/>",
                           g.x0, yTop, width, yLow - yTop);
            continue;
        }
        // Limits the slanted ends to half the width, so a 2 px segment becomes a diamond with 1 px
        // slopes and its edges do not cross.
        const double d = std::min(3.0, width / 2);
        // Six points clockwise from the middle of the left edge; neighbouring segments meet in a
        // point, which marks the change of byte.
        fmt::format_to(put,
                       "<polygon class='bus' points='{:.1f},{:.1f} {:.1f},{:.1f} {:.1f},{:.1f} "
                       "{:.1f},{:.1f} {:.1f},{:.1f} {:.1f},{:.1f}'><title>{}</title></polygon>",
                       g.x0, yMid, g.x0 + d, yTop, g.x1 - d, yTop, g.x1, yMid, g.x1 - d, yLow,
                       g.x0 + d, yLow, escaped(g.tip));
        const std::string label = byteLabel(*g.value, width, withCharacters);
        if (!label.empty()) {
            // Escaping is needed because the character of a reply byte can be '<' or '&'. The 4 px
            // drop puts the text's baseline so that it looks centred on the row.
            fmt::format_to(put, "<text class='mid' x='{:.1f}' y='{:.1f}'>{}</text>",
                           (g.x0 + g.x1) / 2, yMid + 4, escaped(label));
        }
    }
}

/// The data bus: one segment per byte the PC put on the lines (a write of
/// the same byte again starts a new one).
std::vector<BusSegment> dataSegments(const LinkWaveform& wave, const std::vector<Span>& spans) {
    const auto dataAddress = static_cast<std::uint32_t>(wave.base);
    auto tip = [](const std::optional<std::uint8_t>& value) {
        return value ? "Data " + hex(*value, 2) : std::string("Data not shown yet");
    };
    // Starting with the byte from before the operation means segments.back() below always exists.
    std::vector<BusSegment> segments{
        {spans[0].x0, spans[0].x1, wave.before.data, tip(wave.before.data)}};
    for (std::size_t i = 0; i < wave.steps.size(); ++i) {
        const WaveStep& step = wave.steps[i];
        const Span& s = spans[i + 1];
        const bool write =
            step.run.access.kind == sim::AccessKind::Out && step.run.access.address == dataAddress;
        // The second test catches a data value that changes without a write to this address, for
        // example from unknown to known. A run of identical writes is one step and so one segment.
        if (write || step.state.data != segments.back().value) {
            segments.push_back(BusSegment{s.x0, s.x1, step.state.data, tip(step.state.data)});
        } else {
            // Nothing new on the bus, so the last segment is stretched over this span.
            segments.back().x1 = s.x1;
        }
    }
    return segments;
}

/// The nibble on the status lines while nAck is low (nibble::decode of the
/// Status read they make; Busy's pin is the inverse of its register bit),
/// or nullopt while one of them is unknown.
std::optional<int> nibbleOn(const LineLevels& levels) {
    // Rebuilds the Status register value from cable levels, because the decoder works on register
    // bits. nAck's own bit stays 0, which fits the moment this is called: just after nAck fell.
    std::uint8_t statusRead = 0;
    for (const std::size_t line : {kLineNError, kLineSelect, kLinePError, kLineBusy}) {
        if (levels[line] == Level::Unknown) {
            return std::nullopt;
        }
        const ConnectorLine& wire = connectorLines()[line];
        // A plain line sets its bit when high, an inverted one when low.
        if ((levels[line] == Level::High) != wire.inverted) {
            statusRead = static_cast<std::uint8_t>(statusRead | wire.bit);
        }
    }
    return nibble::decode(statusRead);
}

/// The bytes the box sent in nibble mode: a nibble at each fall of nAck
/// while the PC holds nAutoFd low, low nibble first; a byte lasts from its
/// low nibble to the release of nAck after its high nibble.
std::vector<BusSegment> replySegments(const LinkWaveform& wave, const std::vector<Span>& spans) {
    // A small state machine over the nAck edges. A negative low means the next fall brings a low
    // nibble; otherwise it brings the high one. Each edge compares a step with the one before it,
    // the first step with the levels before the operation, and a change from or to Unknown is not
    // an edge.
    std::vector<BusSegment> bytes;
    int low = -1; // the low nibble of the byte in progress
    double from = 0;
    bool open = false; // a byte's high nibble seen, its nAck release not yet
    const LineLevels* previous = &wave.beforeLevels;
    for (std::size_t i = 0; i < wave.steps.size(); ++i) {
        const LineLevels& now = wave.steps[i].levels;
        const Span& s = spans[i + 1];
        const bool ackFell = (*previous)[kLineNAck] == Level::High && now[kLineNAck] == Level::Low;
        const bool ackRose = (*previous)[kLineNAck] == Level::Low && now[kLineNAck] == Level::High;
        if (ackFell && now[kLineNAutoFd] == Level::Low) {
            const std::optional<int> nibble = nibbleOn(now);
            if (low < 0) {
                // An unknown nibble leaves low at -1, so the next fall is again taken as a low
                // nibble.
                low = nibble.value_or(-1);
                from = s.x0;
            } else if (nibble) {
                // Low nibble 1 and high nibble 4 give 0x41.
                const auto value = static_cast<std::uint8_t>(low | *nibble << 4);
                // The end is provisional: it is moved to the nAck release below, and stays at the
                // end of this step if the recording stops before that.
                bytes.push_back(
                    BusSegment{from, s.x1, value,
                               fmt::format("reply byte {} {}", bytes.size() + 1, hex(value, 2))});
                low = -1;
                open = true;
            } else {
                // The high nibble could not be read, so the half byte is dropped and no segment is
                // drawn for it.
                low = -1;
            }
        } else if (ackRose && open) {
            // open is set only after a push, so bytes.back() exists. The release that follows a
            // low nibble finds open false and changes nothing.
            bytes.back().x1 = s.x0;
            open = false;
        }
        previous = &now;
    }
    return bytes;
}

/// The step size of the time axis: 1, 2 or 5 times a power of ten ns, at
/// least `minimum`.
std::uint64_t tickStep(double minimum) {
    // Tries 1, 2, 5, 10, 20, 50 and so on until one is large enough: a minimum of 4571 gives 5000.
    std::uint64_t decade = 1;
    while (true) {
        for (const std::uint64_t m : {1U, 2U, 5U}) {
            if (static_cast<double>(decade * m) >= minimum) {
                return decade * m;
            }
        }
        decade *= 10;
    }
}

void drawAxis(std::string& out, const std::vector<Span>& spans, std::uint64_t accessNs, double y) {
    auto put = std::back_inserter(out);
    const double xEnd = spans.back().x1;
    fmt::format_to(put, "<line class='axis' x1='{:.1f}' y1='{:.1f}' x2='{:.1f}' y2='{:.1f}'/>",
                   kLeft, y, xEnd, y);
    fmt::format_to(put, "<text class='name' x='{:.1f}' y='{:.1f}'>µs</text>", kLeft - 8, y + 16);
    // The scale of an ordinary span.
    const Span* plain = &spans.front();
    // Reads back the width of one access from span 0, which layOut draws over exactly one slot.
    const double unit = plain->x1 - plain->x0;
    // Converts the smallest gap in pixels into nanoseconds. At 1000 ns per access and 14 px per
    // access that is 64 * 1000 / 14, about 4571 ns, so ticks come every 5000 ns or 70 px.
    const std::uint64_t step =
        tickStep(kMinTickGap * static_cast<double>(accessNs) / std::max(unit, 1e-9));
    double lastX = -1e9;
    // Ordinary ticks closer than 48 px to the last drawn one are left out so that labels do not
    // run together. The far negative start value lets the first tick through.
    auto tick = [&](double x, std::uint64_t ns, bool force) {
        if (!force && x - lastX < kMinTickGap * 0.75) {
            return;
        }
        fmt::format_to(put,
                       "<line class='axis' x1='{:.1f}' y1='{:.1f}' x2='{:.1f}' y2='{:.1f}'/>"
                       "<text class='mid small' x='{:.1f}' y='{:.1f}'>{}</text>",
                       x, y, x, y + 4, x, y + 16, microseconds(ns));
        lastX = x;
    };
    for (const Span& s : spans) {
        const std::uint64_t from = s.from * accessNs;
        const std::uint64_t to = s.to * accessNs;
        if (s.shortened) {
            // Two slanted strokes: the axis is broken here.
            const double mid = (s.x0 + s.x1) / 2;
            fmt::format_to(put, "<path class='axis' d='M{:.1f} {:.1f}l6 -10M{:.1f} {:.1f}l6 -10'/>",
                           mid - 6, y + 5, mid, y + 5);
            // Forced, because the time jumps across a shortened wait and the reader needs the
            // value where the ordinary scale resumes. It also moves lastX, so ordinary ticks right
            // after it are thinned out.
            tick(s.x1, to, true);
            continue;
        }
        // Rounds up to the next multiple of the step: from 12000 with step 5000 the first tick is
        // 15000. The end is excluded, as a tick exactly on the boundary belongs to the next span.
        for (std::uint64_t t = (from + step - 1) / step * step; t < to; t += step) {
            const double x =
                s.x0 + static_cast<double>(t - from) / static_cast<double>(accessNs) * unit;
            tick(x, t, false);
        }
    }
}

// Opens the svg element and leaves it open; the caller has to append the closing tag. The title
// appears twice, as the document's title element and as the visible bold line.
std::string header(double width, double height, const std::string& title) {
    return fmt::format("<?xml version='1.0' encoding='UTF-8'?>\n"
                       "<svg xmlns='http://www.w3.org/2000/svg' width='{:.0f}' "
                       "height='{:.0f}' viewBox='0 0 {:.0f} {:.0f}'>\n"
                       "<title>{}</title>\n<style>{}</style>\n"
                       "<rect width='100%' height='100%' fill='#ffffff'/>\n"
                       "<text x='8' y='{:.0f}' style='font-weight:bold'>{}</text>\n",
                       width, height, width, height, escaped(title), kStyle, kTitleY,
                       escaped(title));
}

std::string accessText(const sim::Access& a) {
    const char* kind = a.kind == sim::AccessKind::In     ? "In"
                       : a.kind == sim::AccessKind::Out  ? "Out"
                       : a.kind == sim::AccessKind::Read ? "Read"
                                                         : "Write";
    return fmt::format("{} {} = {}", kind, hex(a.address), hex(a.value, 2));
}

/// The width of the picture: the diagram, and room for the text lines.
double pictureWidth(double diagramEnd, const SvgOptions& options, std::size_t legendLength) {
    // The widest of the diagram, the three text lines and a floor of 480 px. size() counts bytes,
    // so a character such as × counts more than once, which only makes the picture slightly wider.
    return std::max({diagramEnd + kRight,
                     8 + kCharWidth * static_cast<double>(options.caption.size()) + kRight,
                     8 + kCharWidth * static_cast<double>(options.title.size()) + kRight,
                     8 + kSmallCharWidth * static_cast<double>(legendLength) + kRight, 480.0});
}

} // namespace

// Everything that depends on the reply is settled first: whether it has a row, how tall the
// picture gets and what the legend says. The header needs the final width and height, so the rows
// are placed before any output is written.
std::string linkSvg(const LinkWaveform& wave, const SvgOptions& options) {
    const std::vector<Span> spans = layOut(wave);
    const auto lines = connectorLines();
    const std::vector<BusSegment> reply = replySegments(wave, spans);

    // Rows: the data bus, the PC's four control lines, a gap, the box's
    // five, and the bytes of a nibble-mode reply when there was one.
    constexpr std::size_t kDataRow = kConnectorLineCount;
    // Both special rows take numbers past the last connector line, so one field can tell them from
    // real lines.
    constexpr std::size_t kReplyRow = kConnectorLineCount + 1;
    struct Row {
        std::string_view name;
        std::size_t line; ///< a connector line, kDataRow or kReplyRow
        double top;
    };
    std::vector<Row> rows;
    double y = kTop;
    rows.push_back(Row{"D0-D7", kDataRow, y});
    for (std::size_t i = kLineNStrobe; i < lines.size(); ++i) {
        // The tops with the constants above: data at 54, control lines at 84, 114, 144 and 174,
        // then nAck at 220 after the extra gap.
        y += i == kLineNAck ? kRowHeight + kGroupGap : kRowHeight;
        rows.push_back(Row{lines[i].name, i, y});
    }
    if (!reply.empty()) {
        y += kRowHeight + kGroupGap;
        rows.push_back(Row{"reply", kReplyRow, y});
    }
    const double rowsBottom = y + kRowHeight;
    const double axisY = rowsBottom + 8;
    const double captionY = axisY + 40;
    const double xEnd = spans.back().x1;
    const std::string legend = fmt::format(
        "Levels on the cable; {} ns per register access; grey: not shown by any access yet; "
        "×N: N identical accesses, drawn shortened{}.",
        options.accessNs, reply.empty() ? "" : "; reply: the bytes read in nibble mode");
    const double width = pictureWidth(xEnd, options, legend.size());
    const double height = captionY + 32;

    std::string out = header(width, height, options.title);
    auto put = std::back_inserter(out);

    // Shortened waits: a shaded band over every row with the count on top.
    for (std::size_t i = 1; i < spans.size(); ++i) {
        const Span& s = spans[i];
        if (!s.shortened) {
            continue;
        }
        const std::uint64_t count = s.to - s.from;
        fmt::format_to(put,
                       "<rect class='short' x='{:.1f}' y='{:.1f}' width='{:.1f}' "
                       "height='{:.1f}'><title>{} x {}: {} µs</title></rect>"
                       "<text class='mid small' x='{:.1f}' y='{:.1f}'>×{}</text>\n",
                       s.x0, kTop - 4, s.x1 - s.x0, rowsBottom - kTop + 8,
                       escaped(accessText(wave.steps[i - 1].run.access)), count,
                       microseconds(count * options.accessNs), (s.x0 + s.x1) / 2, kBandLabelY,
                       count);
    }

    fmt::format_to(put, "<g class='pc'>\n");
    for (const Row& row : rows) {
        // Switches from the PC's group to the box's at the first box line, which changes the wave
        // colour. The group stays open for the reply row too and is closed after the loop.
        if (row.line == kLineNAck) {
            fmt::format_to(put, "</g>\n<g class='box'>\n");
        }
        fmt::format_to(put, "<g class='row' id='row-{}'>", row.name);
        fmt::format_to(put, "<text class='name' x='{:.1f}' y='{:.1f}'>{}</text>", kLeft - 8,
                       row.top + (kHigh + kLow) / 2 + 4, row.name);
        fmt::format_to(put,
                       "<line class='grid' x1='{:.1f}' y1='{:.1f}' x2='{:.1f}' "
                       "y2='{:.1f}'/>",
                       kLeft, row.top + kRowHeight - 1, xEnd, row.top + kRowHeight - 1);
        if (row.line == kDataRow) {
            // The helper appends to the same string as put. Mixing the two is sound because a back
            // inserter holds the string itself and not a position in it.
            drawBus(out, dataSegments(wave, spans), row.top, false);
        } else if (row.line == kReplyRow) {
            drawBus(out, reply, row.top, true);
        } else {
            drawLine(out, spans, levelsOf(wave, row.line), row.top);
        }
        fmt::format_to(put, "</g>\n");
    }
    fmt::format_to(put, "</g>\n");
    fmt::format_to(put, "<text class='small' x='8' y='{:.1f}'>PC</text>", rows[0].top + kLow);
    // Index 5 is the first box row because the data row and four control lines come before it;
    // adding a row above means changing this number.
    fmt::format_to(put, "<text class='small' x='8' y='{:.1f}'>box</text>\n", rows[5].top + kLow);

    drawAxis(out, spans, options.accessNs, axisY);
    fmt::format_to(put, "\n<text x='8' y='{:.1f}'>{}</text>\n", captionY, escaped(options.caption));
    fmt::format_to(put, "<text class='small' x='8' y='{:.1f}'>{}</text>\n</svg>\n", captionY + 18,
                   escaped(legend));
    return out;
}

// Joins neighbouring single accesses to one area into cells, then draws the cells from left to
// right. Cell width follows the text, so unlike in linkSvg x is not a time scale and each cell
// carries its start time instead.
std::string windowSvg(std::uint32_t window, const sim::Runs& runs, const SvgOptions& options) {
    // Window 0xD00, for example, begins at address 0xD0000.
    const std::uint32_t base = window * 256;
    struct Cell {
        std::string head;  ///< "W 0x00D" / "R 0x200-0x202"
        std::string value; ///< "03" / "01 02 03" / "00 ×2097151"
        std::string role;
        bool write = false;
        std::uint64_t first = 0; ///< index of the first access
    };
    std::vector<Cell> cells;
    std::uint64_t index = 0;
    std::uint32_t lastOffset = 0;
    int lastGroup = 0;
    std::size_t grouped = 0; // bytes in the last cell's group
    for (const sim::Run& run : runs) {
        const sim::Access& a = run.access;
        const bool write = a.kind == sim::AccessKind::Write;
        // The lower bound is tested first because the subtraction is unsigned and would wrap for
        // an address below the window.
        const bool inside = a.address >= base && a.address - base < sim::Card::kWindowSize;
        const std::uint32_t offset = inside ? a.address - base : 0;
        // Key 0 keeps an access in a cell of its own: one outside the window, one repeated in a
        // run, or a byte without a group.
        const int group = inside && run.count == 1 ? windowGroup(offset) : 0;
        // Joining needs the same area, the same direction and the very next offset, so reading a
        // buffer again from its start opens a new cell.
        if (group != 0 && group == lastGroup && !cells.empty() && cells.back().write == write &&
            offset == lastOffset + 1) {
            Cell& c = cells.back();
            // Cuts off an earlier range end before adding the new one: "R 200" becomes "R 200-201"
            // and then "R 200-202".
            const std::size_t at = c.head.find('-');
            c.head = fmt::format("{}-{:03X}",
                                 at == std::string::npos ? c.head : c.head.substr(0, at), offset);
            ++grouped;
            // The cell lists six bytes and one ellipsis, so a full level buffer stays readable;
            // the count in the role still grows.
            if (grouped <= 6) {
                c.value += fmt::format(" {:02X}", a.value);
            } else if (grouped == 7) {
                c.value += " …";
            }
            // Works back to the first offset of the group: at offset 0x202 with three bytes it is
            // 0x202 + 1 - 3 = 0x200.
            c.role = fmt::format("{} bytes from offset {}", grouped,
                                 hex(offset + 1 - static_cast<std::uint32_t>(grouped), 3));
        } else {
            Cell c;
            c.write = write;
            c.first = index;
            c.head = inside ? fmt::format("{} {:03X}", write ? 'W' : 'R', offset)
                            : fmt::format("{} {}", write ? 'W' : 'R', hex(a.address));
            c.value = fmt::format("{:02X}", a.value);
            if (run.count > 1) {
                c.value += fmt::format(" ×{}", run.count);
            }
            c.role = inside ? windowRole(offset) : "outside this card's window";
            cells.push_back(std::move(c));
            grouped = 1;
        }
        // Updated for every run, also for one that got its own cell, so that a byte in between
        // ends the group before it.
        lastGroup = group;
        lastOffset = offset;
        // Counts accesses and not runs, since the time under a cell is derived from it.
        index += run.count;
    }

    constexpr double kCellTop = kTop + 4;
    constexpr double kCellHeight = 40;
    constexpr double kCellGap = 4;
    // The cells go into a separate string because the header needs the picture's width, known only
    // once the last cell is placed.
    std::string body;
    auto put = std::back_inserter(body);
    double x = kLeft;
    for (const Cell& c : cells) {
        // The 12 px are the 6 px margins left and right of the longer text; the minimum leaves
        // room for the time below.
        const double w = std::max(
            48.0, kCharWidth * static_cast<double>(std::max(c.head.size(), c.value.size())) + 12);
        // The first access is labelled with one access time and not 0: at 1000 ns, a cell whose
        // first is 0 shows 1 and one whose first is 4 shows 5.
        fmt::format_to(put,
                       "<g><title>{} {}</title><rect class='{}' x='{:.1f}' y='{:.1f}' "
                       "width='{:.1f}' height='{:.1f}' rx='3'/>"
                       "<text x='{:.1f}' y='{:.1f}'>{}</text><text x='{:.1f}' y='{:.1f}'>{}</text>"
                       "<text class='small' x='{:.1f}' y='{:.1f}'>{}</text></g>\n",
                       c.write ? "write" : "read", escaped(c.role), c.write ? "write" : "read", x,
                       kCellTop, w, kCellHeight, x + 6, kCellTop + 16, escaped(c.head), x + 6,
                       kCellTop + 32, escaped(c.value), x, kCellTop + kCellHeight + 14,
                       microseconds((c.first + 1) * options.accessNs));
        x += w + kCellGap;
    }
    const double captionY = kCellTop + kCellHeight + 44;
    const std::string legend =
        fmt::format("Window accesses in order: W write, R read, offset, value; ×N: N identical "
                    "accesses; under each its start in µs at {} ns per access.",
                    options.accessNs);
    // x is now the right end of the last cell plus its gap; the rest is appended in document order
    // down to the closing tag.
    std::string out = header(pictureWidth(x, options, legend.size()), captionY + 32, options.title);
    auto head = std::back_inserter(out);
    fmt::format_to(head, "<text class='name' x='{:.1f}' y='{:.1f}'>window</text>", kLeft - 8,
                   kCellTop + 16);
    fmt::format_to(head, "<text class='name' x='{:.1f}' y='{:.1f}'>{}</text>\n", kLeft - 8,
                   kCellTop + 32, hex(window));
    fmt::format_to(head, "<g class='row' id='row-window'>\n{}</g>\n", body);
    fmt::format_to(head, "<text x='8' y='{:.1f}'>{}</text>\n", captionY, escaped(options.caption));
    fmt::format_to(head, "<text class='small' x='8' y='{:.1f}'>{}</text>\n</svg>\n", captionY + 18,
                   escaped(legend));
    return out;
}

} // namespace lumenio::tool
