// A host without any reachable interface hardware: every port and window
// behaves as a floating bus.
#include "platform/host.hpp"

namespace lumenio::host {

std::uint8_t portIn(std::uint16_t /*address*/) noexcept {
    return 0xFF;
}
void portOut(std::uint16_t /*address*/, std::uint8_t /*value*/) noexcept {}
void portRegistering(std::uint16_t /*base*/) noexcept {}
std::uint8_t memoryRead(std::uint32_t /*address*/) noexcept {
    return 0xFF;
}
void memoryWrite(std::uint32_t /*address*/, std::uint8_t /*value*/) noexcept {}

} // namespace lumenio::host
