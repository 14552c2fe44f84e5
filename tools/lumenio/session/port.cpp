#include "session/port.hpp"

#include <lumenio/library.hpp>

#include <algorithm>

namespace lumenio::tool {

PortKind portKind(std::int32_t port) noexcept {
    return std::find(kLptBases.begin(), kLptBases.end(), port) != kLptBases.end() ? PortKind::Box
                                                                                  : PortKind::Card;
}

} // namespace lumenio::tool
