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
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#endif

namespace lumenio::tool {

namespace {
using Clock = std::chrono::steady_clock;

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
// A pipe to itself: a handler writes a byte, and the wait in poll() that
// the main loop sleeps in wakes. Both ends never block.
std::atomic<int> gWakeRead{-1};
std::atomic<int> gWakeWrite{-1};

extern "C" void onInterrupt(int signal) {
    int none = 0;
    (void)gSignal.compare_exchange_strong(none, signal);
    gInterrupted.store(true);
    wakeWaiter();
}

void handleWith(int signal) {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    (void)sigemptyset(&action.sa_mask);
    (void)sigaction(signal, &action, nullptr);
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
    prepareWakeUp();
    handleWith(SIGHUP);
    handleWith(SIGQUIT);
#endif
}

void installInterruptHandler() {
#ifdef _WIN32
    (void)SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    prepareWakeUp();
    handleWith(SIGINT);
    handleWith(SIGTERM);
#endif
}

void pause(double seconds) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds));
    while (!interrupted() && Clock::now() < until) {
        const auto left =
            std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50));
        waitForSignal(std::chrono::duration<double>(left).count());
    }
}

#ifdef _WIN32

void prepareWakeUp() {}

void wakeWaiter() noexcept {}

// The console handler runs on a thread of its own: the wait is short steps.
void waitForSignal(double seconds) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds));
    while (!interrupted() && Clock::now() < until) {
        std::this_thread::sleep_for(
            std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
    }
}

#else

void prepareWakeUp() {
    if (gWakeRead.load() >= 0) {
        return;
    }
    std::array<int, 2> ends{-1, -1};
    if (pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        return; // the waits then end by their time and by interrupted calls
    }
    gWakeWrite.store(ends[1]);
    gWakeRead.store(ends[0]);
}

void wakeWaiter() noexcept {
    const int saved = errno;
    if (const int fd = gWakeWrite.load(); fd >= 0) {
        const char byte = 1;
        (void)!::write(fd, &byte, 1); // a full pipe already wakes the wait
    }
    errno = saved;
}

void waitForSignal(double seconds) {
    if (!(seconds > 0)) {
        return;
    }
    const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds));
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
    timespec timeout{};
    timeout.tv_sec = static_cast<std::time_t>(whole.count());
    timeout.tv_nsec = static_cast<long>((span - whole).count());
    const int fd = gWakeRead.load();
    pollfd wake{fd, POLLIN, 0};
    // A signal that arrives during the wait ends it (EINTR) as well.
    if (ppoll(&wake, 1, &timeout, nullptr) > 0 && (wake.revents & POLLIN) != 0) {
        std::array<char, 64> bytes{};
        while (::read(fd, bytes.data(), bytes.size()) > 0) {
        }
    }
}

#endif

} // namespace lumenio::tool
