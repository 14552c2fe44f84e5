// A session's way to the hardware: the library's accesses go straight to
// the backend until a stop is armed, and pass the cut seams from then on;
// DMXINIT's word to the backend (which may open a port it could not open
// before) reaches it either way.
#include "session/hardware_backend.hpp"
#include "session/recording_backend.hpp"
#include "session/session.hpp"
#include "session/sim_hardware.hpp"

#include <lumenio/sim/floating.hpp>
#include <lumenio/sim/recording.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lumenio::tool {
namespace {

/// A backend that floats (nothing answers) and notes each base DMXINIT
/// announces.
class AnnouncedBases final : public HardwareBackend, public PortIo, public PhysicalMemory {
  public:
    explicit AnnouncedBases(std::vector<std::uint16_t>& bases) : bases_(&bases) {}

    PortIo& ports() noexcept override { return *this; }
    PhysicalMemory& memory() noexcept override { return *this; }
    [[nodiscard]] std::string name() const override { return "floating"; }
    [[nodiscard]] std::string describe(std::int32_t /*port*/) override { return "floating"; }
    [[nodiscard]] bool reachable(std::int32_t /*port*/) override { return false; }

    std::uint8_t in(std::uint16_t /*address*/) noexcept override { return sim::kFloatingByte; }
    void out(std::uint16_t /*address*/, std::uint8_t /*value*/) noexcept override {}
    void registering(std::uint16_t base) noexcept override { bases_->push_back(base); }
    std::uint8_t read(std::uint32_t /*address*/) noexcept override { return sim::kFloatingByte; }
    void write(std::uint32_t /*address*/, std::uint8_t /*value*/) noexcept override {}

  private:
    std::vector<std::uint16_t>* bases_;
};

std::atomic<bool> stopNow{false};
bool stopped() {
    return stopNow.load();
}
bool never() {
    return false;
}

/// The writes to the box's Data register among `runs`.
sim::Runs dataWrites(const sim::Runs& runs) {
    sim::Runs writes;
    for (const sim::Run& run : runs) {
        if (run.access.kind == sim::AccessKind::Out && run.access.address == 0x378) {
            writes.push_back(run);
        }
    }
    return writes;
}

TEST(Session, DmxinitAnnouncesTheBaseToTheBackendBeforeAndAfterAStopIsArmed) {
    std::vector<std::uint16_t> bases;
    Session session(std::make_unique<AnnouncedBases>(bases));
    session.init(0x278, 512, 0);
    session.stopWhen(never);
    session.init(0x3BC, 512, 0);
    session.init(0xD00, 512, 0); // a card window: nothing to announce
    EXPECT_EQ(bases, (std::vector<std::uint16_t>{0x278, 0x3BC}));
    EXPECT_FALSE(session.cut());
}

// The stop is looked at only once it is armed: a stop flag that is already
// up cuts nothing before, and the first call after cuts every access.
TEST(Session, AStopCutsTheAccessesOnlyOnceArmed) {
    auto recording = std::make_unique<RecordingBackend>(std::make_unique<SimHardware>());
    RecordingBackend& rec = *recording;
    Session session(std::move(recording));
    ASSERT_TRUE(bringUp(session, SimHardware::kBoxPort, 3, 0, true).ok);
    const std::array<std::int32_t, 3> levels{11, 22, 33};
    stopNow.store(true);
    (void)rec.take();

    session.send(SimHardware::kBoxPort, levels);
    EXPECT_EQ(dataWrites(rec.take().ports),
              (sim::Runs{sim::Out(0x378, 11), sim::Out(0x378, 22), sim::Out(0x378, 33)}))
        << "the levels did not reach the box";
    EXPECT_FALSE(session.cut());

    session.stopWhen(stopped);
    session.send(SimHardware::kBoxPort, levels);
    EXPECT_EQ(rec.take().total, 0U) << "an access passed the armed stop";
    EXPECT_TRUE(session.cut());
    stopNow.store(false);
}

} // namespace
} // namespace lumenio::tool
