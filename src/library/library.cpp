// The frame every export runs in: busy guards, slot lookup and dispatch to
// the operation for the kind of interface the call names.
#include <lumenio/library.hpp>

#include <atomic>

#include "hw/card_window.hpp"
#include "hw/link.hpp"
#include "ident/ident.hpp"
#include "input/input.hpp"
#include "output/output.hpp"
#include "slot_fields.hpp"

namespace lumenio {

/// The slot a call resolved to: a box slot, a card slot, or none (port 0).
struct Library::Slot {
    LptSlot* lpt = nullptr;
    CardSlot* card = nullptr;
};

/// Holds a guard from a successful tryEnter until the scope ends, so the
/// guard goes back to 0 on every way out of the operation.
class Library::GuardScope {
  public:
    GuardScope(Library& library, Guard guard) noexcept
        : library_(library), guard_(guard), entered_(library.tryEnter(guard)) {}
    GuardScope(const GuardScope&) = delete;
    GuardScope& operator=(const GuardScope&) = delete;
    GuardScope(GuardScope&&) = delete;
    GuardScope& operator=(GuardScope&&) = delete;
    ~GuardScope() {
        if (entered_) {
            library_.leave(guard_);
        }
    }
    [[nodiscard]] bool refused() const noexcept { return !entered_; }

  private:
    Library& library_;
    Guard guard_;
    bool entered_;
};

bool Library::tryEnter(Guard guard) noexcept {
    return guards_[static_cast<std::size_t>(guard)].exchange(1, std::memory_order_acquire) == 0;
}

void Library::leave(Guard guard) noexcept {
    guards_[static_cast<std::size_t>(guard)].store(0, std::memory_order_release);
}

namespace {

/// A card slot's window number is compared by every lookup, whichever
/// interface the call names, while DMXINIT of another interface may store
/// one at the same time: each is a single atomic 32-bit access.
std::atomic_ref<std::int32_t> windowOf(CardSlot& slot) noexcept {
    return std::atomic_ref<std::int32_t>(slot.port);
}

/// The one lookup behind findSlot and slotFor, over the table or a read-only
/// view of it. Port 0 names no interface: it would otherwise select (or
/// claim while leaving it free) the first free card slot. Every export
/// treats it as an interface that was never registered.
template <typename Result, typename Table> Result lookUp(Table& slots, std::int32_t port) noexcept {
    if (port == 0) {
        return {};
    }
    if (const auto i = lptIndex(port)) {
        return {&slots.lpt[*i], nullptr};
    }
    for (std::size_t i = 0; i < SlotTable::kOverflow; ++i) {
        if (load(slots.card[i].port) == port) {
            return {nullptr, &slots.card[i]};
        }
    }
    return {nullptr, &slots.card[SlotTable::kOverflow]};
}

} // namespace

Library::Slot Library::findSlot(std::int32_t port) noexcept {
    return lookUp<Slot>(slots_, port);
}

Library::SlotView Library::slotFor(std::int32_t port) const noexcept {
    return lookUp<SlotView>(slots_, port);
}

Library::Slot Library::claimSlot(std::int32_t port) noexcept {
    if (port == 0) {
        return {};
    }
    if (const auto i = lptIndex(port)) {
        return {&slots_.lpt[*i], nullptr};
    }
    // A free slot is taken by storing the window number into it atomically,
    // so two windows registered at the same time never get the same slot.
    for (std::size_t i = 0; i < SlotTable::kOverflow; ++i) {
        const std::atomic_ref<std::int32_t> held = windowOf(slots_.card[i]);
        std::int32_t seen = held.load(std::memory_order_relaxed);
        if (seen == 0 && held.compare_exchange_strong(seen, port, std::memory_order_relaxed)) {
            return {nullptr, &slots_.card[i]};
        }
        if (seen == port) {
            return {nullptr, &slots_.card[i]};
        }
    }
    return {nullptr, &slots_.card[SlotTable::kOverflow]};
}

template <typename OnBox, typename OnCard, typename OnNone>
void Library::route(std::int32_t port, OnBox&& onBox, OnCard&& onCard, OnNone&& onNone) noexcept {
    const Slot slot = findSlot(port);
    if (slot.lpt != nullptr) {
        hw::Link link(*ports_, port);
        onBox(link, *slot.lpt);
    } else if (slot.card != nullptr) {
        hw::CardWindow window(*memory_, port); // also for the overflow slot
        onCard(window, *slot.card);
    } else {
        onNone();
    }
}

// ---- Registry and version --------------------------------------------------

namespace {

/// The fields DMXINIT sets on either kind of slot, in this order: the slot
/// is registered, online and unproven, with no error bits.
template <typename Slot>
void registerSlot(Slot& slot, std::int32_t port, const std::int32_t& channelCount,
                  const std::int32_t& mode) noexcept {
    store(slot.port, port);
    store(slot.channelCount, channelCount);
    store(slot.mode, mode);
    store(slot.online, 1);
    store(slot.firstSense, 1);
    store(slot.errorBits, 0);
}

} // namespace

void Library::DMXINIT(const std::int32_t& port, const std::int32_t& channelCount,
                      const std::int32_t& mode) noexcept {
    const std::int32_t value = port;
    const Slot slot = claimSlot(value);
    if (slot.lpt != nullptr) {
        registerSlot(*slot.lpt, value, channelCount, mode);
        // The seam may reach a port now that it could not reach before.
        ports_->registering(static_cast<std::uint16_t>(value));
        hw::Link(*ports_, value).linkIdle();
        store(slot.lpt->fastLink, 0); // identValue and identExtended stay
    } else if (slot.card != nullptr) {
        registerSlot(*slot.card, value, channelCount, mode); // driving stays
    }
}

// A parallel-port base has no demo state, so it changes nothing; neither
// does port 0. Any other window number that no card slot holds reaches the
// overflow slot.
void Library::DMXDEMO(const std::int32_t& port) noexcept {
    const Slot slot = findSlot(port);
    if (slot.card != nullptr) {
        store(slot.card->firstSense, 0);
        store(slot.card->online, 0);
    }
}

void Library::LIBVER(std::int32_t& libraryVersion) noexcept {
    libraryVersion = LUMENIO_LIBVER_VALUE;
}

// ---- Output ------------------------------------------------------------------

void Library::DMXDRIVE(const std::int32_t& port, const std::int32_t& driveParameter,
                       std::int32_t& result) noexcept {
    route(
        port,
        [&](hw::Link& link, LptSlot& s) { output::driveBox(link, s, driveParameter, result); },
        [&](hw::CardWindow& w, CardSlot& s) { output::driveCard(w, s, driveParameter, result); },
        [&] { result = LUMENIO_DRIVE_STARTED; }); // as for an offline slot
}

void Library::DMXDRIVE2(const std::int32_t& port, const std::int32_t& driveParameter,
                        std::int32_t& result) noexcept {
    route(
        port, [](hw::Link&, LptSlot&) {}, // cards only: a box's result stays as passed
        [&](hw::CardWindow& w, CardSlot& s) { output::drive2Card(w, s, driveParameter, result); },
        [&] { result = LUMENIO_DRIVE_STARTED; }); // as for an offline slot
}

void Library::DMXSEND(const std::int32_t& port, const std::int32_t* levels) noexcept {
    const GuardScope guard(*this, Guard::DMXSEND);
    if (guard.refused()) {
        return;
    }
    route(
        port, [&](hw::Link& link, LptSlot& s) { output::sendBox(link, s, levels); },
        [&](hw::CardWindow& w, CardSlot& s) { output::sendCard(w, s, levels, hw::kLevels200); },
        [] {});
}

void Library::DMXSEND2(const std::int32_t& port, const std::int32_t* levels) noexcept {
    const GuardScope guard(*this, Guard::DMXSEND2);
    if (guard.refused()) {
        return;
    }
    route(
        port, [](hw::Link&, LptSlot&) {}, // cards only
        [&](hw::CardWindow& w, CardSlot& s) { output::sendCard(w, s, levels, hw::kLevels400); },
        [] {});
}

namespace {

void selectTiming(PortIo& ports, PhysicalMemory& memory, SlotTable& slots, std::int32_t port,
                  const output::Timing& timing) noexcept {
    if (port == 0) {
        return;
    }
    if (const auto i = lptIndex(port)) {
        hw::Link link(ports, port);
        output::timingBox(link, slots.lpt[*i], timing);
    } else {
        hw::CardWindow window(memory, port); // no card slot is consulted
        output::timingCard(window, timing);
    }
}

} // namespace

void Library::DMXSTANDARD(const std::int32_t& port) noexcept {
    selectTiming(*ports_, *memory_, slots_, port, output::kStandardTiming);
}

void Library::DMXRELAX(const std::int32_t& port) noexcept {
    selectTiming(*ports_, *memory_, slots_, port, output::kRelaxedTiming);
}

// ---- Input -------------------------------------------------------------------

void Library::DMXSENSE(const std::int32_t& port, std::int32_t& senseResult,
                       std::int32_t& senseFlag) noexcept {
    const GuardScope guard(*this, Guard::DMXSENSE);
    if (guard.refused()) {
        return;
    }
    route(
        port, [&](hw::Link& link, LptSlot& s) { input::senseBox(link, s, senseResult, senseFlag); },
        [&](hw::CardWindow& w, CardSlot& s) { input::senseCard(w, s, senseResult, senseFlag); },
        [&] { senseResult = 0; }); // as for an offline slot
}

void Library::DMXCAPTURE(const std::int32_t& port, std::int32_t& startCode,
                         std::int32_t& levelCount, std::int32_t* levels) noexcept {
    const GuardScope guard(*this, Guard::DMXCAPTURE);
    if (guard.refused()) {
        return;
    }
    route(
        port,
        [&](hw::Link& link, LptSlot& s) {
            input::captureBox(link, s, startCode, levelCount, levels);
        },
        [&](hw::CardWindow& w, CardSlot& s) {
            input::captureCard(w, s, startCode, levelCount, levels);
        },
        [&] { // as for an offline slot
            levelCount = 0;
            startCode = 0;
        });
}

void Library::DMXCAPTURE2(const std::int32_t& port, std::int32_t& startCode,
                          std::int32_t& levelCount, std::int32_t* levels) noexcept {
    const GuardScope guard(*this, Guard::DMXCAPTURE2);
    if (guard.refused()) {
        return;
    }
    route(
        port, [](hw::Link&, LptSlot&) {}, // cards only: a box's outputs stay as passed
        [&](hw::CardWindow& w, CardSlot& s) {
            input::capture2Card(w, s, startCode, levelCount, levels);
        },
        [&] { // as for an offline slot
            levelCount = 0;
            startCode = 0;
        });
}

// ---- Identification ------------------------------------------------------------

void Library::DMXIDENT(const std::int32_t& port, std::int32_t& result, std::int32_t& interfaceKind,
                       std::int32_t& versionMajor, std::int32_t& versionMinor,
                       std::int32_t& identNumber) noexcept {
    const ident::IdentOutputs out{result, interfaceKind, versionMajor, versionMinor, identNumber};
    route(
        port,
        [&](hw::Link& link, LptSlot& s) {
            if (ident::identBox(link, s, out) == ident::BoxIdent::SenseFallback) {
                // The sense itself, on this slot and link, without DMXSENSE's
                // guard: another thread's DMXSENSE (on any interface) must
                // not turn the fallback into a refused call that leaves the
                // caller's presets to be read as an answer. The accesses are
                // those DMXSENSE makes.
                input::senseBox(link, s, result, interfaceKind);
                ident::identBoxAfterSense(s, out);
            }
        },
        [&](hw::CardWindow& w, CardSlot& s) { ident::identCard(w, s, out); },
        [&] { ident::identNone(out); }); // as for an offline slot
}

void Library::DMXREV(const std::int32_t& port, std::int32_t& textLength,
                     std::int32_t* revisionText) noexcept {
    route(
        port,
        [&](hw::Link& link, LptSlot& s) { ident::revisionBox(link, s, textLength, revisionText); },
        [&](hw::CardWindow& w, CardSlot& s) {
            ident::revisionCard(w, s, textLength, revisionText);
        },
        [&] { textLength = 0; }); // as for an offline slot
}

// ---- Disabled entries: the guarded frame around nothing ------------------------

void Library::DMXPTCSND() noexcept {
    const GuardScope guard(*this, Guard::DMXPTCSND);
}
void Library::DMXPTCHSD() noexcept {
    const GuardScope guard(*this, Guard::DMXPTCHSD);
}
void Library::DMXPTCSND2() noexcept {
    const GuardScope guard(*this, Guard::DMXPTCSND2);
}
void Library::DMXPTCHSD2() noexcept {
    const GuardScope guard(*this, Guard::DMXPTCHSD2);
}

} // namespace lumenio
