// Whether a simulated device (Box, Card) locks its own mutex on every call.
#ifndef LUMENIO_SIM_SYNC_HPP
#define LUMENIO_SIM_SYNC_HPP

#include <cstdint>
#include <mutex>

namespace lumenio::sim {

enum class Sync : std::uint8_t {
    /// Thread-safe: every member function takes the device's own mutex.
    Locked,
    /// No locking: for one thread, or for an owner that serialises every
    /// call itself. Saves a lock and an unlock on every register access.
    Unlocked,
};

/// A device's mutex held for one call, or nothing for a device made with
/// Sync::Unlocked. unlock() lets a call run a callback outside the lock.
class SyncLock {
  public:
    explicit SyncLock(std::mutex* mutex) noexcept : mutex_(mutex) {
        if (mutex_ != nullptr) {
            mutex_->lock();
        }
    }
    ~SyncLock() { unlock(); }
    void unlock() noexcept {
        if (mutex_ != nullptr) {
            mutex_->unlock();
            mutex_ = nullptr;
        }
    }
    /// Leaves the mutex locked, for the caller to unlock: this lock no
    /// longer unlocks it.
    void release() noexcept { mutex_ = nullptr; }
    SyncLock(const SyncLock&) = delete;
    SyncLock& operator=(const SyncLock&) = delete;
    SyncLock(SyncLock&&) = delete;
    SyncLock& operator=(SyncLock&&) = delete;

  private:
    std::mutex* mutex_;
};

} // namespace lumenio::sim

#endif
