// A simulated parallel-port DMX512 interface box, together with the PC port
// registers it hangs on (Data, Status, Control).
//
// The model has three parts, kept apart:
//   - the register file: Data and Control read back what was last written
//     (Control starts at BoxBehaviour::initialControl), Status is computed
//     from the state of the box's lines;
//   - the link state machine: it watches the host's Control lines and answers
//     on nAck, Busy and the nibble lines the way the box's firmware does;
//   - the behaviour description (BoxBehaviour: identification reply, input
//     frame, Select/PError, fast link, answer delays) and one fault (BoxFault).
// What the box received is kept in a record (commands, drive parameters,
// timing mode, strobed level bytes and a 512-channel universe).
//
// How the box answers the host (register bit values, not pin levels):
//
//  Request handshake. The host pulses nInit low. At the falling edge of nInit
//  the box samples nAutoFd and nSelectIn to tell the request kind, latches
//  the Data register, and pulls nAck to 0:
//        nAutoFd  nSelectIn  request
//        clear    clear      command (the command byte is on Data)
//        set      clear      drive   (the drive parameter is on Data)
//        clear    set        sense   (PError shows BoxBehaviour::paperError
//                                     while nAck is 0)
//        set      set        capture
//  At the rising edge of nInit the box releases nAck (1) and carries the
//  request out: CMD_STANDARD and CMD_RELAX select the timing mode; command
//  bytes other than the three are recorded and ignored. A new request pulse
//  aborts any reply in progress.
//
//  Busy turn. After a drive request, a capture request and CMD_IDENTIFY the
//  box turns busy and ready again: once a Status read has shown nAck released,
//  Busy reads 0 for BoxTiming::busyReads Status reads, then 1. CMD_STANDARD,
//  CMD_RELAX and the sense request have no Busy turn.
//
//  Level bytes. The box latches the Data register when the host ends an
//  nStrobe pulse (Control bit 0x01 written 1, then 0), whatever the request
//  state; the host paces itself on Busy (1 = ready). A box that is not in
//  fast-link mode shows Busy 0 for BoxTiming::byteBusyReads Status reads after
//  each byte; a fast-link box takes a whole frame at strobe pace.
//
//  Nibble-mode reply (IEEE 1284 reverse nibble mode): after CMD_IDENTIFY the
//  identification reply, after the capture request the input frame (start
//  code first, unless the box is in fast-link mode, then the levels). After
//  the capture's Busy turn, nError reads 1 when the box has a byte to send,
//  0 when the frame is empty (and stays 0 until the next request). An empty
//  identification reply is never sent: the box does not answer nAutoFd. Each byte goes as two
//  nibbles, low first:
//      host sets nAutoFd   -> box puts the nibble on the lines, nAck 0
//      host clears nAutoFd -> box releases nAck (1)
//  A nibble n is shown on Status as nError = n bit 0, Select = bit 1,
//  PError = bit 2, Busy = NOT bit 3 (so Status 0x10 carries 0xA, 0xA8 carries
//  0x5). After the high nibble's nAck release nError is the end mark: 1 after
//  the last byte of the reply, 0 while more follow. Once the last byte is
//  out, the box is idle again.
//
//  Outside a nibble transfer Status shows nAck, Busy, Select
//  (BoxBehaviour::select) and nError 1; bits 0-2 read 0.
//
//  Frames of levels. No start code or count travels with the levels, so the
//  box learns frame boundaries from the host's side: the universe position
//  restarts at channel 1 on every nInit request pulse and on startFrame().
//  With BoxBehaviour::frameLength N > 0, the N-th byte completes a frame: the
//  completed-frame counter goes up, the frame callback runs, and the position
//  restarts at channel 1. Channels past 512 are counted but not kept in the
//  universe (the raw stream keeps them, up to BoxBehaviour::rawLimit bytes).
//
//  Answer delays. BoxTiming::ackDelay Status reads pass before nAck follows a
//  host line change, before the Busy turn begins, and before a nibble appears,
//  so that polling loops are exercised; the default 0 answers at once.
//
// Thread safety: a Box made with Sync::Locked (the default) locks its own
// mutex in every member function, so one thread may set a fault or read the
// record while another drives the box through a bus; the frame callback runs
// with the mutex released. A read of the Control register is the exception:
// it changes nothing in the box and returns the value the last Control
// write (or reset, or fault change) published, an atomic stored with the
// mutex held, so it takes no lock. A Box made with Sync::Unlocked takes no
// lock at all and is for one thread only (or for an owner that serialises
// every call itself, as the simulated drop-in library does with one lock per
// exported call): it is what the benchmarks, the soak and the tool run on.
//
// The record is bounded: the last kRequestRecord requests are kept (with a
// count of all of them), the raw stream keeps its first rawLimit bytes, and
// everything else is a counter or the one universe.
#ifndef LUMENIO_SIM_BOX_HPP
#define LUMENIO_SIM_BOX_HPP

#include <lumenio/sim/sync.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

namespace lumenio::sim {

// The box's own register map. It is kept apart from <lumenio/registers.hpp>
// on purpose, with the same names: the simulator stands for the hardware,
// so a wrong value in the library's map shows up as a failed exchange with
// it instead of being shared by both sides.

/// Control register bits (host lines).
namespace control {
inline constexpr std::uint8_t nStrobe = 0x01;
inline constexpr std::uint8_t nAutoFd = 0x02;
inline constexpr std::uint8_t nInit = 0x04;
inline constexpr std::uint8_t nSelectIn = 0x08;
} // namespace control

/// Status register bits (box lines).
namespace status {
inline constexpr std::uint8_t nError = 0x08;
inline constexpr std::uint8_t Select = 0x10;
inline constexpr std::uint8_t PError = 0x20;
inline constexpr std::uint8_t nAck = 0x40;
inline constexpr std::uint8_t Busy = 0x80; ///< 1: the box is ready
} // namespace status

/// Command bytes a box understands.
inline constexpr std::uint8_t CMD_RELAX = 0x02;
inline constexpr std::uint8_t CMD_STANDARD = 0x03;
inline constexpr std::uint8_t CMD_IDENTIFY = 0x21;

/// Register offsets from the port base.
enum class Register : std::uint8_t { Data = 0, Status = 1, Control = 2 };

/// The four members of the request handshake, by the lines held while nInit
/// is low.
enum class RequestKind : std::uint8_t {
    Command, ///< nAutoFd clear, nSelectIn clear; byte on Data
    Drive,   ///< nAutoFd set, nSelectIn clear; parameter on Data
    Sense,   ///< nAutoFd clear, nSelectIn set
    Capture, ///< nAutoFd set, nSelectIn set
};

/// One request the box took (nInit fell), with the Data byte it latched.
struct Request {
    RequestKind kind = RequestKind::Command;
    std::uint8_t data = 0;
    friend bool operator==(const Request&, const Request&) = default;
};

/// Timing mode last selected by CMD_STANDARD / CMD_RELAX.
enum class TimingMode : std::uint8_t { Unset, Standard, Relaxed };

/// One DMX512 input frame as the box receives it from its line.
struct InputFrame {
    std::uint8_t startCode = 0;
    std::vector<std::uint8_t> levels{};
};

/// Delays, in Status reads, before the box's answer shows.
struct BoxTiming {
    std::uint32_t ackDelay = 0;      ///< before nAck moves, a nibble shows, the Busy turn starts
    std::uint32_t busyReads = 1;     ///< Busy 0 during the Busy turn (at least 1)
    std::uint32_t byteBusyReads = 0; ///< Busy 0 after each level byte (not on a fast link)
};

/// What the box is: its replies and its lines. Changing it takes effect at
/// the next access (a reply in progress keeps the bytes it started with).
struct BoxBehaviour {
    bool select = false;     ///< Select line outside transfers (DMXDRIVE skips its request)
    bool paperError = false; ///< PError while nAck is 0 in the sense request
    bool fastLink = false;   ///< captured frames carry no start code; no Busy between bytes
    std::vector<std::uint8_t> identReply{}; ///< sent after CMD_IDENTIFY; empty: never answers
    InputFrame inputFrame{};                ///< sent after the capture request
    BoxTiming timing{};
    std::uint8_t initialControl = 0xCC; ///< Control register after reset()
    std::size_t frameLength =
        0; ///< level bytes per frame; 0: frames end only by request/startFrame()
    std::size_t rawLimit = std::size_t{1} << 20; ///< strobed bytes kept in the raw stream
};

/// The fields of an identification reply that the host interprets.
struct ReplyFields {
    bool extended = false;                  ///< position 10 not a space
    bool fastLink = false;                  ///< 'P' at position 14 (extended replies)
    std::string_view identDigits = "00000"; ///< positions 19-23 (extended replies)
    char versionMajor = '1';                ///< position 26
    char versionMinorHigh = '0';            ///< position 28
    char versionMinorLow = '0';             ///< position 29
};
/// A 30-byte identification reply carrying `fields` at their positions;
/// the other positions hold plain text.
std::vector<std::uint8_t> makeIdentReply(const ReplyFields& fields = {});
/// A behaviour whose reply and fast-link mode agree: `fields.fastLink` (with
/// `extended`) sets both the reply's position 14 and BoxBehaviour::fastLink.
BoxBehaviour behaviourFor(const ReplyFields& fields);

/// Faults, each settable at any time; one is active at a time. The first
/// three are named after the wait of the request handshake they make time
/// out (docs/protocol.md), as the core's hw::Handshake results are.
enum class BoxFault : std::uint8_t {
    None,
    NotReady, ///< nAck reads 0: the ready wait (R1, nAck = 1) times out
    /// nAck stays 1: the taken wait (R4, nAck = 0) times out; the box takes
    /// no request and records none.
    NotTaken,
    /// nAck goes 0 but never back to 1: the released wait (R7, or a nibble's
    /// N5 or N10) times out; the request is recorded but not carried out.
    NotReleased,
    BusyStuckLow,     ///< Busy reads 0: the box is never ready
    BusyStuckHigh,    ///< Busy reads 1: the Busy turn never shows busy
    StopsReadyAfter,  ///< after `after` more level bytes, Busy stays 0
    ReplyStallsAfter, ///< after `after` more nibble answers (4 per byte), the box stops answering
    SendsForever,     ///< never sets the end mark; the reply repeats from its start
    Unplugged,        ///< the whole box floats: reads 0xFF, writes dropped
    // Former names of the first three, for code written against them; new
    // code uses the names above.
    AckStuckLow = NotReady,
    NeverAcknowledges = NotTaken,
    NeverReleasesAck = NotReleased,
};

/// A fault and its count parameter (used by StopsReadyAfter, ReplyStallsAfter).
struct FaultSpec {
    BoxFault fault = BoxFault::None;
    std::uint64_t after = 0;
    friend bool operator==(const FaultSpec&, const FaultSpec&) = default;
};
/// Nibble answers per reply byte (nAck low, release; twice), for ReplyStallsAfter.
inline constexpr std::uint64_t kAnswersPerByte = 4;

/// The simulated box. Attach it to a PortBus at a base.
class Box {
  public:
    static constexpr std::size_t kUniverse = 512;
    /// Requests kept in the record (the latest ones); requestCount() counts all.
    static constexpr std::size_t kRequestRecord = 4096;
    using Universe = std::array<std::uint8_t, kUniverse>;
    /// Called with the universe each time a frame of frameLength bytes completes.
    using FrameCallback = std::function<void(const Universe&)>;

    explicit Box(BoxBehaviour behaviour = {}, Sync sync = Sync::Locked);

    // Register interface, used by PortBus.
    std::uint8_t read(Register reg) noexcept {
        if (reg == Register::Control) {
            // Reads back what was last written, or floats: publishControl().
            // Most of a frame's accesses are these reads: answered here, in
            // the caller, without a call into the box.
            return controlShown_.load(std::memory_order_acquire);
        }
        return readLines(reg);
    }
    void write(Register reg, std::uint8_t value) noexcept;

    /// Power-on: registers (Control = initialControl, Data = 0), link state
    /// and record cleared; behaviour and fault are kept.
    void reset();

    void setBehaviour(BoxBehaviour behaviour);
    [[nodiscard]] BoxBehaviour behaviour() const;
    void setIdentReply(std::vector<std::uint8_t> reply);
    void setInputFrame(InputFrame frame);
    void setSelect(bool on);
    void setPaperError(bool on);
    void setFastLink(bool on);
    void setTiming(BoxTiming timing);

    /// Sets the active fault (counts of `after` start now); FaultSpec{} clears.
    void setFault(FaultSpec fault);
    void setFault(BoxFault fault, std::uint64_t after = 0) { setFault(FaultSpec{fault, after}); }
    void clearFault() { setFault(FaultSpec{}); }
    [[nodiscard]] FaultSpec fault() const;

    /// Ends the current frame: the next level byte goes to channel 1.
    void startFrame();
    void setFrameCallback(FrameCallback callback);

    // The record.
    /// The latest requests taken (at most kRequestRecord), oldest first.
    [[nodiscard]] std::vector<Request> requests() const;
    /// Every request taken since the record was cleared, kept or not.
    [[nodiscard]] std::uint64_t requestCount() const;
    /// Command requests' bytes, of the requests kept.
    [[nodiscard]] std::vector<std::uint8_t> commands() const;
    /// Drive requests' bytes, of the requests kept.
    [[nodiscard]] std::vector<std::uint8_t> driveParameters() const;
    [[nodiscard]] TimingMode timingMode() const;
    [[nodiscard]] std::vector<std::uint8_t> strobed() const; ///< raw stream of level bytes
    [[nodiscard]] std::uint64_t strobeCount() const;         ///< all level bytes, kept or not
    [[nodiscard]] std::uint64_t overruns() const;       ///< level bytes strobed while Busy read 0
    [[nodiscard]] Universe universe() const;            ///< channel 1 at index 0
    [[nodiscard]] std::size_t universePosition() const; ///< index the next byte goes to
    [[nodiscard]] std::uint64_t framesCompleted() const;
    /// Forgets the record only.
    void clearRecord();

    // Register and line state, for assertions.
    [[nodiscard]] std::uint8_t data() const;    ///< Data register
    [[nodiscard]] std::uint8_t control() const; ///< Control register
    /// True while a nibble reply is in progress or waiting for the host.
    [[nodiscard]] bool replying() const;

  private:
    /// Where the box stands in the link protocol.
    enum class Phase : std::uint8_t {
        Idle,      ///< no request; level bytes are taken
        Request,   ///< nInit is low: the request is being taken
        Turn,      ///< the Busy turn after drive, capture or identification
        NibbleDue, ///< waiting for nAutoFd set: the host asks for a nibble
        NibbleUp,  ///< a nibble is on the lines: waiting for nAutoFd clear
        Hung,      ///< the box stopped answering until the next request
    };
    /// Stages of the Busy turn, counted in Status reads.
    enum class TurnStage : std::uint8_t { AwaitRelease, Delay, Busy };
    /// What the box's status lines show (apart from Busy, which follows the
    /// phase, and Select, which follows the behaviour).
    /// Aligned to be copied as one word: show() copies it on every answer.
    struct alignas(8) Lines {
        bool nAck = true;
        bool nError = true;
        bool pError = false;
        bool nibble = false; ///< nibbleBits stand on nError/Select/PError/Busy
        std::uint8_t nibbleBits = 0;
    };

    /// Where the link state machine stands; power-on is LinkState{}.
    struct LinkState {
        Phase phase = Phase::Idle;
        Lines lines{};
        Lines pending{};
        bool pendingActive = false;
        std::uint32_t pendingReads = 0;
        RequestKind requestKind = RequestKind::Command;
        std::uint8_t requestData = 0;
        TurnStage turnStage = TurnStage::AwaitRelease;
        std::uint32_t turnReads = 0;
        std::uint32_t byteBusyReads = 0;
        std::vector<std::uint8_t> reply{};
        std::size_t replyIndex = 0;
        bool highNibble = false;
    };
    /// What the box received; clearRecord() is Record{}.
    struct Record {
        std::array<Request, kRequestRecord> requests{}; ///< a ring of the latest
        std::uint64_t requestCount = 0;
        TimingMode timingMode = TimingMode::Unset;
        std::vector<std::uint8_t> strobed{};
        std::uint64_t strobeCount = 0;
        std::uint64_t overruns = 0;
        Universe universe{};
        std::size_t position = 0;
        std::uint64_t frames = 0;
        bool frameDone = false; ///< a frame to hand to the callback
    };

    class Lock;

    std::uint8_t readLines(Register reg) noexcept; ///< a read of Data or Status
    std::uint8_t statusLocked() noexcept;
    [[nodiscard]] bool readyLocked() const noexcept;
    void controlLocked(std::uint8_t value) noexcept;
    void requestStart(std::uint8_t lines) noexcept;
    void requestEnd() noexcept;
    void turnDone() noexcept;
    void serveNibble() noexcept;
    void strobe() noexcept;
    /// A frame completed with the write that holds the lock (a box made
    /// with Sync::Locked): hands it to the frame callback, after letting go
    /// of the lock.
    void handOverFrame() noexcept;
    void unlockHeld() const noexcept; ///< the mutex of a Sync::Locked box, held
    [[nodiscard]] bool stalled() const noexcept;
    void show(const Lines& lines) noexcept;
    void resetLink() noexcept;
    void publishControl() noexcept;
    [[nodiscard]] std::vector<Request> keptRequests() const;

    mutable std::mutex mutex_;
    bool locked_;
    BoxBehaviour behaviour_;
    FaultSpec fault_{};
    std::uint64_t faultCount_ = 0; ///< bytes or answers since the fault was set

    // Registers and link.
    std::uint8_t data_ = 0;
    std::uint8_t control_ = 0;
    /// What a Control read returns: control_, or the floating byte while
    /// unplugged. Stored (with the mutex held) whenever either changes, so
    /// a Control read takes no lock.
    std::atomic<std::uint8_t> controlShown_{0};
    LinkState link_{};

    Record record_{};
    FrameCallback frameCallback_;
};

} // namespace lumenio::sim

#endif
