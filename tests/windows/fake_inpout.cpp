// inpout32.dll for the Wine tests: see fake_inpout.h.
#include "fake_inpout.h"

#include <lumenio/sim/box.hpp>
#include <lumenio/sim/bus.hpp>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

// The input frame is fixed, so a test can compute what a capture should return. Level i is 0xF0 -
// 7 * i, which runs from 240 at i = 0 down to 79 at i = 23 and so never wraps in a byte.
lumenio::sim::BoxBehaviour behaviour() {
    lumenio::sim::BoxBehaviour b;
    b.identReply = lumenio::sim::makeIdentReply();
    b.inputFrame.startCode = FAKE_CAPTURE_START_CODE;
    for (int i = 0; i < FAKE_CAPTURE_LEVELS; ++i) {
        b.inputFrame.levels.push_back(fakeCaptureLevel(i));
    }
    return b;
}

// box is declared before bus, so it exists when the constructor attaches it and is destroyed after
// the bus.
struct Rig {
    lumenio::sim::Box box{behaviour()};
    lumenio::sim::PortBus bus;
    Rig() { bus.attach(0x378, box); }
};

Rig& rig() {
    static Rig instance;
    return instance;
}

// Atomic because exports may be called from several threads at once.
std::atomic<std::uint32_t> accesses{0};
std::atomic<std::uint32_t> openQueries{0};

bool readDriverSwitch() {
    std::array<char, 16> value{};
    const DWORD length = GetEnvironmentVariableA(LUMENIO_FAKE_INPOUT_ENV, value.data(),
                                                 static_cast<DWORD>(value.size()));
    // An unset variable gives length 0. A value too long for the buffer gives the size it needs,
    // not less than value.size(), so strcmp runs only on a complete, terminated string.
    return !(length > 0 && length < value.size() && std::strcmp(value.data(), "closed") == 0);
}

// The switch is read once: a driver does not open or close under a process.
bool driverOpen() {
    static const bool open = readDriverSwitch();
    return open;
}

} // namespace

extern "C" {

// Counts the call before looking at the driver, so a test can show that a closed helper was left
// alone.
short WINAPI Inp32(short portAddress) {
    accesses.fetch_add(1);
    if (!driverOpen()) {
        return 0x00;
    }
    // Ports from 0x8000 up arrive as negative shorts; the cast gives back the 16-bit port number.
    return rig().bus.in(static_cast<std::uint16_t>(portAddress));
}

void WINAPI Out32(short portAddress, short data) {
    accesses.fetch_add(1);
    if (driverOpen()) {
        rig().bus.out(static_cast<std::uint16_t>(portAddress),
                      static_cast<std::uint8_t>(data & 0xFF));
    }
}

BOOL WINAPI IsInpOutDriverOpen() {
    openQueries.fetch_add(1);
    return driverOpen() ? TRUE : FALSE;
}

std::uint32_t WINAPI FakeInpOutAccesses() {
    return accesses.load();
}

std::uint32_t WINAPI FakeInpOutOpenQueries() {
    return openQueries.load();
}

// There is no length argument: levels must have room for the whole universe.
std::uint32_t WINAPI FakeBoxUniverse(std::uint8_t* levels) {
    const auto universe = rig().box.universe();
    std::copy(universe.begin(), universe.end(), levels);
    return static_cast<std::uint32_t>(rig().box.strobeCount());
}

// Returns the number taken, not the number copied, so a result above room tells the caller that
// the list was cut.
std::uint32_t WINAPI FakeBoxDriveParameters(std::uint8_t* parameters, std::uint32_t room) {
    const auto taken = rig().box.driveParameters();
    std::copy_n(taken.begin(), std::min<std::size_t>(room, taken.size()), parameters);
    return static_cast<std::uint32_t>(taken.size());
}

} // extern "C"
