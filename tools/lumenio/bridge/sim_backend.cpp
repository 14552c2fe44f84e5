// The simulated interfaces behind `lumenio bridge --sim`: the simulator's
// rig (lumenio/sim/rig.hpp) with one box, the same box as the tool's --sim,
// or one card, each a backend of a Session of its own. They sit where
// `lumenio send --sim` has them, the box at 0x378 and the card at window
// 0xD00: a bridge to any other port finds nothing there.
#include "bridge/bridge.hpp"

#include "session/backend.hpp"
#include "session/sim_hardware.hpp"
#include "words/names.hpp"

#include <fmt/format.h>

#include <lumenio/sim/rig.hpp>

#include <charconv>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace lumenio::bridge {

namespace {

/// Parses "1,2,3" into levels 0-255; nothing on a malformed list.
std::optional<std::vector<std::uint8_t>> parseLevels(std::string_view text) {
    std::vector<std::uint8_t> levels;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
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

class SimBox final : public tool::HardwareBackend, public SimControl {
  public:
    explicit SimBox(const BridgeOptions& options)
        : port_(options.simPort.value_or(tool::SimHardware::kBoxPort)), rig_(layout(options)),
          box_(*rig_.box(static_cast<std::uint16_t>(port_))) {
        box_.setFrameCallback([this, count = static_cast<std::size_t>(options.channelCount)](
                                  const sim::Box::Universe& universe) {
            const std::lock_guard lock(mutex_);
            received_.emplace_back(universe.begin(),
                                   universe.begin() + static_cast<std::ptrdiff_t>(count));
        });
    }

    PortIo& ports() noexcept override { return rig_.ports(); }
    PhysicalMemory& memory() noexcept override { return rig_.memory(); }
    [[nodiscard]] std::string name() const override {
        return fmt::format("simulated box at {}", tool::hex(static_cast<std::uint32_t>(port_)));
    }
    [[nodiscard]] std::string describe(std::int32_t port) override {
        return fmt::format("{}: {}", tool::hex(static_cast<std::uint32_t>(port)),
                           port == port_ ? "simulated box" : "no simulated box there");
    }
    [[nodiscard]] bool reachable(std::int32_t port) override { return port == port_; }
    [[nodiscard]] bool simulated() const noexcept override { return true; }

    std::vector<std::vector<std::uint8_t>> takeReceived() override {
        const std::lock_guard lock(mutex_);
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
    static sim::RigLayout layout(const BridgeOptions& options) {
        sim::RigLayout rig;
        rig.bases = {
            static_cast<std::uint16_t>(options.simPort.value_or(tool::SimHardware::kBoxPort))};
        rig.windows = {};
        rig.box.frameLength = static_cast<std::size_t>(options.channelCount);
        return rig;
    }

    std::int32_t port_;
    sim::Rig rig_;
    sim::Box& box_;
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> received_;
};

class SimCard final : public tool::HardwareBackend, public SimControl {
  public:
    explicit SimCard(const BridgeOptions& options)
        : window_(options.simPort.value_or(tool::SimHardware::kCardWindow)),
          count_(static_cast<std::size_t>(options.channelCount)),
          rig_(sim::RigLayout{.bases = {}, .windows = {static_cast<std::uint32_t>(window_)}}),
          card_(*rig_.card(static_cast<std::uint32_t>(window_))) {}

    PortIo& ports() noexcept override { return rig_.ports(); }
    PhysicalMemory& memory() noexcept override { return rig_.memory(); }
    [[nodiscard]] std::string name() const override {
        return fmt::format("simulated card at window {}",
                           tool::hex(static_cast<std::uint32_t>(window_)));
    }
    [[nodiscard]] std::string describe(std::int32_t port) override {
        return fmt::format("window {}: {}", tool::hex(static_cast<std::uint32_t>(port)),
                           port == window_ ? "simulated card" : "no simulated card there");
    }
    [[nodiscard]] bool reachable(std::int32_t port) override { return port == window_; }
    [[nodiscard]] bool simulated() const noexcept override { return true; }

    /// The card keeps no frames, only its level buffer: after a DMXSEND it
    /// holds what the card received, unless the card is absent.
    std::vector<std::vector<std::uint8_t>> takeReceived() override {
        if (card_.fault().fault == sim::CardFault::Absent) {
            return {};
        }
        const sim::Card::Buffer buffer = card_.levels200();
        return {std::vector<std::uint8_t>(buffer.begin(),
                                          buffer.begin() + static_cast<std::ptrdiff_t>(count_))};
    }

    std::string command(std::string_view line) override {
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
    std::int32_t window_;
    std::size_t count_;
    sim::Rig rig_;
    sim::Card& card_;
};

} // namespace

namespace {
template <class Backend> Simulated simulated(const BridgeOptions& options) {
    auto session = std::make_unique<tool::Session>(std::make_unique<Backend>(options));
    SimControl* const control = &static_cast<Backend&>(session->backend());
    return {std::move(session), control};
}
} // namespace

Simulated makeSimulated(const BridgeOptions& options) {
    return options.card ? simulated<SimCard>(options) : simulated<SimBox>(options);
}

} // namespace lumenio::bridge
