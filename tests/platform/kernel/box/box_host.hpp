// The simulated box behind QEMU's emulated parallel port, as QEMU's
// isa-parallel device reaches it when its character device is a host
// parallel port: the register accesses QEMU forwards (Status and Data reads,
// Data and Control writes that change something, the direction of the Data
// lines), and the guest's marks, which steer it case by case.
//
// It keeps what QEMU keeps: the last Data byte written (0xFF after QEMU's
// reset) and the last Control byte (0xCC), which QEMU answers Control reads
// from without forwarding them. A box reset puts those back onto the box, so
// that the box and the port agree on the lines.
//
// The same class serves the shim inside QEMU (the guest's accesses) and the
// reference on the build host (the library's accesses through a model of
// QEMU's forwarding), and both write the same log, one line each:
//   M TEXT              a mark of the guest
//   C DATA CONTROL      the box was reset; the lines it was given
//   I SC LEVELS         the input frame was set (start code, levels in hex)
//   F NAME AFTER        the fault was set
//   S 0xVV xN           N Status reads that gave VV (the box's value)
//   D 0xVV xN           Data reads
//   W0 0xVV xN          Data writes
//   W2 0xVV xN          Control writes
//   R 0|1               the Data lines' direction (1: reverse)
//   B HEX               the level bytes the box latched since the last mark
//   T ...               strobe times (only with a clock; never compared)
// Marks the guest writes, one per line:
//   case NAME           reset the box (fault cleared, record cleared)
//   input SC LEVELS     the frame the box receives (LEVELS as the tool's,
//                       comma-separated, no spaces)
//   op NAME [FAULT [N]] a step; with FAULT (a name of `trace --fault`, or
//                       none) the fault is set first
//   anything else       logged only
#ifndef LUMENIO_TESTS_KERNEL_BOX_HOST_HPP
#define LUMENIO_TESTS_KERNEL_BOX_HOST_HPP

#include <lumenio/sim/rig.hpp>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lumenio::kernel_box {

/// A fault of the box by its name in `lumenio trace --fault`; false if none.
bool faultByName(std::string_view name, sim::BoxFault& fault);

class BoxHost {
  public:
    /// Monotonic nanoseconds; empty: no strobe times.
    using Clock = std::function<std::uint64_t()>;

    BoxHost(std::FILE* log, Clock clock);

    std::uint8_t readStatus();
    std::uint8_t readData();
    void writeData(std::uint8_t value);
    void writeControl(std::uint8_t value);
    void direction(bool reverse);
    /// What QEMU answers a Control read with (bits 6-7 set).
    [[nodiscard]] std::uint8_t cachedControl() const noexcept { return control_ | 0xC0U; }
    [[nodiscard]] std::uint8_t cachedData() const noexcept { return data_; }

    /// Takes `data` and `control` as the port's last writes, as if QEMU had
    /// forwarded them (the reference: the lines the guest's log shows at a
    /// case's start).
    void assume(std::uint8_t data, std::uint8_t control) noexcept {
        data_ = data;
        control_ = control;
    }

    /// One mark line, without its newline.
    void mark(std::string_view line);
    /// Ends the log: the last section's bytes and times.
    void finish();

    [[nodiscard]] sim::Box& box() noexcept { return *rig_.box(0x378); }

  private:
    void access(const char* kind, std::uint8_t value);
    void flushAccess();
    void endSection();
    void setInput(std::string_view text);
    void setFault(std::string_view name, std::string_view after);

    std::FILE* log_;
    Clock clock_;
    sim::Rig rig_;
    std::uint8_t data_ = 0xFF;
    std::uint8_t control_ = 0xCC;
    bool reverse_ = false;

    const char* lastKind_ = nullptr;
    std::uint8_t lastValue_ = 0;
    std::uint64_t lastCount_ = 0;

    std::size_t strobedAtMark_ = 0;
    std::uint64_t rise_ = 0;
    std::vector<std::uint64_t> widths_;
    std::uint64_t firstRise_ = 0;
    std::uint64_t lastFall_ = 0;
};

} // namespace lumenio::kernel_box

#endif
