#include "hw/link.hpp"

namespace lumenio::hw {

// Every request pulses nInit low while the box answers on nAck; the four
// kinds differ only in the lines set up before the pulse (R2) and in whether
// the sense request samples PError while nAck is low (R5).
Handshake Link::pulseRequest(std::int32_t* senseFlag) noexcept {
    // R3: nInit clear, the request starts.
    clearControlBits(nInit);
    // R4: the box takes the request by pulling nAck to 0.
    if (waitStatusClear(nAck) == 0) {
        return Handshake::NotTaken;
    }
    // R5: the sense request samples PError.
    if (senseFlag != nullptr) {
        *senseFlag = (readStatus() & PError) != 0 ? 1 : 0;
    }
    // R6: nInit set, the request ends.
    setControlBits(nInit);
    // R7: the box releases nAck.
    if (waitStatusSet(nAck) == 0) {
        return Handshake::NotReleased;
    }
    // R8: nAutoFd and nSelectIn clear, the link is idle again.
    clearControlBits(nAutoFd);
    clearControlBits(nSelectIn);
    return Handshake::Done;
}

Handshake Link::sendCommand(std::uint8_t command) noexcept {
    // R1: the box is ready, nAck reads 1.
    if (waitStatusSet(nAck) == 0) {
        return Handshake::NotReady;
    }
    // R2: a command: nAutoFd clear, nSelectIn clear, the byte on Data.
    clearControlBits(nAutoFd);
    clearControlBits(nSelectIn);
    writeData(command);
    return pulseRequest(nullptr);
}

Handshake Link::driveRequest(std::uint8_t parameter, bool fastLink) noexcept {
    // R1.
    if (waitStatusSet(nAck) == 0) {
        return Handshake::NotReady;
    }
    // R2: a drive request: the parameter on Data (a fast-link box takes
    // none), nAutoFd set, nSelectIn clear.
    if (!fastLink) {
        writeData(parameter);
    }
    setControlBits(nAutoFd);
    clearControlBits(nSelectIn);
    return pulseRequest(nullptr);
}

Handshake Link::senseRequest(std::int32_t& senseFlag) noexcept {
    // R1.
    if (waitStatusSet(nAck) == 0) {
        return Handshake::NotReady;
    }
    // R2: a sense request: nAutoFd clear, nSelectIn set.
    clearControlBits(nAutoFd);
    setControlBits(nSelectIn);
    return pulseRequest(&senseFlag);
}

Handshake Link::captureRequest() noexcept {
    // R1.
    if (waitStatusSet(nAck) == 0) {
        return Handshake::NotReady;
    }
    // R2: a capture request: nAutoFd set, nSelectIn set.
    setControlBits(nAutoFd);
    setControlBits(nSelectIn);
    return pulseRequest(nullptr);
}

// IEEE 1284 nibble mode, reverse direction: the PC asks with nAutoFd, the
// box answers each nibble by pulling nAck low with the nibble on the status
// lines.
bool Link::readNibbleByte(std::uint8_t& byte) noexcept {
    // A copy the seam calls cannot reach keeps the seam and the register
    // addresses in registers across the eleven accesses.
    Link link = *this;
    // N1: nAutoFd set, the PC asks for the low nibble.
    link.setControlBits(nAutoFd);
    // N2: the low nibble is on the lines, nAck 0.
    if (link.waitStatusClear(nAck) == 0) {
        return false;
    }
    // N3: sample it.
    const std::uint8_t low = decodeNibble(link.readStatus());
    // N4: nAutoFd clear, the PC has taken it.
    link.clearControlBits(nAutoFd);
    // N5: the box releases nAck.
    if (link.waitStatusSet(nAck) == 0) {
        return false;
    }
    // N6: nAutoFd set, the PC asks for the high nibble.
    link.setControlBits(nAutoFd);
    // N7: the high nibble is on the lines, nAck 0.
    if (link.waitStatusClear(nAck) == 0) {
        return false;
    }
    // N8: sample it; the byte is complete.
    const std::uint8_t high = decodeNibble(link.readStatus());
    byte = static_cast<std::uint8_t>((high << 4U) | low);
    return true;
}

} // namespace lumenio::hw
