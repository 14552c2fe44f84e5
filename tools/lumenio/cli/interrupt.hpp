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

/// Sleeps for `seconds` at most, and returns at once when a signal has
/// been noted since the last wait: by the handlers above or by another
/// handler that calls wakeWaiter(). The signal handlers only note what
/// came; the caller's loop then does the work.
void waitForSignal(double seconds);
/// Makes ready what wakeWaiter() needs (once; the installers above do it).
void prepareWakeUp();
/// For a signal handler (only calls that are safe there): the wait in
/// waitForSignal(), running or next, returns at once.
void wakeWaiter() noexcept;

} // namespace lumenio::tool

#endif
