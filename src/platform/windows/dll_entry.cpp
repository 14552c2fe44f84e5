// The module entry of lumenio.dll. The loader calls it for process and thread
// attach and detach; it prepares nothing and reports success every time.
// Hardware is looked for on the first call that needs it, never here.
//
// It is the PE entry point itself (not a DllMain called by a C runtime), so
// no C runtime start-up runs in this DLL: nothing in it may need dynamic
// initialisation, and nothing does (the Library, its seams and the Windows
// backend are all constant-initialised).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

extern "C" BOOL WINAPI DllEntryPoint(HINSTANCE /*instance*/, DWORD /*reason*/,
                                     LPVOID /*reserved*/) {
    return TRUE;
}
