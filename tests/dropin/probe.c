/*
 * What an application sees of the simulated build's interfaces: for each
 * port named on the command line (decimal), one line with the DMXSENSE
 * result, the DMXIDENT kind, the DMXREV text and the first levels a capture
 * returns.
 *
 *     probe 888 3328    ->  "888 sense=0 kind=3 rev=DMX512 BOX SIMS ... in=1,2,3"
 */
#include <lumenio.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    int i = 0;
    for (i = 1; i < argc; ++i) {
        int32_t port = (int32_t)strtol(argv[i], NULL, 10);
        int32_t count = 512, mode = 0, sense = -1, flag = -1;
        int32_t result = -1, kind = -1, major = 0, minor = 0, ident = 0;
        int32_t length = 0, startCode = 0, levelCount = 0;
        int32_t text[LUMENIO_MAX_REPLY_LENGTH] = {0};
        int32_t levels[LUMENIO_MAX_LEVELS] = {0};
        int32_t n = 0;
        DMXINIT(&port, &count, &mode);
        DMXSENSE(&port, &sense, &flag);
        DMXIDENT(&port, &result, &kind, &major, &minor, &ident);
        DMXREV(&port, &length, text);
        DMXCAPTURE(&port, &startCode, &levelCount, levels);
        printf("%d sense=%d kind=%d rev=", (int)port, (int)sense, (int)kind);
        for (n = 0; n < length && n < LUMENIO_MAX_REPLY_LENGTH; ++n) {
            putchar((int)(text[n] & 0xFF));
        }
        printf(" in=");
        for (n = 0; n < levelCount && n < 8; ++n) {
            printf("%s%d", n > 0 ? "," : "", (int)levels[n]);
        }
        printf("\n");
    }
    return 0;
}
