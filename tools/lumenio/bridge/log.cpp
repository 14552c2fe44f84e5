/*
 * Turns each log text into one line in the form its destination expects. chooseLogMode() tests
 * standard error for the journal before it tests for a terminal, and a Log keeps the mode it was
 * built with. Each write then goes through line(), whose mutex covers prefix, text and newline
 * together.
 */
#include "bridge/log.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace lumenio::bridge {

namespace {

/// JOURNAL_STREAM is "DEVICE:INODE" of the stream systemd connected to the
/// journal; it is inherited, so it counts only when standard error is still
/// that stream.
bool stderrIsJournal() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before the bridge's threads start
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
        return false;
    }
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0) {
        return false;
    }
    char* end = nullptr;
    // For "8:1234" the first number must stop at the colon and the second at the end of the text;
    // a missing number or trailing characters make the answer false.
    const unsigned long long dev = std::strtoull(stream, &end, 10);
    if (end == stream || *end != ':') {
        return false;
    }
    const char* inode = end + 1;
    const unsigned long long ino = std::strtoull(inode, &end, 10);
    if (end == inode || *end != '\0') {
        return false;
    }
    return dev == static_cast<unsigned long long>(st.st_dev) &&
           ino == static_cast<unsigned long long>(st.st_ino);
}

std::string localTime() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The part of the second that strftime cannot print: 1700000000345 ms since the epoch leaves
    // 345, written as ".345".
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    localtime_r(&seconds, &tm);
    std::array<char, 32> text{};
    const std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &tm);
    std::array<char, 8> millis{};
    (void)std::snprintf(millis.data(), millis.size(), ".%03d", static_cast<int>(ms));
    return std::string(text.data(), n) + millis.data();
}

} // namespace

LogMode chooseLogMode(bool syslog) {
    if (syslog) {
        return LogMode::Syslog;
    }
    if (stderrIsJournal()) {
        return LogMode::Journal;
    }
    return isatty(STDERR_FILENO) == 1 ? LogMode::Terminal : LogMode::Plain;
}

Log::Log(std::ostream& err, LogMode mode) : err_(&err), mode_(mode) {
    if (mode_ == LogMode::Syslog) {
        // The C library may keep this pointer rather than a copy, so the name has to outlive the
        // Log, as a literal does.
        openlog("lumenio-bridge", LOG_PID, LOG_DAEMON);
    }
}

Log::~Log() {
    if (mode_ == LogMode::Syslog) {
        closelog();
    }
}

void Log::line(Priority priority, const std::string& text) {
    std::lock_guard lock(mutex_);
    switch (mode_) {
    case LogMode::Syslog:
        // The text goes in as an argument, so a percent sign in it is not read as a format.
        syslog(static_cast<int>(priority), "bridge: %s", text.c_str());
        return;
    case LogMode::Journal:
        *err_ << '<' << static_cast<int>(priority) << '>';
        break;
    case LogMode::Terminal:
        *err_ << localTime() << ' ';
        break;
    case LogMode::Plain:
        break;
    }
    *err_ << "bridge: " << text << '\n' << std::flush;
}

} // namespace lumenio::bridge
