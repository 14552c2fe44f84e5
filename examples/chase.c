/*
 * chase: a lumenio session in C.
 *
 * Registers a parallel-port interface box and a memory-mapped interface
 * card, checks that both answer, identifies them, starts their output and
 * sends a chase: one channel at full level, moving one channel per frame.
 *
 *     chase [box-base [card-window]]      (defaults 0x378 and 0xD00)
 *
 * Exit status 0 when every interface answered and took every frame.
 * Without hardware, run it against the simulated build (see docs/sim.md):
 *
 *     LD_LIBRARY_PATH=/usr/lib/lumenio-sim ./chase
 */
#include <lumenio.h>

#include <stdio.h>
#include <stdlib.h>

enum { CHANNELS = 24, FRAMES = 48 };

static const char* kind_name(int32_t kind) {
    switch (kind) {
    case LUMENIO_KIND_BOX_SENSED:
        return "box (answers sense only)";
    case LUMENIO_KIND_BOX_FAST:
        return "box on a fast link";
    case LUMENIO_KIND_BOX:
        return "box";
    case LUMENIO_KIND_CARD:
        return "card";
    default:
        return "unidentified";
    }
}

/* Registers the interface at `port`, identifies it and starts its output.
 * Returns 1 when it is ready for DMXSEND. */
static int bring_up(int32_t port) {
    int32_t channels = CHANNELS, mode = 0;
    int32_t sense = 0, flag = 0;
    int32_t result = -1, kind = LUMENIO_KIND_NONE, major = 0, minor = 0, ident = 0;
    int32_t text[LUMENIO_MAX_REPLY_LENGTH];
    int32_t length = 0, parameter = 0, started = -1;
    int32_t i = 0;

    DMXINIT(&port, &channels, &mode);
    DMXSENSE(&port, &sense, &flag);
    if (sense & NOT_RESPONDING) {
        printf("0x%X: not responding\n", (unsigned)port);
        return 0;
    }
    DMXIDENT(&port, &result, &kind, &major, &minor, &ident);
    /* result 0 and no kind: an offline slot, or a card that failed its checks. */
    if (result != 0 || kind == LUMENIO_KIND_NONE) {
        printf("0x%X: identification failed (0x%X)\n", (unsigned)port, (unsigned)result);
        return 0;
    }
    printf("0x%X: %s, version %c.%c%c", (unsigned)port, kind_name(kind), (char)major,
           (char)(minor >> 8), (char)(minor & 0xFF));
    if (kind != LUMENIO_KIND_CARD) {
        printf(", number %05X", (unsigned)ident);
    }
    DMXREV(&port, &length, text);
    printf(", \"");
    for (i = 0; i < length; ++i) {
        putchar(text[i] & 0xFF);
    }
    printf("\"\n");

    DMXDRIVE(&port, &parameter, &started);
    if (started != LUMENIO_DRIVE_STARTED) {
        printf("0x%X: output did not start (%d)\n", (unsigned)port, (int)started);
        return 0;
    }
    return 1;
}

int main(int argc, char** argv) {
    int32_t ports[2] = {0x378, 0xD00};
    int32_t levels[CHANNELS];
    int32_t version = 0, sense = 0, flag = 0;
    int ok = 1, frame = 0, i = 0, n = 0;

    for (i = 1; i < argc && i <= 2; ++i) {
        ports[i - 1] = (int32_t)strtol(argv[i], NULL, 0);
    }
    LIBVER(&version);
    printf("lumenio %c%c%c%c\n", (char)(version & 0xFF), (char)((version >> 8) & 0xFF),
           (char)((version >> 16) & 0xFF), (char)((version >> 24) & 0xFF));

    for (n = 0; n < 2; ++n) {
        ok &= bring_up(ports[n]);
    }
    if (!ok) {
        return EXIT_FAILURE;
    }

    /* A real program sends one frame per tick of its own clock; DMXSEND
     * returns once the frame is out. */
    for (frame = 0; frame < FRAMES; ++frame) {
        for (i = 0; i < CHANNELS; ++i) {
            levels[i] = i == frame % CHANNELS ? 255 : 0;
        }
        for (n = 0; n < 2; ++n) {
            DMXSEND(&ports[n], levels);
        }
    }

    /* Timeouts during the frames are kept as sticky error bits. */
    for (n = 0; n < 2; ++n) {
        DMXSENSE(&ports[n], &sense, &flag);
        if (sense != 0) {
            printf("0x%X: error bits 0x%X after the chase\n", (unsigned)ports[n], (unsigned)sense);
            ok = 0;
        }
    }
    if (ok) {
        printf("sent %d frames of %d channels to 0x%X and 0x%X\n", FRAMES, CHANNELS,
               (unsigned)ports[0], (unsigned)ports[1]);
    }
    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
