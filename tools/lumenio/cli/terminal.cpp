#include "cli/terminal.hpp"

#include "cli/interrupt.hpp"
#include "render/standard_output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <utility>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <conio.h>
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#endif

namespace lumenio::tool {

std::size_t textWidth() {
    static const std::size_t width =
        stdoutIsTerminal() ? static_cast<std::size_t>(std::max(40, terminalSize().columns - 1)) : 0;
    return width;
}

#ifndef _WIN32
namespace {

// What the live view has changed on the terminal, for giving it back
// before a stop: the mode before the key reader's, and its own.
termios gCookedMode{};
termios gKeyMode{};
bool gKeyModeSet = false;
bool gCursorHidden = false;
// The signals the main loop took, for it to answer.
bool gResized = false;
bool gStopAsked = false;

constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kHideCursor = "\x1b[?25l";

void writeOut(std::string_view text) noexcept {
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

void giveTerminalBack() noexcept {
    if (gKeyModeSet) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &gCookedMode);
    }
    if (gCursorHidden) {
        writeOut(kShowCursor);
    }
}

void takeTerminalAgain() noexcept {
    if (gKeyModeSet) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &gKeyMode);
    }
    if (gCursorHidden) {
        writeOut(kHideCursor);
    }
}

void stopTaken() {
    gStopAsked = true;
}

void resizeTaken() {
    gResized = true;
}

} // namespace

// Held, not handled: the main loop takes SIGTSTP and SIGWINCH with its
// other signals (cli/interrupt.hpp) and answers them here.
TerminalSignals::TerminalSignals() {
    holdSignal(SIGTSTP, stopTaken);
    holdSignal(SIGWINCH, resizeTaken);
}

TerminalSignals::~TerminalSignals() {
    releaseSignal(SIGWINCH);
    releaseSignal(SIGTSTP);
    gStopAsked = false; // the view is gone: nothing more to give back
}

bool TerminalSignals::resized() noexcept {
    return std::exchange(gResized, false);
}

void TerminalSignals::answerStop() {
    if (!std::exchange(gStopAsked, false)) {
        return;
    }
    giveTerminalBack();
    // Stop by SIGTSTP's default action, so that the shell sees the job
    // stopped by it: raise() returns once the process is continued.
    struct sigaction stop {};
    struct sigaction before {};
    stop.sa_handler = SIG_DFL;
    (void)sigemptyset(&stop.sa_mask);
    (void)sigaction(SIGTSTP, &stop, &before);
    sigset_t one;
    (void)sigemptyset(&one);
    (void)sigaddset(&one, SIGTSTP);
    (void)pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    (void)raise(SIGTSTP);
    (void)pthread_sigmask(SIG_BLOCK, &one, nullptr);
    (void)sigaction(SIGTSTP, &before, nullptr);
    takeTerminalAgain();
    gResized = true;
}
#else
TerminalSignals::TerminalSignals() = default;
TerminalSignals::~TerminalSignals() = default;
bool TerminalSignals::resized() noexcept {
    return false;
}
void TerminalSignals::answerStop() {}
#endif

#ifdef _WIN32

// A console counts as a terminal only when it takes the cursor-movement
// escape sequences the live views draw with (Windows 10 and later, once
// asked to); on an older console the views print nothing in place.
bool stdoutIsTerminal() {
    if (_isatty(_fileno(stdout)) == 0) {
        return false;
    }
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == INVALID_HANDLE_VALUE || GetConsoleMode(out, &mode) == FALSE) {
        return false;
    }
    constexpr DWORD kVirtualTerminal = 0x0004; // ENABLE_VIRTUAL_TERMINAL_PROCESSING
    return (mode & kVirtualTerminal) != 0 || SetConsoleMode(out, mode | kVirtualTerminal) != FALSE;
}

// The progress line needs only a carriage return, which every console takes.
bool stderrIsTerminal() {
    return _isatty(_fileno(stderr)) != 0;
}

TerminalSize terminalSize() {
    TerminalSize size;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) != FALSE) {
        const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (rows > 0 && columns > 0) {
            size.rows = rows;
            size.columns = columns;
        }
    }
    return size;
}

#else

bool stdoutIsTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

bool stderrIsTerminal() {
    return isatty(STDERR_FILENO) == 1;
}

TerminalSize terminalSize() {
    TerminalSize size;
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        size.rows = ws.ws_row;
        size.columns = ws.ws_col;
    }
    return size;
}

#endif

LiveView::LiveView() : size_(terminalSize()) {
    putOut("\x1b[?25l");
    (void)flushOut();
#ifndef _WIN32
    gCursorHidden = true;
#endif
}

LiveView::~LiveView() {
#ifndef _WIN32
    gCursorHidden = false;
#endif
    putOut("\x1b[?25h");
    (void)flushOut();
}

void LiveView::resize() {
    size_ = terminalSize();
    putOut("\x1b[H\x1b[2J");
    drawn_ = 0;
}

void LiveView::draw(const std::vector<std::string>& lines) {
    const std::size_t rowLimit = static_cast<std::size_t>(std::max(1, rows()));
    const std::size_t width = static_cast<std::size_t>(std::max(1, size_.columns - 1));
    std::string out;
    if (drawn_ > 0) {
        out += fmt::format("\x1b[{}F", drawn_); // to column 1, drawn_ lines up
    }
    const std::size_t count = std::min(lines.size(), rowLimit);
    for (std::size_t i = 0; i < count; ++i) {
        out += "\x1b[2K";
        out += lines[i].substr(0, width);
        out += '\n';
    }
    // Blank what is left of a longer previous block.
    for (std::size_t i = count; i < drawn_; ++i) {
        out += "\x1b[2K\n";
    }
    if (drawn_ > count) {
        out += fmt::format("\x1b[{}F", drawn_ - count);
    }
    drawn_ = count;
    putOut(out);
    (void)flushOut();
}

namespace {
long long steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

ProgressLine::ProgressLine() : enabled_(stderrIsTerminal()) {}

void ProgressLine::update(const std::string& text) {
    if (!enabled_) {
        return;
    }
    const long long now = steadyMilliseconds();
    if (drawn_ && now - lastDraw_ < 200) {
        return;
    }
    lastDraw_ = now;
    draw(text);
}

void ProgressLine::finish(const std::string& text) {
    if (!enabled_) {
        return;
    }
    draw(text);
    fmt::print(stderr, "\n");
    drawn_ = false;
    width_ = 0;
}

void ProgressLine::draw(const std::string& text) {
    // Spaces over what is left of a longer previous text.
    const std::size_t pad = width_ > text.size() ? width_ - text.size() : 0;
    fmt::print(stderr, "\r{}{}", text, std::string(pad, ' '));
    (void)std::fflush(stderr);
    drawn_ = true;
    width_ = text.size();
}

namespace {

/// The keys typed as letters, the same on every terminal; Key::None for
/// any other character.
Key letterKey(int c) {
    switch (c) {
    case ' ':
    case 'n':
        return Key::PageDown;
    case 'p':
    case 'b':
        return Key::PageUp;
    case 'j':
        return Key::Down;
    case 'k':
        return Key::Up;
    case 'g':
        return Key::Home;
    case 'G':
        return Key::End;
    case 'q':
    case 'Q':
        return Key::Quit;
    default:
        return Key::None;
    }
}

} // namespace

#ifdef _WIN32

KeyReader::KeyReader() : active_(_isatty(_fileno(stdin)) != 0) {}

KeyReader::~KeyReader() = default;

Key KeyReader::next() {
    while (active_ && _kbhit() != 0) {
        const int c = _getch();
        if (c == 0 || c == 0xE0) { // a key with a second code
            switch (_getch()) {
            case 81:
                return Key::PageDown;
            case 73:
                return Key::PageUp;
            case 77:
                return Key::PageDown; // right
            case 75:
                return Key::PageUp; // left
            case 80:
                return Key::Down;
            case 72:
                return Key::Up;
            case 71:
                return Key::Home;
            case 79:
                return Key::End;
            default:
                continue;
            }
        }
        if (const Key key = letterKey(c); key != Key::None) {
            return key;
        }
    }
    return Key::None;
}

#else

struct KeyReader::Saved {
    termios mode{};
};

KeyReader::KeyReader() {
    if (isatty(STDIN_FILENO) != 1) {
        return;
    }
    auto saved = std::make_unique<Saved>();
    if (tcgetattr(STDIN_FILENO, &saved->mode) != 0) {
        return;
    }
    termios raw = saved->mode;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
        return;
    }
    gCookedMode = saved->mode;
    gKeyMode = raw;
    gKeyModeSet = true;
    saved_ = std::move(saved);
    active_ = true;
}

KeyReader::~KeyReader() {
    gKeyModeSet = false;
    if (saved_) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved_->mode);
    }
}

Key KeyReader::next() {
    if (!active_) {
        return Key::None;
    }
    pollfd in{STDIN_FILENO, POLLIN, 0};
    while (poll(&in, 1, 0) == 1 && (in.revents & POLLIN) != 0) {
        std::array<char, 64> buffer{};
        const ssize_t n = read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n <= 0) {
            break;
        }
        pending_.append(buffer.data(), static_cast<std::size_t>(n));
    }
    // Escape sequences of the keys (xterm and the Linux console).
    static constexpr struct {
        std::string_view bytes;
        Key key;
    } kSequences[] = {
        {"\x1b[6~", Key::PageDown}, {"\x1b[5~", Key::PageUp}, {"\x1b[C", Key::PageDown},
        {"\x1b[D", Key::PageUp},    {"\x1b[B", Key::Down},    {"\x1b[A", Key::Up},
        {"\x1b[H", Key::Home},      {"\x1b[1~", Key::Home},   {"\x1bOH", Key::Home},
        {"\x1b[F", Key::End},       {"\x1b[4~", Key::End},    {"\x1bOF", Key::End},
    };
    while (!pending_.empty()) {
        if (pending_[0] == '\x1b') {
            bool partial = false;
            for (const auto& s : kSequences) {
                if (pending_.starts_with(s.bytes)) {
                    pending_.erase(0, s.bytes.size());
                    return s.key;
                }
                partial =
                    partial || (pending_.size() < s.bytes.size() && s.bytes.starts_with(pending_));
            }
            if (partial) {
                return Key::None; // the rest of the sequence is still to come
            }
            pending_.erase(0, 1); // a lone Escape, or a sequence of no key here
            continue;
        }
        const char c = pending_[0];
        pending_.erase(0, 1);
        if (const Key key = letterKey(c); key != Key::None) {
            return key;
        }
    }
    return Key::None;
}

#endif

} // namespace lumenio::tool
