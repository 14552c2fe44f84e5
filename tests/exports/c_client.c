/* A C99 application of the shared library: the header compiles with every
 * warning on, and the exports behave as documented on a machine whose
 * hardware is absent or not accessible. */
#include <lumenio.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok) {
        ++failures;
        (void)fprintf(stderr, "FAILED: %s\n", what);
    }
}

int main(void) {
    int32_t version = -1;
    char text[5] = {0};
    int32_t port = 0x378, count = 512, mode = 0, result = 7, flag = 7;
    int32_t bad = 0;
    /* Never dereferenced. */
    int32_t* invalid = (int32_t*)(uintptr_t)16; /* NOLINT(performance-no-int-to-ptr) */

    LIBVER(&version);
    memcpy(text, &version, 4);
    check(version == LUMENIO_LIBVER_VALUE && strcmp(text, "0.12") == 0, "LIBVER is \"0.12\"");

    /* The disabled entries touch none of their arguments. */
    DMXPTCSND(invalid, invalid, invalid, invalid, invalid, invalid, invalid, invalid, invalid,
              invalid, invalid);
    DMXPTCSND2(invalid, invalid, invalid, invalid, invalid, invalid, invalid, invalid, invalid,
               invalid, invalid);
    DMXPTCHSD(invalid, invalid, invalid, invalid, invalid, invalid, invalid, invalid, invalid,
              invalid, invalid, invalid, invalid, invalid, invalid, invalid, invalid, invalid,
              invalid, invalid);
    DMXPTCHSD2(invalid, invalid, invalid, invalid, invalid, invalid, invalid, invalid, invalid,
               invalid, invalid, invalid, invalid, invalid, invalid, invalid, invalid, invalid,
               invalid, invalid);
    DMXDELTACAP(invalid, invalid, invalid, invalid);
    DMXDELTACAP2(invalid, invalid, invalid, invalid);

    /* A port of 0 is no interface. */
    DMXINIT(&bad, &count, &mode);
    DMXSENSE(&bad, &result, &flag);
    check(result == 0 && flag == 7, "port 0 senses as an unregistered interface");

    /* DMXDRIVE2 serves cards only: a parallel port's result stays as passed. */
    result = 7;
    DMXDRIVE2(&port, &mode, &result);
    check(result == 7, "DMXDRIVE2 on 0x378 leaves the result alone");

    if (failures == 0) {
        (void)printf("c_client: all checks passed\n");
    }
    return failures == 0 ? 0 : 1;
}
