/*
 * Puts register values, command bytes and window offsets into words. The status and control
 * functions walk small tables of bit and name, and build their text piece by piece, adding a
 * separator only once there is text before it. The command and window functions are plain lookups
 * that keep no state. Bits are reported as they stand in the register, not as levels on the cable.
 */
#include "words/registers.hpp"

#include <fmt/format.h>

#include <array>

namespace lumenio::tool {

namespace {
// One named bit of a register; bit is a mask, not a bit number.
struct Line {
    std::uint8_t bit;
    std::string_view name;
};
// Status bits, high to low, as a technician reads them off the connector.
constexpr std::array kStatusBits{Line{0x80, "Busy"}, Line{0x40, "nAck"}, Line{0x20, "PError"},
                                 Line{0x10, "Select"}, Line{0x08, "nError"}};
// The order here, low bit to high, is the order of the names in the text of controlChange and
// controlLines.
constexpr std::array kControlLines{Line{0x01, "nStrobe"}, Line{0x02, "nAutoFd"},
                                   Line{0x04, "nInit"}, Line{0x08, "nSelectIn"}};
} // namespace

// Lists all five bits whether set or not: 0xD8 gives "Busy=1 nAck=1 PError=0 Select=1 nError=1".
// The low three bits are ignored.
std::string statusBits(std::uint8_t status) {
    std::string text;
    for (const Line& line : kStatusBits) {
        text += fmt::format("{}{}={}", text.empty() ? "" : " ", line.name,
                            (status & line.bit) != 0 ? 1 : 0);
    }
    return text;
}

// Names only the lines whose bit differs: from 0x01 to 0x04 gives "nStrobe cleared, nInit set".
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
    // This needs at least one of bits 5-7 set before and none after. 0xE4 to 0x04 is reported,
    // while 0xE0 to 0x20 is not, since bit 5 stays set.
    if ((before & 0xE0) != 0 && (after & 0xE0) == 0) {
        text += fmt::format("{}bits 5-7 cleared (data lines driven)", text.empty() ? "" : ", ");
    }
    return text.empty() ? "no line changed" : text;
}

// Only set bits are named, with one "set" closing the list: 0x0C gives "nInit nSelectIn set".
std::string controlLines(std::uint8_t control) {
    std::string text;
    for (const Line& line : kControlLines) {
        if ((control & line.bit) != 0) {
            text += fmt::format("{}{}", text.empty() ? "" : " ", line.name);
        }
    }
    return text.empty() ? "no line set" : text + " set";
}

// An unknown byte gives an empty view, which the caller has to handle. The views point at string
// literals, so they stay valid.
std::string_view commandName(std::uint8_t byte) {
    switch (byte) {
    case 0x02:
        return "CMD_RELAX";
    case 0x03:
        return "CMD_STANDARD";
    case 0x21:
        return "CMD_IDENTIFY";
    default:
        return {};
    }
}

// A separate code table from commandName: 0x03 is known to both but has a different text in each.
// Unknown bytes again give an empty view.
std::string_view cardCommandName(std::uint8_t byte) {
    switch (byte) {
    case 0:
        return "no request";
    case 3:
        return "start: output from 0x200, input into 0x400";
    case 4:
        return "second start: output from both buffers";
    case 5:
        return "input into both buffers";
    case 0x21:
        return "identification request";
    default:
        return {};
    }
}

// The ranges are tested first and return early, which leaves the switch with single offsets only.
// Every offset gets some text, at least "unassigned byte".
std::string windowRole(std::uint32_t offset) {
    constexpr std::string_view kSignature = "DMXOEM";
    if (offset >= 0x01 && offset <= 0x06) {
        // Offset 0x01 is the first letter, so 0x03 gives 'X'; the reply area below starts at 0x600
        // and needs no such shift by one.
        return fmt::format("signature '{}'", kSignature[offset - 1]);
    }
    if (offset >= 0x07 && offset <= 0x0A) {
        return "name field";
    }
    if (offset >= 0x200 && offset < 0x400) {
        // Channels count from 1: 0x200 is channel 1 and 0x3FF is channel 512.
        return fmt::format("level buffer 0x200, channel {}", offset - 0x200 + 1);
    }
    if (offset >= 0x400 && offset < 0x600) {
        return fmt::format("level buffer 0x400, channel {}", offset - 0x400 + 1);
    }
    if (offset >= 0x600 && offset <= 0x605) {
        return fmt::format("reply area '{}'", kSignature[offset - 0x600]);
    }
    switch (offset) {
    case 0x0B:
        return "version major digit";
    case 0x0C:
        return "version minor digit";
    case 0x0D:
        return "command byte";
    case 0x0E:
        return "drive parameter";
    case 0x0F:
        return "second drive parameter";
    case 0x10:
        return "channel count, high byte";
    case 0x11:
        return "channel count, low byte";
    case 0x12:
        return "first timing pair, high byte";
    case 0x13:
        return "first timing pair, low byte";
    case 0x16:
        return "second timing pair, high byte";
    case 0x17:
        return "second timing pair, low byte";
    case 0x19:
        return "start code of the frame at 0x400";
    case 0x1A:
        return "levels received at 0x200, high byte";
    case 0x1B:
        return "levels received at 0x200, low byte";
    case 0x1C:
        return "levels received at 0x400, high byte";
    case 0x1D:
        return "levels received at 0x400, low byte";
    case 0x23:
        return "request byte";
    default:
        return "unassigned byte";
    }
}

// Gives the offsets of one multi-byte area the same number, and 0 to all others, including single
// bytes that windowRole names. The bounds repeat those in windowRole, so a change to one belongs
// in both.
int windowGroup(std::uint32_t offset) {
    if (offset >= 0x01 && offset <= 0x06) {
        return 1;
    }
    if (offset >= 0x200 && offset < 0x400) {
        return 2;
    }
    if (offset >= 0x400 && offset < 0x600) {
        return 3;
    }
    if (offset >= 0x600 && offset <= 0x605) {
        return 4;
    }
    if (offset >= 0x07 && offset <= 0x0A) {
        return 5;
    }
    return 0;
}

} // namespace lumenio::tool
