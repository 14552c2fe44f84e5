// Whether a simulated device (Box, Card) locks its own mutex on every call.
#ifndef LUMENIO_SIM_SYNC_HPP
#define LUMENIO_SIM_SYNC_HPP

#include <cstdint>

namespace lumenio::sim {

enum class Sync : std::uint8_t {
    /// Thread-safe: every member function takes the device's own mutex.
    Locked,
    /// No locking: for one thread, or for an owner that serialises every
    /// call itself. Saves a lock and an unlock on every register access.
    Unlocked,
};

} // namespace lumenio::sim

#endif
