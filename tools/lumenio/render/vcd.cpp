/*
 * Writes a LinkWaveform out as Value Change Dump text in one pass: the header and wire
 * declarations, the levels before the operation at time 0, then a time stamp and the changed lines
 * for each step that alters the cable. Declarations and value lines are tied together only by a
 * line's index in connectorLines(), from which its identifier code is made.
 */
#include "render/vcd.hpp"

#include <fmt/format.h>

#include <iterator>

namespace lumenio::tool {

namespace {

/// The identifier code of line `i`: one letter each (no `$` or `#`, which
/// some readers take for a keyword or a time stamp).
char code(std::size_t i) {
    // The 17 connector lines take the codes 'a' (D0) to 'q' (nError); beyond 26 lines the codes
    // would run out of letters.
    return static_cast<char>('a' + i);
}

char value(Level level) {
    switch (level) {
    case Level::Low:
        return '0';
    case Level::High:
        return '1';
    case Level::Unknown:
        break;
    }
    return 'x';
}

} // namespace

// Pads to at least three hex digits, so 0x78 gives lpt_078.
std::string vcdScope(std::uint16_t base) {
    return fmt::format("lpt_{:03x}", base);
}

std::string vcdText(const LinkWaveform& wave, const VcdOptions& options) {
    std::string out;
    auto put = std::back_inserter(out);
    fmt::format_to(put, "$version {} $end\n",
                   options.version.empty() ? "lumenio" : options.version);
    fmt::format_to(put,
                   "$comment\n"
                   "  {}\n"
                   "  Levels on the cable, as a logic analyser clipped onto it records them, not\n"
                   "  register bits: the port inverts nStrobe, nAutoFd and nSelectIn between\n"
                   "  Control register bit and pin, and Busy between pin and Status bit 7.\n"
                   "  D0-D7, nStrobe, nAutoFd, nInit and nSelectIn are driven by the PC, the\n"
                   "  other lines by the box. Each register access lasts {} ns; a PC line\n"
                   "  changes when the write that sets it begins, a box line when a Status read\n"
                   "  first shows its new value. Time 0 is the link before the operation; x marks\n"
                   "  a line no access has shown yet.\n"
                   "$end\n",
                   options.title, options.accessNs);
    fmt::format_to(put, "$timescale 1 ns $end\n");
    fmt::format_to(put, "$scope module {} $end\n", vcdScope(wave.base));
    const auto lines = connectorLines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        fmt::format_to(put, "$var wire 1 {} {} $end\n", code(i), lines[i].name);
    }
    fmt::format_to(put, "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
    LineLevels now = wave.beforeLevels;
    for (std::size_t i = 0; i < now.size(); ++i) {
        fmt::format_to(put, "{}{}\n", value(now[i]), code(i));
    }
    fmt::format_to(put, "$end\n");
    for (std::size_t s = 0; s < wave.steps.size(); ++s) {
        const LineLevels& next = wave.steps[s].levels;
        // A run that leaves every level as it was gets no time stamp, and `now` needs no update
        // because it already equals `next`.
        if (next == now) {
            continue;
        }
        // The first step starts at access time 1, so with accessNs 1000 it is stamped #1000, after
        // the initial values at #0.
        fmt::format_to(put, "#{}\n", wave.startOf(s) * options.accessNs);
        for (std::size_t i = 0; i < next.size(); ++i) {
            if (next[i] != now[i]) {
                fmt::format_to(put, "{}{}\n", value(next[i]), code(i));
            }
        }
        now = next;
    }
    // This stamp carries no change; it gives the last levels their full length. Five accesses at
    // 1000 ns end at #6000.
    fmt::format_to(put, "#{}\n", wave.end() * options.accessNs);
    return out;
}

} // namespace lumenio::tool
