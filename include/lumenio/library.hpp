// lumenio::Library: the whole DMX512 interface core as one object over two
// hardware seams. The C exports of <lumenio.h> are thin calls into one
// process-wide instance; an application or a test harness can build its own
// over hardware access of its own (a USB-to-parallel adapter, a simulator).
//
// The core allocates nothing, starts no thread, opens no file and reads no
// clock. Every wait on the hardware is a poll of at most kPollBudget reads.
#ifndef LUMENIO_LIBRARY_HPP
#define LUMENIO_LIBRARY_HPP

#include <lumenio.h>
#include <lumenio/physical_memory.hpp>
#include <lumenio/port_io.hpp>
#include <lumenio/slots.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lumenio {

/// The nine exports that refuse a call while another call of the same export
/// is in progress.
enum class Guard : std::uint8_t {
    DMXSENSE,
    DMXCAPTURE,
    DMXSEND,
    DMXPTCSND,
    DMXPTCHSD,
    DMXSEND2,
    DMXPTCSND2,
    DMXPTCHSD2,
    DMXCAPTURE2,
};
inline constexpr std::size_t kGuardCount = 9;

/// The DMX512 interface core. Methods mirror the exports of <lumenio.h> and
/// take the caller's variables by reference: an `out` reference that a path
/// does not write keeps its value, and a call refused by its guard reads
/// nothing at all. See <lumenio.h> for what each call does.
///
/// A new Library is in the load state: every slot free and offline, every
/// guard 0. It is not copyable; it keeps references to its two seams, which
/// must outlive it.
class Library {
  public:
    constexpr Library(PortIo& ports, PhysicalMemory& memory) noexcept
        : ports_(&ports), memory_(&memory) {}

    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    Library(Library&&) = delete;
    Library& operator=(Library&&) = delete;
    ~Library() = default;

    /// Puts the library on two other seams; the slot table and the guards
    /// are kept. Only between calls: no call may be in progress. A wrapper
    /// that is needed only from some moment on (one that can cut a call
    /// short) is put in front of the seams this way when that moment comes,
    /// so that the accesses before it do not pass through it.
    void setSeams(PortIo& ports, PhysicalMemory& memory) noexcept {
        ports_ = &ports;
        memory_ = &memory;
    }

    // Registry (ordinals 1, 20) and version (10).
    void DMXINIT(const std::int32_t& port, const std::int32_t& channelCount,
                 const std::int32_t& mode) noexcept;
    void DMXDEMO(const std::int32_t& port) noexcept;
    static void LIBVER(std::int32_t& libraryVersion) noexcept;

    // Output (2, 14, 5, 15, 11, 12).
    void DMXDRIVE(const std::int32_t& port, const std::int32_t& driveParameter,
                  std::int32_t& result) noexcept;
    void DMXDRIVE2(const std::int32_t& port, const std::int32_t& driveParameter,
                   std::int32_t& result) noexcept;
    void DMXSEND(const std::int32_t& port, const std::int32_t* levels) noexcept;
    void DMXSEND2(const std::int32_t& port, const std::int32_t* levels) noexcept;
    void DMXSTANDARD(const std::int32_t& port) noexcept;
    void DMXRELAX(const std::int32_t& port) noexcept;

    // Input (3, 4, 18).
    void DMXSENSE(const std::int32_t& port, std::int32_t& senseResult,
                  std::int32_t& senseFlag) noexcept;
    void DMXCAPTURE(const std::int32_t& port, std::int32_t& startCode, std::int32_t& levelCount,
                    std::int32_t* levels) noexcept;
    void DMXCAPTURE2(const std::int32_t& port, std::int32_t& startCode, std::int32_t& levelCount,
                     std::int32_t* levels) noexcept;

    // Identification (8, 9).
    void DMXIDENT(const std::int32_t& port, std::int32_t& result, std::int32_t& interfaceKind,
                  std::int32_t& versionMajor, std::int32_t& versionMinor,
                  std::int32_t& identNumber) noexcept;
    void DMXREV(const std::int32_t& port, std::int32_t& textLength,
                std::int32_t* revisionText) noexcept;

    // Disabled entries (6, 13, 16, 17 guarded; 7, 19 not). Their arguments
    // are never touched, so none are taken here.
    void DMXPTCSND() noexcept;
    void DMXPTCHSD() noexcept;
    void DMXPTCSND2() noexcept;
    void DMXPTCHSD2() noexcept;
    static void DMXDELTACAP() noexcept {}
    static void DMXDELTACAP2() noexcept {}

    /// The slot table, for inspection.
    [[nodiscard]] const SlotTable& slots() const noexcept { return slots_; }

    /// The slot a call on `port` works on: a box slot, a card slot, or
    /// neither, for port 0, which names no interface.
    struct SlotView {
        const LptSlot* lpt = nullptr;
        const CardSlot* card = nullptr;
    };
    /// The lookup every export but DMXINIT makes: a parallel-port base
    /// selects its box slot; any other value the first of the three card
    /// slots that holds it, else the overflow slot, whatever window that
    /// holds. Reads the table only.
    [[nodiscard]] SlotView slotFor(std::int32_t port) const noexcept;
    /// A guard's flag: 0 free, 1 a call is in progress.
    [[nodiscard]] std::int32_t busyGuard(Guard guard) const noexcept {
        return guards_[static_cast<std::size_t>(guard)].load(std::memory_order_acquire);
    }

  private:
    class GuardScope;
    struct Slot;

    Slot findSlot(std::int32_t port) noexcept;
    Slot claimSlot(std::int32_t port) noexcept;
    /// Finds the slot of `port` and runs the operation for its kind: onBox
    /// with the link at that base, onCard with the window of the call's own
    /// `port`, onNone when `port` names no interface.
    template <typename OnBox, typename OnCard, typename OnNone>
    void route(std::int32_t port, OnBox&& onBox, OnCard&& onCard, OnNone&& onNone) noexcept;
    bool tryEnter(Guard guard) noexcept;
    void leave(Guard guard) noexcept;

    PortIo* ports_;
    PhysicalMemory* memory_;
    SlotTable slots_{};
    std::array<std::atomic<std::int32_t>, kGuardCount> guards_{};
};

} // namespace lumenio

#endif
