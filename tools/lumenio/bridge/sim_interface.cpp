// The simulated interfaces behind `lumenio bridge --sim`: a box on a port
// bus, or a card on a memory bus, under a Library of their own.
#include "bridge.hpp"

#include <lumenio/sim/box.hpp>
#include <lumenio/sim/bus.hpp>
#include <lumenio/sim/card.hpp>

#include <charconv>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace lumenio::bridge {

namespace {

/// Parses "1,2,3" into levels 0-255; nothing on a malformed list.
std::optional<std::vector<std::uint8_t>> parseLevels(std::string_view text) {
    // Empty text never enters the loop and gives an empty list, which differs from nothing: the
    // caller then sets an input frame with no levels.
    std::vector<std::uint8_t> levels;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
        // The whole item must be digits: from_chars stops at the first character it can't use, so
        // "12x" leaves `end` short, and the empty item in "1,,3" sets `ec`. The size is tested
        // before the item is added, so 512 levels pass and the next item refuses the list.
        if (ec != std::errc() || end != item.data() + item.size() || value > 255 ||
            levels.size() >= 512) {
            return std::nullopt;
        }
        levels.push_back(static_cast<std::uint8_t>(value));
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    return levels;
}

// The port bus carries the box; the memory bus has nothing attached and is there because the
// Library is built on both. library_ is declared after the buses, so that they exist before it and
// are destroyed after it.
class SimBox final : public Interface {
  public:
    explicit SimBox(const BridgeOptions& options)
        : box_(makeBehaviour(options)), library_(bus_, memory_) {
        bus_.attach(static_cast<std::uint16_t>(options.port), box_);
        // The callback keeps `this`, so the object must stay at the address it was built at. Each
        // universe is cut to the channel count: with 24 channels an entry of received_ is 24 bytes
        // long.
        box_.setFrameCallback([this, count = static_cast<std::size_t>(options.channelCount)](
                                  const sim::Box::Universe& universe) {
            const std::lock_guard lock(mutex_);
            received_.emplace_back(universe.begin(),
                                   universe.begin() + static_cast<std::ptrdiff_t>(count));
        });
    }

    Library& library() override { return library_; }

    std::vector<std::vector<std::uint8_t>> takeReceived() override {
        const std::lock_guard lock(mutex_);
        // The exchange leaves an empty list behind under the same lock the callback takes, so each
        // frame is handed out once and none is lost between the reading and the clearing.
        return std::exchange(received_, {});
    }

    std::string command(std::string_view line) override {
        if (line == "unplug") {
            box_.setFault(sim::BoxFault::Unplugged);
        } else if (line == "stall") {
            box_.setFault(sim::BoxFault::BusyStuckLow);
        } else if (line == "replug") {
            box_.clearFault();
        } else if (line.starts_with("input ")) {
            auto levels = parseLevels(line.substr(6));
            if (!levels) {
                return "levels are 0-255, comma separated, at most 512";
            }
            box_.setInputFrame(sim::InputFrame{0, std::move(*levels)});
        } else {
            return "unknown command (input L1,L2,..., unplug, stall, replug, stats)";
        }
        return {};
    }

  private:
    // Static because it runs in the initialiser of box_, the first member, when no other member
    // exists yet.
    static sim::BoxBehaviour makeBehaviour(const BridgeOptions& options) {
        sim::BoxBehaviour behaviour = sim::behaviourFor(sim::ReplyFields{});
        behaviour.frameLength = static_cast<std::size_t>(options.channelCount);
        return behaviour;
    }

    sim::Box box_;
    sim::PortBus bus_;
    sim::MemoryBus memory_;
    Library library_;
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> received_;
};

class SimCard final : public Interface {
  public:
    explicit SimCard(const BridgeOptions& options)
        : count_(static_cast<std::size_t>(options.channelCount)), library_(ports_, bus_) {
        bus_.attach(static_cast<std::uint32_t>(options.port), card_);
    }

    Library& library() override { return library_; }

    /// The card keeps no frames, only its level buffer: after a DMXSEND it
    /// holds what the card received, unless the card is absent.
    std::vector<std::vector<std::uint8_t>> takeReceived() override {
        if (card_.fault().fault == sim::CardFault::Absent) {
            return {};
        }
        // Nothing here marks the buffer as taken: a call gives one snapshot of the levels as they
        // stand, not one entry for each frame as SimBox does.
        const sim::Card::Buffer buffer = card_.levels200();
        return {std::vector<std::uint8_t>(buffer.begin(),
                                          buffer.begin() + static_cast<std::ptrdiff_t>(count_))};
    }

    std::string command(std::string_view line) override {
        // Both commands set the same fault, so after "stall" too takeReceived() gives nothing
        // until "replug" clears it.
        if (line == "unplug" || line == "stall") {
            card_.setFault(sim::CardFault::Absent);
        } else if (line == "replug") {
            card_.clearFault();
        } else if (line.starts_with("input ")) {
            auto levels = parseLevels(line.substr(6));
            if (!levels) {
                return "levels are 0-255, comma separated, at most 512";
            }
            card_.setInput(sim::CardInput{0, std::move(*levels), std::nullopt});
        } else {
            return "unknown command (input L1,L2,..., unplug, stall, replug, stats)";
        }
        return {};
    }

  private:
    std::size_t count_;
    sim::Card card_;
    sim::PortBus ports_;
    sim::MemoryBus bus_;
    Library library_;
};

} // namespace

// The caller owns the result. `options.port` means an I/O port for the box, cut to 16 bits, and a
// memory window for the card, cut to 32.
std::unique_ptr<Interface> makeSimInterface(const BridgeOptions& options) {
    if (options.card) {
        return std::make_unique<SimCard>(options);
    }
    return std::make_unique<SimBox>(options);
}

} // namespace lumenio::bridge
