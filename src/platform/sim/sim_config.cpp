/*
 * Turns environment variables into the simulator's configuration: boxes, cards, reply settings and
 * the starting input. readConfig gets each value through a caller's lookup, wrapped so that
 * overlong values count as unset, and hands the two list variables to a shared comma splitter. A
 * bad value never stops the reading: it is skipped, the setting keeps what it had, and a Warner
 * adds a line to the configuration's warnings. replyFields later repacks the reply settings into
 * the form the simulated box takes.
 */
#include "sim_config.hpp"

#include <lumenio/registers.hpp>
#include <lumenio/sim/bus.hpp>
#include <lumenio/sim/card.hpp>
#include <lumenio/text.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

namespace lumenio::platform::sim_ {

namespace {

namespace sim = lumenio::sim;

// Window numbers count steps of this many bytes. A size in bytes has to be divided by it before it
// can be compared with numbers such as 0xD00.
constexpr std::uint32_t kWindowUnit = 0x100;
/// Lines one variable may give before the rest are only counted, so that a
/// long bad value cannot flood standard error.
constexpr std::size_t kLinesPerVariable = 4;

// Takes the lowest four bits first and puts each digit in front: 0x378 grows as "8", "78", "378".
// The loop body runs before the test, so 0 gives "0x0" and not a bare "0x". There is no padding.
std::string hex(std::uint32_t value) {
    constexpr std::string_view digits = "0123456789ABCDEF";
    std::string text;
    do {
        text.insert(text.begin(), digits[value & 0xFU]);
        value >>= 4U;
    } while (value != 0);
    return "0x" + text;
}

std::string quoted(std::string_view text) {
    // Appended, not "'" + ...: GCC 12 at -O3 takes the insert at the front
    // for an overlapping copy (-Wrestrict).
    std::string out(1, '\'');
    // The parameter does not hide the namespace of the same name here: a name before :: is looked
    // up among namespaces and types only.
    out += text::shown(text);
    out += '\'';
    return out;
}

/// The warnings of one variable.
class Warner {
  public:
    // Keeps a reference to the lines and a view of the name, so both must outlive the Warner.
    Warner(std::vector<std::string>& lines, std::string_view variable)
        : lines_(lines), variable_(variable) {}
    // Neither copied nor moved, because each object writes its own summary when it dies and a
    // second one would repeat it.
    Warner(const Warner&) = delete;
    Warner& operator=(const Warner&) = delete;
    Warner(Warner&&) = delete;
    Warner& operator=(Warner&&) = delete;
    // The summary comes last because it waits for the end of the scope. Six bad entries give four
    // lines and then "2 more entries ignored". The Warner must therefore be gone before the lines
    // are handed on.
    ~Warner() {
        if (dropped_ > 0) {
            lines_.push_back(prefix() + std::to_string(dropped_) + " more " +
                             (dropped_ == 1 ? "entry" : "entries") + " ignored");
        }
    }

    /// `why` names the value and what is wrong with it.
    void operator()(const std::string& why) {
        if (count_ < kLinesPerVariable) {
            lines_.push_back(prefix() + why + "; ignored");
        } else {
            ++dropped_;
        }
        ++count_;
    }

  private:
    [[nodiscard]] std::string prefix() const {
        return "lumenio-sim: " + std::string(variable_) + ": ";
    }

    std::vector<std::string>& lines_;
    std::string_view variable_;
    // Counts every problem, dropped ones too. It is tested before it is raised, so the printed
    // ones see 0 to 3.
    std::size_t count_ = 0;
    std::size_t dropped_ = 0;
};

/// The comma-separated entries of a list variable, each passed to `take`
/// after it was read as a number; entries that are not numbers are warned
/// about. Unset: `fallback`; "none" or empty: no entries.
template <typename Take>
void forEachNumber(const EnvLookup& lookup, const char* variable, std::string_view fallback,
                   std::vector<std::string>& lines, Take take) {
    // A null also comes from readConfig's wrapper for an overlong value, so such a list takes its
    // fallback, while a variable set to an empty string gives an empty list.
    const char* set = lookup(variable);
    const std::string_view text = set != nullptr ? std::string_view(set) : fallback;
    if (text.empty() || text == "none") {
        return;
    }
    // One Warner serves the whole list, so the limit holds for the variable and not for each
    // entry.
    Warner warn(lines, variable);
    std::size_t start = 0;
    for (;;) {
        // The entry is handled before the test for npos, so the last one is not lost. In "0x378,"
        // the comma is at 5, start becomes 6, which equals the size, and substr still allows that:
        // the result is an empty entry, which is warned about.
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        const std::string_view item = text.substr(start, end - start);
        if (item.empty()) {
            warn("an empty entry");
        } else if (const std::optional<std::uint32_t> value = text::parseCNumber(item)) {
            take(item, *value, warn);
        } else {
            warn(quoted(item) + " is not a number (write 0x378, 888 or 01570)");
        }
        if (comma == std::string_view::npos) {
            return;
        }
        start = comma + 1;
    }
}

std::vector<std::uint16_t> readBoxes(const EnvLookup& lookup, std::vector<std::string>& lines) {
    std::vector<std::uint16_t> boxes;
    forEachNumber(lookup, "LUMENIO_SIM_BOXES", "0x378", lines,
                  [&](std::string_view item, std::uint32_t value, Warner& warn) {
                      // Compares the full 32-bit value, so 0x10378 is refused and not cut down to
                      // 0x378. What is stored comes from the table. Duplicates are found by value:
                      // in "0x378,888" the second entry names the same box again.
                      const auto* const base = std::ranges::find(sim::PortBus::kBases, value);
                      if (base == sim::PortBus::kBases.end()) {
                          warn(quoted(item) +
                               " is not a parallel-port base (0x378, 0x278 or 0x3BC)");
                      } else if (std::ranges::find(boxes, *base) != boxes.end()) {
                          warn(quoted(item) + " names the box at " + hex(*base) + " again");
                      } else {
                          boxes.push_back(*base);
                      }
                  });
    return boxes;
}

std::vector<std::uint32_t> readCards(const EnvLookup& lookup, std::vector<std::string>& lines) {
    // A card's size in window numbers, which lets the overlap test work on the numbers as written.
    constexpr std::uint32_t span = sim::Card::kWindowSize / kWindowUnit;
    std::vector<std::uint32_t> cards;
    forEachNumber(
        lookup, "LUMENIO_SIM_CARDS", "0xD00", lines,
        [&](std::string_view item, std::uint32_t window, Warner& warn) {
            if (window < lumenio::window::kFirstNumber || window > lumenio::window::kLastNumber) {
                warn(quoted(item) + " is not a card window (0xA00-0xFF9)");
                return;
            }
            // A card answers on all of its window: two windows closer than
            // that would share bytes, and the first card would answer for
            // the second one's requests.
            const auto other = std::ranges::find_if(cards, [&](std::uint32_t taken) {
                // Subtracts the smaller from the larger because the numbers are unsigned: 0xD00 -
                // 0xD04 would wrap to 0xFFFFFFFC and look far apart.
                return (window > taken ? window - taken : taken - window) < span;
            });
            if (other == cards.end()) {
                cards.push_back(window);
            } else if (*other == window) {
                // An equal window has distance 0 and is found by the same search. Accepted windows
                // lie at least span apart, so no other card can match ahead of the equal one.
                warn(quoted(item) + " names the card at window " + hex(window) + " again");
            } else {
                warn(quoted(item) + " overlaps the card at window " + hex(*other) + " (a card's " +
                     "window is " + hex(sim::Card::kWindowSize) + " bytes)");
            }
        });
    return cards;
}

// Refuses the space, control characters and DEL. Bytes from 0x80 up fail as well, whether char is
// signed (below ' ') or unsigned (above 0x7F).
bool printable(char c) {
    return c > ' ' && c < '\x7F';
}

} // namespace

sim::ReplyFields SimConfig::replyFields() const {
    sim::ReplyFields fields;
    fields.extended = extended;
    fields.fastLink = fastLink;
    fields.identDigits = identDigits;
    fields.versionMajor = version[0];
    fields.versionMinorHigh = version[1];
    fields.versionMinorLow = version[2];
    return fields;
}

// Each variable is looked up once, so an overlong value is reported once. Warnings follow the
// order of the reads below.
SimConfig readConfig(const EnvLookup& environment) {
    SimConfig config;
    std::vector<std::string>& lines = config.warnings;
    // A value longer than any of them can need is not read at all (its
    // items would be gathered first): it is ignored as if it were not set.
    const EnvLookup lookup = [&](const char* variable) -> const char* {
        const char* set = environment(variable);
        if (set != nullptr) {
            // A value of exactly kMaxValueBytes still passes.
            if (const std::size_t length = std::strlen(set); length > kMaxValueBytes) {
                Warner(lines, variable)("a value of " + std::to_string(length) +
                                        " bytes, more than the " + std::to_string(kMaxValueBytes) +
                                        " any of these variables needs");
                return nullptr;
            }
        }
        return set;
    };
    config.boxes = readBoxes(lookup, lines);
    config.cards = readCards(lookup, lines);

    if (const char* set = lookup("LUMENIO_SIM_FAST_LINK"); set != nullptr) {
        const std::string_view text(set);
        // "1" turns on the extended reply too. "0" and an empty value change nothing, and the box
        // id below can still turn the extended reply on without the fast link.
        if (text == "1") {
            config.fastLink = true;
            config.extended = true;
        } else if (!text.empty() && text != "0") {
            Warner(lines, "LUMENIO_SIM_FAST_LINK")(quoted(text) +
                                                   " is neither 1 (fast link) nor 0 (none)");
        }
    }
    if (const char* set = lookup("LUMENIO_SIM_BOX_ID"); set != nullptr) {
        const std::string_view digits(set);
        // The digits stay text, so "00042" keeps its zeros. A valid id also switches on the
        // extended reply that carries it.
        if (digits.size() == 5 &&
            std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
            config.extended = true;
            config.identDigits = digits;
        } else {
            Warner(lines, "LUMENIO_SIM_BOX_ID")(quoted(digits) + " is not five digits");
        }
    }
    if (const char* set = lookup("LUMENIO_SIM_BOX_VERSION"); set != nullptr) {
        const std::string_view text(set);
        // The length is tested first, which makes the indexes valid. "2.34" is stored as '2', '3',
        // '4' without the dot. The characters need not be digits.
        if (text.size() == 4 && text[1] == '.' && printable(text[0]) && printable(text[2]) &&
            printable(text[3])) {
            config.version = {text[0], text[2], text[3]};
        } else {
            Warner(lines, "LUMENIO_SIM_BOX_VERSION")(quoted(text) + " is not M.mm (as 2.34)");
        }
    }
    if (const char* set = lookup("LUMENIO_SIM_INPUT"); set != nullptr) {
        Warner warn(lines, "LUMENIO_SIM_INPUT");
        text::FrameBuilder builder;
        for (const std::string_view item : text::frameItems(set)) {
            // An empty string from apply means the item was taken. A refused item is reported and
            // the later ones are still applied.
            if (std::string why = builder.apply(item); !why.empty()) {
                warn(why);
            }
        }
        // Done once after the loop, so highest reflects all the items. The input is replaced
        // whenever the variable is set, even if each item was refused.
        config.input = text::toBytes(builder.frame(), builder.frame().highest);
    }
    return config;
}

} // namespace lumenio::platform::sim_
