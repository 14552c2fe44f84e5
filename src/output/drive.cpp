#include "output/output.hpp"

namespace lumenio::output {

void driveBox(hw::Link& link, LptSlot& slot, const std::int32_t& driveParameter,
              std::int32_t& result) noexcept {
    if (offline(slot)) {
        result = LUMENIO_DRIVE_STARTED;
        return;
    }
    // A box that already reports Select is driving: nothing to ask.
    if ((link.readStatus() & hw::Select) != 0) {
        result = LUMENIO_DRIVE_STARTED;
        store(slot.mode, 1);
        return;
    }
    const auto parameter = static_cast<std::uint8_t>(driveParameter);
    if (link.driveRequest(parameter, load(slot.fastLink) != 0) != hw::Handshake::Done) {
        link.linkIdle();
        result = LUMENIO_DRIVE_NO_ACK;
        return;
    }
    if (!link.busyTurn()) {
        result = LUMENIO_DRIVE_NO_TURN; // lines stay idle, as the request left them
        return;
    }
    result = LUMENIO_DRIVE_STARTED;
    store(slot.mode, 1);
}

namespace {

// The card's start requests: the parameter and the channel count first, the
// command byte last, so the card never sees a request before its parameters.
void postStart(hw::CardWindow& window, const CardSlot& slot, std::uint16_t parameterOffset,
               const std::int32_t& driveParameter) noexcept {
    window.write(parameterOffset, static_cast<std::uint8_t>(driveParameter));
    window.write16(hw::kChannelCount, load(slot.channelCount));
}

} // namespace

void driveCard(hw::CardWindow& window, CardSlot& slot, const std::int32_t& driveParameter,
               std::int32_t& result) noexcept {
    if (offline(slot)) {
        result = LUMENIO_DRIVE_STARTED;
        return;
    }
    postStart(window, slot, hw::kDriveParameter, driveParameter);
    // A second start request already posted stays in place.
    if (window.read(hw::kCommand) != hw::CARD_START2) {
        window.write(hw::kCommand, hw::CARD_START);
    }
    result = LUMENIO_DRIVE_STARTED;
    store(slot.mode, 1);
}

void drive2Card(hw::CardWindow& window, CardSlot& slot, const std::int32_t& driveParameter,
                std::int32_t& result) noexcept {
    if (offline(slot)) {
        result = LUMENIO_DRIVE_STARTED;
        return;
    }
    postStart(window, slot, hw::kDriveParameter2, driveParameter);
    window.write(hw::kCommand, hw::CARD_START2);
    result = LUMENIO_DRIVE_STARTED;
    store(slot.driving, 1);
}

} // namespace lumenio::output
