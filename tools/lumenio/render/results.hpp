// What the library's calls return, as plain values.
#ifndef LUMENIO_TOOL_RENDER_RESULTS_HPP
#define LUMENIO_TOOL_RENDER_RESULTS_HPP

#include "render/levels.hpp"

#include <lumenio.h>

#include <array>
#include <cstdint>
#include <vector>

namespace lumenio::tool {

struct SenseOutcome {
    std::int32_t result = 0;
    std::int32_t flag = -1; ///< -1: not written
    bool wasOnline = true;  ///< false: the slot was offline, nothing was asked
    bool nowOnline = true;
    [[nodiscard]] bool responding() const noexcept {
        return wasOnline && (result & NOT_RESPONDING) == 0;
    }
    [[nodiscard]] std::int32_t errorBits() const noexcept { return result & 0xFF; }
};

struct IdentOutcome {
    std::int32_t result = 0;
    std::int32_t kind = 0;
    std::int32_t versionMajor = 0;
    std::int32_t versionMinor = 0;
    std::int32_t identNumber = 0;
    bool fastLink = false; ///< the slot's fast-link flag afterwards (boxes)
    [[nodiscard]] bool identified() const noexcept { return kind != LUMENIO_KIND_NONE; }
};

struct RevisionOutcome {
    std::int32_t length = 0;
    std::vector<std::int32_t> text; ///< the first `length` characters
};

struct DriveOutcome {
    std::int32_t result = 0;
    [[nodiscard]] bool started() const noexcept { return result == LUMENIO_DRIVE_STARTED; }
};

struct CaptureOutcome {
    std::int32_t startCode = 0;
    std::int32_t levelCount = 0;
    std::array<std::int32_t, kUniverseSize> levels{};
};

} // namespace lumenio::tool

#endif
