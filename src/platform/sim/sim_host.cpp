// The simulated-hardware build's host: the process-wide exports reach a
// simulated box and card instead of the machine's parallel ports and card
// window, so an application's tests run without interface hardware.
//
// The simulated interfaces are made on the first access, from the
// environment (see lumenio_sim.h), and live until the process ends: they are
// never destroyed, so an export still running on another thread during exit
// never meets a dead device. They are one rig (lumenio/sim/rig.hpp): each
// box is serialised by one lock per exported call (its SimBox's, taken at
// the call's first access to the box and let go when the call returns) and
// each card locks its own, so the exports and the calls of lumenio_sim.h may
// come from any thread.
#include "platform/host.hpp"
#include "sim_config.hpp"

#include <lumenio/sim/box.hpp>
#include <lumenio/sim/bus.hpp>
#include <lumenio/sim/card.hpp>
#include <lumenio/sim/rig.hpp>
#include <lumenio_sim.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumenio::platform::sim_ {

namespace {

namespace sim = lumenio::sim;

constexpr std::uint16_t kDataOffset = 0;
constexpr std::uint16_t kControlOffset = 2;
constexpr std::uint16_t kRegisterCount = 3;
constexpr std::size_t kBoxMemory = LUMENIO_SIM_BOX_MEMORY;

/// What to simulate, from the environment. Read only while the World is
/// made, which the static's initialisation runs once, on one thread; the
/// lines about values not used as written go to standard error then.
SimConfig configFromEnvironment() {
    SimConfig config = readConfig([](const char* variable) {
        return std::getenv(variable); // NOLINT(concurrency-mt-unsafe): see above
    });
    for (const std::string& line : config.warnings) {
        static_cast<void>(std::fprintf(stderr, "%s\n", line.c_str()));
    }
    return config;
}

/// A box of the rig with a tap on its port that keeps the level bytes it
/// latched: the box takes the Data register each time the host ends an
/// nStrobe pulse. The last kBoxMemory bytes are kept, enough for the longest
/// frame.
///
/// One mutex serialises the box (an unsynchronised one) and its tap. An
/// exported call takes it at its first access to the box and keeps it until
/// it returns (hold(), endCall()), so a whole call is one unit on the box,
/// as it is for an application: two calls on one box never interleave their
/// accesses, and a call costs one lock, not one per access. The test calls
/// (lumenio_sim.h) take it for their own duration.
class SimBox {
  public:
    SimBox(std::uint16_t portBase, sim::Box& simBox)
        : base(portBase), box(simBox), control_(simBox.control()) {}

    /// An access of an exported call that holds the box. Control reads back
    /// what was last written (the tap's copy), or floats while unplugged, as
    /// the box's own register does.
    std::uint8_t read(std::uint16_t offset) noexcept {
        if (offset == kControlOffset) {
            return plugged_ ? control_ : kFloating;
        }
        return box.read(static_cast<sim::Register>(offset));
    }

    /// An access of an exported call that holds the box.
    void write(std::uint16_t offset, std::uint8_t value) noexcept {
        box.write(static_cast<sim::Register>(offset), value);
        if (!plugged_) {
            return;
        }
        if (offset == kDataOffset) {
            data_ = value;
        } else if (offset == kControlOffset) {
            const bool strobeEnds =
                (control_ & sim::control::nStrobe) != 0 && (value & sim::control::nStrobe) == 0;
            control_ = value;
            if (strobeEnds) {
                memory_[static_cast<std::size_t>(received_ % kBoxMemory)] = data_;
                ++received_;
            }
        }
    }

    void reset() {
        const std::lock_guard lock(mutex_);
        box.reset();
        box.clearFault();
        control_ = box.control();
        data_ = 0;
        received_ = 0;
        plugged_ = true;
    }

    void setPlugged(bool on) {
        const std::lock_guard lock(mutex_);
        if (on) {
            box.clearFault();
        } else {
            box.setFault(sim::BoxFault::Unplugged);
        }
        plugged_ = on;
    }

    /// Runs `fn` on the box with the mutex held.
    template <class Fn> decltype(auto) locked(Fn&& fn) {
        const std::lock_guard lock(mutex_);
        return fn(box);
    }

    /// Copies the last `count` kept level bytes (at most the kept ones) into
    /// `levels`; returns how many.
    std::uint64_t lastLevels(std::int32_t* levels, std::uint64_t count) {
        const std::lock_guard lock(mutex_);
        const std::uint64_t kept = std::min<std::uint64_t>(received_, memory_.size());
        const std::uint64_t n = std::min(kept, count);
        const std::uint64_t first = received_ - n;
        for (std::uint64_t i = 0; i < n; ++i) {
            levels[i] = memory_[static_cast<std::size_t>((first + i) % memory_.size())];
        }
        return n;
    }

    std::uint64_t received() {
        const std::lock_guard lock(mutex_);
        return received_;
    }

    /// For hold() and endCall() only.
    void lock() { mutex_.lock(); }
    void unlock() noexcept { mutex_.unlock(); }

    const std::uint16_t base;

  private:
    static constexpr std::uint8_t kFloating = 0xFF;

    sim::Box& box;
    std::mutex mutex_;
    bool plugged_ = true;
    std::uint8_t control_;
    std::uint8_t data_ = 0;
    std::uint64_t received_ = 0;
    std::array<std::uint8_t, kBoxMemory> memory_{};
};

/// The box the calling thread's exported call holds, or nullptr. A thread
/// holds at most one box at a time, and waits for one only while it holds
/// none, so two calls can never wait for each other.
// The library is loaded with its program or by dlopen; either way one
// pointer fits in the static TLS glibc keeps for such libraries, and
// initial-exec makes each access's check one load instead of a call.
#if defined(__ELF__)
#define LUMENIO_SIM_TLS __attribute__((tls_model("initial-exec")))
#else
#define LUMENIO_SIM_TLS
#endif
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): one per thread, by design
LUMENIO_SIM_TLS thread_local SimBox* held = nullptr;

/// Makes the calling thread's exported call hold `box` until it returns.
inline void hold(SimBox& box) noexcept {
    if (held == &box) {
        return;
    }
    if (held != nullptr) {
        held->unlock(); // a call that moves on to another box lets go of the first
        held = nullptr;
    }
    box.lock();
    held = &box;
}

/// The layout of the process's rig, from the configuration. The boxes are
/// unsynchronised (each SimBox serialises its box); the cards lock
/// themselves.
sim::RigLayout layout(const SimConfig& config) {
    sim::RigLayout rig;
    rig.bases = config.boxes;
    rig.windows = config.cards;
    rig.boxSync = sim::Sync::Unlocked;
    rig.cardSync = sim::Sync::Locked;
    rig.box = sim::behaviourFor(config.replyFields());
    rig.box.rawLimit = 0; // the tap keeps the level bytes
    rig.box.inputFrame.levels = config.input;
    rig.card.input.levels = config.input;
    rig.card.input2.levels = config.input;
    return rig;
}

/// Every simulated interface of the process.
class World {
  public:
    World() : rig_(layout(configFromEnvironment())) {
        for (const std::uint16_t base : rig_.bases()) {
            boxes_.push_back(std::make_unique<SimBox>(base, *rig_.box(base)));
            slots_.at(slotOf(base)) = boxes_.back().get();
        }
    }

    SimBox* box(std::uint16_t base) noexcept {
        for (const auto& simBox : boxes_) {
            if (simBox->base == base) {
                return simBox.get();
            }
        }
        return nullptr;
    }
    [[nodiscard]] sim::Card* card(std::uint32_t window) const noexcept { return rig_.card(window); }

    std::uint8_t portIn(std::uint16_t address) noexcept {
        SimBox* const simBox = slots_[slotOf(address)];
        const auto offset = static_cast<std::uint16_t>(address & kBlockOffset);
        if (simBox == nullptr || offset >= kRegisterCount) {
            return 0xFF;
        }
        hold(*simBox);
        return simBox->read(offset);
    }
    void portOut(std::uint16_t address, std::uint8_t value) noexcept {
        SimBox* const simBox = slots_[slotOf(address)];
        const auto offset = static_cast<std::uint16_t>(address & kBlockOffset);
        if (simBox == nullptr || offset >= kRegisterCount) {
            return;
        }
        hold(*simBox);
        simBox->write(offset, value);
    }
    sim::MemoryBus& memory() noexcept { return rig_.memory(); }

    void reset() {
        for (const auto& simBox : boxes_) {
            simBox->reset();
        }
        for (const std::uint32_t window : rig_.windows()) {
            sim::Card& simCard = *rig_.card(window);
            simCard.clearFault();
            simCard.reset();
        }
    }

  private:
    /// A box's registers share their address but for the low two bits (each
    /// base is a multiple of 4).
    static constexpr std::uint16_t kBlockOffset = 0x3;
    static_assert(sim::PortBus::kBases.size() == 3 && sim::PortBus::kBases[0] % 4 == 0 &&
                  sim::PortBus::kBases[1] % 4 == 0 && sim::PortBus::kBases[2] % 4 == 0);

    /// The slot of the base whose register block holds `address`; slot 3 for
    /// any other address, and it stays empty.
    static std::size_t slotOf(std::uint16_t address) noexcept {
        switch (address & ~kBlockOffset) {
        case sim::PortBus::kBases[0]:
            return 0;
        case sim::PortBus::kBases[1]:
            return 1;
        case sim::PortBus::kBases[2]:
            return 2;
        default:
            return 3;
        }
    }

    sim::Rig rig_;
    std::vector<std::unique_ptr<SimBox>> boxes_;
    std::array<SimBox*, 4> slots_{}; ///< by slotOf()
};

inline World& world() {
    // Made once, on first use, by whichever thread gets here first; never
    // destroyed (see the top of this file).
    static auto* const instance = new World();
    return *instance;
}

// A call's first access to a box, or an access to no box: apart from the
// accesses that find their box held, so that those (all but one of a
// call's) save no registers for the way through the world.
[[gnu::noinline]] std::uint8_t unheldIn(std::uint16_t address) noexcept {
    return world().portIn(address);
}
[[gnu::noinline]] void unheldOut(std::uint16_t address, std::uint8_t value) noexcept {
    world().portOut(address, value);
}

} // namespace

} // namespace lumenio::platform::sim_

namespace lumenio::host {

using platform::sim_::world;

// The accesses after a call's first one to a box find it held: they go
// straight to it.
std::uint8_t portIn(std::uint16_t address) noexcept {
    using platform::sim_::held;
    if (held != nullptr) {
        const auto offset = static_cast<std::uint16_t>(address - held->base);
        if (offset < platform::sim_::kRegisterCount) {
            return held->read(offset);
        }
    }
    return platform::sim_::unheldIn(address);
}
void portOut(std::uint16_t address, std::uint8_t value) noexcept {
    using platform::sim_::held;
    if (held != nullptr) {
        const auto offset = static_cast<std::uint16_t>(address - held->base);
        if (offset < platform::sim_::kRegisterCount) {
            held->write(offset, value);
            return;
        }
    }
    platform::sim_::unheldOut(address, value);
}
// The simulated boxes are always there.
void portRegistering(std::uint16_t /*base*/) noexcept {}
std::uint8_t memoryRead(std::uint32_t address) noexcept {
    return world().memory().read(address);
}
void memoryWrite(std::uint32_t address, std::uint8_t value) noexcept {
    world().memory().write(address, value);
}

void endCall() noexcept {
    if (platform::sim_::held != nullptr) {
        platform::sim_::held->unlock();
        platform::sim_::held = nullptr;
    }
}

} // namespace lumenio::host

namespace {

using lumenio::platform::sim_::SimBox;
using lumenio::platform::sim_::world;

SimBox* boxAt(int32_t port) noexcept {
    if (port < 0 || port > 0xFFFF) {
        return nullptr;
    }
    return world().box(static_cast<std::uint16_t>(port));
}

lumenio::sim::Card* cardAt(int32_t window) noexcept {
    if (window <= 0) {
        return nullptr;
    }
    return world().card(static_cast<std::uint32_t>(window));
}

} // namespace

extern "C" {

LUMENIO_API int32_t LUMENIO_CALL lumenio_sim_box_levels(int32_t port, int32_t* levels,
                                                        int32_t count) {
    SimBox* box = boxAt(port);
    if (box == nullptr) {
        return -1;
    }
    const std::uint64_t wanted = count > 0 ? static_cast<std::uint64_t>(count) : 0;
    return static_cast<int32_t>(box->lastLevels(levels, wanted));
}

LUMENIO_API int64_t LUMENIO_CALL lumenio_sim_box_received(int32_t port) {
    SimBox* box = boxAt(port);
    if (box == nullptr) {
        return -1;
    }
    return static_cast<int64_t>(box->received());
}

LUMENIO_API int32_t LUMENIO_CALL lumenio_sim_box_timing(int32_t port) {
    SimBox* box = boxAt(port);
    if (box == nullptr) {
        return -1;
    }
    switch (box->locked([](lumenio::sim::Box& b) { return b.timingMode(); })) {
    case lumenio::sim::TimingMode::Standard:
        return LUMENIO_SIM_TIMING_STANDARD;
    case lumenio::sim::TimingMode::Relaxed:
        return LUMENIO_SIM_TIMING_RELAXED;
    case lumenio::sim::TimingMode::Unset:
        break;
    }
    return LUMENIO_SIM_TIMING_UNSET;
}

LUMENIO_API int32_t LUMENIO_CALL lumenio_sim_card_levels(int32_t window, int32_t buffer,
                                                         int32_t* levels, int32_t count) {
    lumenio::sim::Card* card = cardAt(window);
    if (card == nullptr || (buffer != 0x200 && buffer != 0x400)) {
        return -1;
    }
    const lumenio::sim::Card::Buffer bytes =
        buffer == 0x200 ? card->levels200() : card->levels400();
    const auto n = static_cast<std::size_t>(std::clamp<int32_t>(count, 0, 512));
    for (std::size_t i = 0; i < n; ++i) {
        levels[i] = bytes[i];
    }
    return static_cast<int32_t>(n);
}

LUMENIO_API int32_t LUMENIO_CALL lumenio_sim_set_input(int32_t port, int32_t startCode,
                                                       const int32_t* levels, int32_t count) {
    const auto n = static_cast<std::size_t>(std::clamp<int32_t>(count, 0, 512));
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(levels[i] & 0xFF);
    }
    const auto code = static_cast<std::uint8_t>(startCode & 0xFF);
    if (SimBox* box = boxAt(port); box != nullptr) {
        box->locked([&](lumenio::sim::Box& b) {
            b.setInputFrame(lumenio::sim::InputFrame{code, std::move(bytes)});
        });
        return 0;
    }
    if (lumenio::sim::Card* card = cardAt(port); card != nullptr) {
        card->setInput(lumenio::sim::CardInput{code, bytes, std::nullopt});
        card->setInput2(lumenio::sim::CardInput{code, std::move(bytes), std::nullopt});
        return 0;
    }
    return -1;
}

LUMENIO_API int32_t LUMENIO_CALL lumenio_sim_set_plugged(int32_t port, int32_t plugged) {
    if (SimBox* box = boxAt(port); box != nullptr) {
        box->setPlugged(plugged != 0);
        return 0;
    }
    if (lumenio::sim::Card* card = cardAt(port); card != nullptr) {
        if (plugged != 0) {
            card->clearFault();
        } else {
            card->setFault(lumenio::sim::CardFault::Absent);
        }
        return 0;
    }
    return -1;
}

LUMENIO_API void LUMENIO_CALL lumenio_sim_reset(void) {
    world().reset();
}

} // extern "C"
