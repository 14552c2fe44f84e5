// What the simulated build simulates, read from the environment
// (LUMENIO_SIM_BOXES, _CARDS, _FAST_LINK, _BOX_ID, _BOX_VERSION, _INPUT; see
// docs/sim.md). Every value that is not used as written gives one short
// warning line, and the rest of the variable is still used: a bad entry of a
// list drops that entry only. A value longer than kMaxValueBytes is ignored
// whole.
#ifndef LUMENIO_PLATFORM_SIM_SIM_CONFIG_HPP
#define LUMENIO_PLATFORM_SIM_SIM_CONFIG_HPP

#include <lumenio/sim/box.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lumenio::platform::sim_ {

struct SimConfig {
    std::vector<std::uint16_t> boxes; ///< parallel-port bases, in the order given
    std::vector<std::uint32_t> cards; ///< card window numbers, in the order given
    bool fastLink = false;
    bool extended = false; ///< the boxes send the extended identification reply
    std::string identDigits = "00000";
    std::array<char, 3> version{'1', '0', '0'}; ///< M, m, m of "M.mm"
    std::vector<std::uint8_t> input;            ///< levels every interface receives
    /// Lines for standard error, each complete ("lumenio-sim: VARIABLE: ..."),
    /// without the line end.
    std::vector<std::string> warnings;

    /// The boxes' identification reply. Views identDigits: keep the
    /// SimConfig alive while the fields are used.
    [[nodiscard]] sim::ReplyFields replyFields() const;
};

/// The longest value of a variable that is read: 64 KiB, far more than the
/// longest list or frame of levels needs (512 levels as "C=V," are 4 KiB).
/// A longer value gives one warning and is ignored as if it were not set.
inline constexpr std::size_t kMaxValueBytes = std::size_t{64} * 1024;

/// An environment variable's value, or nullptr when it is not set.
using EnvLookup = std::function<const char*(const char* variable)>;

SimConfig readConfig(const EnvLookup& environment);

} // namespace lumenio::platform::sim_

#endif
