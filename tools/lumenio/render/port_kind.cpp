/*
 * Sorts port numbers into parallel-port bases and everything else; the 64-bit number is
 * range-checked before narrowing, so a large one cannot wrap onto a base.
 */
#include "render/port_kind.hpp"

#include <lumenio/slots.hpp>

#include <limits>

namespace lumenio::tool {

std::optional<std::size_t> baseIndex(std::int64_t port) noexcept {
    if (port < std::numeric_limits<std::int32_t>::min() ||
        port > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return lptIndex(static_cast<std::int32_t>(port));
}

PortKind portKind(std::int32_t port) noexcept {
    return baseIndex(port) ? PortKind::Box : PortKind::Card;
}

} // namespace lumenio::tool
