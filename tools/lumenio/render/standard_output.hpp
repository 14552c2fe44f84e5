// How the tool writes to standard output.
//
// Everything the tool writes to standard output goes through printOut,
// putOut and flushOut (std::cout too, which main sends here), so
// that the first write that fails keeps its error number: by the time the
// tool exits, the C library has dropped the text it could not write and
// errno says nothing about it any more. A write that fails is kept, not
// thrown: the command goes on (or stops, as capture and monitor do, when
// flushOut says so) and the message comes at exit.
#ifndef LUMENIO_TOOL_RENDER_STANDARD_OUTPUT_HPP
#define LUMENIO_TOOL_RENDER_STANDARD_OUTPUT_HPP

#include <fmt/format.h>

#include <iterator>
#include <string_view>
#include <utility>

namespace lumenio::tool {

/// Writes `text` to standard output (buffered). A write that fails keeps
/// its error number for the message at exit. False when not all of `text`
/// was taken.
bool putOut(std::string_view text) noexcept;

/// fmt::print to standard output through putOut: a failed write is kept,
/// not thrown.
template <typename... Args> void printOut(fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
    (void)putOut(std::string_view(text.data(), text.size()));
}

/// Flushes standard output. False when this or any earlier write to it
/// failed (the first failure's error number is kept).
bool flushOut() noexcept;

/// The error number of the first write to standard output that failed; 0
/// while none has.
int standardOutputError() noexcept;

} // namespace lumenio::tool

#endif
