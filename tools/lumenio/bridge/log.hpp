// The bridge's log: lines to standard error from any thread, never
// interleaved.
#ifndef LUMENIO_TOOLS_BRIDGE_LOG_HPP
#define LUMENIO_TOOLS_BRIDGE_LOG_HPP

#include <mutex>
#include <ostream>
#include <string>

namespace lumenio::bridge {

class Log {
  public:
    explicit Log(std::ostream& err) : err_(&err) {}
    void line(const std::string& text) {
        std::lock_guard lock(mutex_);
        *err_ << "bridge: " << text << '\n' << std::flush;
    }

  private:
    std::mutex mutex_;
    std::ostream* err_;
};

} // namespace lumenio::bridge

#endif
