// The simulated interfaces behind `lumenio bridge --sim`: the tool's own
// simulated hardware (session/sim_hardware.hpp), a box at 0x378 and a card
// at window 0xD00 where `lumenio send --sim` has them, in a Session of its
// own; a bridge to any other port finds nothing there. With several
// interfaces each mapping has its own, with its box or card at the
// mapping's port or window (BridgeOptions::simPort). Only the pump's
// thread touches it (frames, commands and what was received are all taken
// on that thread), so its devices take no lock.
#include "bridge/bridge.hpp"

#include "render/names.hpp"
#include "session/hardware_backend.hpp"
#include "session/sim_hardware.hpp"

#include <lumenio/text.hpp>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace lumenio::bridge {

namespace {

/// The input frame a simulated interface starts with: none, so that
/// --input-universe sends nothing until an `input` command says what comes.
tool::SimSetup bridgeSetup(const BridgeOptions& options) {
    tool::SimSetup setup;
    setup.input = text::Frame{};
    setup.sync = sim::Sync::Unlocked;
    // With several interfaces each is at its own port or window.
    if (options.simPort) {
        (options.card ? setup.cardWindow : setup.boxPort) = *options.simPort;
    }
    return setup;
}

/// The `hang SECONDS` command's longest wait: ten minutes.
constexpr double kMaxHangSeconds = 600;

/// SECONDS of `hang SECONDS`: a decimal number, more than 0 and at most
/// kMaxHangSeconds.
std::optional<std::chrono::microseconds> hangSeconds(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc{} || end != text.data() + text.size() || !(seconds > 0) ||
        seconds > kMaxHangSeconds) {
        return std::nullopt;
    }
    return std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
}

class SimInterface final : public tool::HardwareBackend, public SimControl {
  public:
    explicit SimInterface(const BridgeOptions& options)
        : hardware_(bridgeSetup(options)), card_(options.card),
          count_(static_cast<std::size_t>(options.channelCount)), keep_(options.json) {
        // The box counts a frame after the channel count, and keeps no raw
        // stream of strobed bytes: nothing of the bridge reads it.
        sim::BoxBehaviour behaviour = hardware_.box().behaviour();
        behaviour.rawLimit = 0;
        hardware_.box().setBehaviour(std::move(behaviour));
        hardware_.setFrameLength(count_);
        if (!card_ && keep_) {
            hardware_.box().setFrameCallback([this](const sim::Box::Universe& universe) {
                received_.emplace_back(universe.begin(),
                                       universe.begin() + static_cast<std::ptrdiff_t>(count_));
            });
        }
    }

    PortIo& ports() noexcept override { return hardware_.ports(); }
    PhysicalMemory& memory() noexcept override { return hardware_.memory(); }
    [[nodiscard]] std::string name() const override { return hardware_.name(); }
    [[nodiscard]] std::string describe(std::int32_t port) override {
        return hardware_.describe(port);
    }
    [[nodiscard]] bool reachable(std::int32_t port) override { return hardware_.reachable(port); }
    [[nodiscard]] bool simulated() const noexcept override { return true; }

    /// What the interface received, when the JSON stream asks for it. The
    /// card keeps no frames, only its level buffer: after a DMXSEND it holds
    /// what the card received, unless the card is absent.
    std::vector<std::vector<std::uint8_t>> takeReceived() override {
        if (!keep_) {
            return {};
        }
        if (!card_) {
            return std::exchange(received_, {});
        }
        if (hardware_.card().fault().fault == sim::CardFault::Absent) {
            return {};
        }
        const sim::Card::Buffer buffer = hardware_.card().levels200();
        return {std::vector<std::uint8_t>(buffer.begin(),
                                          buffer.begin() + static_cast<std::ptrdiff_t>(count_))};
    }

    std::string command(std::string_view line) override {
        if (line == "unplug") {
            card_ ? hardware_.card().setFault(sim::CardFault::Absent)
                  : hardware_.box().setFault(sim::BoxFault::Unplugged);
        } else if (line == "stall") {
            card_ ? hardware_.card().setFault(sim::CardFault::Absent)
                  : hardware_.box().setFault(sim::BoxFault::BusyStuckLow);
        } else if (line == "replug") {
            card_ ? hardware_.card().clearFault() : hardware_.box().clearFault();
        } else if (line == "input" || line.starts_with("input ") || line.starts_with("input\t")) {
            // LEVELS as send takes them: "1,2,3", "255 128 0", "1-24=255".
            const text::ParsedFrame parsed = text::parseFrame(line.substr(5));
            if (!parsed.error.empty()) {
                return parsed.error;
            }
            hardware_.setInput(0, text::toBytes(parsed.frame, parsed.frame.highest));
        } else if (line.starts_with("hang ") || line.starts_with("hang\t")) {
            const auto wait = hangSeconds(line.substr(4));
            if (!wait) {
                return fmt::format("'{}' is not a number of seconds, more than 0 and at most {}",
                                   line.substr(5), kMaxHangSeconds);
            }
            // A test hook for the service's watchdog: the mapping's loop
            // stops here, as in a call into hardware that does not return.
            std::this_thread::sleep_for(*wait);
        } else {
            return "unknown command (input LEVELS, unplug, stall, replug, hang SECONDS, stats)";
        }
        return {};
    }

  private:
    tool::SimHardware hardware_;
    bool card_;
    std::size_t count_;
    bool keep_; // the JSON stream shows what was received
    std::vector<std::vector<std::uint8_t>> received_;
};

} // namespace

Simulated makeSimulated(const BridgeOptions& options) {
    auto backend = std::make_unique<SimInterface>(options);
    SimControl* const control = backend.get();
    return {std::make_unique<tool::Session>(std::move(backend)), control};
}

} // namespace lumenio::bridge
