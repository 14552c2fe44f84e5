/*
 * Feeds port accesses to one simulated box and writes a log in which equal neighbouring accesses
 * share a line. Reads ask the box first and log its answer, while writes are logged before the box
 * sees them. Marks cut the log into sections: each mark first closes the section before it, then
 * may reset the box, set its input frame or set its fault. The last section has no mark after it,
 * so finish() must be called to get its pending accesses, bytes and times written.
 */
#include "box_host.hpp"

#include <lumenio/sim/fault_names.hpp>
#include <lumenio/text.hpp>

#include <algorithm>
#include <charconv>
#include <utility>

namespace lumenio::kernel_box {

namespace {

constexpr std::uint8_t kStrobe = 0x01;

sim::RigLayout layout() {
    sim::RigLayout l;
    l.bases = {0x378};
    l.windows = {};
    l.boxSync = sim::Sync::Unlocked;
    return l;
}

/// The words of a mark line.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        line.remove_prefix(start);
        // find gives npos for the last word, and the minimum turns that into the end of the line.
        const std::size_t end = std::min(line.find(' '), line.size());
        out.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
    return out;
}

} // namespace

// On an unknown name `fault` is left as it was.
bool faultByName(std::string_view name, sim::BoxFault& fault) {
    if (name == "none") {
        fault = sim::BoxFault::None;
        return true;
    }
    for (const auto& [known, value] : sim::kBoxFaultNames) {
        if (known == name) {
            fault = value;
            return true;
        }
    }
    return false;
}

BoxHost::BoxHost(std::FILE* log, Clock clock)
    : log_(log), clock_(std::move(clock)), rig_(layout()) {
    // Puts the starting Data byte on the box without logging it, as no guest access caused it.
    box().write(sim::Register::Data, data_);
}

void BoxHost::access(const char* kind, std::uint8_t value) {
    // Compares pointers, not text: each kind is a literal passed from a single place. After a
    // flush lastKind_ is null, so the next access starts a new run.
    if (kind == lastKind_ && value == lastValue_) {
        ++lastCount_;
        return;
    }
    flushAccess();
    lastKind_ = kind;
    lastValue_ = value;
    lastCount_ = 1;
}

void BoxHost::flushAccess() {
    if (lastKind_ != nullptr) {
        (void)std::fprintf(log_, "%s 0x%02X x%llu\n", lastKind_, lastValue_,
                           static_cast<unsigned long long>(lastCount_));
    }
    lastKind_ = nullptr;
    lastCount_ = 0;
}

std::uint8_t BoxHost::readStatus() {
    const std::uint8_t value = box().read(sim::Register::Status);
    access("S", value);
    return value;
}

std::uint8_t BoxHost::readData() {
    const std::uint8_t value = box().read(sim::Register::Data);
    access("D", value);
    return value;
}

void BoxHost::writeData(std::uint8_t value) {
    data_ = value;
    access("W0", value);
    box().write(sim::Register::Data, value);
}

void BoxHost::writeControl(std::uint8_t value) {
    const bool was = (control_ & kStrobe) != 0;
    const bool now = (value & kStrobe) != 0;
    control_ = value;
    access("W2", value);
    // Only edges of the strobe bit are timed; a write that changes other bits leaves the pulse
    // running. rise_ at 0 means no pulse is open, so a fall without a seen rise is not counted.
    if (clock_ && was != now) {
        const std::uint64_t t = clock_();
        if (now) {
            rise_ = t;
            if (widths_.empty()) {
                firstRise_ = t;
            }
        } else if (rise_ != 0) {
            widths_.push_back(t - rise_);
            lastFall_ = t;
            rise_ = 0;
        }
    }
    box().write(sim::Register::Control, value);
}

void BoxHost::direction(bool reverse) {
    if (reverse == reverse_) {
        return;
    }
    reverse_ = reverse;
    // The pending run goes out first, so that the log keeps the order of accesses and turns.
    flushAccess();
    (void)std::fprintf(log_, "R %d\n", reverse ? 1 : 0);
}

void BoxHost::endSection() {
    flushAccess();
    const std::vector<std::uint8_t> strobed = box().strobed();
    // strobed() holds everything since the record was last cleared, so only the bytes past
    // strobedAtMark_ are new. With 8 bytes at the last mark and 11 now, bytes 8 to 10 are printed.
    if (strobed.size() > strobedAtMark_) {
        std::string hex;
        hex.reserve(2 * (strobed.size() - strobedAtMark_));
        static constexpr std::string_view kDigits = "0123456789ABCDEF";
        for (std::size_t i = strobedAtMark_; i < strobed.size(); ++i) {
            hex += kDigits[strobed[i] >> 4U];
            hex += kDigits[strobed[i] & 0x0FU];
        }
        (void)std::fprintf(log_, "B %s\n", hex.c_str());
    }
    strobedAtMark_ = strobed.size();
    if (!widths_.empty()) {
        const auto [low, high] = std::ranges::minmax(widths_);
        (void)std::fprintf(log_, "T strobes %zu min %llu max %llu span %llu\n", widths_.size(),
                           static_cast<unsigned long long>(low),
                           static_cast<unsigned long long>(high),
                           static_cast<unsigned long long>(lastFall_ - firstRise_));
    }
    widths_.clear();
}

void BoxHost::setInput(std::string_view text) {
    const std::vector<std::string_view> w = words(text);
    unsigned startCode = 0;
    // A bad mark is logged and leaves the box's input frame unchanged.
    if (w.size() < 2 ||
        std::from_chars(w[0].data(), w[0].data() + w[0].size(), startCode).ec != std::errc{}) {
        (void)std::fprintf(log_, "E bad input mark\n");
        return;
    }
    const text::ParsedFrame parsed = text::parseFrame(w[1]);
    if (!parsed.error.empty()) {
        (void)std::fprintf(log_, "E bad input levels: %s\n", parsed.error.c_str());
        return;
    }
    const std::vector<std::uint8_t> levels = text::toBytes(parsed.frame, parsed.frame.highest);
    box().setInputFrame(sim::InputFrame{static_cast<std::uint8_t>(startCode), levels});
    (void)std::fprintf(log_, "I %u ", startCode);
    for (const std::uint8_t level : levels) {
        (void)std::fprintf(log_, "%02X", level);
    }
    (void)std::fprintf(log_, "\n");
}

void BoxHost::setFault(std::string_view name, std::string_view after) {
    sim::BoxFault fault = sim::BoxFault::None;
    if (!faultByName(name, fault)) {
        (void)std::fprintf(log_, "E no such fault %.*s\n", static_cast<int>(name.size()),
                           name.data());
        return;
    }
    // Stays 0 when the count is absent or is not a number.
    std::uint64_t count = 0;
    if (!after.empty()) {
        (void)std::from_chars(after.data(), after.data() + after.size(), count);
    }
    box().setFault(fault, count);
    (void)std::fprintf(log_, "F %.*s %llu\n", static_cast<int>(name.size()), name.data(),
                       static_cast<unsigned long long>(count));
}

void BoxHost::mark(std::string_view line) {
    endSection();
    (void)std::fprintf(log_, "M %.*s\n", static_cast<int>(line.size()), line.data());
    const std::vector<std::string_view> w = words(line);
    if (w.empty()) {
        return;
    }
    if (w[0] == "case") {
        rig_.reset();
        sim::Box& b = box();
        // The reset box has lost the port's lines, so both bytes are put back, past the access
        // log.
        b.write(sim::Register::Data, data_);
        if (b.control() != control_) {
            b.write(sim::Register::Control, control_);
        }
        // Must follow the restoring writes, so that they do not count in the case's record;
        // strobedAtMark_ restarts at 0 with it.
        b.clearRecord();
        strobedAtMark_ = 0;
        rise_ = 0;
        (void)std::fprintf(log_, "C 0x%02X 0x%02X\n", data_, control_);
    } else if (w[0] == "input") {
        setInput(line.substr(line.find("input") + 5));
    } else if (w[0] == "op" && w.size() >= 3) {
        // "op DMXSEND stops-ready-after 3" gives the fault w[2] and the count w[3]. With fewer
        // than three words the fault stays as it is.
        setFault(w[2], w.size() >= 4 ? w[3] : std::string_view{});
    }
    (void)std::fflush(log_);
}

void BoxHost::finish() {
    endSection();
    (void)std::fflush(log_);
}

} // namespace lumenio::kernel_box
