// The PC side of the link, as the box's tests drive it: the waits, the
// request handshake, the strobe and the nibble read, each access one bus call.
// The waits use a small budget: the box answers within a few reads.
#ifndef LUMENIO_TESTS_SIM_HOST_HPP
#define LUMENIO_TESTS_SIM_HOST_HPP

#include <lumenio/port_io.hpp>
#include <lumenio/sim/box.hpp>

#include <cstdint>
#include <optional>

namespace lumenio::sim::testing {

/// Which wait of an exchange timed out, by its name in docs/protocol.md.
enum class Step : std::uint8_t {
    Done,
    NotReady,        ///< R1: nAck 1 before the request
    NotTaken,        ///< R4: nAck 0 after nInit fell
    NotReleased,     ///< R7: nAck 1 after nInit rose
    TurnNotBusy,     ///< T1: Busy 0 in the Busy turn
    TurnNotReady,    ///< T2: Busy 1 in the Busy turn
    ByteNotReady,    ///< S0: Busy 1 before a level byte
    NoLowNibble,     ///< N2: nAck 0 with the low nibble
    LowNotReleased,  ///< N5: nAck 1 after the low nibble
    NoHighNibble,    ///< N7: nAck 0 with the high nibble
    HighNotReleased, ///< N10: nAck 1 after the high nibble
};

class Host {
  public:
    static constexpr int kBudget = 64;

    Host(PortIo& bus, std::uint16_t base) : bus_(bus), base_(base) {}

    std::uint8_t status() { return bus_.in(static_cast<std::uint16_t>(base_ + 1)); }
    void data(std::uint8_t value) { bus_.out(base_, value); }
    void clearControl(std::uint8_t mask) {
        const auto address = static_cast<std::uint16_t>(base_ + 2);
        bus_.out(address, static_cast<std::uint8_t>(bus_.in(address)&mask & 0x1F));
    }
    void setControl(std::uint8_t bits) {
        const auto address = static_cast<std::uint16_t>(base_ + 2);
        bus_.out(address, static_cast<std::uint8_t>((bus_.in(address)&0x1F) | bits));
    }
    bool waitSet(std::uint8_t mask) {
        for (int i = 0; i < kBudget; ++i) {
            if ((status() & mask) != 0) {
                return true;
            }
        }
        return false;
    }
    bool waitClear(std::uint8_t mask) {
        for (int i = 0; i < kBudget; ++i) {
            if ((status() & mask) == 0) {
                return true;
            }
        }
        return false;
    }
    void idle() {
        clearControl(0x1D);
        clearControl(0x17);
        setControl(control::nInit);
    }

    /// A request handshake of `kind`; `data` goes on the Data lines first for
    /// a command or a drive request. Returns the failed step or Done.
    Step request(RequestKind kind, std::uint8_t byte = 0) {
        if (!waitSet(status::nAck)) {
            return Step::NotReady;
        }
        const bool autoFd = kind == RequestKind::Drive || kind == RequestKind::Capture;
        const bool selectIn = kind == RequestKind::Sense || kind == RequestKind::Capture;
        if (kind == RequestKind::Command || kind == RequestKind::Drive) {
            data(byte);
        }
        autoFd ? setControl(control::nAutoFd) : clearControl(0x1D);
        selectIn ? setControl(control::nSelectIn) : clearControl(0x17);
        clearControl(0x1B);
        if (!waitClear(status::nAck)) {
            return Step::NotTaken;
        }
        sample_ = status();
        setControl(control::nInit);
        if (!waitSet(status::nAck)) {
            return Step::NotReleased;
        }
        clearControl(0x1D);
        clearControl(0x17);
        return Step::Done;
    }
    Step busyTurn() {
        if (!waitClear(status::Busy)) {
            return Step::TurnNotBusy;
        }
        return waitSet(status::Busy) ? Step::Done : Step::TurnNotReady;
    }
    /// One nibble-mode byte; `last` receives the end mark.
    Step readByte(std::uint8_t& byte, bool& last) {
        setControl(control::nAutoFd);
        if (!waitClear(status::nAck)) {
            return Step::NoLowNibble;
        }
        const std::uint8_t low = decode(status());
        clearControl(0x1D);
        if (!waitSet(status::nAck)) {
            return Step::LowNotReleased;
        }
        setControl(control::nAutoFd);
        if (!waitClear(status::nAck)) {
            return Step::NoHighNibble;
        }
        byte = static_cast<std::uint8_t>(decode(status()) << 4U | low);
        clearControl(0x1D);
        if (!waitSet(status::nAck)) {
            return Step::HighNotReleased;
        }
        last = (status() & status::nError) != 0;
        return Step::Done;
    }
    /// Reads bytes until the end mark (at most `limit`).
    Step readReply(std::vector<std::uint8_t>& bytes, std::size_t limit = 64) {
        bool last = false;
        while (!last && bytes.size() < limit) {
            std::uint8_t byte = 0;
            if (const Step step = readByte(byte, last); step != Step::Done) {
                return step;
            }
            bytes.push_back(byte);
        }
        return Step::Done;
    }
    void strobe(std::uint8_t byte) {
        data(byte);
        setControl(control::nStrobe);
        clearControl(0x1E);
    }

    /// The Status read taken while nAck was 0 in the last request.
    [[nodiscard]] std::uint8_t sample() const { return sample_; }

    static std::uint8_t decode(std::uint8_t s) {
        return static_cast<std::uint8_t>(
            ((static_cast<unsigned>(s) << 1U | (s & 0x80U ? 0U : 0x80U)) >> 4U) & 0x0FU);
    }

  private:
    PortIo& bus_;
    std::uint16_t base_;
    std::uint8_t sample_ = 0;
};

} // namespace lumenio::sim::testing

#endif
