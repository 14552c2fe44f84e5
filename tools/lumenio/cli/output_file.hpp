// A file the tool writes whole, such as a waveform: never truncated or
// removed before the new contents are complete.
//
// The new contents go to a temporary file beside the target (same
// directory, created exclusively, with the mode a newly created file gets)
// and replace the target by a rename only once they are written; a run that
// ends without them removes the temporary file and nothing else. A target
// that is a symbolic link is followed: the file it leads to is replaced and
// the link stays. An existing target that is not a regular file (a
// directory, a device such as /dev/null, a FIFO, a socket) is refused, as is
// naming one file for two outputs. "-" is standard output.
#ifndef LUMENIO_TOOL_CLI_OUTPUT_FILE_HPP
#define LUMENIO_TOOL_CLI_OUTPUT_FILE_HPP

#include <string>

namespace lumenio::tool {

/// Throws UsageError when `path` (not "-" nor empty) exists and is not a
/// regular file, or when `path` and `other` (both files) are the same file.
/// `option` and `otherOption` name them in the message.
void checkOutputPaths(const std::string& option, const std::string& path,
                      const std::string& otherOption, const std::string& other);

class OutputFile {
  public:
    /// Empty `path`: not wanted. "-": standard output. Otherwise the
    /// temporary file is created at once; error() says why it could not be.
    explicit OutputFile(std::string path);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    OutputFile(OutputFile&&) = delete;
    OutputFile& operator=(OutputFile&&) = delete;
    /// Removes the temporary file if it was not committed.
    ~OutputFile();

    [[nodiscard]] bool wanted() const noexcept { return !path_.empty(); }
    [[nodiscard]] bool toStdout() const noexcept { return path_ == "-"; }
    /// Why the file could not be created or written, or empty.
    [[nodiscard]] const std::string& error() const noexcept { return error_; }

    /// Removes the temporary file: the target stays as it was.
    void discard() noexcept;
    /// Writes `text` as the whole contents and puts them in place; false
    /// (with error() set, the target as it was) when that failed.
    bool write(const std::string& text);

  private:
    std::string path_;
    std::string target_;    ///< the file replaced: `path_` with links followed
    std::string temporary_; ///< empty once removed or renamed
    int fd_ = -1;
    std::string error_;
};

} // namespace lumenio::tool

#endif
