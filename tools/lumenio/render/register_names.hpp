// Register and window accesses in words: the parallel port's Status and
// Control lines, the command bytes, and the roles of a card window's bytes.
#ifndef LUMENIO_TOOL_RENDER_REGISTER_NAMES_HPP
#define LUMENIO_TOOL_RENDER_REGISTER_NAMES_HPP

#include <cstdint>
#include <string>
#include <string_view>

namespace lumenio::tool {

/// Status bits with the level of each line on the cable, as "Busy=1 (line
/// low) nAck=1 (line high) PError=0 (line low) Select=0 (line low) nError=1
/// (line high)": the port inverts Busy, so Busy=1 is the line low.
std::string statusBits(std::uint8_t status);
/// Control change from `before` to `after`: "nInit cleared", "nAutoFd set,
/// nSelectIn cleared", "no line changed".
std::string controlChange(std::uint8_t before, std::uint8_t after);
/// The bits set in a Control value, with the lines they drive low on the
/// cable: "nInit nSelectIn set (nSelectIn line low)", "nInit set (all four
/// lines high)", "no line set (nInit line low)"; the port inverts nStrobe,
/// nAutoFd and nSelectIn.
std::string controlLines(std::uint8_t control);
/// The name of a parallel-port command byte, or empty.
std::string_view commandName(std::uint8_t byte);
/// The meaning of a card command byte value (0x0D), or empty.
std::string_view cardCommandName(std::uint8_t byte);

/// The role of a card window offset: "signature 'D' (1 of 6)", "command
/// byte", "level buffer 0x200, channel 5", ...
std::string windowRole(std::uint32_t offset);
/// Offsets whose consecutive accesses a trace prints as one line (level
/// buffers, signature, name field, reply area). Equal keys group.
int windowGroup(std::uint32_t offset);

} // namespace lumenio::tool

#endif
