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
#include <csignal>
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
    int none = 0;
    (void)gSignal.compare_exchange_strong(none, signal);
    gInterrupted.store(true);
}
#endif
} // namespace

bool interrupted() {
    return gInterrupted.load();
}

int interruptingSignal() {
#ifdef _WIN32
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

void pause(double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds));
    while (!interrupted() && Clock::now() < until) {
        std::this_thread::sleep_for(
            std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
    }
}

} // namespace lumenio::tool
