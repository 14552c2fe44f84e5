// The host platform's hardware as the process-wide exports reach it. Each
// platform (Linux, Windows, the simulated build) defines these four functions
// once; the export layer wraps them into the two seams of the core.
//
// They are called from the exports at any time after the library is loaded,
// possibly from several threads at once, and must not throw. A backend opens
// its devices on the first access, once, and behaves as a floating bus
// (reads 0xFF, writes dropped) where the hardware cannot be reached.
#ifndef LUMENIO_PLATFORM_HOST_HPP
#define LUMENIO_PLATFORM_HOST_HPP

#include <cstdint>

namespace lumenio::host {

std::uint8_t portIn(std::uint16_t address) noexcept;
void portOut(std::uint16_t address, std::uint8_t value) noexcept;
std::uint8_t memoryRead(std::uint32_t address) noexcept;
void memoryWrite(std::uint32_t address, std::uint8_t value) noexcept;

} // namespace lumenio::host

#endif
