// Ctrl-C: the running command stops at its next pause.
#ifndef LUMENIO_TOOL_CLI_INTERRUPT_HPP
#define LUMENIO_TOOL_CLI_INTERRUPT_HPP

namespace lumenio::tool {

/// Set by SIGINT (Ctrl-C) once installInterruptHandler has run.
bool interrupted();
void installInterruptHandler();

/// Sleeps for `seconds` unless interrupted.
void pause(double seconds);

} // namespace lumenio::tool

#endif
