/*
 * Turns stop signals into a flag that commands poll, in one of two ways. With the install
 * functions a handler records the signal as it arrives. With the hold functions the signal stays
 * blocked and pending until takeSignals or waitForSignal fetches it and passes it to taken(),
 * which sets the same flag or runs a registered callback. Windows has only the first way, so its
 * hold functions fall back to it or do nothing.
 */
#include "cli/interrupt.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <array>
#include <csignal>
#include <ctime>
#endif

namespace lumenio::tool {

namespace {
std::atomic<bool> gInterrupted{false};
#ifdef _WIN32
// Ctrl-C and Ctrl-Break: the running command stops at its next pause, as on
// SIGINT elsewhere. Other console events get the default handling.
BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        gInterrupted.store(true);
        return TRUE;
    }
    return FALSE;
}
#else
std::atomic<int> gSignal{0};
extern "C" void onInterrupt(int signal) {
    // Only the first signal is kept: SIGINT followed by SIGTERM still reports SIGINT. It is stored
    // before the flag, so whoever sees interrupted() true also finds a signal number.
    int none = 0;
    (void)gSignal.compare_exchange_strong(none, signal);
    gInterrupted.store(true);
}

// The held signals and what taking each does. Only the main loop touches
// these (no handler does).
sigset_t gHeld;
bool gHeldReady = false;
std::array<void (*)(), NSIG> gTaken{};

// A sigset_t must be initialised by sigemptyset before use, so the set is reached through here and
// not as gHeld directly.
sigset_t& held() {
    if (!gHeldReady) {
        (void)sigemptyset(&gHeld);
        gHeldReady = true;
    }
    return gHeld;
}

void taken(int signal) {
    // The four stop signals are matched first, so a callback registered for one of them does not
    // run.
    if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP || signal == SIGQUIT) {
        onInterrupt(signal); // in the loop, not as a handler
    } else if (signal > 0 && signal < NSIG &&
               gTaken.at(static_cast<std::size_t>(signal)) != nullptr) {
        gTaken.at(static_cast<std::size_t>(signal))();
    }
}

// sigtimedwait needs its signals blocked. The mask is the calling thread's; threads it starts
// later inherit it, while those already running do not.
void hold(int signal) {
    (void)sigaddset(&held(), signal);
    sigset_t one;
    (void)sigemptyset(&one);
    (void)sigaddset(&one, signal);
    (void)pthread_sigmask(SIG_BLOCK, &one, nullptr);
}
#endif
} // namespace

bool interrupted() {
    return gInterrupted.load();
}

int interruptingSignal() {
#ifdef _WIN32
    // 2 is SIGINT's number, reported for Ctrl-Break as well.
    return gInterrupted.load() ? 2 : 0;
#else
    return gSignal.load();
#endif
}

void installHangUpHandler() {
#ifndef _WIN32
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    (void)sigemptyset(&action.sa_mask);
    (void)sigaction(SIGHUP, &action, nullptr);
    (void)sigaction(SIGQUIT, &action, nullptr);
#endif
}

void installInterruptHandler() {
#ifdef _WIN32
    (void)SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    (void)sigemptyset(&action.sa_mask);
    (void)sigaction(SIGINT, &action, nullptr);
    (void)sigaction(SIGTERM, &action, nullptr);
#endif
}

// Watches the flag only and takes no held signals; a loop that holds its signals has to wait with
// waitForSignal to notice them.
void pause(double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds));
    while (!interrupted() && Clock::now() < until) {
        std::this_thread::sleep_for(
            std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
    }
}

#ifdef _WIN32

void holdInterrupts() {
    installInterruptHandler();
}
void holdSignal(int /*signal*/, void (* /*taken*/)()) {}
void releaseSignal(int /*signal*/) {}
void takeSignals() {}
void waitForSignal(double seconds) {
    pause(seconds);
}

#else

void holdInterrupts() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        hold(signal);
    }
}

void holdSignal(int signal, void (*taken)()) {
    // Registered before the signal is held, so a callback is in place by the time one can be
    // taken. at() throws for a number outside the table.
    gTaken.at(static_cast<std::size_t>(signal)) = taken;
    hold(signal);
}

void releaseSignal(int signal) {
    // Pending signals are taken while the callback is still registered; otherwise unblocking would
    // deliver this one with its ordinary action, which may end the process.
    takeSignals();
    (void)sigdelset(&held(), signal);
    sigset_t one;
    (void)sigemptyset(&one);
    (void)sigaddset(&one, signal);
    (void)pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    gTaken.at(static_cast<std::size_t>(signal)) = nullptr;
}

void takeSignals() {
    // A zero timeout makes sigtimedwait poll: it returns -1 once nothing is pending, which ends
    // the loop. An ordinary signal that came several times while blocked is pending once, so its
    // callback runs once.
    const timespec now{};
    for (int signal = sigtimedwait(&held(), nullptr, &now); signal > 0;
         signal = sigtimedwait(&held(), nullptr, &now)) {
        taken(signal);
    }
}

void waitForSignal(double seconds) {
    // Written as a negation so that NaN also lands here, along with zero and negative times.
    if (!(seconds > 0)) {
        takeSignals();
        return;
    }
    const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds));
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
    timespec timeout{};
    timeout.tv_sec = static_cast<std::time_t>(whole.count());
    // tv_nsec must stay below one second, hence the split: 1.25 s becomes tv_sec 1 and tv_nsec
    // 250000000.
    timeout.tv_nsec = static_cast<long>((span - whole).count());
    if (const int signal = sigtimedwait(&held(), nullptr, &timeout); signal > 0) {
        taken(signal);
        takeSignals();
    }
}

#endif

} // namespace lumenio::tool
