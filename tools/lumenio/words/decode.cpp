/*
 * Translates between the numbers of the library, the registers and the card window and the words
 * the tool prints. Named results come from constant tables, and a value without an entry still
 * yields a text that shows the number or says it is unknown, or an empty view for command bytes.
 * Port arguments are parsed and checked here too, and portKind() decides whether a port is treated
 * as a box or a card. The functions keep no state between calls.
 */
#include "words/decode.hpp"

#include <lumenio/library.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace lumenio::tool {

namespace {

// Matched bit by bit, and the order of the entries is the order in which the names appear in every
// error text.
constexpr std::array kErrorBits{
    Named{LINK_SEND_TIMEOUT, "LINK_SEND_TIMEOUT",
          "the box did not signal ready (Busy) before a level byte; the rest of that frame "
          "was dropped"},
    Named{LINK_COMMAND_TIMEOUT, "LINK_COMMAND_TIMEOUT",
          "the box did not complete a command handshake (timing command or revision query)"},
    Named{LINK_IDENT_FAILED, "LINK_IDENT_FAILED",
          "the identification request or its reply stalled"},
    Named{NOT_RESPONDING, "NOT_RESPONDING", "the interface did not answer the sense request"},
};

// Unlike the error bits, kinds and drive results are matched as whole values through find().
constexpr std::array kKinds{
    Named{LUMENIO_KIND_NONE, "LUMENIO_KIND_NONE", "nothing identified"},
    Named{LUMENIO_KIND_BOX_SENSED, "LUMENIO_KIND_BOX_SENSED",
          "box that answers the sense request only (PError low)"},
    Named{LUMENIO_KIND_BOX_FAST, "LUMENIO_KIND_BOX_FAST", "box on a fast link"},
    Named{LUMENIO_KIND_BOX, "LUMENIO_KIND_BOX", "box identified by its reply"},
    Named{LUMENIO_KIND_CARD, "LUMENIO_KIND_CARD", "memory-mapped card identified"},
};

constexpr std::array kDrive{
    Named{LUMENIO_DRIVE_STARTED, "LUMENIO_DRIVE_STARTED", "output started"},
    Named{LUMENIO_DRIVE_NO_ACK, "LUMENIO_DRIVE_NO_ACK",
          "the box did not acknowledge the drive request"},
    Named{LUMENIO_DRIVE_NO_TURN, "LUMENIO_DRIVE_NO_TURN",
          "the box acknowledged but never turned busy and ready again"},
};

// The result points into one of the constant tables above, so callers may keep it. It is nullptr
// when no entry has the value.
const Named* find(std::span<const Named> table, std::int32_t value) {
    const auto it = std::find_if(table.begin(), table.end(), [value](const Named& n) {
        return n.value == static_cast<std::uint32_t>(value);
    });
    return it == table.end() ? nullptr : &*it;
}

} // namespace

std::span<const Named> errorBitTable() noexcept {
    return kErrorBits;
}
std::span<const Named> kindTable() noexcept {
    return kKinds;
}
std::span<const Named> driveTable() noexcept {
    return kDrive;
}

std::vector<std::string> errorBitNames(std::int32_t bits) {
    std::vector<std::string> names;
    // Worked on unsigned, so that a negative input is just a pattern of 32 bits and its top bit
    // can be reported like any other.
    auto rest = static_cast<std::uint32_t>(bits);
    for (const Named& bit : kErrorBits) {
        if ((rest & bit.value) != 0) {
            names.emplace_back(bit.name);
            rest &= ~bit.value;
        }
    }
    // Bits without a name follow one by one, lowest first: a remainder of 0x300 adds "0x100" and
    // "0x200". Clearing each bit as it is reported is what ends the loop.
    for (std::uint32_t mask = 1; rest != 0; mask <<= 1) {
        if ((rest & mask) != 0) {
            names.push_back(hex(mask, 2));
            rest &= ~mask;
        }
    }
    return names;
}

std::string errorBitsText(std::int32_t bits) {
    if (bits == 0) {
        return "none";
    }
    std::string text;
    auto rest = static_cast<std::uint32_t>(bits);
    for (const Named& bit : kErrorBits) {
        if ((rest & bit.value) != 0) {
            text +=
                fmt::format("{}{} ({})", text.empty() ? "" : " | ", bit.name, hex(bit.value, 2));
            rest &= ~bit.value;
        }
    }
    // Unnamed bits are given here as one number, not split up as in errorBitNames(): a remainder
    // of 0x300 reads "unknown bits 0x300".
    if (rest != 0) {
        text += fmt::format("{}unknown bits {}", text.empty() ? "" : " | ", hex(rest, 2));
    }
    return text;
}

std::string errorBitsExplained(std::int32_t bits) {
    if (bits == 0) {
        return "none";
    }
    std::string text;
    for (const Named& bit : kErrorBits) {
        if ((static_cast<std::uint32_t>(bits) & bit.value) != 0) {
            text += fmt::format("{}{} ({}): {}", text.empty() ? "" : "; ", bit.name,
                                hex(bit.value, 2), bit.meaning);
        }
    }
    // Empty text here means that bits are set but none has a name; errorBitsText() then reports
    // them as unknown.
    return text.empty() ? errorBitsText(bits) : text;
}

std::string kindName(std::int32_t kind) {
    const Named* n = find(kKinds, kind);
    return n != nullptr ? std::string(n->name) : fmt::format("kind {}", kind);
}

std::string kindMeaning(std::int32_t kind) {
    const Named* n = find(kKinds, kind);
    return n != nullptr ? std::string(n->meaning) : "an interface kind this tool does not know";
}

std::string driveName(std::int32_t result) {
    const Named* n = find(kDrive, result);
    return n != nullptr ? std::string(n->name) : fmt::format("result {}", result);
}

std::string driveMeaning(std::int32_t result) {
    const Named* n = find(kDrive, result);
    return n != nullptr ? std::string(n->meaning) : "a result this tool does not know";
}

namespace {
// Printable ASCII, 0x20 to 0x7E, stands for itself; any other code becomes an escape such as \x00,
// so a reply cannot send control characters to the terminal.
std::string character(std::uint32_t code) {
    if (code >= 0x20 && code < 0x7F) {
        std::string text;
        text += static_cast<char>(code);
        return text;
    }
    return fmt::format("\\x{:02X}", code & 0xFFU);
}
} // namespace

// Both numbers carry character codes, not values. Major 0x31 with minor 0x3235 gives "1.25": the
// high byte of the minor comes first, and a zero byte is left out, so minor 0x0035 gives "1.5". A
// major whose low byte is zero means no version, and the text is empty.
std::string versionText(std::int32_t versionMajor, std::int32_t versionMinor) {
    if ((versionMajor & 0xFF) == 0) {
        return {};
    }
    const auto minor = static_cast<std::uint32_t>(versionMinor);
    std::string text = character(static_cast<std::uint32_t>(versionMajor) & 0xFFU) + ".";
    if (((minor >> 8) & 0xFFU) != 0) {
        text += character((minor >> 8) & 0xFFU);
    }
    if ((minor & 0xFFU) != 0) {
        text += character(minor & 0xFFU);
    }
    return text;
}

std::string identNumberText(std::int32_t identNumber) {
    // The mask keeps 20 bits, which is what holds the text at five digits: 0x12 gives "00012".
    return fmt::format("{:05X}", static_cast<std::uint32_t>(identNumber) & 0xFFFFFU);
}

std::string charactersText(std::span<const std::int32_t> codes) {
    std::string text;
    for (const std::int32_t code : codes) {
        text += character(static_cast<std::uint32_t>(code) & 0xFFU);
    }
    return text;
}

std::string libraryVersionText(std::int32_t value) {
    std::string text;
    // Four characters are packed with the first in the lowest byte: 0x30302E31 reads "1.00".
    for (int i = 0; i < 4; ++i) {
        text += character((static_cast<std::uint32_t>(value) >> (8 * i)) & 0xFFU);
    }
    return text;
}

// `digits` is a minimum that pads with zeros and never truncates: with 2 digits, 4 gives "0x04"
// and 0x378 gives "0x378".
std::string hex(std::uint32_t value, int digits) {
    return fmt::format("0x{:0{}X}", value, digits);
}

// ---- Interfaces ---------------------------------------------------------

namespace {
// First and last window accepted as a card, in units of 256 bytes: addresses 0xA0000 to 0xFF900.
constexpr std::int32_t kFirstWindow = 0xA00;
constexpr std::int32_t kLastWindow = 0xFF9;

std::optional<std::int64_t> parseNumber(std::string_view text) {
    int base = 10;
    // A bare "0x" is too short for this branch. It is read as decimal, stops at the x and is
    // refused below.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    // The whole text has to be consumed, so "888x" is refused, as is a number too large for 64
    // bits.
    if (text.empty() || ec != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return value;
}
} // namespace

std::optional<std::int32_t> parsePort(std::string_view text) {
    const auto value = parseNumber(text);
    if (!value) {
        return std::nullopt;
    }
    // Compared at 64 bits and narrowed only after a match; otherwise 0x100000378 would be cut down
    // to 0x378 and accepted.
    if (std::find(kLptBases.begin(), kLptBases.end(), *value) != kLptBases.end()) {
        return static_cast<std::int32_t>(*value);
    }
    if (*value >= kFirstWindow && *value <= kLastWindow) {
        return static_cast<std::int32_t>(*value);
    }
    return std::nullopt;
}

// Meant for text that parsePort() refused. It parses again only to tell text that is no number
// from a number that names no interface.
std::string portError(std::string_view text) {
    if (!parseNumber(text)) {
        return fmt::format("'{}' is not a number (write 0x378 or 888)", text);
    }
    return fmt::format("'{}' names no interface: a parallel-port base is 0x378, 0x278 or 0x3BC, "
                       "a card window is 0xA00-0xFF9 (0xD00 for address 0xD0000)",
                       text);
}

// No check of validity: whatever is not a parallel-port base counts as a card, port 0 included.
// Input from a user has to pass parsePort() first.
PortKind portKind(std::int32_t port) noexcept {
    return std::find(kLptBases.begin(), kLptBases.end(), port) != kLptBases.end() ? PortKind::Box
                                                                                  : PortKind::Card;
}

std::string portDescription(std::int32_t port) {
    if (portKind(port) == PortKind::Box) {
        return fmt::format("parallel-port box at {}", hex(static_cast<std::uint32_t>(port)));
    }
    // A window number times 256 is its address: 0xD00 gives 0xD0000.
    return fmt::format("card at window {} (address {})", hex(static_cast<std::uint32_t>(port)),
                       hex(static_cast<std::uint32_t>(port) * 256U));
}

// ---- Register and window accesses --------------------------------------

namespace {
struct Line {
    std::uint8_t bit;
    std::string_view name;
};
// Status bits, high to low, as a technician reads them off the connector.
constexpr std::array kStatusBits{Line{0x80, "Busy"}, Line{0x40, "nAck"}, Line{0x20, "PError"},
                                 Line{0x10, "Select"}, Line{0x08, "nError"}};
constexpr std::array kControlLines{Line{0x01, "nStrobe"}, Line{0x02, "nAutoFd"},
                                   Line{0x04, "nInit"}, Line{0x08, "nSelectIn"}};
} // namespace

// Shows the register bits as read, without undoing any inversion on the connector: 0x58 gives
// "Busy=0 nAck=1 PError=0 Select=1 nError=1".
std::string statusBits(std::uint8_t status) {
    std::string text;
    for (const Line& line : kStatusBits) {
        text += fmt::format("{}{}={}", text.empty() ? "" : " ", line.name,
                            (status & line.bit) != 0 ? 1 : 0);
    }
    return text;
}

// Lists only what differs between two Control values: 0xE4 to 0x05 gives "nStrobe set, bits 5-7
// cleared (data lines driven)". Bit 4 is in neither check, so a change of the interrupt enable
// alone reads "no line changed".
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
    // Reported only when all three bits end up clear; 0xE0 to 0x20 says nothing of them.
    if ((before & 0xE0) != 0 && (after & 0xE0) == 0) {
        text += fmt::format("{}bits 5-7 cleared (data lines driven)", text.empty() ? "" : ", ");
    }
    return text.empty() ? "no line changed" : text;
}

// "Set" refers to the register bit, not to the level on the wire: 0x0C gives "nInit nSelectIn
// set".
std::string controlLines(std::uint8_t control) {
    std::string text;
    for (const Line& line : kControlLines) {
        if ((control & line.bit) != 0) {
            text += fmt::format("{}{}", text.empty() ? "" : " ", line.name);
        }
    }
    return text.empty() ? "no line set" : text + " set";
}

// Names bytes sent to a box. The card has its own meanings in cardCommandName(): 0x03 is
// CMD_STANDARD here but a start request there. Both return an empty view for a byte they do not
// know.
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

std::string windowRole(std::uint32_t offset) {
    constexpr std::string_view kSignature = "DMXOEM";
    if (offset >= 0x01 && offset <= 0x06) {
        // The signature starts at offset 1, hence the minus one: 0x01 is 'D' and 0x06 is 'M'. The
        // reply area repeats the same six letters from 0x600 on.
        return fmt::format("signature '{}'", kSignature[offset - 1]);
    }
    if (offset >= 0x07 && offset <= 0x0A) {
        return "name field";
    }
    if (offset >= 0x200 && offset < 0x400) {
        // Channels count from 1, so 0x200 is channel 1 and 0x3FF is channel 512.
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

// Offsets with the same nonzero number belong to one run of bytes, and 0 marks a byte that stands
// alone. The numbers are labels and do not follow address order, as the name field is 5. The
// ranges repeat those of windowRole(), so a change to one has to be made in both.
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
