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

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lumenio {

/// Reads of the Status register (or of a card's request byte) that one wait
/// may make before it times out. The fuzz target's own build of the core
/// (fuzz/CMakeLists.txt) defines LUMENIO_FUZZ_POLL_BUDGET to a few hundred,
/// so that a timed-out wait costs that many reads instead of two million;
/// every other build, the shipped libraries and the unit tests use 0x1FFFFF.
#ifdef LUMENIO_FUZZ_POLL_BUDGET
inline constexpr std::int32_t kPollBudget = LUMENIO_FUZZ_POLL_BUDGET;
#else
inline constexpr std::int32_t kPollBudget = 0x1FFFFF;
#endif

/// The three parallel-port bases, in slot order.
inline constexpr std::array<std::int32_t, 3> kLptBases{0x378, 0x278, 0x3BC};

/// State of a parallel-port interface box. Every field is one 32-bit store.
struct LptSlot {
    std::int32_t port = 0;          ///< the base, written by DMXINIT
    std::int32_t channelCount = 0;  ///< levels per frame, from DMXINIT
    std::int32_t mode = 0;          ///< DMXSEND transmits only while exactly 1
    std::int32_t online = 0;        ///< 0: every operation is skipped
    std::int32_t firstSense = 0;    ///< 1 until the first sense reaches an outcome
    std::int32_t errorBits = 0;     ///< sticky LINK_* bits
    std::int32_t fastLink = 0;      ///< 0 or 0xFF, set by DMXIDENT
    std::int32_t identValue = 0;    ///< DMXIDENT's working value
    std::int32_t identExtended = 0; ///< DMXIDENT's working flag, 0 or 0xFF
};

/// State of a memory-mapped card. Every field is one 32-bit store.
struct CardSlot {
    std::int32_t port = 0;         ///< window number; 0 marks a free slot
    std::int32_t channelCount = 0; ///< levels per frame, from DMXINIT
    std::int32_t mode = 0;         ///< set to 1 by DMXDRIVE; a record only
    std::int32_t driving = 0;      ///< set to 1 by DMXDRIVE2; a record only
    std::int32_t online = 0;       ///< 0: every operation is skipped
    std::int32_t firstSense = 0;   ///< 1 until the first sense reaches an outcome
    std::int32_t errorBits = 0;    ///< always 0: no card operation records a bit
};

/// The seven interface slots: one per parallel-port base, three assignable
/// card slots and the overflow slot (card[3]) that every further window
/// shares.
struct SlotTable {
    static constexpr std::size_t kOverflow = 3;
    std::array<LptSlot, 3> lpt{};
    std::array<CardSlot, 4> card{};
};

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
