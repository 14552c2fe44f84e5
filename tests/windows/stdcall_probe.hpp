// Calls a function through a raw address the way a 32-bit Windows
// application calls a DLL export: its arguments pushed last first, a near
// call, and nothing popped by the caller. Reports where the stack pointer
// ended up, so a callee that removes too few or too many bytes shows.
#ifndef LUMENIO_TESTS_WINDOWS_STDCALL_PROBE_HPP
#define LUMENIO_TESTS_WINDOWS_STDCALL_PROBE_HPP

#include <cstdint>

namespace lumenio::testing {

struct ProbeResult {
    /// esp after the return minus esp before the first push: 0 when the
    /// callee removed exactly its arguments; -4 per argument left behind.
    std::intptr_t imbalance;
    /// eax after the return.
    std::uint32_t eax;
};

#if defined(__i386__)
/// Pushes args[count-1] ... args[0], calls `function` and restores esp
/// whatever the callee did, so a wrong count cannot corrupt this frame.
inline ProbeResult callStdcall(const void* function, void* const* args, std::uint32_t count) {
    auto argv = reinterpret_cast<std::uintptr_t>(args); // in: args; out: esp after
    std::uint32_t n = count;                            // clobbered
    std::uintptr_t before = 0;
    std::uint32_t eax = 0;
    asm volatile("movl %%esp, %%esi\n\t"
                 "jecxz 2f\n"
                 "1:\n\t"
                 "pushl -4(%%edi,%%ecx,4)\n\t"
                 "loop 1b\n"
                 "2:\n\t"
                 "call *%%ebx\n\t"
                 "movl %%esp, %%edi\n\t"
                 "movl %%esi, %%esp"
                 : "+D"(argv), "+c"(n), "=&S"(before), "=a"(eax)
                 : "b"(function)
                 : "edx", "memory", "cc");
    return {static_cast<std::intptr_t>(argv - before), eax};
}
#endif

} // namespace lumenio::testing

#endif
