/*
 * Records bus accesses and prints them for test output. RecordingPortIo and RecordingMemory pass
 * each access to the wrapped object and then hand it to note, which stores it and calls the
 * observer. Equal accesses in a row are kept as one Run with a count, so long polling loops stay
 * small; select, count and accesses work from those runs.
 */
#include <lumenio/sim/recording.hpp>

#include <ios>
#include <ostream>

namespace lumenio::sim {

std::ostream& operator<<(std::ostream& out, AccessKind kind) {
    switch (kind) {
    case AccessKind::In:
        return out << "In";
    case AccessKind::Out:
        return out << "Out";
    case AccessKind::Read:
        return out << "Read";
    case AccessKind::Write:
        return out << "Write";
    }
    // Reached just for a value outside the enumerators, such as one made by a cast.
    return out << "?";
}

std::ostream& operator<<(std::ostream& out, const Access& access) {
    // Hex mode and the fill character would otherwise stick to the caller's stream. The width
    // needs no restoring, because it applies to the next output alone.
    const auto flags = out.flags();
    const auto fill = out.fill();
    out << access.kind << "(0x" << std::hex << access.address << ", 0x";
    out.width(2);
    out.fill('0');
    // Without the cast the byte would print as a character. A write of 5 to port 0x378 prints as
    // Out(0x378, 0x05).
    out << static_cast<unsigned>(access.value) << ")";
    out.flags(flags);
    out.fill(fill);
    return out;
}

std::ostream& operator<<(std::ostream& out, const Run& run) {
    out << run.access;
    if (run.count != 1) {
        out << " x " << run.count;
    }
    return out;
}

void PrintTo(const Access& access, std::ostream* out) {
    *out << access;
}
void PrintTo(const Run& run, std::ostream* out) {
    *out << run;
}
// GoogleTest looks for functions of this form to print values in failure messages. An empty list
// prints as a pair of braces, otherwise each run gets its own line.
void PrintTo(const Runs& runs, std::ostream* out) {
    *out << "{";
    const char* separator = "";
    for (const Run& run : runs) {
        *out << separator << "\n  " << run;
        separator = ",";
    }
    *out << (runs.empty() ? "}" : "\n}");
}

namespace {
// Keeps the rule that neighbouring runs differ, by growing the last run when the access equals it.
void append(Runs& runs, const Access& access, std::uint64_t count) {
    if (!runs.empty() && runs.back().access == access) {
        runs.back().count += count;
    } else {
        runs.emplace_back(access, count);
    }
}
} // namespace

Runs collapse(const std::vector<Access>& accesses) {
    Runs runs;
    for (const Access& access : accesses) {
        append(runs, access, 1);
    }
    return runs;
}

Runs Recorder::select(AccessKind kind, std::uint32_t address) const {
    Runs selected;
    for (const Run& run : runs_) {
        if (run.access.kind == kind && run.access.address == address) {
            // Going through append matters, as filtering can bring equal runs together: 2 reads, a
            // write and 3 more of the same read give a single run of 5.
            append(selected, run.access, run.count);
        }
    }
    return selected;
}

Runs Recorder::select(AccessKind kind) const {
    Runs selected;
    for (const Run& run : runs_) {
        if (run.access.kind == kind) {
            append(selected, run.access, run.count);
        }
    }
    return selected;
}

std::vector<Access> Recorder::accesses() const {
    std::vector<Access> all;
    // total_ is the sum of all run counts, since note and clear change both together, so one
    // allocation is enough.
    all.reserve(static_cast<std::size_t>(total_));
    for (const Run& run : runs_) {
        all.insert(all.end(), static_cast<std::size_t>(run.count), run.access);
    }
    return all;
}

std::uint64_t Recorder::count(AccessKind kind) const noexcept {
    std::uint64_t n = 0;
    for (const Run& run : runs_) {
        n += run.access.kind == kind ? run.count : 0;
    }
    return n;
}

std::uint64_t Recorder::count(AccessKind kind, std::uint32_t address) const noexcept {
    std::uint64_t n = 0;
    for (const Run& run : runs_) {
        n += run.access.kind == kind && run.access.address == address ? run.count : 0;
    }
    return n;
}

// Drops the recorded accesses but leaves the observer and the recording switch as they are.
void Recorder::clear() noexcept {
    runs_.clear();
    total_ = 0;
}

void Recorder::note(const Access& access) {
    // The observer is called even when recording is off.
    if (recording_) {
        append(runs_, access, 1);
        ++total_;
    }
    // An observer may itself access the bus through this recorder. The flag lets such accesses be
    // recorded after the one that caused them, without calling the observer again and recursing.
    if (observer_ && !inObserver_) {
        inObserver_ = true;
        observer_(access);
        inObserver_ = false;
    }
}

std::uint8_t RecordingPortIo::in(std::uint16_t address) noexcept {
    const std::uint8_t value = inner_->in(address);
    // Noted after the inner read, because the value is part of the record. An observer that throws
    // would end the program, as this function is noexcept.
    note(In(address, value));
    return value;
}

void RecordingPortIo::out(std::uint16_t address, std::uint8_t value) noexcept {
    // The device sees the write first, so the observer finds its effects already in place.
    inner_->out(address, value);
    note(Out(address, value));
}

std::uint8_t RecordingMemory::read(std::uint32_t address) noexcept {
    const std::uint8_t value = inner_->read(address);
    note(Read(address, value));
    return value;
}

void RecordingMemory::write(std::uint32_t address, std::uint8_t value) noexcept {
    inner_->write(address, value);
    note(Write(address, value));
}

} // namespace lumenio::sim
