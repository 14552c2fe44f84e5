// The seams a session's library reaches the hardware through, which can cut
// a call short when the user stops the tool.
//
// The poll budget bounds each wait on the hardware, not a call: a box that
// answers every wait just before the budget runs out makes one DMXCAPTURE
// last over an hour. The library core has no clock and no signals, so the
// tool ends such a call here: once the stop predicate (the tool's Ctrl-C
// flag) is true, no access reaches the hardware any more. Writes are
// dropped and reads alternate between 0x00 and 0xFF, so every wait in the
// library ends at its next check or the one after and the call returns
// within a few thousand accesses. What the library reports of a cut call
// means nothing; Session::cut() tells. The lines stay as the last access
// before the stop left them until Session::idleAfterCut() puts them idle.
#ifndef LUMENIO_TOOL_SESSION_CUT_SEAMS_HPP
#define LUMENIO_TOOL_SESSION_CUT_SEAMS_HPP

#include <lumenio/physical_memory.hpp>
#include <lumenio/port_io.hpp>

#include <atomic>
#include <cstdint>

namespace lumenio::tool {

class CutSeams final : public PortIo, public PhysicalMemory {
  public:
    using Stop = bool (*)();
    CutSeams(PortIo& ports, PhysicalMemory& memory) noexcept : ports_(ports), memory_(memory) {}

    /// From now on, accesses are cut once `stop` returns true (nullptr:
    /// never).
    void stopWhen(Stop stop) noexcept { stop_.store(stop); }
    /// True once an access has been cut.
    [[nodiscard]] bool cut() const noexcept { return cut_.load(); }

    std::uint8_t in(std::uint16_t address) noexcept override {
        return cutting() ? floating() : ports_.in(address);
    }
    void out(std::uint16_t address, std::uint8_t value) noexcept override {
        if (!cutting()) {
            ports_.out(address, value);
        }
    }
    std::uint8_t read(std::uint32_t address) noexcept override {
        return cutting() ? floating() : memory_.read(address);
    }
    void write(std::uint32_t address, std::uint8_t value) noexcept override {
        if (!cutting()) {
            memory_.write(address, value);
        }
    }
    /// DMXINIT's word to the backend (it may open a port it could not open
    /// before), passed on unless the call is being cut.
    void registering(std::uint16_t base) noexcept override {
        if (!cutting()) {
            ports_.registering(base);
        }
    }

  private:
    bool cutting() noexcept {
        if (cut_.load(std::memory_order_relaxed)) {
            return true;
        }
        const Stop stop = stop_.load(std::memory_order_relaxed);
        if (stop != nullptr && stop()) {
            cut_.store(true);
            return true;
        }
        return false;
    }
    std::uint8_t floating() noexcept {
        toggle_ = !toggle_;
        return toggle_ ? 0xFF : 0x00;
    }

    PortIo& ports_;
    PhysicalMemory& memory_;
    std::atomic<Stop> stop_{nullptr};
    std::atomic<bool> cut_{false};
    bool toggle_ = false;
};

} // namespace lumenio::tool

#endif
