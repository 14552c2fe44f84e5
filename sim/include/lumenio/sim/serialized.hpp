// Serialized seams: one mutex around every access of a wrapped seam, so a
// seam that is not thread-safe itself (a Recording decorator) can be shared
// by several threads. The buses need no wrapper while their devices are
// Sync::Locked (the default): those lock on their own.
#ifndef LUMENIO_SIM_SERIALIZED_HPP
#define LUMENIO_SIM_SERIALIZED_HPP

#include <lumenio/physical_memory.hpp>
#include <lumenio/port_io.hpp>

#include <cstdint>
#include <mutex>

namespace lumenio::sim {

class SerializedPortIo final : public PortIo {
  public:
    explicit SerializedPortIo(PortIo& inner) noexcept : inner_(&inner) {}

    std::uint8_t in(std::uint16_t address) noexcept override {
        const std::lock_guard lock(mutex_);
        return inner_->in(address);
    }
    void out(std::uint16_t address, std::uint8_t value) noexcept override {
        const std::lock_guard lock(mutex_);
        inner_->out(address, value);
    }
    void registering(std::uint16_t base) noexcept override {
        const std::lock_guard lock(mutex_);
        inner_->registering(base);
    }
    /// Runs `fn` with the seam's mutex held (e.g. to read a recorder's runs
    /// while other threads still use it).
    template <class Fn> decltype(auto) exclusive(Fn&& fn) {
        const std::lock_guard lock(mutex_);
        return fn();
    }

  private:
    std::mutex mutex_;
    PortIo* inner_;
};

class SerializedMemory final : public PhysicalMemory {
  public:
    explicit SerializedMemory(PhysicalMemory& inner) noexcept : inner_(&inner) {}

    std::uint8_t read(std::uint32_t address) noexcept override {
        const std::lock_guard lock(mutex_);
        return inner_->read(address);
    }
    void write(std::uint32_t address, std::uint8_t value) noexcept override {
        const std::lock_guard lock(mutex_);
        inner_->write(address, value);
    }
    template <class Fn> decltype(auto) exclusive(Fn&& fn) {
        const std::lock_guard lock(mutex_);
        return fn();
    }

  private:
    std::mutex mutex_;
    PhysicalMemory* inner_;
};

} // namespace lumenio::sim

#endif
