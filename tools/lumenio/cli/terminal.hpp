// The terminal on stdout: whether there is one, its size, and a block of
// lines redrawn in place.
#ifndef LUMENIO_TOOL_CLI_TERMINAL_HPP
#define LUMENIO_TOOL_CLI_TERMINAL_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lumenio::tool {

/// True when stdout is a terminal.
bool stdoutIsTerminal();
/// True when stderr is a terminal (a console on Windows).
bool stderrIsTerminal();
/// Rows and columns of the terminal on stdout (24 x 80 when unknown).
struct TerminalSize {
    int rows = 24;
    int columns = 80;
};
TerminalSize terminalSize();
/// Width text on stdout is wrapped to: the terminal's; 0 (no wrapping) when
/// stdout is not a terminal, so that a line piped to grep or a file stays
/// whole.
std::size_t textWidth();

/// A block of lines redrawn in place on a terminal: each draw moves the
/// cursor back up over the previous block and overwrites it, so the screen
/// never scrolls. Lines are cut to the terminal's width (a wrapped line
/// would break the count) and the block to its height. The cursor is hidden
/// while the view lives.
class LiveView {
  public:
    LiveView();
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;
    LiveView(LiveView&&) = delete;
    LiveView& operator=(LiveView&&) = delete;
    ~LiveView();

    void draw(const std::vector<std::string>& lines);
    /// Takes the terminal's size again and clears the screen: the next
    /// draw starts at its top (after a resize, whose reflow leaves the old
    /// block anywhere).
    void resize();
    /// Rows the view may use.
    [[nodiscard]] int rows() const noexcept { return size_.rows - 1; }

  private:
    TerminalSize size_;
    std::size_t drawn_ = 0;
};

/// Keys of a live view, read from a terminal on stdin without waiting.
enum class Key : std::uint8_t { None, PageDown, PageUp, Down, Up, Home, End, Quit };

/// Reads single keys from stdin while it is a terminal: for as long as the
/// reader lives the terminal neither echoes nor waits for a whole line
/// (Ctrl-C still interrupts). Nothing is read when stdin is not a terminal.
class KeyReader {
  public:
    KeyReader();
    KeyReader(const KeyReader&) = delete;
    KeyReader& operator=(const KeyReader&) = delete;
    KeyReader(KeyReader&&) = delete;
    KeyReader& operator=(KeyReader&&) = delete;
    ~KeyReader();

    [[nodiscard]] bool active() const noexcept { return active_; }
    /// The next key pressed, or Key::None when there is none (never waits).
    /// PageDown: PgDn, space, n, right arrow; PageUp: PgUp, p, b, left
    /// arrow; Down/Up: the arrows, j/k; Home, End (g, G); Quit: q.
    Key next();

  private:
    bool active_ = false;
    std::string pending_; ///< bytes read but not yet taken as a key
#ifndef _WIN32
    struct Saved; ///< the terminal's mode before
    std::unique_ptr<Saved> saved_;
#endif
};

/// The signals a live view on a terminal must answer, for as long as this
/// lives: Ctrl-Z (SIGTSTP) gives the terminal back as it was (echo, whole
/// lines, the cursor shown) before the process stops, and takes it again
/// when the process continues; a resize (SIGWINCH), and a continue, ask for
/// a redraw (resized()). The two signals are held, not handled: the main
/// loop takes them with its others (cli/interrupt.hpp) and answers them
/// with answerStop() and resized(). Nothing on Windows.
class TerminalSignals {
  public:
    TerminalSignals();
    TerminalSignals(const TerminalSignals&) = delete;
    TerminalSignals& operator=(const TerminalSignals&) = delete;
    TerminalSignals(TerminalSignals&&) = delete;
    TerminalSignals& operator=(TerminalSignals&&) = delete;
    ~TerminalSignals();
    /// True once after each resize or continue.
    static bool resized() noexcept;
    /// When a Ctrl-Z was taken since the last call: gives the terminal
    /// back, stops the process as SIGTSTP's default action does (the shell
    /// sees the job stopped), and once it continues takes the terminal
    /// again and asks for a redraw. Returns at once otherwise.
    static void answerStop();
};

/// One line of progress on stderr, redrawn in place ("\r") while stderr is
/// a terminal, and nothing at all when it is not. update() redraws at most
/// five times a second; finish() draws the last text and ends the line, so
/// it stays as the summary.
class ProgressLine {
  public:
    ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    ProgressLine(ProgressLine&&) = delete;
    ProgressLine& operator=(ProgressLine&&) = delete;
    ~ProgressLine() = default;

    [[nodiscard]] bool shown() const noexcept { return enabled_; }
    /// Redraws the line with `text` if the last draw is long enough ago.
    void update(const std::string& text);
    /// Draws `text` and ends the line.
    void finish(const std::string& text);

  private:
    void draw(const std::string& text);
    bool enabled_;
    bool drawn_ = false;
    std::size_t width_ = 0;  ///< length of the text drawn last
    long long lastDraw_ = 0; ///< steady clock, milliseconds
};

} // namespace lumenio::tool

#endif
