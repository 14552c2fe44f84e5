/*
 * Turns recorded runs of port and window accesses into trace lines and prints them as a table.
 * PortDecoder carries state from one call to the next, the last Control value and the last channel
 * whose level went by, so the runs of an operation must be decoded in the order they happened and
 * with a decoder of their own. decodeWindow() needs no such history; it gives its lines an offset
 * and a group instead. printLines() relies on these two to fold neighbouring window bytes into one
 * row.
 */
#include "render/accesses.hpp"

#include "render/names.hpp"
#include "render/register_names.hpp"
#include "render/standard_output.hpp"

#include <lumenio/library.hpp>
#include <lumenio/registers.hpp>

#include <fmt/format.h>

namespace lumenio::tool {

namespace {

// Can share its name with the nibble namespace because a name in front of :: is looked up among
// namespaces and types only, so the function is not found there.
std::uint32_t nibble(std::uint8_t status) {
    return nibble::decode(status);
}

} // namespace

TraceLine PortDecoder::decode(const sim::Run& run) {
    TraceLine line{run, "", "", 0, 0};
    const sim::Access& a = run.access;
    // Unsigned arithmetic wraps for an address below the base: 0x377 with base 0x378 gives
    // 0xFFFFFFFF. The test below therefore checks the address itself as well as the offset.
    const std::uint32_t offset = a.address - base_;
    if (a.address < base_ || offset > reg::Control) {
        line.reg = "(none)";
        line.meaning = "an address no register of this port has";
        return line;
    }
    if (offset == reg::Data) {
        line.reg = "Data";
        line.meaning =
            a.kind == sim::AccessKind::Out ? dataMeaning(a.value, run.count) : "Data read";
    } else if (offset == reg::Status) {
        line.reg = "Status";
        line.meaning = statusBits(a.value);
        // The nibble is shown only while the nAck bit is clear and only for operations whose
        // Status reads carry a reply; in others the same bits would be decoded into a number
        // without meaning.
        if ((a.value & status::nAck) == 0 && decoding_.nibbles) {
            line.meaning += fmt::format("; nibble {}", hex(nibble(a.value)));
        }
    } else {
        line.reg = "Control";
        if (a.kind == sim::AccessKind::In) {
            line.meaning = "reads " + controlLines(a.value);
        } else {
            // Needs the previous value in control_, so the update must stay after this call.
            line.meaning = controlChange(control_, a.value) + "; now " + controlLines(a.value);
        }
        // Reads update it too, so the next write is compared with the value last seen on the port,
        // whichever way it went.
        control_ = a.value;
    }
    // Only Status reads are taken for polling here; a long run of Data writes, such as a frame of
    // equal levels, must not get the note.
    if (run.count >= static_cast<std::uint64_t>(kPollBudget) && a.kind == sim::AccessKind::In &&
        offset == reg::Status) {
        line.meaning += " (timeout: a whole poll budget of reads)";
    }
    return line;
}

std::string PortDecoder::dataMeaning(std::uint8_t value, std::uint64_t count) {
    if (decoding_.data == PortDecoding::Data::Levels) {
        // Channels count from 1 and a run covers as many as it has accesses. From channel_ 0, a
        // run of 3 reads "levels of channels 1-3" and leaves channel_ at 3, so a single write
        // after it is "level of channel 4".
        const std::uint64_t first = channel_ + 1;
        channel_ += count;
        return count == 1 ? fmt::format("level of channel {}", first)
                          : fmt::format("levels of channels {}-{}", first, channel_);
    }
    if (decoding_.data == PortDecoding::Data::DriveParameter) {
        return "drive parameter";
    }
    // An empty name means that the value is no known command, and it is then shown as a plain data
    // byte.
    const std::string_view command = commandName(value);
    return command.empty() ? "data byte" : fmt::format("command {}", command);
}

TraceLine decodeWindow(const sim::Run& run, std::uint32_t window) {
    const sim::Access& a = run.access;
    // A window number counts units of 256 bytes: window 0xD00 starts at address 0xD0000.
    const std::uint32_t base = window * 256;
    TraceLine line{run, "", "", 0, 0};
    // The first test must come first: it keeps the subtraction in the second from wrapping.
    if (a.address < base || a.address - base >= sim::Card::kWindowSize) {
        line.reg = "(outside)";
        line.meaning = "outside this card's window";
        return line;
    }
    line.offset = a.address - base;
    line.reg = hex(line.offset, 3);
    // A repeated access gets group 0, which never folds, because a folded row has no place for the
    // " x N" of accessText().
    line.group = run.count == 1 ? windowGroup(line.offset) : 0;
    line.meaning = windowRole(line.offset);
    if (line.offset == window::kCommand) {
        const std::string_view name = cardCommandName(a.value);
        if (!name.empty()) {
            line.meaning += fmt::format(" ({})", name);
        }
    }
    if (run.count >= static_cast<std::uint64_t>(kPollBudget)) {
        line.meaning += " (timeout: a whole poll budget of reads)";
    }
    return line;
}

std::string kindText(sim::AccessKind kind) {
    switch (kind) {
    case sim::AccessKind::In:
        return "In";
    case sim::AccessKind::Out:
        return "Out";
    case sim::AccessKind::Read:
        return "Read";
    case sim::AccessKind::Write:
        return "Write";
    }
    // Reached only by a value outside the four enumerators.
    return "?";
}

std::string accessText(const sim::Run& run) {
    std::string text = fmt::format("{:<5} {} = {}", kindText(run.access.kind),
                                   hex(run.access.address), hex(run.access.value, 2));
    if (run.count > 1) {
        text += fmt::format(" x {}", run.count);
    }
    return text;
}

/// Prints the lines, a group of consecutive window bytes as one line.
void printLines(const std::vector<TraceLine>& lines) {
    printOut("  {:>4}  {:<30} {:<8} {}\n", "#", "access", "register", "meaning");
    std::size_t i = 0;
    std::size_t number = 1;
    while (i < lines.size()) {
        // Lines i up to but not including j form one row. A line joins while it has the same
        // non-zero group and access kind and its offset is one above that of the line before it,
        // so a gap, a step back or a change from reads to writes starts a new row.
        std::size_t j = i + 1;
        const TraceLine& first = lines[i];
        while (first.group != 0 && j < lines.size() && lines[j].group == first.group &&
               lines[j].run.access.kind == first.run.access.kind &&
               lines[j].offset == lines[j - 1].offset + 1) {
            ++j;
        }
        if (j - i == 1) {
            printOut("  {:>4}  {:<30} {:<8} {}\n", number, accessText(first.run), first.reg,
                     first.meaning);
        } else {
            const TraceLine& last = lines[j - 1];
            std::string values;
            std::string chars;
            for (std::size_t k = i; k < j; ++k) {
                const std::uint8_t v = lines[k].run.access.value;
                values += fmt::format(" {:02X}", v);
                // Bytes outside printable ASCII become a dot, which keeps one character per byte.
                chars += v >= 0x20 && v < 0x7F ? static_cast<char>(v) : '.';
            }
            const std::string range =
                fmt::format("{}-{}", hex(first.run.access.address), hex(last.run.access.address));
            std::string what = first.meaning;
            if (first.group == 2 || first.group == 3) {
                // The low nine bits are the index within either buffer, and channels count from 1:
                // offset 0x200 is channel 1, 0x3FF is channel 512 and 0x40F is channel 16.
                what = fmt::format("level buffer {}, channels {}-{}",
                                   first.group == 2 ? "0x200" : "0x400", (first.offset & 0x1FF) + 1,
                                   (last.offset & 0x1FF) + 1);
            } else {
                what = fmt::format("{} \"{}\"",
                                   first.group == 1   ? "signature"
                                   : first.group == 4 ? "reply area"
                                                      : "name field",
                                   chars);
            }
            // Widths 5 and 24 with the space between them add up to the 30 of the access column,
            // so folded rows line up with single ones.
            printOut("  {:>4}  {:<5} {:<24} {:<8} {}:{}\n", number, kindText(first.run.access.kind),
                     range, fmt::format("{}-{}", first.reg, hex(last.offset, 3)), what, values);
        }
        // Numbers count trace lines, not printed rows: after a row numbered 5 that folds 16 lines
        // comes number 21.
        number += j - i;
        i = j;
    }
}

} // namespace lumenio::tool
