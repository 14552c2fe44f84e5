#include "hw/card_window.hpp"

namespace lumenio::hw {

static_assert(CardWindow::baseOf(0xD00) == 0xD0000);
static_assert(CardWindow::baseOf(0xA00) == 0xA0000);
static_assert(CardWindow::baseOf(0xFF9) == 0xFF900);
static_assert(CardWindow::baseOf(0xFFA) == 0, "window would run past 1 MiB");
static_assert(CardWindow::baseOf(0x9FF) == 0, "window below the upper memory area");
static_assert(CardWindow::baseOf(-0x300) == 0);
static_assert(CardWindow::baseOf(0x7FFFFFFF) == 0);
static_assert(CardWindow::baseOf(0) == 0);
// The window numbers the tool and the simulated build accept are the ones
// baseOf lets through.
static_assert(CardWindow::baseOf(kFirstNumber) != 0 && CardWindow::baseOf(kFirstNumber - 1) == 0);
static_assert(CardWindow::baseOf(kLastNumber) != 0 && CardWindow::baseOf(kLastNumber + 1) == 0);

} // namespace lumenio::hw
