// Recording decorators: wrap either seam and keep every access in order.
//
// The record is kept run-length encoded: consecutive identical accesses (same
// kind, address and value) collapse into one Run with a count. A timed-out
// wait is then one entry, `In(0x379, 0x00) * 2097151`, and recording it costs
// an increment per access, no allocation. Tests state expected sequences as
// short literal lists:
//
//     using namespace lumenio::sim;
//     EXPECT_EQ(recorder.runs(), (Runs{Out(0x37A, 0x1D), In(0x379, 0x00) * 2097151}));
//
// A mismatch prints both lists in that notation.
#ifndef LUMENIO_SIM_RECORDING_HPP
#define LUMENIO_SIM_RECORDING_HPP

#include <lumenio/physical_memory.hpp>
#include <lumenio/port_io.hpp>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <vector>

namespace lumenio::sim {

/// What one seam call did.
enum class AccessKind : std::uint8_t {
    In,    ///< PortIo::in
    Out,   ///< PortIo::out
    Read,  ///< PhysicalMemory::read
    Write, ///< PhysicalMemory::write
};

/// One seam call: its kind, address and the byte read or written.
struct Access {
    AccessKind kind = AccessKind::In;
    std::uint32_t address = 0;
    std::uint8_t value = 0;

    friend bool operator==(const Access&, const Access&) = default;
};

/// `count` consecutive identical accesses. An Access converts to a Run of 1.
struct Run {
    Access access{};
    std::uint64_t count = 1;

    Run() = default;
    // NOLINTNEXTLINE(google-explicit-constructor): a lone access is a run of one.
    constexpr Run(Access single, std::uint64_t times = 1) noexcept : access(single), count(times) {}

    friend bool operator==(const Run&, const Run&) = default;
};

using Runs = std::vector<Run>;

/// Literal helpers for expected sequences.
constexpr Access In(std::uint32_t address, std::uint8_t value) noexcept {
    return {AccessKind::In, address, value};
}
constexpr Access Out(std::uint32_t address, std::uint8_t value) noexcept {
    return {AccessKind::Out, address, value};
}
constexpr Access Read(std::uint32_t address, std::uint8_t value) noexcept {
    return {AccessKind::Read, address, value};
}
constexpr Access Write(std::uint32_t address, std::uint8_t value) noexcept {
    return {AccessKind::Write, address, value};
}
/// `In(0x379, 0x00) * 2097151`: the same access repeated.
constexpr Run operator*(Access access, std::uint64_t times) noexcept {
    return {access, times};
}

/// Printed as `In(0x379, 0x00)`, `Write(0xd0023, 0x03)`, runs as `... x 2097151`.
std::ostream& operator<<(std::ostream& out, AccessKind kind);
std::ostream& operator<<(std::ostream& out, const Access& access);
std::ostream& operator<<(std::ostream& out, const Run& run);
/// gtest picks these up for readable failure output.
void PrintTo(const Access& access, std::ostream* out);
void PrintTo(const Run& run, std::ostream* out);
void PrintTo(const Runs& runs, std::ostream* out);

/// Collapses a plain list of accesses into runs.
Runs collapse(const std::vector<Access>& accesses);

/// The record shared by both decorators. Not synchronised: use one recorder
/// from one thread.
class Recorder {
  public:
    /// Called after every recorded access, with the access (for a read: the
    /// value returned). Accesses made from inside the observer through the
    /// same recorder are recorded too, but do not call the observer again, so
    /// an observer may re-enter the code under test without recursing.
    using Observer = std::function<void(const Access&)>;

    /// The record so far, run-length encoded.
    [[nodiscard]] const Runs& runs() const noexcept { return runs_; }
    /// The runs of one kind at one address only, collapsed again: e.g. the
    /// Control writes of a handshake, `select(AccessKind::Out, 0x37A)`.
    [[nodiscard]] Runs select(AccessKind kind, std::uint32_t address) const;
    /// The runs of one kind, at any address.
    [[nodiscard]] Runs select(AccessKind kind) const;
    /// Every access expanded one by one (large after a timeout).
    [[nodiscard]] std::vector<Access> accesses() const;
    /// The number of accesses recorded (sum of the run counts).
    [[nodiscard]] std::uint64_t total() const noexcept { return total_; }
    /// How many accesses of a kind (at any address) were recorded.
    [[nodiscard]] std::uint64_t count(AccessKind kind) const noexcept;
    /// How many accesses of a kind at one address were recorded.
    [[nodiscard]] std::uint64_t count(AccessKind kind, std::uint32_t address) const noexcept;

    /// Forgets the record (the observer stays).
    void clear() noexcept;
    /// Turns recording off or on; the observer is still called while off.
    void setRecording(bool on) noexcept { recording_ = on; }
    /// Installs (or, with an empty function, removes) the observer.
    void setObserver(Observer observer) { observer_ = std::move(observer); }

  protected:
    Recorder() = default;
    void note(const Access& access);

  private:
    Runs runs_;
    std::uint64_t total_ = 0;
    bool recording_ = true;
    bool inObserver_ = false;
    Observer observer_;
};

/// A PortIo that forwards every call to `inner` and records it.
class RecordingPortIo final : public PortIo, public Recorder {
  public:
    explicit RecordingPortIo(PortIo& inner) noexcept : inner_(&inner) {}

    std::uint8_t in(std::uint16_t address) noexcept override;
    void out(std::uint16_t address, std::uint8_t value) noexcept override;
    /// Forwarded; not an access, so not recorded.
    void registering(std::uint16_t base) noexcept override { inner_->registering(base); }

  private:
    PortIo* inner_;
};

/// A PhysicalMemory that forwards every call to `inner` and records it.
class RecordingMemory final : public PhysicalMemory, public Recorder {
  public:
    explicit RecordingMemory(PhysicalMemory& inner) noexcept : inner_(&inner) {}

    std::uint8_t read(std::uint32_t address) noexcept override;
    void write(std::uint32_t address, std::uint8_t value) noexcept override;

  private:
    PhysicalMemory* inner_;
};

} // namespace lumenio::sim

#endif
