// The bridge's log: lines to standard error from any thread, never
// interleaved. How a line looks depends on where it goes:
//   plain     `bridge: TEXT` (a file or a pipe, as a test reads it)
//   terminal  local time first: `2026-12-25 08:01:02.345 bridge: TEXT`
//   journal   under systemd (JOURNAL_STREAM names standard error): a
//             priority first, `<4>bridge: TEXT`; the journal stamps the time
//   syslog    --syslog: each line to syslog(3), facility daemon
#ifndef LUMENIO_TOOLS_BRIDGE_LOG_HPP
#define LUMENIO_TOOLS_BRIDGE_LOG_HPP

#include <mutex>
#include <ostream>
#include <string>

namespace lumenio::bridge {

enum class LogMode { Plain, Terminal, Journal, Syslog };

/// Priorities as syslog(3) numbers them.
enum class Priority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

/// The mode for standard error: Syslog when asked, Journal when
/// JOURNAL_STREAM is standard error's device and inode, Terminal on a
/// terminal, Plain otherwise.
LogMode chooseLogMode(bool syslog);

class Log {
  public:
    explicit Log(std::ostream& err, LogMode mode = LogMode::Plain);
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    Log(Log&&) = delete;
    Log& operator=(Log&&) = delete;
    ~Log();

    void line(const std::string& text) { line(Priority::Info, text); }
    void line(Priority priority, const std::string& text);

  private:
    std::mutex mutex_;
    std::ostream* err_;
    LogMode mode_;
};

} // namespace lumenio::bridge

#endif
