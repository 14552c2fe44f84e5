// The recording decorators: the run-length record, its notation, the
// observer, and use from several threads.
#include <lumenio/sim/bus.hpp>
#include <lumenio/sim/floating.hpp>
#include <lumenio/sim/recording.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace lumenio::sim {
namespace {

// Puts recorders in front of floating buses, a box and a card bus, and compares what they recorded
// with literal lists of runs. An access goes through the recorder to the device, and the value
// that comes back is stored with it; equal neighbours merge into one run with a count. The other
// views, such as select() and accesses(), are checked against the same record. The last test uses
// no recorder and writes to one card from several threads.
TEST(Recording, CollapsesIdenticalAccessesIntoRuns) {
    FloatingPortIo floating;
    RecordingPortIo recorder(floating);
    recorder.out(0x37A, 0x1D);
    constexpr std::uint64_t kBudget = 2097151;
    for (std::uint64_t i = 0; i < kBudget; ++i) {
        recorder.in(0x379);
    }
    recorder.out(0x37A, 0x15);
    recorder.out(0x37A, 0x15);
    EXPECT_EQ(recorder.runs(),
              (Runs{Out(0x37A, 0x1D), In(0x379, 0xFF) * kBudget, Out(0x37A, 0x15) * 2}));
    // Totals count accesses, not runs: 1 + 2097151 + 2, although only three runs are stored.
    EXPECT_EQ(recorder.total(), kBudget + 3);
    EXPECT_EQ(recorder.count(AccessKind::Out), 3U);
    EXPECT_EQ(recorder.count(AccessKind::In, 0x379), kBudget);
    EXPECT_EQ(recorder.select(AccessKind::Out, 0x37A),
              (Runs{Out(0x37A, 0x1D), Out(0x37A, 0x15) * 2}));
    recorder.clear();
    EXPECT_TRUE(recorder.runs().empty());
    EXPECT_EQ(recorder.total(), 0U);
}

TEST(Recording, SelectCollapsesAcrossOtherAccesses) {
    FloatingMemory floating;
    RecordingMemory recorder(floating);
    recorder.read(0xD0023);
    recorder.write(0xD0200, 1);
    recorder.read(0xD0023);
    // The write keeps the two reads apart in the full record, but select() filters first and
    // merges afterwards, giving one run of two.
    EXPECT_EQ(recorder.select(AccessKind::Read), (Runs{Read(0xD0023, 0xFF) * 2}));
    EXPECT_EQ(recorder.accesses(),
              (std::vector<Access>{Read(0xD0023, 0xFF), Write(0xD0200, 1), Read(0xD0023, 0xFF)}));
}

TEST(Recording, PrintsInTheLiteralNotation) {
    std::ostringstream out;
    // Addresses print without padding, values with two hex digits, and a count appears only on a
    // run longer than one.
    PrintTo(Runs{Out(0x37A, 0x1D), In(0x379, 0x00) * 2097151, Write(0xD0023, 3)}, &out);
    EXPECT_EQ(out.str(), "{\n  Out(0x37a, 0x1d),\n  In(0x379, 0x00) x 2097151,\n"
                         "  Write(0xd0023, 0x03)\n}");
}

TEST(Recording, ObserverSeesEveryAccessAndMayReenter) {
    Box box;
    PortBus bus;
    bus.attach(0x378, box);
    RecordingPortIo recorder(bus);
    std::vector<Access> seen;
    recorder.setObserver([&](const Access& access) {
        seen.push_back(access);
        if (access.kind == AccessKind::Out) {
            recorder.in(0x37A); // re-enters the seam; recorded, not observed
        }
    });
    recorder.out(0x37A, 0x04);
    recorder.in(0x379);
    EXPECT_EQ(seen, (std::vector<Access>{Out(0x37A, 0x04), In(0x379, 0xC8)}));
    // The Out comes before the read its observer makes, so an access is recorded before the
    // observer is called.
    EXPECT_EQ(recorder.runs(), (Runs{Out(0x37A, 0x04), In(0x37A, 0x04), In(0x379, 0xC8)}));

    recorder.setRecording(false);
    recorder.in(0x379);
    EXPECT_EQ(recorder.total(), 3U);
    EXPECT_EQ(seen.size(), 3U); // the observer still runs
}

TEST(Recording, CardsOnTheMemoryBusServeSeveralThreads) {
    Card card;
    MemoryBus bus;
    bus.attach(0xD00, card);
    auto writer = [&bus](std::uint32_t buffer) {
        for (int round = 0; round < 200; ++round) {
            for (std::uint32_t i = 0; i < 512; ++i) {
                // The two writers cover separate 512-byte buffers, and the last round leaves 199
                // in every byte.
                bus.write(0xD0000 + buffer + i, static_cast<std::uint8_t>(round));
            }
        }
    };
    std::thread a(writer, 0x200);
    std::thread b(writer, 0x400);
    std::thread c([&] {
        for (int i = 0; i < 100; ++i) {
            (void)card.levels200();
            // WrongSignature spoils a name byte only. Absent would not do here, since it drops
            // writes and could change the final levels.
            card.setFault(i % 2 == 0 ? CardFault::None : CardFault::WrongSignature, 1);
        }
        card.clearFault();
    });
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(card.levels200()[511], 199);
    EXPECT_EQ(card.levels400()[0], 199);
}

} // namespace
} // namespace lumenio::sim
