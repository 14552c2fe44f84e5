// The rig (boxes at bases, cards at windows, buses and recorders), the
// unsynchronised devices against the locked ones, and the bounded records.
#include "host.hpp"

#include <lumenio/sim/rig.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lumenio::sim {
namespace {

using testing::Host;
using testing::Step;

// Builds rigs from a layout and checks that the boxes, cards, buses and recorders they hand out
// are wired together. Host calls go through a recorder or straight to a bus and end at a device,
// whose own records are then compared. The same sessions run on locked and unlocked devices and
// must leave identical traces. The last tests write past the limit of the request and command
// records, which drop their oldest entries but go on counting. Faults are set on the devices after
// the rig is built, while behaviours come with the layout.
TEST(Rig, AssemblesBoxesAtBasesAndCardsAtWindows) {
    Rig rig(RigLayout{.bases = {0x278, 0x123, 0x378, 0x278},
                      .windows = {0xD00, 0xE00, 0xD00},
                      .boxSync = Sync::Locked,
                      .cardSync = Sync::Locked,
                      .box = rigBoxBehaviour(),
                      .card = {}});
    // Bases that are not a parallel port's, and repeated ones, are skipped.
    EXPECT_EQ(rig.bases(), (std::vector<std::uint16_t>{0x278, 0x378}));
    // The repeated 0xD00 is dropped and the first-seen order is kept.
    EXPECT_EQ(rig.windows(), (std::vector<std::uint32_t>{0xD00, 0xE00}));
    ASSERT_NE(rig.box(0x278), nullptr);
    ASSERT_NE(rig.box(0x378), nullptr);
    EXPECT_NE(rig.box(0x278), rig.box(0x378));
    // 0x3BC can hold a box, as the next test shows, but the layout did not ask for one, so the
    // lookup gives null.
    EXPECT_EQ(rig.box(0x3BC), nullptr);
    ASSERT_NE(rig.card(0xD00), nullptr);
    EXPECT_EQ(rig.card(0xF00), nullptr);

    // The buses reach them; the recorders sit in front of the buses.
    EXPECT_EQ(rig.ports().boxAt(0x378), rig.box(0x378));
    EXPECT_EQ(rig.memory().cardAt(0xE00), rig.card(0xE00));
    EXPECT_EQ(rig.recordingPorts().in(0x37A), rig.box(0x378)->control());
    // 0x3BE is the control port of the base without a box, so the read floats, yet it is still
    // recorded.
    EXPECT_EQ(rig.recordingPorts().in(0x3BE), 0xFF);
    EXPECT_EQ(rig.recordingMemory().read(0xD0001), 'D');
    // Asking the box for control() directly bypasses the recorder, so only the two bus reads are
    // listed.
    EXPECT_EQ(rig.recordingPorts().runs(),
              (Runs{In(0x37A, rig.box(0x378)->control()), In(0x3BE, 0xFF)}));
    EXPECT_EQ(rig.recordingMemory().runs(), (Runs{Read(0xD0001, 'D')}));
}

TEST(Rig, EveryBoxHasTheRigsIdentityUnlessTheLayoutSaysOtherwise) {
    // The box of the tool's and the bridge's --sim and of the drop-in library
    // with its environment unset: a short reply, a normal link.
    const std::string text = "DMX512 BOX SIMS ID 00000 V1.00";
    const Rig rig(RigLayout{.bases = {0x378, 0x278, 0x3BC}});
    for (const std::uint16_t base : rig.bases()) {
        EXPECT_EQ(rig.box(base)->behaviour().identReply,
                  std::vector<std::uint8_t>(text.begin(), text.end()));
        EXPECT_FALSE(rig.box(base)->behaviour().fastLink);
    }
    EXPECT_TRUE(rigBoxBehaviour(true).fastLink);
    // The fast-link reply differs from the text above at these places: index 10 holds '-' instead
    // of a space, and index 14 holds 'P' instead of 'S'.
    EXPECT_EQ(rigBoxBehaviour(true).identReply[10], '-');
    EXPECT_EQ(rigBoxBehaviour(true).identReply[14], 'P');
    BoxBehaviour fast = behaviourFor(ReplyFields{.extended = true, .fastLink = true});
    const Rig other(RigLayout{.bases = {0x378}, .box = fast});
    EXPECT_EQ(other.box(0x378)->behaviour().identReply, fast.identReply);
    EXPECT_TRUE(other.box(0x378)->behaviour().fastLink);
}

TEST(Rig, ResetClearsFaultsAndRecordsAndKeepsBehaviours) {
    Rig rig;
    Box& box = *rig.box(0x378);
    Card& card = *rig.card(0xD00);
    // Select is part of the behaviour, not of the faults or records, so it must still be set after
    // reset() at the end.
    box.setSelect(true);
    Host host(rig.recordingPorts(), 0x378);
    ASSERT_EQ(host.request(RequestKind::Command, CMD_STANDARD), Step::Done);
    card.setFault(CardFault::Absent);
    // A request handshake waits on nAck and never on Busy, so the second request below still
    // completes with this fault in place.
    box.setFault(BoxFault::BusyStuckLow);
    rig.recordingMemory().write(0xD000D, 3);

    // clearRecords() empties the records but leaves faults alone; reset() further down clears
    // both.
    rig.clearRecords();
    EXPECT_TRUE(rig.recordingPorts().runs().empty());
    EXPECT_EQ(box.requestCount(), 0U);
    EXPECT_EQ(box.fault().fault, BoxFault::BusyStuckLow);

    // Puts one request back into the emptied records, so that the checks after reset() have
    // something to prove.
    ASSERT_EQ(host.request(RequestKind::Command, CMD_RELAX), Step::Done);
    rig.reset();
    EXPECT_EQ(box.fault(), FaultSpec{});
    EXPECT_EQ(card.fault(), CardFaultSpec{});
    EXPECT_EQ(box.requestCount(), 0U);
    EXPECT_EQ(box.timingMode(), TimingMode::Unset);
    EXPECT_EQ(card.commandCount(), 0U);
    EXPECT_TRUE(rig.recordingPorts().runs().empty());
    EXPECT_TRUE(rig.recordingMemory().runs().empty());
    EXPECT_TRUE(box.behaviour().select);
}

// ---- unsynchronised devices -------------------------------------------------

/// One exchange the host drives on a box, with the behaviour it needs.
struct Session {
    const char* name;
    BoxBehaviour behaviour;
    // Set on each box after its rig is built; an empty value means no fault.
    FaultSpec fault;
    // A plain function pointer, so the same steps run unchanged on both rigs.
    void (*run)(Host&);
};

// The returned steps are ignored on purpose: when a fault makes one wait time out, the session
// carries on, and both boxes must still answer alike.
void identifyAndCapture(Host& host) {
    std::vector<std::uint8_t> bytes;
    host.request(RequestKind::Command, CMD_IDENTIFY);
    host.busyTurn();
    host.readReply(bytes);
    host.request(RequestKind::Capture);
    host.busyTurn();
    host.status();
    // readReply() stops on the vector's total size, so bytes left from the identify reply would
    // count against the 600.
    bytes.clear();
    host.readReply(bytes, 600);
}

void driveAndStrobe(Host& host) {
    host.request(RequestKind::Drive, 0x5A);
    host.busyTurn();
    for (int i = 0; i < 40; ++i) {
        // The result is ignored, so a byte is strobed even if Busy stayed low for all 64 polls.
        // With the "stops ready" fault this also exercises strobes to a box that is not ready.
        host.waitSet(status::Busy);
        host.strobe(static_cast<std::uint8_t>(i * 3));
    }
    host.request(RequestKind::Sense);
}

BoxBehaviour slowBox() {
    BoxBehaviour behaviour = behaviourFor(ReplyFields{.extended = true, .identDigits = "12345"});
    behaviour.inputFrame = InputFrame{0, std::vector<std::uint8_t>(24, 0x81)};
    // Non-zero delays make the host poll several times per wait, so a difference in how the two
    // boxes count down would show in the runs.
    behaviour.timing = BoxTiming{.ackDelay = 3, .busyReads = 2, .byteBusyReads = 2};
    behaviour.frameLength = 16;
    return behaviour;
}

TEST(UnlockedBox, AnswersEveryAccessAsTheLockedOne) {
    const std::vector<Session> sessions{
        {"replies", slowBox(), {}, identifyAndCapture},
        {"strobes", slowBox(), {}, driveAndStrobe},
        {"stops ready", slowBox(), {BoxFault::StopsReadyAfter, 9}, driveAndStrobe},
        {"reply stalls", slowBox(), {BoxFault::ReplyStallsAfter, 30}, identifyAndCapture},
    };
    for (const Session& session : sessions) {
        SCOPED_TRACE(session.name);
        Rig locked(RigLayout{.bases = {0x378}, .boxSync = Sync::Locked, .box = session.behaviour});
        Rig unlocked(
            RigLayout{.bases = {0x378}, .boxSync = Sync::Unlocked, .box = session.behaviour});
        std::uint64_t frames = 0;
        // Only the unlocked box gets a callback; its calls are compared with framesCompleted()
        // below. The counter starts again at 0 for each session.
        unlocked.box(0x378)->setFrameCallback([&frames](const Box::Universe&) { ++frames; });
        for (Rig* rig : {&locked, &unlocked}) {
            rig->box(0x378)->setFault(session.fault);
            Host host(rig->recordingPorts(), 0x378);
            session.run(host);
        }
        const Box& a = *locked.box(0x378);
        const Box& b = *unlocked.box(0x378);
        // Guards against a session that stops early, where two nearly empty records would match
        // and prove nothing.
        EXPECT_GT(locked.recordingPorts().total(), 100U);
        // Runs hold the values read as well as the addresses, so this compares each answer in
        // order, not just the traffic.
        EXPECT_EQ(unlocked.recordingPorts().runs(), locked.recordingPorts().runs());
        EXPECT_EQ(b.requests(), a.requests());
        EXPECT_EQ(b.strobed(), a.strobed());
        EXPECT_EQ(b.overruns(), a.overruns());
        EXPECT_EQ(b.universe(), a.universe());
        EXPECT_EQ(b.framesCompleted(), a.framesCompleted());
        EXPECT_EQ(frames, b.framesCompleted());
    }
}

TEST(UnlockedCard, AnswersEveryAccessAsTheLockedOne) {
    CardBehaviour behaviour;
    // The five reads of the request byte below span the change: three while the card is still
    // waiting, then the cleared byte.
    behaviour.answerReads = 3;
    behaviour.input = CardInput{7, std::vector<std::uint8_t>(40, 0x42), {}};
    Rig locked(
        RigLayout{.bases = {}, .windows = {0xD00}, .cardSync = Sync::Locked, .card = behaviour});
    Rig unlocked(
        RigLayout{.bases = {}, .windows = {0xD00}, .cardSync = Sync::Unlocked, .card = behaviour});
    for (Rig* rig : {&locked, &unlocked}) {
        RecordingMemory& memory = rig->recordingMemory();
        memory.write(0xD000D, CARD_IDENTIFY);
        memory.write(0xD0023, 3);
        for (std::uint32_t i = 0; i < 5; ++i) {
            memory.read(0xD0023);
        }
        // Starting input makes the card fill its buffer at 0x400, so the reads that follow compare
        // received data, beginning with the start code at 0x19.
        memory.write(0xD000D, CARD_START);
        for (std::uint32_t offset = 0x19; offset < 0x1E; ++offset) {
            memory.read(0xD0000 + offset);
        }
        memory.read(0xD0400);
    }
    EXPECT_EQ(unlocked.recordingMemory().runs(), locked.recordingMemory().runs());
    EXPECT_EQ(unlocked.card(0xD00)->commandsWritten(), locked.card(0xD00)->commandsWritten());
    // Shows that the request was really answered; two silent cards would also have matched.
    EXPECT_EQ(unlocked.card(0xD00)->answers(), 1U);
}

// ---- bounded records ------------------------------------------------------------

TEST(BoxRecord, KeepsTheLatestRequestsAndCountsThemAll) {
    Rig rig(RigLayout{.bases = {0x378}, .boxSync = Sync::Unlocked});
    Box& box = *rig.box(0x378);
    // The host talks to the bus directly, so these many handshakes do not pile up in the port
    // recorder.
    Host host(rig.ports(), 0x378);
    constexpr std::size_t kExtra = 5;
    // Command bytes the box records and ignores: no Busy turn, no reply.
    const auto byteFor = [](std::size_t i) { return static_cast<std::uint8_t>(0x30 + i % 0x50); };
    // Goes five past the limit, so the five oldest requests must be gone. The first one kept is
    // byteFor(5), which is 0x35.
    for (std::size_t i = 0; i < Box::kRequestRecord + kExtra; ++i) {
        ASSERT_EQ(host.request(RequestKind::Command, byteFor(i)), Step::Done);
    }
    const std::vector<Request> kept = box.requests();
    ASSERT_EQ(kept.size(), Box::kRequestRecord);
    // The counter is not capped with the record and still includes the dropped requests.
    EXPECT_EQ(box.requestCount(), Box::kRequestRecord + kExtra);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        ASSERT_EQ(kept[i], (Request{RequestKind::Command, byteFor(i + kExtra)})) << i;
    }
    EXPECT_EQ(box.commands().size(), Box::kRequestRecord);
    EXPECT_EQ(box.commands().back(), byteFor(Box::kRequestRecord + kExtra - 1));

    // The record is already full, so this request pushes out another old one and must still be
    // found by driveParameters().
    ASSERT_EQ(host.request(RequestKind::Drive, 0x11), Step::Done);
    EXPECT_EQ(box.driveParameters(), std::vector<std::uint8_t>{0x11});
    box.clearRecord();
    EXPECT_TRUE(box.requests().empty());
    EXPECT_EQ(box.requestCount(), 0U);
}

TEST(CardRecord, KeepsTheLatestCommandBytesAndCountsThemAll) {
    Card card;
    constexpr std::size_t kExtra = 3;
    // The product is cut to a byte, so values wrap: 37 * 7 = 259 becomes 3. Neighbouring entries
    // still differ, which makes a shift by one visible.
    const auto valueFor = [](std::size_t i) { return static_cast<std::uint8_t>(i * 7); };
    for (std::size_t i = 0; i < Card::kCommandRecord + kExtra; ++i) {
        // Written to the card without a bus, so the address is the offset inside the window.
        card.write(0x0D, valueFor(i));
    }
    const std::vector<std::uint8_t> kept = card.commandsWritten();
    ASSERT_EQ(kept.size(), Card::kCommandRecord);
    EXPECT_EQ(card.commandCount(), Card::kCommandRecord + kExtra);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // The three oldest bytes were dropped, so kept[0] is valueFor(3), which is 21.
        ASSERT_EQ(kept[i], valueFor(i + kExtra)) << i;
    }
    card.clearRecord();
    EXPECT_TRUE(card.commandsWritten().empty());
    EXPECT_EQ(card.commandCount(), 0U);
}

} // namespace
} // namespace lumenio::sim
