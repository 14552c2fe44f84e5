// The terminal on stdout: whether there is one, its size, and a block of
// lines redrawn in place.
#ifndef LUMENIO_TOOL_CLI_TERMINAL_HPP
#define LUMENIO_TOOL_CLI_TERMINAL_HPP

#include <cstddef>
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
    /// Rows the view may use.
    [[nodiscard]] int rows() const noexcept { return size_.rows - 1; }

  private:
    TerminalSize size_;
    std::size_t drawn_ = 0;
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
