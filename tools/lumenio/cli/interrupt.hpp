// Ctrl-C: the running command stops at its next pause.
#ifndef LUMENIO_TOOL_CLI_INTERRUPT_HPP
#define LUMENIO_TOOL_CLI_INTERRUPT_HPP

namespace lumenio::tool {

/// Set by SIGINT (Ctrl-C) and SIGTERM once installInterruptHandler has
/// run, and by SIGHUP and SIGQUIT (Ctrl-\\) once installHangUpHandler has.
bool interrupted();
void installInterruptHandler();
/// SIGHUP and SIGQUIT stop the command as Ctrl-C does (so that it can
/// restore the terminal) instead of ending the process at once.
void installHangUpHandler();
/// The signal that set interrupted() (0: none yet).
int interruptingSignal();

/// Sleeps for `seconds` unless interrupted.
void pause(double seconds);

} // namespace lumenio::tool

#endif
