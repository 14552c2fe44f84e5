// Seams for the benchmarks: as cheap as a seam can be, so that what is timed
// is the core's own work per access and not a simulator's.
//
// ScriptedPort plays a tape of Status values (one per Status read, so every
// wait is met at its first read) and keeps Control and Data as a real port
// register would. WindowMemory is one card window of plain memory. Both count
// every access, so a benchmark can check that the library and its reference
// loop make exactly the protocol's number of accesses per frame.
#ifndef LUMENIO_BENCH_SEAMS_HPP
#define LUMENIO_BENCH_SEAMS_HPP

#include "protocol.hpp"

#include <lumenio/physical_memory.hpp>
#include <lumenio/port_io.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumenio::bench {

/// The PortIo of one box at kBase whose Status reads play a tape.
class ScriptedPort final : public PortIo {
  public:
    /// Status reads play `tape` from its start; past its end they wrap
    /// around (a tape of one value answers every read with it).
    void play(std::vector<std::uint8_t> tape) {
        std::size_t size = 1;
        while (size < tape.size()) {
            size *= 2;
        }
        tape.resize(size, tape.empty() ? kReady : tape.back());
        tape_ = std::move(tape);
        mask_ = size - 1;
        pos_ = 0;
    }
    /// Starts the tape again (not an access).
    void rewind() noexcept { pos_ = 0; }

    std::uint8_t in(std::uint16_t address) noexcept override {
        ++accesses_;
        if (address == kStatus) {
            return tape_[pos_++ & mask_];
        }
        return control_; // Control; the core never reads Data
    }
    void out(std::uint16_t address, std::uint8_t value) noexcept override {
        ++accesses_;
        if (address == kControl) {
            control_ = value;
        } else {
            dataSum_ += value;
        }
    }

    [[nodiscard]] std::uint64_t accesses() const noexcept { return accesses_; }
    /// Sum of every byte written to a register other than Control.
    [[nodiscard]] std::uint64_t dataSum() const noexcept { return dataSum_; }
    void resetCounts() noexcept {
        accesses_ = 0;
        dataSum_ = 0;
    }

  private:
    std::vector<std::uint8_t> tape_{kReady};
    std::size_t mask_ = 0;
    std::size_t pos_ = 0;
    std::uint8_t control_ = 0x0C;
    std::uint64_t accesses_ = 0;
    std::uint64_t dataSum_ = 0;
};

/// One card window of plain memory at kWindowBase.
class WindowMemory final : public PhysicalMemory {
  public:
    static constexpr std::uint32_t kSize = 0x800;

    std::uint8_t read(std::uint32_t address) noexcept override {
        ++accesses_;
        return bytes_[(address - kWindowBase) & (kSize - 1)];
    }
    void write(std::uint32_t address, std::uint8_t value) noexcept override {
        ++accesses_;
        bytes_[(address - kWindowBase) & (kSize - 1)] = value;
    }

    void poke(std::uint32_t offset, std::uint8_t value) noexcept { bytes_[offset] = value; }
    [[nodiscard]] std::uint8_t peek(std::uint32_t offset) const noexcept { return bytes_[offset]; }
    [[nodiscard]] std::uint64_t accesses() const noexcept { return accesses_; }
    void resetCounts() noexcept { accesses_ = 0; }

  private:
    std::array<std::uint8_t, kSize> bytes_{};
    std::uint64_t accesses_ = 0;
};

} // namespace lumenio::bench

#endif
