// Byte-wide port I/O: the seam through which the core reaches the registers of
// a PC parallel port. Every register access of the link protocol is exactly one
// call of this interface, made in protocol order.
#ifndef LUMENIO_PORT_IO_HPP
#define LUMENIO_PORT_IO_HPP

#include <cstdint>

namespace lumenio {

/// Reads and writes one byte at an x86 I/O address.
///
/// The core calls it for base+0 (Data), base+1 (Status) and base+2 (Control)
/// of the three parallel-port bases 0x378, 0x278 and 0x3BC. An implementation
/// reaches the real port (ppdev, direct I/O, a helper driver, a USB adapter),
/// a simulated box, or nothing at all; hardware that is not there behaves as
/// a floating bus: reads return 0xFF and writes are dropped.
///
/// Implementations must not throw and must complete each access in bounded
/// time: the core's polling budget counts calls, not seconds.
class PortIo {
  public:
    PortIo() = default;
    PortIo(const PortIo&) = delete;
    PortIo& operator=(const PortIo&) = delete;
    PortIo(PortIo&&) = delete;
    PortIo& operator=(PortIo&&) = delete;

    /// Reads one byte from I/O address `address`.
    virtual std::uint8_t in(std::uint16_t address) noexcept = 0;
    /// Writes `value` to I/O address `address`.
    virtual void out(std::uint16_t address, std::uint8_t value) noexcept = 0;
    /// DMXINIT is registering the box at parallel-port base `base`: called
    /// once per such call, before its first register access, and for no
    /// other operation. It is the one moment an implementation that could
    /// not reach the port before may try again (a driver loaded since, a
    /// holder gone, a permission granted); it makes no register access of
    /// its own and must return in bounded time. The default does nothing.
    virtual void registering(std::uint16_t /*base*/) noexcept {}

  protected:
    ~PortIo() = default;
};

} // namespace lumenio

#endif
