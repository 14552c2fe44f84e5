// Names for people: every number the library reports turned into names and
// words. demo, probe, send, capture, monitor, trace and the JSON output all
// take their names from these tables, so one word always means one thing.
#ifndef LUMENIO_TOOL_RENDER_NAMES_HPP
#define LUMENIO_TOOL_RENDER_NAMES_HPP

#include <lumenio.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumenio::tool {

/// One named bit (or value) and what it means.
struct Named {
    std::uint32_t value;
    std::string_view name;
    std::string_view meaning;
};

// ---- Results of the library -------------------------------------------

/// The sticky error bits and NOT_RESPONDING, in bit order.
std::span<const Named> errorBitTable() noexcept;
/// The LUMENIO_KIND_* values of DMXIDENT.
std::span<const Named> kindTable() noexcept;
/// The DMXDRIVE result codes.
std::span<const Named> driveTable() noexcept;

/// Names of the bits set in `bits` (error bits and NOT_RESPONDING), plus
/// "0xNN" for any bit no table knows.
std::vector<std::string> errorBitNames(std::int32_t bits);
/// "none" or "LINK_COMMAND_TIMEOUT (0x40) | NOT_RESPONDING (0x100)".
std::string errorBitsText(std::int32_t bits);
/// The same with the meaning of each bit, one clause per bit.
std::string errorBitsExplained(std::int32_t bits);

/// "LUMENIO_KIND_BOX" (or "kind 7" for a value no table knows).
std::string kindName(std::int32_t kind);
/// "box identified by its reply".
std::string kindMeaning(std::int32_t kind);
/// "LUMENIO_DRIVE_STARTED" etc.
std::string driveName(std::int32_t result);
std::string driveMeaning(std::int32_t result);

/// Firmware version of DMXIDENT as text: the major character, a dot and the
/// two minor characters ("2.14"). Empty when no version was reported
/// (versionMajor 0).
std::string versionText(std::int32_t versionMajor, std::int32_t versionMinor);
/// DMXIDENT's identNumber as its five digits ("12345").
std::string identNumberText(std::int32_t identNumber);
/// Character codes as text; bytes outside printable ASCII as \xNN.
std::string charactersText(std::span<const std::int32_t> codes);
/// LIBVER's value as the four characters its bytes hold ("0.12").
std::string libraryVersionText(std::int32_t value);

/// "0x378" / "0xD00".
std::string hex(std::uint32_t value, int digits = 0);

/// "parallel-port box at 0x378" / "card at window 0xD00 (address 0xD0000)".
std::string portDescription(std::int32_t port);

} // namespace lumenio::tool

#endif
