// Hardware that is not there: a floating bus behind each seam.
#ifndef LUMENIO_SIM_FLOATING_HPP
#define LUMENIO_SIM_FLOATING_HPP

#include <lumenio/physical_memory.hpp>
#include <lumenio/port_io.hpp>

#include <cstdint>

namespace lumenio::sim {

/// The byte an undriven bus reads: every data line pulled up.
inline constexpr std::uint8_t kFloatingByte = 0xFF;

/// An I/O space with no device on it: every read returns 0xFF, every write is
/// dropped. Stateless, so any number of threads may use one instance.
class FloatingPortIo final : public PortIo {
  public:
    std::uint8_t in(std::uint16_t /*address*/) noexcept override { return kFloatingByte; }
    void out(std::uint16_t /*address*/, std::uint8_t /*value*/) noexcept override {}
};

/// Physical memory with nothing mapped: every read returns 0xFF, every write
/// is dropped. Stateless, so any number of threads may use one instance.
class FloatingMemory final : public PhysicalMemory {
  public:
    std::uint8_t read(std::uint32_t /*address*/) noexcept override { return kFloatingByte; }
    void write(std::uint32_t /*address*/, std::uint8_t /*value*/) noexcept override {}
};

} // namespace lumenio::sim

#endif
