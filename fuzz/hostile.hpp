// The hostile hardware of the exports fuzz target: a box and a card whose
// every answer comes from the fuzz input (Status values and how long each
// holds, Control read-back noise, window bytes, a card request byte that
// never clears). They hand every access to the call in progress
// (CallWatch), which checks it (invariants.hpp).
//
// Once the input runs out the hardware answers every wait at once, so every
// input ends quickly; a timeout needs an explicit stall in the input, and at
// most kMaxStalls of them per seam are honoured per input. The core is built
// with a small poll budget for this target (fuzz/CMakeLists.txt), so a stall
// costs a few hundred reads. A Status value's length byte says how long the
// box holds it:
//   0x00-0xDF  1-8 reads (low three bits + 1)
//   0xE0-0xEF  kBudget - 2 + (low two bits): an answer at the budget's edge
//   0xF0-0xF7  (low three bits + 1) / 8 of the budget: a slow answer within it
//   0xF8-0xFF  a stall: until the core makes another access than a Status read
#ifndef LUMENIO_FUZZ_HOSTILE_HPP
#define LUMENIO_FUZZ_HOSTILE_HPP

#include "invariants.hpp"

#include <lumenio/physical_memory.hpp>
#include <lumenio/port_io.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumenio::fuzz {

inline constexpr int kMaxStalls = 4;

/// The fuzz input: two bytes (high first) give the length of the calls
/// section that follows; the rest are the hardware's answers. Past the end of
/// either section its reads give 0.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size)
        : data_(data), size_(size), pos_(std::min<std::size_t>(2, size)),
          end_(std::min(size, pos_ + (size >= 2 ? (std::size_t{data[0]} << 8U) | data[1] : 0))),
          answer_(end_) {}
    /// No call left to read.
    [[nodiscard]] bool empty() const noexcept { return pos_ >= end_; }
    std::uint8_t byte() noexcept { return empty() ? 0 : data_[pos_++]; }
    std::uint16_t u16() noexcept {
        const std::uint8_t high = byte();
        return static_cast<std::uint16_t>((high << 8U) | byte());
    }
    std::int32_t i32() noexcept {
        const std::uint32_t high = u16();
        return static_cast<std::int32_t>((high << 16U) | u16());
    }
    /// The hardware has no answer left.
    [[nodiscard]] bool answered() const noexcept { return answer_ >= size_; }
    std::uint8_t answer() noexcept { return answered() ? 0 : data_[answer_++]; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_;
    std::size_t end_;
    std::size_t answer_;
};

/// The call in progress, as the hardware sees it.
class CallWatch {
  public:
    /// Called before each access: counts it, runs the call nested in the
    /// one in progress when its access has come, and returns the record of
    /// the call in progress.
    CallContext& access() {
        current_->counted();
        if (current_->accesses() == trigger_) {
            runNested();
        }
        return *current_;
    }

  protected:
    CallWatch() = default;
    ~CallWatch() = default;
    CallWatch(const CallWatch&) = default;
    CallWatch& operator=(const CallWatch&) = default;
    CallWatch(CallWatch&&) = default;
    CallWatch& operator=(CallWatch&&) = default;

    /// Makes the call nested at access `trigger_` of the call in progress.
    virtual void runNested() = 0;

    CallContext* current_ = nullptr; ///< the record of the call in progress
    /// The access of the call in progress at which runNested() runs; 0: none.
    std::uint64_t trigger_ = 0;
};

/// The box: Status values and their durations from the input.
class HostileBox final : public PortIo {
  public:
    HostileBox(Input& input, CallWatch& watch) : input_(input), watch_(watch) {}

    std::uint8_t in(std::uint16_t address) noexcept override;
    void out(std::uint16_t address, std::uint8_t value) noexcept override;

    /// A stall lasts until the core makes another access (or the call ends).
    void endStall() noexcept {
        if (stalled_) {
            stalled_ = false;
            left_ = 0;
        }
    }

  private:
    std::uint8_t nextStatus() noexcept;
    /// Reads the value holds for, from its length byte; 0: a stall.
    std::uint32_t holdFor(std::uint8_t length) noexcept;

    Input& input_;
    CallWatch& watch_;
    int stallsLeft_ = kMaxStalls;
    std::uint8_t value_ = 0;
    std::uint32_t left_ = 0;
    bool stalled_ = false;
    bool toggle_ = false;
    std::uint8_t control_ = 0x0C;
};

/// The card: window bytes from the input, or what a cooperative card holds.
class HostileCard final : public PhysicalMemory {
  public:
    HostileCard(Input& input, CallWatch& watch) : input_(input), watch_(watch), shadow_(shadow()) {}
    /// Leaves the shared shadow all zero again for the next input.
    ~HostileCard() {
        for (const std::uint32_t address : written_) {
            at(address) = 0;
        }
    }
    HostileCard(const HostileCard&) = delete;
    HostileCard& operator=(const HostileCard&) = delete;
    HostileCard(HostileCard&&) = delete;
    HostileCard& operator=(HostileCard&&) = delete;

    std::uint8_t read(std::uint32_t address) noexcept override;
    void write(std::uint32_t address, std::uint8_t value) noexcept override;

  private:
    std::uint8_t answer(std::uint32_t address, std::uint32_t offset) noexcept;

    static constexpr std::uint32_t kSize = kUpperMemoryEnd - kUpperMemoryBegin;
    using Shadow = std::array<std::uint8_t, kSize>;
    /// The memory a cooperative card holds, shared by every input: zeroing
    /// 384 KiB per input would cost more than most inputs' calls.
    static Shadow& shadow() {
        static auto* const memory = new Shadow{};
        return *memory;
    }
    std::uint8_t& at(std::uint32_t address) { return shadow_[address - kUpperMemoryBegin]; }

    Input& input_;
    CallWatch& watch_;
    Shadow& shadow_;
    int stallsLeft_ = kMaxStalls;
    std::vector<std::uint32_t> written_; ///< addresses to zero again
    std::uint32_t stall_ = 0;
};

} // namespace lumenio::fuzz

#endif
