#include "ident/ident.hpp"

namespace lumenio::ident {

namespace {

// Positions of the identification reply that mean something
// (lumenio/registers.hpp).
using namespace reply;
constexpr std::int32_t kFlagSet = 0xFF;

void zero(const IdentOutputs& out) noexcept {
    out.result = 0;
    out.interfaceKind = 0;
    out.versionMajor = 0;
    out.versionMinor = 0;
    out.identNumber = 0;
}

void failed(LptSlot& slot, const IdentOutputs& out) noexcept {
    out.result = addErrorBits(slot.errorBits, LINK_IDENT_FAILED);
    out.interfaceKind = 0;
    out.versionMajor = 0;
    out.versionMinor = 0;
    out.identNumber = 0;
}

/// What the reply has shown so far. The slot's working fields receive each
/// change as it happens, so a stalled reply leaves them as far as it got;
/// they are never read back within the call.
struct Reading {
    std::int32_t identValue = 0;
    bool extended = false;
    bool fastLink = false; ///< the slot's flag: loaded at the start, then set with it
};

void interpret(LptSlot& slot, Reading& reading, const IdentOutputs& out, std::int32_t position,
               std::uint8_t byte) noexcept {
    if (position == kKindPosition && byte != kShortReplyMark) {
        reading.extended = true;
        store(slot.identExtended, kFlagSet);
    }
    if (reading.extended) {
        if (position == kFastLinkPosition && byte == kFastLinkMark) {
            reading.fastLink = true;
            store(slot.fastLink, kFlagSet);
        }
        if (position >= kFirstDigit && position <= kLastDigit) {
            const auto shift = static_cast<unsigned>(4 * (kLastDigit - position));
            reading.identValue = static_cast<std::int32_t>(
                static_cast<std::uint32_t>(reading.identValue) | ((byte & 0x0FU) << shift));
            store(slot.identValue, reading.identValue);
        }
    }
    if (position == kMajorPosition) {
        out.versionMajor = byte;
    } else if (position == kMinorHighPosition) {
        out.versionMinor =
            static_cast<std::int32_t>((static_cast<std::uint32_t>(out.versionMinor) & ~0xFF00U) |
                                      (static_cast<std::uint32_t>(byte) << 8U));
    } else if (position == kMinorLowPosition) {
        out.versionMinor = static_cast<std::int32_t>(
            (static_cast<std::uint32_t>(out.versionMinor) & ~0xFFU) | byte);
    }
}

} // namespace

BoxIdent identBox(hw::Link& link, LptSlot& slot, const IdentOutputs& out) noexcept {
    if (offline(slot)) {
        zero(out);
        return BoxIdent::Finished;
    }
    // R1-R8: the identification command.
    switch (link.sendCommand(hw::CMD_IDENTIFY)) {
    case hw::Handshake::Done:
        break;
    case hw::Handshake::NotTaken:
        link.linkIdle(); // the box may still answer a sense
        return BoxIdent::SenseFallback;
    case hw::Handshake::NotReady:
    case hw::Handshake::NotReleased:
        link.linkIdle();
        failed(slot, out);
        return BoxIdent::Finished;
    }
    // T1-T2.
    if (!link.busyTurn()) {
        failed(slot, out);
        return BoxIdent::Finished;
    }
    store(slot.identValue, 0);
    store(slot.identExtended, 0);
    Reading reading{0, false, load(slot.fastLink) != 0};
    // The reply (N1-N11 per byte), each byte interpreted by its position as
    // it arrives. It ends at the box's end mark; one that runs past
    // kMaxReply bytes is treated as stalled.
    const hw::Reply reply =
        link.readReply(kMaxReply, [&](std::int32_t position, std::uint8_t byte) {
            interpret(slot, reading, out, position, byte);
        });
    if (reply.end != hw::ReplyEnd::Last) {
        failed(slot, out); // lines stay where the reply stopped
        return BoxIdent::Finished;
    }
    out.result = 0;
    out.identNumber = reading.identValue;
    out.interfaceKind = reading.fastLink ? LUMENIO_KIND_BOX_FAST : LUMENIO_KIND_BOX;
    return BoxIdent::Finished;
}

void identBoxAfterSense(LptSlot& slot, const IdentOutputs& out) noexcept {
    if (out.result == 0) {
        // The box answers but does not identify itself: its PError line
        // tells the two plain kinds apart, and it takes the fast link.
        out.interfaceKind =
            out.interfaceKind != 0 ? LUMENIO_KIND_BOX_FAST : LUMENIO_KIND_BOX_SENSED;
        out.versionMajor = 0;
        out.versionMinor = 0;
        store(slot.fastLink, kFlagSet);
    } else {
        out.interfaceKind = 0;
        out.versionMajor = 0;
        out.versionMinor = 0;
    }
}

void identNone(const IdentOutputs& out) noexcept {
    zero(out);
}

void identCard(hw::CardWindow& window, CardSlot& slot, const IdentOutputs& out) noexcept {
    zero(out);
    if (offline(slot)) {
        return;
    }
    if (!window.signatureAt(hw::kName)) {
        store(slot.online, 0);
        return;
    }
    window.clearReplyArea();
    window.write(hw::kCommand, hw::CARD_IDENTIFY);
    window.write(hw::kRequest, hw::kRequestIdentify); // after the command byte
    if (window.waitByteClear(hw::kRequest) == 0) {
        window.write(hw::kRequest, 0);
        window.write(hw::kCommand, 0);
        store(slot.online, 0);
        return;
    }
    window.write(hw::kCommand, 0);
    if (!window.signatureAt(hw::kName) || !window.signatureAt(hw::kReply)) {
        store(slot.online, 0);
        return;
    }
    window.clearReplyArea();
    out.result = 0;
    out.interfaceKind = LUMENIO_KIND_CARD;
    out.versionMajor = window.read(hw::kVersionMajor) | 0x30;
    out.versionMinor = ((window.read(hw::kVersionMinor) | 0x30) << 8) | 0x30;
    out.identNumber = 0;
}

} // namespace lumenio::ident
