/*
 * Gives the commands their shared options, PORT parsing, terminal queries, interruptible waiting
 * and in-place redrawing. Options are filled in by CLI11 first; simSetup and portValue then turn
 * the stored text into values and throw UsageError when it doesn't parse. The signal or console
 * handler does no more than set one atomic flag, which interrupted() reads and pause() polls, so a
 * command stops at a point of its own choosing. LiveView takes the terminal's size once and then
 * counts the lines it has drawn, which holds only while nothing else writes to stdout between
 * draws.
 */
#include "cli/cli.hpp"

#include "words/decode.hpp"
#include "words/levels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <csignal>

#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace lumenio::tool {

void addCommonOptions(CLI::App& app, CommonOptions& options) {
    app.add_flag("--sim", options.sim,
                 "Run on the built-in simulated hardware: a box at 0x378 and a card at window "
                 "0xD00");
    app.add_flag("--json", options.json, "Print machine-readable results (JSON) on stdout");
    app.add_option("--sim-input", options.simInput,
                   "With --sim: the levels the simulated box and card receive on their inputs, "
                   "as LEVELS in one argument, e.g. '1-3=9,200' (default: a moving test "
                   "pattern over 512 channels)")
        ->group("Simulator");
    app.add_option("--sim-start-code", options.simStartCode,
                   "With --sim: the start code of the frames they receive")
        ->check(CLI::Range(0, 255))
        ->group("Simulator");
    app.add_flag("--sim-fast-link", options.simFastLink,
                 "With --sim: the simulated box identifies itself as a fast-link box")
        ->group("Simulator");
}

SimSetup simSetup(const CommonOptions& options) {
    SimSetup setup;
    // Without --sim-input the set-up keeps its own default input; an empty argument counts as not
    // given.
    if (!options.simInput.empty()) {
        ParsedFrame parsed = parseFrame(options.simInput);
        if (!parsed.error.empty()) {
            throw UsageError("--sim-input: " + parsed.error);
        }
        setup.input = parsed.frame;
    }
    // The 0 to 255 range check on --sim-start-code is what makes this narrowing lossless; a value
    // set without going through the option would be cut to its low 8 bits.
    setup.inputStartCode = static_cast<std::uint8_t>(options.simStartCode);
    setup.fastLink = options.simFastLink;
    return setup;
}

CLI::Validator portValidator() {
    // CLI11 reads an empty string as acceptance and anything else as the error to show.
    return {[](std::string& text) -> std::string {
                return parsePort(text) ? std::string{} : portError(text);
            },
            "PORT"};
}

void addPortArgument(CLI::App& command, std::string& port) {
    command
        .add_option("PORT", port,
                    "The interface: a parallel-port base (0x378, 0x278, 0x3BC) or a card window "
                    "(0xA00-0xFF9)")
        ->required()
        ->check(portValidator());
}

// The option stores the text as typed, so it is parsed again here. The throw covers text that
// never passed portValidator.
std::int32_t portValue(const std::string& text) {
    const auto port = parsePort(text);
    if (!port) {
        throw UsageError(portError(text));
    }
    return *port;
}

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
    // Setting the bit on top of the current mode keeps the console's other output settings. If the
    // console refuses it, the function returns false.
    constexpr DWORD kVirtualTerminal = 0x0004; // ENABLE_VIRTUAL_TERMINAL_PROCESSING
    return (mode & kVirtualTerminal) != 0 || SetConsoleMode(out, mode | kVirtualTerminal) != FALSE;
}

TerminalSize terminalSize() {
    TerminalSize size;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) != FALSE) {
        // The window's edges are inclusive, hence the + 1: Top 0 and Bottom 29 are 30 rows. The
        // window is measured, not the scroll-back buffer, which can be far taller.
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
    // The call can succeed and still report 0 rows or columns when the terminal has no size set;
    // the 24 x 80 defaults then stay.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        size.rows = ws.ws_row;
        size.columns = ws.ws_col;
    }
    return size;
}

#endif

namespace {
std::atomic<bool> gInterrupted{false};
#ifdef _WIN32
// Ctrl-C and Ctrl-Break: the running command stops at its next pause, as on
// SIGINT elsewhere. Other console events get the default handling.
BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        gInterrupted.store(true);
        // TRUE marks the event as handled, which keeps the default handler from ending the
        // process.
        return TRUE;
    }
    return FALSE;
}
#else
extern "C" void onInterrupt(int /*signal*/) {
    gInterrupted.store(true);
}
#endif
} // namespace

bool interrupted() {
    return gInterrupted.load();
}

void installInterruptHandler() {
#ifdef _WIN32
    (void)SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    struct sigaction action {};
    // sa_flags stays zero, without SA_RESTART, so a blocking system call returns EINTR after the
    // signal and its caller gets to look at interrupted().
    action.sa_handler = onInterrupt;
    (void)sigemptyset(&action.sa_mask);
    (void)sigaction(SIGINT, &action, nullptr);
    (void)sigaction(SIGTERM, &action, nullptr);
#endif
}

void pause(double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds));
    // Sleeping in slices of at most 50 ms bounds how long a set flag goes unnoticed. The steady
    // clock keeps the deadline right when the system time is changed.
    while (!interrupted() && Clock::now() < until) {
        std::this_thread::sleep_for(
            std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
    }
}

LiveView::LiveView() : size_(terminalSize()) {
    fmt::print("\x1b[?25l");
    (void)std::fflush(stdout);
}

// Shows the cursor again, which the constructor hid; leaving without running this would keep it
// hidden in the user's shell.
LiveView::~LiveView() {
    fmt::print("\x1b[?25h");
    (void)std::fflush(stdout);
}

// Builds the whole update in one string and writes it at once, which limits flicker. Each line
// ends in a newline, so the cursor rests on the row beneath the block; that is why rows() is one
// less than the terminal's height.
void LiveView::draw(const std::vector<std::string>& lines) {
    const std::size_t rowLimit = static_cast<std::size_t>(std::max(1, rows()));
    const std::size_t width = static_cast<std::size_t>(std::max(1, size_.columns - 1));
    std::string out;
    // Skipped on the first draw, because terminals commonly take a count of 0 as 1 and would move
    // up over a line that isn't the view's.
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
    // Returns the cursor to just beneath the new block. With 5 lines drawn before and 3 now: up 5,
    // write 3, blank 2, up 2, and drawn_ becomes 3 for the next draw.
    if (drawn_ > count) {
        out += fmt::format("\x1b[{}F", drawn_ - count);
    }
    drawn_ = count;
    (void)std::fwrite(out.data(), 1, out.size(), stdout);
    (void)std::fflush(stdout);
}

} // namespace lumenio::tool
