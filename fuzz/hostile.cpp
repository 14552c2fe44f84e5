/*
 * Turns the core's port and memory accesses into answers drawn from the fuzz input. Each access
 * first goes through the watch, which may run a nested call, and the record it returns checks the
 * address before an answer is made. Box and card draw on one answer stream, so the order of their
 * accesses decides which byte each one gets.
 */
#include "hostile.hpp"

namespace lumenio::fuzz {

// ---- the box -------------------------------------------------------------------

std::uint8_t HostileBox::nextStatus() noexcept {
    if (stalled_) {
        return value_;
    }
    if (left_ == 0) {
        if (input_.answered()) {
            // Out of answers: alternate, so every wait ends at its first
            // or second read.
            value_ = toggle_ ? 0xFF : 0x00;
            toggle_ = !toggle_;
            left_ = 1;
        } else {
            // The value byte comes first, then its length byte: 0x80 followed by 0x02 holds 0x80
            // for three reads. A value byte that ends the input gets length 0 and so one read.
            value_ = input_.answer();
            left_ = holdFor(input_.answer());
            if (left_ == 0) {
                stalled_ = true;
                return value_;
            }
        }
    }
    --left_;
    return value_;
}

std::uint32_t HostileBox::holdFor(std::uint8_t length) noexcept {
    constexpr auto budget = static_cast<std::uint32_t>(hw::kWaitBudget);
    if (length >= 0xF8) {
        if (stallsLeft_ > 0) {
            --stallsLeft_;
            return 0;
        }
        return 1;
    }
    if (length >= 0xF0) {
        return std::max<std::uint32_t>(1, budget * ((length & 0x07U) + 1U) / 8U);
    }
    if (length >= 0xE0) {
        // The two bits span budget - 2 to budget + 1 reads, so the value can change just before,
        // at or just past a wait's last allowed read.
        return budget - 2U + (length & 0x03U);
    }
    return 1U + (length & 0x07U);
}

std::uint8_t HostileBox::in(std::uint16_t address) noexcept {
    CallContext& ctx = watch_.access();
    if (ctx.portReadAt(address)) {
        const std::uint8_t status = nextStatus();
        ctx.statusRead(status);
        return status;
    }
    endStall();
    // Bits 4-7 read back as the port likes (here: as the Status lines last
    // read): the core must clear 5-7 and keep 4.
    const auto value = static_cast<std::uint8_t>((control_ & 0x0FU) | (value_ & 0xF0U));
    ctx.controlRead(value);
    return value;
}

void HostileBox::out(std::uint16_t address, std::uint8_t value) noexcept {
    CallContext& ctx = watch_.access();
    ctx.portWrite(address, value);
    endStall();
    if (address == static_cast<std::uint16_t>(ctx.port()) + 2) {
        control_ = value;
    }
}

// ---- the card ------------------------------------------------------------------

std::uint8_t HostileCard::read(std::uint32_t address) noexcept {
    CallContext& ctx = watch_.access();
    // The range check must come first: answer() may index the shadow with this address.
    ctx.windowReadAt(address);
    const std::uint8_t value = answer(address, address - ctx.windowBase());
    ctx.windowRead(address, value);
    return value;
}

std::uint8_t HostileCard::answer(std::uint32_t address, std::uint32_t offset) noexcept {
    if (stall_ > 0) {
        --stall_;
        return 0x03; // the request byte does not clear
    }
    if (!input_.answered()) {
        const std::uint8_t b = input_.answer();
        if (b >= 0xF8 && stallsLeft_ > 0) {
            --stallsLeft_;
            // This read and the next kWaitBudget reads all give 0x03, whichever offsets they go
            // to.
            stall_ = static_cast<std::uint32_t>(hw::kWaitBudget);
            return 0x03;
        }
        // From 0x80 up the next input byte is the answer, and so it is for 0xF8 and up once the
        // stalls are spent. Below 0x80 the cooperative card answers.
        if ((b & 0x80U) != 0) {
            return input_.answer();
        }
    }
    // A card that answers: its signature, its reply and a cleared request.
    static constexpr std::array<std::uint8_t, 6> kSignature{'D', 'M', 'X', 'O', 'E', 'M'};
    if (offset >= 0x01 && offset <= 0x06) {
        return kSignature[offset - 0x01];
    }
    if (offset >= 0x600 && offset <= 0x605) {
        return kSignature[offset - 0x600];
    }
    if (offset == 0x23) {
        return 0;
    }
    return at(address);
}

void HostileCard::write(std::uint32_t address, std::uint8_t value) noexcept {
    CallContext& ctx = watch_.access();
    ctx.windowWrite(address, value);
    written_.push_back(address);
    at(address) = value;
}

} // namespace lumenio::fuzz
