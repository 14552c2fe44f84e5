// Compiled into every GoogleTest program of the Windows cross build (see
// tests/CMakeLists.txt), which runs them under Wine.
//
// Wine 8 can crash a process that exits while one of its threads is still
// starting: ExitProcess has the server signal every other thread to end, and
// a thread that has not yet set up its signal stack faults in the handler, so
// the whole program dies of SIGSEGV after its tests have passed. GoogleTest's
// Windows build starts such a thread in every program, moments before a
// one-test run ends: the watcher that cleans up the main thread's
// thread-local values once that thread has exited.
//
// Here the program's exit waits until every other thread of the process has
// started, which a thread shows by running this module's thread-attach
// callback (the loader calls it in the new thread once Wine's own set-up of
// that thread is over). The threads are not waited for beyond that; they are
// still ended by ExitProcess, as before.
#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <atomic>

namespace {

// Identifiers of the threads that have started and not yet ended: far more
// slots than a test program has threads at once.
std::array<std::atomic<DWORD>, 1024> started{};
// Set when a starting thread found no free slot; the exit then no longer
// waits (it could not tell that thread from one still starting).
std::atomic<bool> overflowed{false};

// Puts `to` into the first slot that holds `from`; false if none does.
bool replace(DWORD from, DWORD to) {
    for (auto& slot : started) {
        DWORD expected = from;
        if (slot.compare_exchange_strong(expected, to)) {
            return true;
        }
    }
    return false;
}

void NTAPI onThread(PVOID /*module*/, DWORD reason, PVOID /*reserved*/) {
    if (reason == DLL_THREAD_ATTACH) {
        if (!replace(0, GetCurrentThreadId())) {
            overflowed.store(true);
        }
    } else if (reason == DLL_THREAD_DETACH) {
        (void)replace(GetCurrentThreadId(), 0);
    }
}

bool hasStarted(DWORD thread) {
    return std::ranges::any_of(
        started, [thread](const std::atomic<DWORD>& slot) { return slot.load() == thread; });
}

// True when every thread of this process but the calling one has started, or
// when that cannot be told. A thread that has ended its detach callback but
// is still listed counts as not started: it is gone a moment later.
bool allStarted() {
    if (overflowed.load()) {
        return true;
    }
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return true;
    }
    const DWORD process = GetCurrentProcessId();
    const DWORD self = GetCurrentThreadId();
    bool all = true;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more && all;
         more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == process && entry.th32ThreadID != self) {
            all = hasStarted(entry.th32ThreadID);
        }
    }
    CloseHandle(snapshot);
    return all;
}

// Runs from exit(), after main has returned and before ExitProcess.
struct WaitForThreadStartsAtExit {
    WaitForThreadStartsAtExit() = default;
    WaitForThreadStartsAtExit(const WaitForThreadStartsAtExit&) = delete;
    WaitForThreadStartsAtExit& operator=(const WaitForThreadStartsAtExit&) = delete;
    WaitForThreadStartsAtExit(WaitForThreadStartsAtExit&&) = delete;
    WaitForThreadStartsAtExit& operator=(WaitForThreadStartsAtExit&&) = delete;
    ~WaitForThreadStartsAtExit() {
        while (!allStarted()) {
            Sleep(1);
        }
    }
};
const WaitForThreadStartsAtExit waitAtExit;

// The loader calls the callbacks listed between the C runtime's .CRT$XLA and
// .CRT$XLZ for every thread that starts or ends.
[[gnu::used, gnu::section(".CRT$XLY")]] void(NTAPI* const threadCallback)(PVOID, DWORD,
                                                                          PVOID) = onThread;

} // namespace
