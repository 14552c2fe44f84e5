/*
 * Turns the library's numbers into names, explanations and short texts. Three constant tables hold
 * the wording; the span accessors hand them out and the functions below search them, so an entry
 * changed here changes in each of these places. Error values are sets of bits and are taken apart
 * entry by entry, while kinds and drive results must match an entry as a whole, through find(). A
 * value that no entry covers still gives a text, mostly with the number in it.
 */
#include "render/names.hpp"

#include "render/port_kind.hpp"

#include <lumenio/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace lumenio::tool {

namespace {

// Entries are used as masks, and their order here is the order of the names in the output.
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

// Values here are compared whole, not as bits. Like the other tables it has static storage, so the
// spans and the pointers from find() stay valid for the whole run of the program.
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

// Returns a pointer into the table, or nullptr for no match, which each caller must check. The
// value is compared as unsigned, so a negative one matches only an entry with the same bit
// pattern.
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
    // Unsigned, so that masking and clearing also work for the top bit. Each named bit is removed
    // from rest, and what remains after the loop has no name.
    auto rest = static_cast<std::uint32_t>(bits);
    for (const Named& bit : kErrorBits) {
        if ((rest & bit.value) != 0) {
            names.emplace_back(bit.name);
            rest &= ~bit.value;
        }
    }
    // Ends as soon as the last unnamed bit is cleared, at the latest when mask reaches the top
    // bit, so mask is never shifted out to 0 while bits remain.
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
    // Unnamed bits appear together as one number here, whereas errorBitNames() lists each of them
    // separately.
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
    // Only named bits add a clause. If none did, errorBitsText() takes over and shows the value as
    // unknown bits, so the result is never empty.
    return text.empty() ? errorBitsText(bits) : text;
}

std::string kindName(std::int32_t kind) {
    const Named* n = find(kKinds, kind);
    // The fallback keeps the number, so an unknown kind can still be told from another.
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
// Gives printable ASCII, 0x20 to 0x7E, as it is and anything else as an escape: 0x0A becomes \x0A.
// The mask keeps the escape at two digits.
std::string character(std::uint32_t code) {
    if (code >= 0x20 && code < 0x7F) {
        std::string text;
        text += static_cast<char>(code);
        return text;
    }
    return fmt::format("\\x{:02X}", code & 0xFFU);
}
} // namespace

std::string versionText(std::int32_t versionMajor, std::int32_t versionMinor) {
    // Only the low byte holds the major character, so only that byte decides whether a version was
    // reported.
    if ((versionMajor & 0xFF) == 0) {
        return {};
    }
    const auto minor = static_cast<std::uint32_t>(versionMinor);
    std::string text = character(static_cast<std::uint32_t>(versionMajor) & 0xFFU) + ".";
    // The high byte is the first minor character and the low byte the second; a zero byte is left
    // out. Major 0x32 with minor 0x3134 gives "2.14", and with minor 0x0034 it gives "2.4".
    if (((minor >> 8) & 0xFFU) != 0) {
        text += character((minor >> 8) & 0xFFU);
    }
    if ((minor & 0xFFU) != 0) {
        text += character(minor & 0xFFU);
    }
    return text;
}

std::string identNumberText(std::int32_t identNumber) {
    // The number is read as five hexadecimal digits, 20 bits: 0x12345 gives "12345". The mask
    // keeps higher bits from making the text longer, and the padding keeps leading zeros.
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
    for (int i = 0; i < 4; ++i) {
        // The lowest byte is the first character: 0x32312E30 gives "0.12".
        text += character((static_cast<std::uint32_t>(value) >> (8 * i)) & 0xFFU);
    }
    return text;
}

// Forwards to the text library, so the tool writes numbers in the same form as that library does.
std::string hex(std::uint32_t value, int digits) {
    return text::hex(value, digits);
}

std::string portDescription(std::int32_t port) {
    if (portKind(port) == PortKind::Box) {
        return fmt::format("parallel-port box at {}", hex(static_cast<std::uint32_t>(port)));
    }
    return fmt::format("card at window {} (address {})", hex(static_cast<std::uint32_t>(port)),
                       hex(static_cast<std::uint32_t>(port) * 256U));
}

} // namespace lumenio::tool
