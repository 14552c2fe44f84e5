// Ctrl-C: the running command stops at its next pause.
#ifndef LUMENIO_TOOL_CLI_INTERRUPT_HPP
#define LUMENIO_TOOL_CLI_INTERRUPT_HPP

namespace lumenio::tool {

/// Set by SIGINT (Ctrl-C) and SIGTERM once installInterruptHandler has
/// run, and by SIGHUP and SIGQUIT (Ctrl-\\) once installHangUpHandler has
/// (or, for all four, once holdInterrupts has and the signal was taken).
bool interrupted();
void installInterruptHandler();
/// SIGHUP and SIGQUIT stop the command as Ctrl-C does (so that it can
/// restore the terminal) instead of ending the process at once.
void installHangUpHandler();
/// The signal that set interrupted() (0: none yet).
int interruptingSignal();

/// Sleeps for `seconds` unless interrupted.
void pause(double seconds);

// A command whose main loop takes its signals itself runs no signal
// handler at all: the signals it holds stay blocked, pending, until the
// loop takes them (takeSignals, waitForSignal), and what each means is
// done there, outside any handler. None is run late or lost, as a handler
// may be when the process is instrumented (a thread sanitizer defers a
// handler for a signal that came outside a system call).

/// SIGINT, SIGTERM, SIGHUP and SIGQUIT held from now on: taken, they set
/// interrupted() and interruptingSignal() as the handlers above do. On
/// Windows the same as installInterruptHandler.
void holdInterrupts();
/// `signal` held from now on; `taken` runs each time the loop takes it.
void holdSignal(int signal, void (*taken)());
/// `signal` no longer held (one pending is taken first).
void releaseSignal(int signal);
/// Takes the held signals that are pending, without waiting.
void takeSignals();
/// Waits for `seconds` at most, less when a held signal comes: takes it,
/// and the others pending.
void waitForSignal(double seconds);

} // namespace lumenio::tool

#endif
