// The twenty C exports: each a thin call into one process-wide Library over
// the host platform's hardware. The Library and its seams are constant-
// initialised, so the exports work without any start-up code having run
// (a DLL whose entry point is DllEntryPoint gets no C runtime start-up).
// Each export that reaches the Library holds a host::ExportCall while it
// runs: the end of the call as the host platform sees it.
#include <lumenio.h>
#include <lumenio/library.hpp>

#include "platform/host.hpp"

namespace {

/// LIBVER writes the version's four characters in memory order: the
/// project's version (CMakeLists.txt) must read the same.
constexpr bool libverReads(const char (&text)[5]) {
    const auto value = static_cast<unsigned long>(LUMENIO_LIBVER_VALUE);
    for (unsigned i = 0; i < 4; ++i) {
        if (static_cast<unsigned char>(text[i]) != ((value >> (8 * i)) & 0xFFU)) {
            return false;
        }
    }
    return true;
}
static_assert(libverReads(LUMENIO_VERSION),
              "LUMENIO_LIBVER_VALUE (include/lumenio.h) does not read the project's version");

constinit lumenio::host::HostPorts hostPorts;
constinit lumenio::host::HostMemory hostMemory;
constinit lumenio::Library library{hostPorts, hostMemory};

} // namespace

extern "C" {

LUMENIO_API void LUMENIO_CALL DMXINIT(int32_t* port, int32_t* channelCount, int32_t* mode) {
    [[maybe_unused]] const lumenio::host::ExportCall call{};
    library.DMXINIT(*port, *channelCount, *mode);
}

LUMENIO_API void LUMENIO_CALL DMXDRIVE(int32_t* port, int32_t* driveParameter, int32_t* result) {
    [[maybe_unused]] const lumenio::host::ExportCall call{};
    library.DMXDRIVE(*port, *driveParameter, *result);
}

LUMENIO_API void LUMENIO_CALL DMXSENSE(int32_t* port, int32_t* senseResult, int32_t* senseFlag) {
    [[maybe_unused]] const lumenio::host::ExportCall call{};
    library.DMXSENSE(*port, *senseResult, *senseFlag);
}

LUMENIO_API void LUMENIO_CALL DMXCAPTURE(int32_t* port, int32_t* startCode, int32_t* levelCount,
                                         int32_t* levels) {
    [[maybe_unused]] const lumenio::host::ExportCall call{};
    library.DMXCAPTURE(*port, *startCode, *levelCount, levels);
}

LUMENIO_API void LUMENIO_CALL DMXSEND(int32_t* port, int32_t* levels) {
    [[maybe_unused]] const lumenio::host::ExportCall call{};
    library.DMXSEND(*port, levels);
}

LUMENIO_API void LUMENIO_CALL DMXPTCSND(int32_t* /*a1*/, int32_t* /*a2*/, int32_t* /*a3*/,
                                        int32_t* /*a4*/, int32_t* /*a5*/, int32_t* /*a6*/,
                                        int32_t* /*a7*/, int32_t* /*a8*/, int32_t* /*a9*/,
                                        int32_t* /*a10*/, int32_t* /*a11*/) {
    [[maybe_unused]] const lumenio::host::ExportCall call{};
    library.DMXPTCSND();
}

LUMENIO_API void LUMENIO_CALL DMXDELTACAP(int32_t* /*a1*/, int32_t* /*a2*/, int32_t* /*a3*/,
                                          int32_t* /*a4*/) {
    lumenio::Library::DMXDELTACAP();
}

LUMENIO_API void LUMENIO_CALL DMXIDENT(int32_t* port, int32_t* result, int32_t* interfaceKind,
                                       int32_t* versionMajor, int32_t* versionMinor,
                                       int32_t* identNumber) {
    [[maybe_unused]] const lumenio::host::ExportCall call{};
    library.DMXIDENT(*port, *result, *interfaceKind, *versionMajor, *versionMinor, *identNumber);
}

LUMENIO_API void LUMENIO_CALL DMXREV(int32_t* port, int32_t* textLength, int32_t* revisionText) {
    [[maybe_unused]] const lumenio::host::ExportCall call{};
    library.DMXREV(*port, *textLength, revisionText);
}

LUMENIO_API void LUMENIO_CALL LIBVER(int32_t* libraryVersion) {
    lumenio::Library::LIBVER(*libraryVersion);
}

LUMENIO_API void LUMENIO_CALL DMXSTANDARD(int32_t* port) {
    [[maybe_unused]] const lumenio::host::ExportCall call{};
    library.DMXSTANDARD(*port);
}

LUMENIO_API void LUMENIO_CALL DMXRELAX(int32_t* port) {
    [[maybe_unused]] const lumenio::host::ExportCall call{};
    library.DMXRELAX(*port);
}

LUMENIO_API void LUMENIO_CALL DMXPTCHSD(int32_t* /*a1*/, int32_t* /*a2*/, int32_t* /*a3*/,
                                        int32_t* /*a4*/, int32_t* /*a5*/, int32_t* /*a6*/,
                                        int32_t* /*a7*/, int32_t* /*a8*/, int32_t* /*a9*/,
                                        int32_t* /*a10*/, int32_t* /*a11*/, int32_t* /*a12*/,
                                        int32_t* /*a13*/, int32_t* /*a14*/, int32_t* /*a15*/,
                                        int32_t* /*a16*/, int32_t* /*a17*/, int32_t* /*a18*/,
                                        int32_t* /*a19*/, int32_t* /*a20*/) {
    [[maybe_unused]] const lumenio::host::ExportCall call{};
    library.DMXPTCHSD();
}

LUMENIO_API void LUMENIO_CALL DMXDRIVE2(int32_t* port, int32_t* driveParameter, int32_t* result) {
    [[maybe_unused]] const lumenio::host::ExportCall call{};
    library.DMXDRIVE2(*port, *driveParameter, *result);
}

LUMENIO_API void LUMENIO_CALL DMXSEND2(int32_t* port, int32_t* levels) {
    [[maybe_unused]] const lumenio::host::ExportCall call{};
    library.DMXSEND2(*port, levels);
}

LUMENIO_API void LUMENIO_CALL DMXPTCSND2(int32_t* /*a1*/, int32_t* /*a2*/, int32_t* /*a3*/,
                                         int32_t* /*a4*/, int32_t* /*a5*/, int32_t* /*a6*/,
                                         int32_t* /*a7*/, int32_t* /*a8*/, int32_t* /*a9*/,
                                         int32_t* /*a10*/, int32_t* /*a11*/) {
    [[maybe_unused]] const lumenio::host::ExportCall call{};
    library.DMXPTCSND2();
}

LUMENIO_API void LUMENIO_CALL DMXPTCHSD2(int32_t* /*a1*/, int32_t* /*a2*/, int32_t* /*a3*/,
                                         int32_t* /*a4*/, int32_t* /*a5*/, int32_t* /*a6*/,
                                         int32_t* /*a7*/, int32_t* /*a8*/, int32_t* /*a9*/,
                                         int32_t* /*a10*/, int32_t* /*a11*/, int32_t* /*a12*/,
                                         int32_t* /*a13*/, int32_t* /*a14*/, int32_t* /*a15*/,
                                         int32_t* /*a16*/, int32_t* /*a17*/, int32_t* /*a18*/,
                                         int32_t* /*a19*/, int32_t* /*a20*/) {
    [[maybe_unused]] const lumenio::host::ExportCall call{};
    library.DMXPTCHSD2();
}

LUMENIO_API void LUMENIO_CALL DMXCAPTURE2(int32_t* port, int32_t* startCode, int32_t* levelCount,
                                          int32_t* levels) {
    [[maybe_unused]] const lumenio::host::ExportCall call{};
    library.DMXCAPTURE2(*port, *startCode, *levelCount, levels);
}

LUMENIO_API void LUMENIO_CALL DMXDELTACAP2(int32_t* /*a1*/, int32_t* /*a2*/, int32_t* /*a3*/,
                                           int32_t* /*a4*/) {
    lumenio::Library::DMXDELTACAP2();
}

LUMENIO_API void LUMENIO_CALL DMXDEMO(int32_t* port) {
    [[maybe_unused]] const lumenio::host::ExportCall call{};
    library.DMXDEMO(*port);
}

} // extern "C"
