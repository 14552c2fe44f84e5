// The two kinds of interface a port number names: a box at a parallel-port
// base, or a card at a window of the upper memory area.
#ifndef LUMENIO_TOOL_SESSION_PORT_HPP
#define LUMENIO_TOOL_SESSION_PORT_HPP

#include <cstdint>

namespace lumenio::tool {

enum class PortKind : std::uint8_t { Box, Card };

/// Box for the three parallel-port bases, Card for anything else.
PortKind portKind(std::int32_t port) noexcept;

} // namespace lumenio::tool

#endif
