#include "hw/link.hpp"

namespace lumenio::hw {

// Every request pulses nInit low while the box answers on nAck; the four
// kinds differ only in the lines set up before the pulse (and in whether the
// sense request samples PError while nAck is low).
Handshake Link::pulseRequest(std::int32_t* senseFlag) noexcept {
    clearControlBits(nInit); // the request starts
    if (waitStatusClear(nAck) == 0) {
        return Handshake::NotTaken;
    }
    if (senseFlag != nullptr) {
        *senseFlag = (readStatus() & PError) != 0 ? 1 : 0;
    }
    setControlBits(nInit); // the request ends
    if (waitStatusSet(nAck) == 0) {
        return Handshake::NotReleased;
    }
    clearControlBits(nAutoFd);
    clearControlBits(nSelectIn); // idle again
    return Handshake::Done;
}

Handshake Link::sendCommand(std::uint8_t command) noexcept {
    if (waitStatusSet(nAck) == 0) {
        return Handshake::NotReady;
    }
    clearControlBits(nAutoFd);
    clearControlBits(nSelectIn);
    writeData(command);
    return pulseRequest(nullptr);
}

Handshake Link::driveRequest(std::uint8_t parameter, bool fastLink) noexcept {
    if (waitStatusSet(nAck) == 0) {
        return Handshake::NotReady;
    }
    if (!fastLink) {
        writeData(parameter); // a fast-link box takes no parameter
    }
    setControlBits(nAutoFd);
    clearControlBits(nSelectIn);
    return pulseRequest(nullptr);
}

Handshake Link::senseRequest(std::int32_t& senseFlag) noexcept {
    if (waitStatusSet(nAck) == 0) {
        return Handshake::NotReady;
    }
    clearControlBits(nAutoFd);
    setControlBits(nSelectIn);
    return pulseRequest(&senseFlag);
}

Handshake Link::captureRequest() noexcept {
    if (waitStatusSet(nAck) == 0) {
        return Handshake::NotReady;
    }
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
    link.setControlBits(nAutoFd); // ask for the low nibble
    if (link.waitStatusClear(nAck) == 0) {
        return false;
    }
    const std::uint8_t low = decodeNibble(link.readStatus());
    link.clearControlBits(nAutoFd); // taken
    if (link.waitStatusSet(nAck) == 0) {
        return false;
    }
    link.setControlBits(nAutoFd); // ask for the high nibble
    if (link.waitStatusClear(nAck) == 0) {
        return false;
    }
    const std::uint8_t high = decodeNibble(link.readStatus());
    byte = static_cast<std::uint8_t>((high << 4U) | low);
    return true;
}

} // namespace lumenio::hw
