// A small reader of Value Change Dumps, as logic-analyser software reads
// them, and decoders of what a parallel-port link carries: bytes clocked by
// nStrobe, IEEE 1284 nibble-mode bytes clocked by nAck.
#ifndef LUMENIO_TESTS_TOOL_VCD_READER_HPP
#define LUMENIO_TESTS_TOOL_VCD_READER_HPP

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace lumenio::testing::vcd {

/// A dump read back: the wires in declaration order and the state of every
/// wire after each time stamp.
struct Dump {
    std::string scope;
    std::string timescale;
    std::vector<std::string> wires;
    struct Moment {
        std::uint64_t time = 0;
        std::map<std::string, char> level;
    };
    std::vector<Moment> moments; ///< moments[0]: time 0, after $dumpvars

    [[nodiscard]] std::uint64_t end() const { return moments.back().time; }
};

inline Dump readVcd(const std::string& text) {
    Dump dump;
    std::istringstream in(text);
    std::map<std::string, std::string> names; // identifier code -> wire name
    std::string word;
    bool definitions = true;
    Dump::Moment now;
    bool started = false;
    while (in >> word) {
        if (definitions) {
            if (word == "$scope") {
                std::string kind;
                in >> kind >> dump.scope;
            } else if (word == "$timescale") {
                std::string part;
                while (in >> part && part != "$end") {
                    dump.timescale += (dump.timescale.empty() ? "" : " ") + part;
                }
            } else if (word == "$var") {
                std::string type;
                std::string width;
                std::string code;
                std::string name;
                in >> type >> width >> code >> name;
                EXPECT_EQ(type, "wire");
                EXPECT_EQ(width, "1");
                names[code] = name;
                dump.wires.push_back(name);
            } else if (word == "$enddefinitions") {
                definitions = false;
            }
            continue;
        }
        if (word == "$dumpvars" || word == "$end") {
            continue;
        }
        if (word[0] == '#') {
            if (started) {
                dump.moments.push_back(now);
            }
            started = true;
            now.time = std::stoull(word.substr(1));
            continue;
        }
        const char value = word[0];
        const std::string code = word.substr(1);
        EXPECT_TRUE(value == '0' || value == '1' || value == 'x') << word;
        EXPECT_EQ(names.count(code), 1U) << "undeclared wire " << code;
        now.level[names[code]] = value;
    }
    if (started) {
        dump.moments.push_back(now);
    }
    return dump;
}

/// The Data byte on the lines at a moment.
inline int dataByte(const Dump::Moment& m) {
    int byte = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const char level = m.level.at("D" + std::to_string(bit));
        EXPECT_NE(level, 'x');
        byte |= (level == '1' ? 1 : 0) << bit;
    }
    return byte;
}

inline bool fell(const Dump& d, std::size_t i, const std::string& wire) {
    return i > 0 && d.moments[i - 1].level.at(wire) == '1' && d.moments[i].level.at(wire) == '0';
}
inline bool rose(const Dump& d, std::size_t i, const std::string& wire) {
    return i > 0 && d.moments[i - 1].level.at(wire) == '0' && d.moments[i].level.at(wire) == '1';
}

/// Bytes clocked by nStrobe: the Data lines at each falling edge.
inline std::vector<int> strobedBytes(const Dump& d) {
    std::vector<int> bytes;
    for (std::size_t i = 1; i < d.moments.size(); ++i) {
        if (fell(d, i, "nStrobe")) {
            bytes.push_back(dataByte(d.moments[i]));
        }
    }
    return bytes;
}

/// An IEEE 1284 nibble-mode transfer: a nibble on nError, Select, PError
/// and Busy at each fall of nAck while nAutoFd is low, low nibble first;
/// after each byte's second release of nAck, nError marks the last byte.
struct NibbleReply {
    std::vector<int> bytes;
    std::vector<char> lastMarks;
};

inline NibbleReply nibbleReply(const Dump& d) {
    NibbleReply reply;
    std::vector<int> nibbles;
    for (std::size_t i = 1; i < d.moments.size(); ++i) {
        const auto& level = d.moments[i].level;
        if (fell(d, i, "nAck") && level.at("nAutoFd") == '0') {
            const int nibble =
                (level.at("nError") == '1' ? 1 : 0) | (level.at("Select") == '1' ? 2 : 0) |
                (level.at("PError") == '1' ? 4 : 0) | (level.at("Busy") == '1' ? 8 : 0);
            nibbles.push_back(nibble);
            if (nibbles.size() % 2 == 0) {
                reply.bytes.push_back(nibbles[nibbles.size() - 2] | nibbles.back() << 4);
            }
        } else if (rose(d, i, "nAck") && !nibbles.empty() && nibbles.size() % 2 == 0 &&
                   reply.lastMarks.size() < reply.bytes.size()) {
            reply.lastMarks.push_back(level.at("nError"));
        }
    }
    return reply;
}

/// Times at which a wire changed to `to`.
inline std::vector<std::uint64_t> edges(const Dump& d, const std::string& wire, char to) {
    std::vector<std::uint64_t> times;
    for (std::size_t i = 1; i < d.moments.size(); ++i) {
        if (d.moments[i - 1].level.at(wire) != to && d.moments[i].level.at(wire) == to) {
            times.push_back(d.moments[i].time);
        }
    }
    return times;
}

} // namespace lumenio::testing::vcd

#endif
