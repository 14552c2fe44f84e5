// Lines of text from a file, a pipe, a FIFO or a terminal, read in bounded
// memory and with Ctrl-C honoured while a read waits.
//
// A line longer than kMaxLineBytes is not stored: it is refused by its line
// number as soon as it passes the limit. A read that waits (a FIFO with no
// writer yet, a pipe, a terminal) ends when the tool is interrupted.
#ifndef LUMENIO_TOOL_CLI_LINE_READER_HPP
#define LUMENIO_TOOL_CLI_LINE_READER_HPP

#include <cstddef>
#include <string>
#include <vector>

namespace lumenio::tool {

/// The longest line taken, in bytes without its newline: 64 KiB, far more
/// than the longest frame of levels needs (512 levels of "255" with
/// separators are 2 KiB; with a channel number each, "512=255 ", 4 KiB),
/// room for comments and spacing, and small enough that a line without end
/// (a stream of zero bytes) is refused at once.
constexpr std::size_t kMaxLineBytes = std::size_t{64} * 1024;

class LineReader {
  public:
    enum class Got : unsigned char {
        Line,        ///< line() holds the next line (without its newline)
        End,         ///< the end of the input
        Interrupted, ///< Ctrl-C (or SIGTERM) while waiting
        TooLong,     ///< the line passed kMaxLineBytes
        Failed,      ///< a read failed: error() says why
    };

    LineReader() = default;
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    LineReader(LineReader&&) = delete;
    LineReader& operator=(LineReader&&) = delete;
    ~LineReader();

    /// Reads standard input.
    void useStandardInput() noexcept;
    /// Opens `path` for reading; Got::Line on success, Interrupted when
    /// Ctrl-C came while the open waited (a FIFO with no writer), Failed
    /// with error() set otherwise.
    Got open(const std::string& path);
    /// True when the input is a regular file (it can be read twice).
    [[nodiscard]] bool regularFile() const noexcept { return regular_; }
    /// True when the input is a terminal.
    [[nodiscard]] bool terminal() const noexcept;
    /// Back to the first line of a regular file; false when that failed.
    bool rewind();

    Got next();
    [[nodiscard]] const std::string& line() const noexcept { return line_; }
    /// The number of the line last returned (or refused), from 1.
    [[nodiscard]] long long number() const noexcept { return number_; }
    [[nodiscard]] const std::string& error() const noexcept { return error_; }

  private:
    /// Refills the buffer; false at the end or on an interruption/failure
    /// (stop_ says which).
    bool fill();

    int fd_ = -1;
    bool owned_ = false;
    bool regular_ = false;
    std::vector<char> buffer_ = std::vector<char>(std::size_t{16} * 1024);
    std::size_t begin_ = 0; ///< unread bytes of buffer_: [begin_, end_)
    std::size_t end_ = 0;
    bool atEnd_ = false;
    Got stop_ = Got::End;
    std::string line_;
    long long number_ = 0;
    std::string error_;
};

} // namespace lumenio::tool

#endif
