// The frame: load state, version, registration, the slot table, the demo
// switch, busy guards and the disabled entries.
#include "rig.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

namespace lumenio::testing {
namespace {

using sim::In;
using sim::Out;
using sim::Runs;

// Everything is read before the first DMXINIT. A port of 0 is how a card slot shows that it is
// free, and each guard has to start at 0, because an export whose guard holds 1 is refused.
TEST(Frame, ANewLibraryIsInTheLoadState) {
    Rig rig;
    for (const LptSlot& s : rig.lib.slots().lpt) {
        EXPECT_EQ(s.online, 0);
        EXPECT_EQ(s.firstSense, 0);
        EXPECT_EQ(s.errorBits, 0);
    }
    for (const CardSlot& s : rig.lib.slots().card) {
        EXPECT_EQ(s.port, 0) << "free";
        EXPECT_EQ(s.online, 0);
    }
    for (std::size_t g = 0; g < kGuardCount; ++g) {
        EXPECT_EQ(rig.lib.busyGuard(static_cast<Guard>(g)), 0);
    }
    EXPECT_EQ(rig.ports.total(), 0U);
    EXPECT_EQ(rig.memory.total(), 0U);
}

// LIBVER is called without a Library object, so it needs no port or memory seam. Starting from -1
// sets every bit beforehand, so a version merely OR-ed into the argument would fail here.
TEST(Frame, LibverWritesTheVersionTextWhateverItsArgumentHeld) {
    std::int32_t version = -1;
    Library::LIBVER(version);
    // The text is packed with its first character in the lowest byte: 0x30 '0', 0x2E '.', 0x31
    // '1', 0x32 '2'. The memcpy below reads the bytes in memory order and so gives "0.12" on a
    // little-endian host.
    EXPECT_EQ(version, 0x32312E30);
    std::array<char, 4> text{};
    std::memcpy(text.data(), &version, text.size());
    EXPECT_EQ(std::string(text.data(), text.size()), "0.12");
}

TEST(Registry, DmxInitOnABoxFillsItsSlotAndIdlesTheLines) {
    for (const std::int32_t base : kBases) {
        SCOPED_TRACE(base);
        Rig rig;
        sim::BoxBehaviour behaviour;
        // With every Control bit set at the start, both the bits that DMXINIT clears and the ones
        // it must leave alone show up in the recorded values.
        behaviour.initialControl = 0xFF;
        rig.box(base).setBehaviour(behaviour);
        rig.box(base).reset();
        rig.init(base, 512, 1);
        const LptSlot& s = rig.lpt(base);
        EXPECT_EQ(s.port, base);
        EXPECT_EQ(s.channelCount, 512);
        EXPECT_EQ(s.mode, 1);
        EXPECT_EQ(s.online, 1);
        EXPECT_EQ(s.firstSense, 1);
        EXPECT_EQ(s.errorBits, 0);
        EXPECT_EQ(s.fastLink, 0);
        // Bits 1 and 3 cleared, bit 2 set, bits 5-7 cleared, bits 0 and 4 kept;
        // no Status read, no Data write.
        const std::uint32_t c = controlOf(base);
        // Each step reads Control back before it writes. 0xFF without bits 1 and 5-7 is 0x1D, 0x1D
        // without bit 3 is 0x15, and setting bit 2 leaves 0x15 because that bit was already on.
        // Merging the steps into one write would change the line sequence the box sees and fail
        // here.
        EXPECT_EQ(rig.ports.runs(), (Runs{In(c, 0xFF), Out(c, 0x1D), In(c, 0x1D), Out(c, 0x15),
                                          In(c, 0x15), Out(c, 0x15)}));
    }
}

TEST(Registry, DmxInitClearsFastLinkButKeepsTheIdentWorkingFields) {
    Rig rig;
    sim::ReplyFields fields;
    fields.extended = true;
    fields.fastLink = true;
    fields.identDigits = "12345";
    rig.box(0x378).setBehaviour(sim::behaviourFor(fields));
    rig.init(0x378);
    std::int32_t r = 0, kind = 0, major = 0, minor = 0, number = 0;
    rig.lib.DMXIDENT(0x378, r, kind, major, minor, number);
    ASSERT_EQ(rig.lpt(0x378).fastLink, 0xFF);
    const std::int32_t identValue = rig.lpt(0x378).identValue;
    // The identity digits are packed one per hex digit, so the text "12345" becomes 0x12345 and
    // not decimal 12345.
    ASSERT_EQ(identValue, 0x12345);

    // Registering again drops only the fast link, which has to be earned by another DMXIDENT. The
    // other ident fields survive, so DMXINIT must not simply zero the whole slot.
    rig.init(0x378);
    EXPECT_EQ(rig.lpt(0x378).fastLink, 0);
    EXPECT_EQ(rig.lpt(0x378).identValue, identValue);
    EXPECT_EQ(rig.lpt(0x378).identExtended, 0xFF);
}

TEST(Registry, CardSlotsFillInOrderThenShareTheOverflowSlot) {
    Rig rig;
    // Slots are handed out in call order, not by window number: the fourth window lands in card[3]
    // although 0xC80 is the lowest of them.
    for (const std::int32_t window : {0xD00, 0xE00, 0xF00, 0xC80}) {
        rig.init(window, 24, 0);
    }
    const auto& card = rig.lib.slots().card;
    EXPECT_EQ(card[0].port, 0xD00);
    EXPECT_EQ(card[1].port, 0xE00);
    EXPECT_EQ(card[2].port, 0xF00);
    EXPECT_EQ(card[3].port, 0xC80);

    rig.init(0xC00, 96, 0); // overwrites the overflow slot
    EXPECT_EQ(card[3].port, 0xC00);
    EXPECT_EQ(card[3].channelCount, 96);
    EXPECT_EQ(rig.memory.total(), 0U) << "registration does not touch a window";

    // Both 0xC80 and 0xC00 now resolve to the overflow slot with its 96
    // channels; each still writes into its own window.
    const auto levels = callerArray(96, 0x7E);
    // The length comes from the slot and the address from the port argument. With 96 now in the
    // shared slot, element 95 is the last one sent, although 0xC80 itself was registered with 24
    // channels.
    rig.lib.DMXSEND(0xC80, levels.data());
    EXPECT_EQ(rig.card(0xC80).levels200()[95], 0x7E);
    // No slot holds 0xC80 any more, so the lookup falls through to card[3]. Taking one overflow
    // window offline therefore takes the others offline with it.
    rig.lib.DMXDEMO(0xC80);
    EXPECT_EQ(card[3].online, 0) << "0xC80 reached the slot that 0xC00 holds";
}

/// A port seam that notes, in order, each registering call and each access.
class NotingPorts final : public PortIo {
  public:
    // Accesses and registering calls go into one list, which keeps their relative order. The
    // addresses are noted in decimal, because std::to_string is used.
    std::uint8_t in(std::uint16_t address) noexcept override {
        events.push_back("in " + std::to_string(address));
        return 0xFF;
    }
    void out(std::uint16_t address, std::uint8_t /*value*/) noexcept override {
        events.push_back("out " + std::to_string(address));
    }
    void registering(std::uint16_t base) noexcept override {
        events.push_back("registering " + std::to_string(base));
    }
    std::vector<std::string> events;
};

TEST(Registry, OnlyDmxInitOfABoxTellsThePortSeamAndBeforeItsFirstAccess) {
    struct Case {
        const char* name;
        std::function<void(Library&)> calls;
        std::vector<std::string> registerings; ///< in order
    };
    // DMXDEMO has to stay last: it takes a card's slot offline, and the operations after it would
    // then have nothing to do.
    const auto everyOperation = [](Library& lib, std::int32_t port) {
        std::int32_t a = 0, b = 0, c = 0, d = 0, e = 0;
        auto levels = callerArray(512, 0);
        lib.DMXSENSE(port, a, b);
        lib.DMXIDENT(port, a, b, c, d, e);
        lib.DMXREV(port, a, levels.data());
        lib.DMXDRIVE(port, 0, a);
        lib.DMXSEND(port, levels.data());
        lib.DMXSTANDARD(port);
        lib.DMXRELAX(port);
        lib.DMXCAPTURE(port, a, b, levels.data());
        lib.DMXDEMO(port);
    };
    // The expected numbers are decimal bases: 888 is 0x378, 632 is 0x278 and 956 is 0x3BC.
    const std::vector<Case> cases{
        {"DMXINIT of each base",
         [](Library& lib) {
             for (const std::int32_t base : kBases) {
                 lib.DMXINIT(base, 512, 0);
             }
         },
         {"registering 888", "registering 632", "registering 956"}},
        {"DMXINIT again",
         [](Library& lib) {
             // Registering the same base twice must notify the seam twice; the call is not
             // suppressed for a slot that is already in use.
             lib.DMXINIT(0x278, 512, 0);
             lib.DMXINIT(0x278, 8, 1);
         },
         {"registering 632", "registering 632"}},
        {"every other operation after DMXINIT",
         [&](Library& lib) {
             lib.DMXINIT(0x378, 512, 0);
             everyOperation(lib, 0x378);
         },
         {"registering 888"}},
        {"a card, port 0, a base plus one",
         [&](Library& lib) {
             // 0x379 lies inside the first box's port range but is not a base. Only an exact match
             // counts as a box, so it must not reach the hook.
             for (const std::int32_t port : {0xD00, 0, 0x379}) {
                 lib.DMXINIT(port, 512, 0);
                 everyOperation(lib, port);
             }
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NotingPorts ports;
        sim::FloatingMemory memory;
        // A new library for each case keeps slots registered by one case from influencing the
        // next. It is built directly on the noting seam, which replaces the simulated ports of a
        // Rig.
        Library lib{ports, memory};
        c.calls(lib);
        std::vector<std::string> registerings;
        for (std::size_t i = 0; i < ports.events.size(); ++i) {
            const std::string& event = ports.events[i];
            if (event.starts_with("registering ")) {
                registerings.push_back(event);
                // DMXINIT's idle sequence follows: a read of that base's Control.
                ASSERT_LT(i + 1, ports.events.size());
                // "registering " is 12 characters long, so substr(12) leaves the base. Control
                // sits at base + 2: after "registering 888" the next event must be "in 890". The
                // assertion before this keeps i + 1 inside the list.
                EXPECT_EQ(ports.events[i + 1],
                          "in " + std::to_string(std::stoi(event.substr(12)) + 2));
            }
        }
        EXPECT_EQ(registerings, c.registerings);
    }
}

// DMXINIT has to look for a slot already holding the port before it takes a free one. The slot is
// offline here after DMXDEMO, so the match must go by port and not by online state.
TEST(Registry, DmxInitAgainReinitialisesTheSameSlotInPlace) {
    Rig rig;
    rig.init(0xD00);
    rig.init(0xE00);
    rig.lib.DMXDEMO(0xE00);
    rig.init(0xE00, 100, 2);
    const auto& card = rig.lib.slots().card;
    EXPECT_EQ(card[1].port, 0xE00);
    EXPECT_EQ(card[1].online, 1);
    EXPECT_EQ(card[1].firstSense, 1);
    EXPECT_EQ(card[1].errorBits, 0);
    EXPECT_EQ(card[1].channelCount, 100);
    EXPECT_EQ(card[2].port, 0) << "no new slot taken";
}

// A window that no slot holds resolves to the overflow slot, card[3]. In a new library that slot
// is offline, and this alone stops the calls below.
TEST(Registry, AnUnregisteredWindowDoesNothingWhileTheOverflowSlotIsOffline) {
    Rig rig;
    const auto levels = callerArray(512, 1);
    std::int32_t result = 7, start = 7, count = 7, flag = 7;
    rig.lib.DMXSEND(0xD00, levels.data());
    rig.lib.DMXSEND2(0xD00, levels.data());
    rig.lib.DMXDRIVE(0xD00, 0, result);
    rig.lib.DMXSENSE(0xD00, result, flag);
    // The temporary array lives until the end of the full expression, so its pointer stays valid
    // for the whole call.
    rig.lib.DMXCAPTURE(0xD00, start, count, callerArray(512).data());
    EXPECT_EQ(rig.memory.total(), 0U);
    // For an offline slot DMXSENSE leaves the flag argument as the caller set it.
    EXPECT_EQ(flag, 7);

    // Timing selection consults no card slot.
    rig.lib.DMXRELAX(0xD00);
    EXPECT_EQ(rig.card(0xD00).timing(), (std::array<std::uint8_t, 4>{0x01, 0x90, 0x2D, 0xA6}));
}

TEST(Registry, DemoTakesACardOfflineUntilItIsRegisteredAgain) {
    Rig rig;
    rig.init(0xD00, 4);
    rig.lib.DMXDEMO(0xD00);
    EXPECT_EQ(rig.lib.slots().card[0].online, 0);
    EXPECT_EQ(rig.lib.slots().card[0].firstSense, 0);
    const std::vector<std::int32_t> levels{9, 9, 9, 9};
    rig.lib.DMXSEND(0xD00, levels.data());
    EXPECT_EQ(rig.memory.total(), 0U);

    rig.init(0xD00, 4);
    rig.lib.DMXSEND(0xD00, levels.data());
    EXPECT_EQ(rig.card(0xD00).levels200()[3], 9);
}

TEST(Registry, DemoWithAParallelPortBaseOrZeroChangesNothing) {
    for (const std::int32_t port : {0x378, 0x278, 0x3BC, 0}) {
        SCOPED_TRACE(port);
        Rig rig;
        rig.init(0x378);
        // Together with the three windows below this fills all four card slots. A wrong lookup for
        // a base or for 0, even one that falls through to the overflow slot, would then turn some
        // online field to 0.
        rig.init(0xC00); // first card slot
        for (const std::int32_t w : {0xD00, 0xE00, 0xF00}) {
            rig.init(w);
        }
        rig.clearRecords();
        rig.lib.DMXDEMO(port);
        for (const CardSlot& s : rig.lib.slots().card) {
            EXPECT_EQ(s.online, 1);
        }
        EXPECT_EQ(rig.lpt(0x378).online, 1);
        EXPECT_EQ(rig.ports.total() + rig.memory.total(), 0U);
    }
}

// Free card slots also hold port 0, so a plain search for the port would match the first free one.
// Zero has to be rejected before the slot lookup.
TEST(Registry, PortZeroNamesNoInterface) {
    Rig rig;
    rig.init(0, 512, 1);
    for (const CardSlot& s : rig.lib.slots().card) {
        EXPECT_EQ(s.online, 0) << "nothing claimed";
        EXPECT_EQ(s.port, 0);
    }
    std::int32_t a = 7, b = 7, c = 7, d = 7, e = 7;
    auto text = callerArray(LUMENIO_MAX_REPLY_LENGTH, 7);
    auto levels = callerArray(512, 7);
    rig.lib.DMXSEND(0, levels.data());
    rig.lib.DMXSEND2(0, levels.data());
    rig.lib.DMXSTANDARD(0);
    rig.lib.DMXRELAX(0);
    rig.lib.DMXSENSE(0, a, b);
    EXPECT_EQ(a, 0) << "as for an offline slot";
    EXPECT_EQ(b, 7);
    rig.lib.DMXIDENT(0, a, b, c, d, e);
    // DMXIDENT clears all five results, including b, which still held 7 after the DMXSENSE call.
    EXPECT_EQ(a + b + c + d + e, 0);
    rig.lib.DMXCAPTURE(0, a, b, levels.data());
    rig.lib.DMXCAPTURE2(0, a, b, levels.data());
    rig.lib.DMXREV(0, a, text.data());
    rig.lib.DMXDRIVE(0, 1, a);
    rig.lib.DMXDRIVE2(0, 1, a);
    EXPECT_EQ(rig.ports.total() + rig.memory.total(), 0U);
    EXPECT_EQ(levels, callerArray(512, 7));
}

TEST(CardWindowAddressing, EveryAccessLandsAtTheCallsWindow) {
    for (const std::int32_t window : {0xD00, 0xE00}) {
        SCOPED_TRACE(window);
        Rig rig;
        rig.init(window, 2);
        rig.clearRecords();
        std::int32_t result = 0;
        const std::vector<std::int32_t> levels{1, 2};
        rig.lib.DMXDRIVE(window, 0x11, result);
        rig.lib.DMXSEND(window, levels.data());
        const auto at = [window](std::uint32_t offset) { return windowAt(window, offset); };
        // The channel count 2 goes out high byte first, as 0x00 at 0x10 and 0x02 at 0x11. The
        // command byte is read and set to 3 before the first level is copied, so reordering these
        // steps breaks the expected list.
        EXPECT_EQ(rig.memory.runs(), (Runs{sim::Write(at(0x0E), 0x11), sim::Write(at(0x10), 0x00),
                                           sim::Write(at(0x11), 0x02), sim::Read(at(0x0D), 0x00),
                                           sim::Write(at(0x0D), 0x03), sim::Write(at(0x200), 1),
                                           sim::Write(at(0x201), 2)}));
    }
}

// The range check must come before any narrowing arithmetic. At 256 bytes per window number,
// 0x80000D00 scaled in 32 bits would wrap to 0xD0000, which is a valid window.
TEST(CardWindowAddressing, WindowsOutsideTheUpperMemoryAreaAreNeverTouched) {
    // 0x9FF would start below 0xA0000; 0xFFA would run past 1 MiB; negative
    // and huge numbers must not wrap into range.
    for (const std::int32_t window :
         {0x9FF, 0xFFA, 0x1000, -0x300, -1, 0x7FFFFFFF, static_cast<std::int32_t>(0x80000D00U)}) {
        SCOPED_TRACE(window);
        Rig rig;
        rig.init(window, 512, 0);
        const auto levels = callerArray(512, 5);
        auto in = callerArray(512, 5);
        std::int32_t r = 0, k = 0, a = 0, b = 0, c = 0, flag = 7;
        rig.lib.DMXDRIVE(window, 1, r);
        rig.lib.DMXDRIVE2(window, 1, r);
        rig.lib.DMXSEND(window, levels.data());
        rig.lib.DMXSEND2(window, levels.data());
        rig.lib.DMXSTANDARD(window);
        rig.lib.DMXCAPTURE(window, a, b, in.data());
        rig.lib.DMXREV(window, a, in.data());
        rig.lib.DMXSENSE(window, r, flag);
        EXPECT_EQ(r, NOT_RESPONDING) << "the window reads as a floating bus";
        EXPECT_EQ(flag, 7);
        // A first sense that fails takes a slot offline. Registering again means the kind of 0
        // below comes from the window itself and not from an offline slot.
        rig.init(window, 512, 0);
        rig.lib.DMXIDENT(window, r, k, a, b, c);
        EXPECT_EQ(k, 0);
        EXPECT_EQ(rig.memory.total(), 0U);
    }
}

// ---- Busy guards ---------------------------------------------------------------

/// Re-enters a guarded export from inside the first seam access of a call of
/// the same export: the inner call must be refused before it reads any
/// argument, and the guard must be free again afterwards.
struct GuardCase {
    // Doubles as the test name suffix, so it has to be unique and made of characters that
    // GoogleTest accepts in names.
    const char* name;
    // Must be the guard that `call` takes; the test reads it during the call and again afterwards.
    Guard guard;
    // Has to be an interface on which the export makes at least one access, since the re-entry is
    // triggered from the access observer.
    std::int32_t port;
    /// Calls the export with outputs that all hold `sentinel`.
    std::function<void(Library&, std::int32_t port, std::vector<std::int32_t>& outs)> call;
};

// GoogleTest finds this overload through the namespace of GuardCase and prints the name on failure
// instead of the raw bytes of the struct.
void PrintTo(const GuardCase& c, std::ostream* out) {
    *out << c.name;
}

class GuardReentry : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardReentry, ASecondCallWhileTheFirstRunsIsRefusedWithoutTouchingAnything) {
    const GuardCase& c = GetParam();
    Rig rig;
    rig.init(c.port, 4, 1);
    std::int32_t result = 0;
    rig.lib.DMXDRIVE(c.port, 0, result);

    bool reentered = false;
    std::int32_t guardDuring = -1;
    std::vector<std::int32_t> innerOuts(8, 0x5EED);
    std::uint64_t accessesByInner = 0;
    auto observer = [&](const sim::Access&) {
        if (reentered) {
            return;
        }
        // Set before the inner call. If the guard let that call through, its own accesses would
        // come back into this observer and recurse without end.
        reentered = true;
        guardDuring = rig.lib.busyGuard(c.guard);
        // The count is taken inside the observer, so the difference covers the inner call alone
        // and not the accesses of the outer one.
        const std::uint64_t before = rig.ports.total() + rig.memory.total();
        // A port value the inner call would have to read: it must not.
        c.call(rig.lib, c.port, innerOuts);
        accessesByInner = rig.ports.total() + rig.memory.total() - before;
    };
    // Installed only after DMXINIT and DMXDRIVE, whose accesses would otherwise use up the single
    // re-entry. Both seams get the observer because the cases cover boxes and cards.
    rig.ports.setObserver(observer);
    rig.memory.setObserver(observer);

    std::vector<std::int32_t> outs(8, 0);
    c.call(rig.lib, c.port, outs);
    ASSERT_TRUE(reentered);
    EXPECT_EQ(guardDuring, 1);
    EXPECT_EQ(accessesByInner, 0U);
    EXPECT_EQ(innerOuts, std::vector<std::int32_t>(8, 0x5EED)) << "nothing written";
    EXPECT_EQ(rig.lib.busyGuard(c.guard), 0) << "the first call released its guard";

    // A third call afterwards proceeds.
    rig.ports.setObserver({});
    rig.memory.setObserver({});
    const std::uint64_t before = rig.ports.total() + rig.memory.total();
    c.call(rig.lib, c.port, outs);
    // A guard left set would make this call return without any access, so a rising total shows
    // that the export really ran again.
    EXPECT_GT(rig.ports.total() + rig.memory.total(), before);
}

// DMXCAPTURE2 runs on a card because it does nothing for a parallel port base: the observer would
// never fire there and the re-entry check would fail.
INSTANTIATE_TEST_SUITE_P(
    GuardedExports, GuardReentry,
    ::testing::Values(GuardCase{"DMXSENSE", Guard::DMXSENSE, 0x378,
                                [](Library& l, std::int32_t p, std::vector<std::int32_t>& o) {
                                    l.DMXSENSE(p, o[0], o[1]);
                                }},
                      GuardCase{"DMXSEND", Guard::DMXSEND, 0x278,
                                [](Library& l, std::int32_t p, std::vector<std::int32_t>& o) {
                                    l.DMXSEND(p, o.data());
                                }},
                      GuardCase{"DMXCAPTURE", Guard::DMXCAPTURE, 0x3BC,
                                [](Library& l, std::int32_t p, std::vector<std::int32_t>& o) {
                                    // The first two elements take the start code and level count,
                                    // so the levels begin at index 2.
                                    l.DMXCAPTURE(p, o[0], o[1], o.data() + 2);
                                }},
                      GuardCase{"DMXSEND2", Guard::DMXSEND2, 0xD00,
                                [](Library& l, std::int32_t p, std::vector<std::int32_t>& o) {
                                    l.DMXSEND2(p, o.data());
                                }},
                      GuardCase{"DMXCAPTURE2", Guard::DMXCAPTURE2, 0xE00,
                                [](Library& l, std::int32_t p, std::vector<std::int32_t>& o) {
                                    l.DMXCAPTURE2(p, o[0], o[1], o.data() + 2);
                                }}),
    [](const ::testing::TestParamInfo<GuardCase>& param) { return std::string(param.param.name); });

TEST(Guards, AreKeptPerExportNotPerInterface) {
    Rig rig;
    rig.init(0x378, 2, 1);
    rig.init(0xD00, 2);
    const std::vector<std::int32_t> levels{3, 4};
    bool inner = false;
    rig.ports.setObserver([&](const sim::Access&) {
        if (!inner) {
            inner = true;
            // Runs in the middle of DMXSEND's first port access. One guard shared by all exports,
            // or one per library, would refuse it and leave the card's buffer at 0x400 without the
            // levels.
            rig.lib.DMXSEND2(0xD00, levels.data()); // its own guard: proceeds
        }
    });
    rig.lib.DMXSEND(0x378, levels.data());
    EXPECT_EQ(rig.card(0xD00).levels400()[1], 4);
    // The interrupted send still delivers both of its levels, in order and once each.
    EXPECT_EQ(rig.box(0x378).strobed(), (std::vector<std::uint8_t>{3, 4}));
}

TEST(DisabledEntries, ChangeNothingAndKeepTheirGuardsFree) {
    Rig rig;
    rig.init(0x378, 4, 1);
    rig.init(0xD00, 4);
    rig.clearRecords();
    // A copy of the whole table, so the memcmp below notices a change in any field, including
    // those without a check of their own.
    const SlotTable before = rig.lib.slots();
    // Repeating the calls shows that a second round behaves like the first, with no guard left set
    // in between.
    for (int i = 0; i < 3; ++i) {
        rig.lib.DMXPTCSND();
        rig.lib.DMXPTCHSD();
        rig.lib.DMXPTCSND2();
        rig.lib.DMXPTCHSD2();
        // The two DMXDELTACAP entries are called without a Library object, so they have no slot or
        // guard of an instance to change; the guard loop below lists only the other four.
        Library::DMXDELTACAP();
        Library::DMXDELTACAP2();
    }
    EXPECT_EQ(std::memcmp(&before, &rig.lib.slots(), sizeof before), 0);
    EXPECT_EQ(rig.ports.total() + rig.memory.total(), 0U);
    for (const Guard g :
         {Guard::DMXPTCSND, Guard::DMXPTCHSD, Guard::DMXPTCSND2, Guard::DMXPTCHSD2}) {
        EXPECT_EQ(rig.lib.busyGuard(g), 0);
    }
    // Sending and sensing behave as before.
    const std::vector<std::int32_t> levels{1, 2, 3, 4};
    rig.lib.DMXSEND(0x378, levels.data());
    EXPECT_EQ(rig.box(0x378).strobed(), (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

} // namespace
} // namespace lumenio::testing
