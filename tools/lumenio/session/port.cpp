/*
 * Classifies a port number by looking it up in kLptBases: with an index it is a box, without one a
 * card.
 */
#include "session/port.hpp"

#include <lumenio/library.hpp>

namespace lumenio::tool {

std::optional<std::size_t> baseIndex(std::int64_t port) noexcept {
    for (std::size_t i = 0; i < kLptBases.size(); ++i) {
        if (kLptBases[i] == port) {
            return i;
        }
    }
    return std::nullopt;
}

PortKind portKind(std::int32_t port) noexcept {
    return baseIndex(port) ? PortKind::Box : PortKind::Card;
}

} // namespace lumenio::tool
