// The C header in a C++ translation unit, with every warning on: the exports
// have C linkage and the constants are usable as integers.
#include <lumenio.h>

#include <cstdio>

static_assert(LINK_SEND_TIMEOUT == 0x04 && LINK_COMMAND_TIMEOUT == 0x40 &&
              LINK_IDENT_FAILED == 0x80 && NOT_RESPONDING == 0x100);
static_assert(LUMENIO_MAX_LEVELS == 512);

int main() {
    void (*send)(int32_t*, int32_t*) = DMXSEND;
    int32_t version = 0;
    LIBVER(&version);
    std::printf("%s\n", send != nullptr && version == LUMENIO_LIBVER_VALUE ? "ok" : "wrong");
    return version == LUMENIO_LIBVER_VALUE ? 0 : 1;
}
