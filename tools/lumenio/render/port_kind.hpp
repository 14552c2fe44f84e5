// The two kinds of interface a port number names: a box at a parallel-port
// base, or a card at a window of the upper memory area.
#ifndef LUMENIO_TOOL_RENDER_PORT_KIND_HPP
#define LUMENIO_TOOL_RENDER_PORT_KIND_HPP

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lumenio::tool {

enum class PortKind : std::uint8_t { Box, Card };

/// lptIndex for a number as parsed from the command line, which may lie
/// outside 32 bits: the index of a parallel-port base in kLptBases (and so
/// of its slot), or nullopt for any other number.
std::optional<std::size_t> baseIndex(std::int64_t port) noexcept;

/// Box for the three parallel-port bases, Card for anything else.
PortKind portKind(std::int32_t port) noexcept;

} // namespace lumenio::tool

#endif
