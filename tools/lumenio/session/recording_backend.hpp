// A recording layer over any backend: the library's two seams pass through
// recorders on their way to the backend's own, so a trace lists what the
// registers and the window answered, on the simulated hardware and on the
// machine's own interface alike. Only a trace builds one: every other
// command talks to its backend's seams directly, and pays nothing for it.
//
//     auto recording = std::make_unique<RecordingBackend>(makePlatformBackend());
//     RecordingBackend& rec = *recording;
//     Session session(std::move(recording));
//     session.init(port, 512, 0);      // set-up
//     const sim::Runs setUp = rec.take();
//     session.sense(port);             // the operation
//     const sim::Runs accesses = rec.take();
#ifndef LUMENIO_TOOL_SESSION_RECORDING_BACKEND_HPP
#define LUMENIO_TOOL_SESSION_RECORDING_BACKEND_HPP

#include "session/hardware_backend.hpp"

#include <lumenio/sim/recording.hpp>

#include <memory>
#include <string>
#include <utility>

namespace lumenio::tool {

class RecordingBackend final : public HardwareBackend {
  public:
    explicit RecordingBackend(std::unique_ptr<HardwareBackend> inner)
        : inner_(std::move(inner)), ports_(inner_->ports()), memory_(inner_->memory()) {}

    PortIo& ports() noexcept override { return ports_; }
    PhysicalMemory& memory() noexcept override { return memory_; }
    [[nodiscard]] std::string name() const override { return inner_->name(); }
    [[nodiscard]] std::string describe(std::int32_t port) override {
        return inner_->describe(port);
    }
    [[nodiscard]] bool reachable(std::int32_t port) override { return inner_->reachable(port); }
    [[nodiscard]] bool simulated() const noexcept override { return inner_->simulated(); }

    /// The backend the accesses go to.
    HardwareBackend& inner() noexcept { return *inner_; }

    /// The port accesses and the window accesses recorded since the last
    /// take(), each list in order; the record starts again empty.
    struct Record {
        sim::Runs ports;
        sim::Runs memory;
        std::uint64_t total = 0; ///< accesses in both lists
    };
    Record take() {
        Record record{ports_.runs(), memory_.runs(), ports_.total() + memory_.total()};
        ports_.clear();
        memory_.clear();
        return record;
    }

  private:
    std::unique_ptr<HardwareBackend> inner_;
    sim::RecordingPortIo ports_;
    sim::RecordingMemory memory_;
};

} // namespace lumenio::tool

#endif
