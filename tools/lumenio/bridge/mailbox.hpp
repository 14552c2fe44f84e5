// The one-slot mailbox between OLA's thread and the thread that owns the
// interface. A producer never waits and never queues: a frame put while the
// previous one is still in the slot replaces it and is counted as coalesced.
#ifndef LUMENIO_TOOLS_BRIDGE_MAILBOX_HPP
#define LUMENIO_TOOLS_BRIDGE_MAILBOX_HPP

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace lumenio::bridge {

class FrameMailbox {
  public:
    /// Stores `levels` as the newest frame; wakes the consumer.
    void put(std::span<const std::uint8_t> levels) {
        bool wake = true;
        {
            std::lock_guard lock(mutex_);
            ++in_;
            if (full_) {
                ++coalesced_;
            }
            frame_.assign(levels.begin(), levels.end());
            full_ = true;
            // A consumer holding frames wakes by itself at the end of its hold.
            wake = hold_ <= std::chrono::steady_clock::now();
        }
        if (wake) {
            wake_.notify_one();
        }
    }

    /// Wakes a consumer waiting in waitUntil without giving it a frame.
    void poke() {
        {
            std::lock_guard lock(mutex_);
            poked_ = true;
            if (waker_) {
                waker_();
            }
        }
        wake_.notify_one();
    }

    /// For a consumer that waits elsewhere than in waitUntil (OLA's select
    /// server, on the consumer's thread, puts the frames): `waker` is called
    /// by poke() (under the mailbox's lock) to end that wait. Empty: none.
    void setWaker(std::function<void()> waker) {
        std::lock_guard lock(mutex_);
        waker_ = std::move(waker);
    }

    /// For such a consumer: until when it may wait at `now` before
    /// waitUntil has something for it. `now` or earlier: a poke, or a
    /// frame past `hold`; `hold`: a frame held; nothing: nothing there.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point>
    due(std::chrono::steady_clock::time_point now,
        std::chrono::steady_clock::time_point hold) const {
        std::lock_guard lock(mutex_);
        if (poked_) {
            return now;
        }
        if (full_) {
            return std::max(now, hold);
        }
        return std::nullopt;
    }

    /// Takes the newest frame, waiting until one is there, poke() is called
    /// or `deadline` passes (then nothing is returned). A frame that comes
    /// before `hold` wakes nobody: it waits in the slot (replaced by newer
    /// ones) until `hold` or `deadline`, whichever is first, since the
    /// consumer could not send it sooner; a poke still wakes at once.
    std::optional<std::vector<std::uint8_t>> waitUntil(
        std::chrono::steady_clock::time_point deadline,
        std::chrono::steady_clock::time_point hold = std::chrono::steady_clock::time_point::min()) {
        std::unique_lock lock(mutex_);
        if (hold > std::chrono::steady_clock::now()) {
            hold_ = std::min(hold, deadline);
            wake_.wait_until(lock, hold_, [this] { return poked_; });
            hold_ = std::chrono::steady_clock::time_point::min();
        }
        wake_.wait_until(lock, deadline, [this] { return full_ || poked_; });
        poked_ = false;
        if (!full_) {
            return std::nullopt;
        }
        full_ = false;
        return std::move(frame_);
    }

    [[nodiscard]] std::uint64_t framesIn() const {
        std::lock_guard lock(mutex_);
        return in_;
    }
    [[nodiscard]] std::uint64_t framesCoalesced() const {
        std::lock_guard lock(mutex_);
        return coalesced_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> waker_;
    std::vector<std::uint8_t> frame_;
    std::chrono::steady_clock::time_point hold_ = std::chrono::steady_clock::time_point::min();
    bool full_ = false;
    bool poked_ = false;
    std::uint64_t in_ = 0;
    std::uint64_t coalesced_ = 0;
};

} // namespace lumenio::bridge

#endif
