#include "cli/terminal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace lumenio::tool {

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
    fmt::print("\x1b[?25l");
    (void)std::fflush(stdout);
}

LiveView::~LiveView() {
    fmt::print("\x1b[?25h");
    (void)std::fflush(stdout);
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
    (void)std::fwrite(out.data(), 1, out.size(), stdout);
    (void)std::fflush(stdout);
}

} // namespace lumenio::tool
