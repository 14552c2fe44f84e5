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

} // namespace lumenio::tool

#endif
