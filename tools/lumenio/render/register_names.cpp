/*
 * Turns raw register and window bytes into words for a reader. The parallel-port half walks two
 * small tables of bit and name, so table order is print order, and converts register bits to cable
 * levels where the port inverts a line. The card half maps a window offset to a role and to a
 * grouping key; windowRole and windowGroup test the same ranges and must change together. Nothing
 * here keeps state, and an unknown command byte gives an empty name.
 */
#include "render/register_names.hpp"

#include <lumenio/registers.hpp>

#include <fmt/format.h>

#include <array>

namespace lumenio::tool {

namespace {
struct Line {
    std::uint8_t bit;
    std::string_view name;
};
// Status bits, high to low, as a technician reads them off the connector.
constexpr std::array kStatusBits{Line{status::Busy, "Busy"}, Line{status::nAck, "nAck"},
                                 Line{status::PError, "PError"}, Line{status::Select, "Select"},
                                 Line{status::nError, "nError"}};
// Both controlChange and controlLines walk this table, so reordering it changes the wording of
// both.
constexpr std::array kControlLines{Line{control::nStrobe, "nStrobe"},
                                   Line{control::nAutoFd, "nAutoFd"}, Line{control::nInit, "nInit"},
                                   Line{control::nSelectIn, "nSelectIn"}};
/// Control bits 5-7, which every write of the library clears.
constexpr auto kDirectionBits = static_cast<std::uint8_t>(~control::kKeep);
} // namespace

// Every entry of the table is printed, set or clear, so the text always has the same shape and two
// reads can be compared by eye.
std::string statusBits(std::uint8_t status) {
    std::string text;
    for (const Line& line : kStatusBits) {
        const bool bit = (status & line.bit) != 0;
        // The port inverts Busy between the pin and Status bit 7: Busy=1 is
        // the line low (a ready box). The other bits are the pins' levels.
        const bool high = line.bit == status::Busy ? !bit : bit;
        text += fmt::format("{}{}={} (line {})", text.empty() ? "" : " ", line.name, bit ? 1 : 0,
                            high ? "high" : "low");
    }
    return text;
}

// Compares the two values line by line and names just the lines that differ. A change in a bit
// outside the four lines and bits 5-7 is not mentioned and can end as "no line changed".
std::string controlChange(std::uint8_t before, std::uint8_t after) {
    std::string text;
    for (const Line& line : kControlLines) {
        const bool was = (before & line.bit) != 0;
        const bool is = (after & line.bit) != 0;
        if (was != is) {
            text +=
                fmt::format("{}{} {}", text.empty() ? "" : ", ", line.name, is ? "set" : "cleared");
        }
    }
    // Reported only when at least one of the three bits was set before and none is set after.
    // Going from 0x2C to 0x0C adds the phrase; going from 0x0C to 0x0C, or setting a bit, does
    // not.
    if ((before & kDirectionBits) != 0 && (after & kDirectionBits) == 0) {
        text += fmt::format("{}bits 5-7 cleared (data lines driven)", text.empty() ? "" : ", ");
    }
    return text.empty() ? "no line changed" : text;
}

// Collects two lists in one pass: the bits that are set, and the lines that are low on the cable.
// They differ because of nInit: with no bit set it is the one low line, and with it alone set all
// four lines are high.
std::string controlLines(std::uint8_t control) {
    std::string text;
    std::string low;
    std::size_t lows = 0;
    for (const Line& line : kControlLines) {
        const bool bit = (control & line.bit) != 0;
        if (bit) {
            text += fmt::format("{}{}", text.empty() ? "" : " ", line.name);
        }
        // The port inverts nStrobe, nAutoFd and nSelectIn between the bit and
        // the pin: a set bit drives the line low. nInit is the pin's level.
        if (line.bit == control::nInit ? !bit : bit) {
            low += fmt::format("{}{}", low.empty() ? "" : " ", line.name);
            ++lows;
        }
    }
    // The count is kept beside the text because it picks both the "all four" wording and the
    // plural.
    const std::string lines =
        lows == 0 ? "all four lines high" : fmt::format("{} line{} low", low, lows == 1 ? "" : "s");
    return fmt::format("{} ({})", text.empty() ? "no line set" : text + " set", lines);
}

// The views point at string literals, so they stay valid after the call; callers test for an empty
// one.
std::string_view commandName(std::uint8_t byte) {
    switch (byte) {
    case command::CMD_RELAX:
        return "CMD_RELAX";
    case command::CMD_STANDARD:
        return "CMD_STANDARD";
    case command::CMD_IDENTIFY:
        return "CMD_IDENTIFY";
    default:
        return {};
    }
}

std::string_view cardCommandName(std::uint8_t byte) {
    switch (byte) {
    case 0:
        return "no request";
    case window::CARD_START:
        return "start: output from 0x200, input into 0x400";
    case window::CARD_START2:
        return "second start: output from both buffers";
    case window::CARD_CAPTURE2:
        return "input into both buffers";
    case window::CARD_IDENTIFY:
        return "identification request";
    default:
        return {};
    }
}

namespace {

using window::kSignature;
// The signature fills the start of the name field, so the rest of that field runs from here to
// kNameEnd.
constexpr std::uint32_t kSignatureEnd = window::kName + kSignature.size(); // one past
constexpr std::uint32_t kNameEnd = window::kName + window::kNameLength;    // one past
constexpr std::uint32_t kReplyEnd = window::kReply + kSignature.size();    // one past

constexpr bool inBuffer(std::uint32_t offset, std::uint32_t buffer) {
    return offset >= buffer && offset < buffer + window::kLevelBufferSize;
}

} // namespace

// Ranges are tested first and single bytes last, so the switch sees only offsets outside the
// signature, name field, level buffers and reply area.
std::string windowRole(std::uint32_t offset) {
    if (offset >= window::kName && offset < kSignatureEnd) {
        return fmt::format("signature '{}'", static_cast<char>(kSignature[offset - window::kName]));
    }
    if (offset >= kSignatureEnd && offset < kNameEnd) {
        return "name field";
    }
    if (inBuffer(offset, window::kLevels200)) {
        // Channels count from 1: the buffer's first byte is channel 1, and offset 0x204 in the
        // buffer at 0x200 is channel 5.
        return fmt::format("level buffer 0x200, channel {}", offset - window::kLevels200 + 1);
    }
    if (inBuffer(offset, window::kLevels400)) {
        return fmt::format("level buffer 0x400, channel {}", offset - window::kLevels400 + 1);
    }
    if (offset >= window::kReply && offset < kReplyEnd) {
        return fmt::format("reply area '{}'",
                           static_cast<char>(kSignature[offset - window::kReply]));
    }
    // Two-byte fields are stored high byte first, so the constant names the high byte and the
    // constant plus 1 the low one.
    switch (offset) {
    case window::kVersionMajor:
        return "version major digit";
    case window::kVersionMinor:
        return "version minor digit";
    case window::kCommand:
        return "command byte";
    case window::kDriveParameter:
        return "drive parameter";
    case window::kDriveParameter2:
        return "second drive parameter";
    case window::kChannelCount:
        return "channel count, high byte";
    case window::kChannelCount + 1:
        return "channel count, low byte";
    case window::kTiming1:
        return "first timing pair, high byte";
    case window::kTiming1 + 1:
        return "first timing pair, low byte";
    case window::kTiming2:
        return "second timing pair, high byte";
    case window::kTiming2 + 1:
        return "second timing pair, low byte";
    case window::kStartCode:
        return "start code of the frame at 0x400";
    case window::kCount200:
        return "levels received at 0x200, high byte";
    case window::kCount200 + 1:
        return "levels received at 0x200, low byte";
    case window::kCount400:
        return "levels received at 0x400, high byte";
    case window::kCount400 + 1:
        return "levels received at 0x400, low byte";
    case window::kRequest:
        return "request byte";
    default:
        return "unassigned byte";
    }
}

// The keys only need to differ from each other; their values have no order. 0 means the byte
// stands alone, and windowSvg never joins cells with that key.
int windowGroup(std::uint32_t offset) {
    if (offset >= window::kName && offset < kSignatureEnd) {
        return 1;
    }
    if (inBuffer(offset, window::kLevels200)) {
        return 2;
    }
    if (inBuffer(offset, window::kLevels400)) {
        return 3;
    }
    if (offset >= window::kReply && offset < kReplyEnd) {
        return 4;
    }
    if (offset >= kSignatureEnd && offset < kNameEnd) {
        return 5;
    }
    return 0;
}

} // namespace lumenio::tool
