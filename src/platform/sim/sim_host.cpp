// The simulated-hardware build's host: the process-wide exports reach a
// simulated box and card instead of the machine's parallel ports and card
// window, so an application's tests run without interface hardware.
//
// The simulated interfaces are made on the first access, from the
// environment (see lumenio_sim.h), and live until the process ends: they are
// never destroyed, so an export still running on another thread during exit
// never meets a dead device. Each box and card locks its own mutex, so the
// exports and the calls of lumenio_sim.h may come from any thread.
#include "platform/host.hpp"
#include "sim_config.hpp"

#include <lumenio/sim/box.hpp>
#include <lumenio/sim/bus.hpp>
#include <lumenio/sim/card.hpp>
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

/// A box with a tap on its port that keeps the level bytes it latched: the
/// box takes the Data register each time the host ends an nStrobe pulse.
/// The last kBoxMemory bytes are kept, enough for the longest frame.
struct SimBox {
    explicit SimBox(std::uint16_t portBase, const sim::BoxBehaviour& behaviour)
        : base(portBase), box(behaviour), control(behaviour.initialControl) {}

    void write(std::uint16_t offset, std::uint8_t value) {
        box.write(static_cast<sim::Register>(offset), value);
        const std::lock_guard lock(mutex);
        if (!plugged) {
            return;
        }
        if (offset == kDataOffset) {
            data = value;
        } else if (offset == kControlOffset) {
            const bool strobeEnds =
                (control & sim::control::nStrobe) != 0 && (value & sim::control::nStrobe) == 0;
            control = value;
            if (strobeEnds) {
                memory[static_cast<std::size_t>(received % kBoxMemory)] = data;
                ++received;
            }
        }
    }

    void reset() {
        box.reset();
        box.clearFault();
        const std::lock_guard lock(mutex);
        control = box.control();
        data = 0;
        received = 0;
        plugged = true;
    }

    void setPlugged(bool on) {
        if (on) {
            box.clearFault();
        } else {
            box.setFault(sim::BoxFault::Unplugged);
        }
        const std::lock_guard lock(mutex);
        plugged = on;
    }

    std::uint16_t base;
    sim::Box box;
    std::mutex mutex;
    bool plugged = true;
    std::uint8_t control;
    std::uint8_t data = 0;
    std::uint64_t received = 0;
    std::array<std::uint8_t, kBoxMemory> memory{};
};

/// Every simulated interface of the process.
class World {
  public:
    World() {
        const SimConfig config = configFromEnvironment();
        sim::BoxBehaviour behaviour = sim::behaviourFor(config.replyFields());
        behaviour.rawLimit = 0; // the tap keeps the level bytes
        behaviour.inputFrame.levels = config.input;
        for (const std::uint16_t port : config.boxes) {
            boxes_.push_back(std::make_unique<SimBox>(port, behaviour));
        }
        sim::CardBehaviour card;
        card.input.levels = behaviour.inputFrame.levels;
        card.input2.levels = behaviour.inputFrame.levels;
        for (const std::uint32_t window : config.cards) {
            cardStore_.push_back(std::make_unique<sim::Card>(card));
            cards_.attach(window, *cardStore_.back());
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
    [[nodiscard]] sim::Card* card(std::uint32_t window) const noexcept {
        return cards_.cardAt(window);
    }

    std::uint8_t portIn(std::uint16_t address) noexcept {
        for (const auto& simBox : boxes_) {
            const auto offset = static_cast<std::uint16_t>(address - simBox->base);
            if (offset < kRegisterCount) {
                return simBox->box.read(static_cast<sim::Register>(offset));
            }
        }
        return 0xFF;
    }
    void portOut(std::uint16_t address, std::uint8_t value) noexcept {
        for (const auto& simBox : boxes_) {
            const auto offset = static_cast<std::uint16_t>(address - simBox->base);
            if (offset < kRegisterCount) {
                simBox->write(offset, value);
                return;
            }
        }
    }
    sim::MemoryBus& memory() noexcept { return cards_; }

    void reset() {
        for (const auto& simBox : boxes_) {
            simBox->reset();
        }
        for (const auto& simCard : cardStore_) {
            simCard->clearFault();
            simCard->reset();
        }
    }

  private:
    std::vector<std::unique_ptr<SimBox>> boxes_;
    std::vector<std::unique_ptr<sim::Card>> cardStore_;
    sim::MemoryBus cards_;
};

World& world() {
    // Made once, on first use, by whichever thread gets here first; never
    // destroyed (see the top of this file).
    static auto* const instance = new World();
    return *instance;
}

} // namespace

} // namespace lumenio::platform::sim_

namespace lumenio::host {

using platform::sim_::world;

std::uint8_t portIn(std::uint16_t address) noexcept {
    return world().portIn(address);
}
void portOut(std::uint16_t address, std::uint8_t value) noexcept {
    world().portOut(address, value);
}
std::uint8_t memoryRead(std::uint32_t address) noexcept {
    return world().memory().read(address);
}
void memoryWrite(std::uint32_t address, std::uint8_t value) noexcept {
    world().memory().write(address, value);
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
    const std::lock_guard lock(box->mutex);
    const std::uint64_t kept = std::min<std::uint64_t>(box->received, box->memory.size());
    const std::uint64_t wanted = count > 0 ? static_cast<std::uint64_t>(count) : 0;
    const std::uint64_t n = std::min(kept, wanted);
    const std::uint64_t first = box->received - n;
    for (std::uint64_t i = 0; i < n; ++i) {
        levels[i] = box->memory[static_cast<std::size_t>((first + i) % box->memory.size())];
    }
    return static_cast<int32_t>(n);
}

LUMENIO_API int64_t LUMENIO_CALL lumenio_sim_box_received(int32_t port) {
    SimBox* box = boxAt(port);
    if (box == nullptr) {
        return -1;
    }
    const std::lock_guard lock(box->mutex);
    return static_cast<int64_t>(box->received);
}

LUMENIO_API int32_t LUMENIO_CALL lumenio_sim_box_timing(int32_t port) {
    SimBox* box = boxAt(port);
    if (box == nullptr) {
        return -1;
    }
    switch (box->box.timingMode()) {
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
        box->box.setInputFrame(lumenio::sim::InputFrame{code, std::move(bytes)});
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
