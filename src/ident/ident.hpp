// Identification: what the interface is, and its identification text.
#ifndef LUMENIO_IDENT_IDENT_HPP
#define LUMENIO_IDENT_IDENT_HPP

#include "hw/card_window.hpp"
#include "hw/link.hpp"
#include "slot_fields.hpp"

#include <lumenio.h>
#include <lumenio/slots.hpp>

#include <cstdint>

namespace lumenio::ident {

/// Longest reply read from a box, for DMXIDENT and DMXREV alike.
inline constexpr std::int32_t kMaxReply = LUMENIO_MAX_REPLY_LENGTH;

/// The outputs of DMXIDENT, by reference.
struct IdentOutputs {
    std::int32_t& result;
    std::int32_t& interfaceKind;
    std::int32_t& versionMajor;
    std::int32_t& versionMinor;
    std::int32_t& identNumber;
};

/// How a box identification ended.
enum class BoxIdent : std::uint8_t {
    Finished,     ///< outputs written
    SenseFallback ///< the box never took the request: the caller senses it
};

/// DMXIDENT on a box, up to the point where a box that never took the
/// request is handed to DMXSENSE (lines already idle).
BoxIdent identBox(hw::Link& link, LptSlot& slot, const IdentOutputs& out) noexcept;
/// The rest of the fallback once DMXSENSE has written the sense result into
/// `result` and its PError sample into `interfaceKind`.
void identBoxAfterSense(LptSlot& slot, const IdentOutputs& out) noexcept;
/// DMXIDENT where no interface is named: the outputs of an offline slot.
void identNone(const IdentOutputs& out) noexcept;
/// DMXIDENT on a card: signature, mailbox request, reply area, versions.
void identCard(hw::CardWindow& window, CardSlot& slot, const IdentOutputs& out) noexcept;

/// DMXREV on a box: the identification reply as text.
void revisionBox(hw::Link& link, LptSlot& slot, std::int32_t& textLength,
                 std::int32_t* revisionText) noexcept;
/// DMXREV on a card: name field and version digits, 15 characters.
void revisionCard(hw::CardWindow& window, const CardSlot& slot, std::int32_t& textLength,
                  std::int32_t* revisionText) noexcept;

} // namespace lumenio::ident

#endif
