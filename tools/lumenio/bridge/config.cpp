/*
 * Turns text into checked mappings of interfaces to universes, from a configuration file or from a
 * single --map argument. Both forms start a mapping as a copy of the caller's defaults and set its
 * port and keys through the same helpers, so a value has the same limits in either. The helpers
 * return a problem as text, and the caller throws it as a ConfigError with the place in front,
 * FILE:LINE or the --map text. Rules that span several mappings are checked last, when all of them
 * are known.
 */
#include "bridge/config.hpp"

#include "cli/port_argument.hpp"
#include "render/port_kind.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

namespace lumenio::bridge {

namespace {

// Used only in the message for an unknown key; a key added to setInterfaceKey has to be added here
// by hand.
constexpr const char* kInterfaceKeys = "universe, input-universe, on-loss, loss-timeout, "
                                       "max-rate, channels, drive-parameter, sim-absent-until";
constexpr const char* kBridgeKeys = "ola-port, stats-interval, status-socket, sim";

// Strips carriage returns as well as blanks, so files with CRLF line ends parse the same. The
// result is a view into the argument and lives no longer than the text behind it.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

/// A whole unsigned decimal number within [low, high].
std::optional<std::uint64_t> wholeNumber(std::string_view text, std::uint64_t low,
                                         std::uint64_t high) {
    // from_chars takes no sign or leading blank for an unsigned type and reports overflow through
    // `ec`, so '-1', '+1' and a number beyond 64 bits are refused.
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Comparing `end` with the end of the text refuses trailing characters: '12x' parses as 12 but
    // stops one character early.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
        value > high) {
        return std::nullopt;
    }
    return value;
}

/// A finite decimal number within [low, high].
std::optional<double> realNumber(std::string_view text, double low, double high) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also reads 'inf' and 'nan'. A NaN compares false with both limits and would slip
    // through the range test, hence isfinite.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value) || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

/// Sets one key of an interface's mapping. Returns the problem and its fix,
/// or an empty string when the value was taken.
std::string setInterfaceKey(BridgeOptions& o, std::string_view key, std::string_view value) {
    // Each branch checks the value before it stores anything, so options are left as they were
    // when a problem is returned.
    if (key == "universe" || key == "input-universe") {
        // The upper limit is the largest 32-bit unsigned number, so the casts below lose nothing.
        const auto n = wholeNumber(value, 0, 4294967295U);
        if (!n) {
            return fmt::format("{} '{}' is not a universe number (fix: a whole number, 0 to "
                               "4294967295)",
                               key, value);
        }
        if (key == "universe") {
            o.universe = static_cast<unsigned>(*n);
        } else {
            // Storing a number, 0 included, is what gives the mapping an input universe; without
            // the key it keeps that of the defaults.
            o.inputUniverse = static_cast<unsigned>(*n);
        }
    } else if (key == "on-loss") {
        if (value != "hold" && value != "blackout") {
            return fmt::format("on-loss '{}' is unknown (fix: hold or blackout)", value);
        }
        o.onLoss = value == "blackout" ? OnLoss::Blackout : OnLoss::Hold;
    } else if (key == "loss-timeout") {
        const auto s = realNumber(value, 0.1, 3600.0);
        if (!s) {
            return fmt::format("loss-timeout '{}' is not a number of seconds from 0.1 to 3600 "
                               "(fix: e.g. 2.5)",
                               value);
        }
        // Rounded to whole milliseconds as for the --loss-timeout option, so 2.5 gives 2500 ms
        // from either source.
        o.lossTimeout = std::chrono::milliseconds(std::lround(*s * 1000.0));
    } else if (key == "max-rate") {
        // The limits are the constants shared with --max-rate, but the message spells them out, so
        // a change of the constants needs the text changed too.
        const auto r = realNumber(value, kMinMaxRate, kMaxMaxRate);
        if (!r) {
            return fmt::format("max-rate '{}' is not a number of frames a second from 0.1 to "
                               "1000 (fix: e.g. 44)",
                               value);
        }
        o.maxRate = *r;
    } else if (key == "channels") {
        const auto n = wholeNumber(value, 1, 512);
        if (!n) {
            return fmt::format("channels '{}' is not a channel count (fix: 1 to 512)", value);
        }
        o.channelCount = static_cast<std::int32_t>(*n);
    } else if (key == "drive-parameter") {
        const auto n = wholeNumber(value, 0, 255);
        if (!n) {
            return fmt::format("drive-parameter '{}' is not a byte (fix: 0 to 255)", value);
        }
        o.driveParameter = static_cast<std::int32_t>(*n);
    } else if (key == "sim-absent-until") {
        // Only the form of the path is checked. Whether the interface is simulated at all is
        // checked by the bridge command, since `sim` may come later in the file.
        if (value.empty() || value.front() != '/') {
            return fmt::format("sim-absent-until '{}' is not an absolute path (fix: e.g. "
                               "/tmp/box-appears)",
                               value);
        }
        o.simAbsentUntil = std::string(value);
    } else {
        return fmt::format("unknown key '{}' (fix: one of {})", key, kInterfaceKeys);
    }
    return {};
}

// Sets one key of the [bridge] section, with the same contract as setInterfaceKey: an empty string
// when the value was taken, otherwise the problem and its fix.
std::string setBridgeKey(BridgeSettings& s, std::string_view key, std::string_view value) {
    if (key == "ola-port") {
        const auto n = wholeNumber(value, 1, 65535);
        if (!n) {
            return fmt::format("ola-port '{}' is not a port (fix: 1 to 65535; olad's is 9010)",
                               value);
        }
        s.olaPort = static_cast<std::uint16_t>(*n);
    } else if (key == "stats-interval") {
        const auto n = wholeNumber(value, 0, 86'400'000);
        if (!n) {
            return fmt::format("stats-interval '{}' is not a number of milliseconds (fix: 0 to "
                               "86400000; 0 for none)",
                               value);
        }
        s.statsInterval = std::chrono::milliseconds(*n);
    } else if (key == "status-socket") {
        // An empty value is let through on purpose and stored as an empty path, which the bridge
        // command treats as no socket asked for.
        if (!value.empty() && value.front() != '/') {
            return fmt::format("status-socket '{}' is not an absolute path (fix: e.g. "
                               "/run/lumenio/bridge.sock, or empty for none)",
                               value);
        }
        s.statusSocket = std::string(value);
    } else if (key == "sim") {
        if (value != "yes" && value != "no") {
            return fmt::format("sim '{}' is neither yes nor no (fix: yes or no)", value);
        }
        s.sim = value == "yes";
    } else {
        return fmt::format("unknown key '{}' in [bridge] (fix: one of {})", key, kBridgeKeys);
    }
    return {};
}

/// A mapping's port as a section names it, or the problem.
std::string setPort(BridgeOptions& o, std::string_view text) {
    const auto port = tool::parsePort(text);
    if (!port) {
        return tool::portError(text) + " (fix: a parallel-port base 0x378, 0x278, 0x3BC or a "
                                       "card window 0xA00-0xFF9)";
    }
    o.port = *port;
    // A port without a parallel-port base index is a card window: 0x378 gives false, 0xD00 gives
    // true.
    o.card = !tool::baseIndex(*port).has_value();
    return {};
}

} // namespace

// Goes through the text line by line, with `section` saying where a key belongs, and stops at the
// first problem. `name` is used only for messages and for each mapping's `where`. A result without
// mappings is not an error here.
BridgeConfig parseConfig(std::string_view text, const std::string& name,
                         const BridgeOptions& defaults) {
    BridgeConfig config;
    // Seeds the bridge-wide settings from the command line, so a file without a [bridge] section,
    // or without one of these keys, keeps what the caller gave.
    config.settings.olaPort = defaults.olaPort;
    config.settings.statsInterval = defaults.statsInterval;
    config.settings.sim = defaults.sim;
    enum class Section { None, Bridge, Interface };
    Section section = Section::None;
    bool bridgeSeen = false;
    std::set<std::string, std::less<>> keys; // of the current section
    int number = 0;
    // Always throws. The code after each call relies on that, for instance when it cuts a line at
    // an '=' that has been shown to exist.
    const auto fail = [&](const std::string& problem) {
        throw ConfigError(fmt::format("{}:{}: {}", name, number, problem));
    };
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const std::string_view line = trim(text.substr(0, newline));
        // Steps past the line end, or to the end of the text when the last line has none. `line`
        // stays valid because only the view moves, not the characters.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        ++number;
        // Comments are recognised only at the start of a line. In `universe = 1 # stage` the value
        // is '1 # stage', which is refused as a number.
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            if (line.back() != ']') {
                fail("a section header ends with ']' (fix: e.g. [interface 0x378])");
            }
            // A lone '[' has already failed the test for ']', so the line has at least two
            // characters and size() - 2 cannot wrap.
            const std::string_view head = trim(line.substr(1, line.size() - 2));
            // Duplicates are looked for within one section, so two interfaces may each set
            // `universe`.
            keys.clear();
            if (head == "bridge") {
                if (bridgeSeen) {
                    fail("a second [bridge] section (fix: one [bridge] section at most)");
                }
                bridgeSeen = true;
                section = Section::Bridge;
            } else if (head.starts_with("interface ") || head.starts_with("interface\t")) {
                // The mapping remembers the line of its header, so that a conflict found later can
                // name both places. Since `head` is trimmed, something follows the ten characters
                // of 'interface ' and the port text is not empty: 'interface 0x378' leaves
                // '0x378'.
                Mapping m{defaults, fmt::format("{}:{}", name, number)};
                const std::string problem = setPort(m.options, trim(head.substr(10)));
                if (!problem.empty()) {
                    fail(problem);
                }
                config.mappings.push_back(std::move(m));
                section = Section::Interface;
            } else {
                fail(fmt::format("unknown section [{}] (fix: [bridge] or [interface PORT])", head));
            }
            continue;
        }
        // Splits at the first '=', so a value such as a path may contain further ones.
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            fail(fmt::format("'{}' is neither a section nor KEY = VALUE (fix: e.g. universe = 1)",
                             line));
        }
        const std::string_view key = trim(line.substr(0, equals));
        const std::string_view value = trim(line.substr(equals + 1));
        if (key.empty()) {
            fail("a value without a key (fix: KEY = VALUE)");
        }
        if (section == Section::None) {
            fail(fmt::format("'{}' outside a section (fix: put it under [bridge] or "
                             "[interface PORT])",
                             key));
        }
        if (!keys.emplace(key).second) {
            fail(fmt::format("'{}' is set twice in this section (fix: keep one)", key));
        }
        // back() is the mapping of the current section: its header adds the mapping before it
        // switches `section` to Interface.
        const std::string problem =
            section == Section::Bridge
                ? setBridgeKey(config.settings, key, value)
                : setInterfaceKey(config.mappings.back().options, key, value);
        if (!problem.empty()) {
            fail(problem);
        }
    }
    // Done after the last line because [bridge] may stand below the interface sections; copying
    // these values at each header would miss keys that follow it.
    for (Mapping& m : config.mappings) {
        m.options.olaPort = config.settings.olaPort;
        m.options.statsInterval = config.settings.statsInterval;
        m.options.sim = config.settings.sim;
    }
    checkMappings(config.mappings);
    return config;
}

BridgeConfig readConfigFile(const std::string& path, const BridgeOptions& defaults) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ConfigError(fmt::format("{}: cannot be read: {} (fix: the path of a readable "
                                      "file, e.g. {})",
                                      path, std::generic_category().message(errno),
                                      kDefaultConfigPath));
    }
    // A configuration is a few lines: anything beyond 1 MiB is not one.
    constexpr std::size_t kMaxBytes = 1 << 20;
    std::string text;
    // One byte more than allowed, so that a longer file shows itself without being read whole:
    // exactly 1,048,576 bytes pass, while 1,048,577 or more fill the buffer and are refused.
    text.resize(kMaxBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Cuts the buffer to what was read. A shorter file ends the read early and sets the stream's
    // fail bit, which is the normal case here and no error.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxBytes) {
        throw ConfigError(fmt::format("{}: longer than 1 MiB (fix: a configuration of a few "
                                      "lines)",
                                      path));
    }
    return parseConfig(text, path, defaults);
}

// Takes one --map argument apart at its commas. In '0x278=2,on-loss=blackout' the first item gives
// port 0x278 and universe 2, the second sets the loss behaviour. Nothing is trimmed, so a blank
// after a comma becomes part of the key and makes it unknown. Conflicts with other mappings are
// left to checkMappings.
Mapping parseMapSpec(std::string_view mapping, const BridgeOptions& defaults) {
    Mapping m{defaults, fmt::format("--map {}", mapping)};
    const auto fail = [&](const std::string& problem) {
        throw ConfigError(fmt::format("--map {}: {}", mapping, problem));
    };
    std::string_view rest = mapping;
    bool first = true;
    while (true) {
        const auto comma = rest.find(',');
        // Without a further comma the length is npos and the item is all that is left. A trailing
        // comma leaves an empty item, which has no '=' and is refused.
        const std::string_view item = rest.substr(0, comma);
        const auto equals = item.find('=');
        if (equals == std::string_view::npos) {
            fail(fmt::format("'{}' is not KEY=VALUE (fix: PORT=UNIVERSE then ,KEY=VALUE, e.g. "
                             "0x278=2,on-loss=blackout)",
                             item));
        }
        const std::string_view key = item.substr(0, equals);
        const std::string_view value = item.substr(equals + 1);
        std::string problem;
        // The first item has a port where the others have a key, and its value is a universe,
        // checked by the same code as the `universe` key of a file.
        if (first) {
            problem = setPort(m.options, key);
            if (problem.empty()) {
                problem = setInterfaceKey(m.options, "universe", value);
            }
        } else if (key == "sim-absent-until") {
            problem = "sim-absent-until is a key of the configuration file only (fix: --config)";
        } else {
            problem = setInterfaceKey(m.options, key, value);
        }
        if (!problem.empty()) {
            fail(problem);
        }
        first = false;
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    return m;
}

// Throws at the first conflict and changes nothing. An empty list passes.
void checkMappings(const std::vector<Mapping>& mappings) {
    for (auto a = mappings.begin(); a != mappings.end(); ++a) {
        const BridgeOptions& x = a->options;
        // A mapping that feeds its own output universe would get its captured input back as
        // output.
        if (x.inputUniverse && *x.inputUniverse == x.universe) {
            throw ConfigError(fmt::format("{}: interface 0x{:X} has universe {} as its output "
                                          "and its input (fix: an input universe of its own)",
                                          a->where, x.port, x.universe));
        }
        // Comparing only with earlier mappings meets each pair once, and the message blames the
        // later one while pointing at the earlier.
        for (auto b = mappings.begin(); b != a; ++b) {
            const BridgeOptions& y = b->options;
            if (x.port == y.port) {
                throw ConfigError(fmt::format("{}: interface 0x{:X} is already mapped at {} "
                                              "(fix: one mapping per interface)",
                                              a->where, x.port, b->where));
            }
            // Two interfaces may show one universe; an input universe is
            // written by one interface and read by none of the bridge's.
            const auto clash = [&](unsigned universe, const Mapping& other) {
                throw ConfigError(fmt::format("{}: universe {} is already used by interface "
                                              "0x{:X} at {} (fix: an input universe of its own, "
                                              "not an output or input universe of another "
                                              "mapping)",
                                              a->where, universe, other.options.port, other.where));
            };
            // x has an input universe here, so the comparison of the two optionals is true only
            // when y has the same one; two mappings without any do not clash.
            if (x.inputUniverse &&
                (*x.inputUniverse == y.universe || x.inputUniverse == y.inputUniverse)) {
                clash(*x.inputUniverse, *b);
            }
            // The same rule the other way round, needed because each pair is seen once. If the
            // earlier mapping has input universe 5 and the later one output universe 5, the test
            // above finds nothing and this one does.
            if (y.inputUniverse && *y.inputUniverse == x.universe) {
                clash(x.universe, *b);
            }
        }
    }
}

} // namespace lumenio::bridge
