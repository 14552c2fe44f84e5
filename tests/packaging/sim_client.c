/*
 * A C test linked directly against the simulated build (pkg-config
 * lumenio-sim): sends a frame to the simulated box and card and checks,
 * through <lumenio_sim.h>, that each received exactly that frame.
 */
#include <lumenio_sim.h>

#include <stdio.h>

enum { CHANNELS = 16 };

static int same(const int32_t* a, const int32_t* b, int32_t n) {
    int32_t i;
    for (i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return 0;
        }
    }
    return 1;
}

int main(void) {
    int32_t ports[2] = {0x378, 0xD00};
    int32_t channels = CHANNELS, mode = 0, parameter = 0, started = -1;
    int32_t sent[CHANNELS], got[CHANNELS];
    int32_t i, n;
    int failures = 0;

    for (i = 0; i < CHANNELS; ++i) {
        sent[i] = (i * 37) & 0xFF;
    }
    for (n = 0; n < 2; ++n) {
        DMXINIT(&ports[n], &channels, &mode);
        DMXDRIVE(&ports[n], &parameter, &started);
        DMXSEND(&ports[n], sent);
    }
    if (lumenio_sim_box_levels(ports[0], got, CHANNELS) != CHANNELS || !same(sent, got, CHANNELS)) {
        printf("box 0x378 did not receive the frame\n");
        ++failures;
    }
    if (lumenio_sim_card_levels(ports[1], 0x200, got, CHANNELS) != CHANNELS ||
        !same(sent, got, CHANNELS)) {
        printf("card 0xD00 did not receive the frame\n");
        ++failures;
    }
    if (lumenio_sim_box_received(0x278) != -1) {
        printf("a box at 0x278 is simulated, though none was asked for\n");
        ++failures;
    }
    if (failures == 0) {
        printf("simulated box and card received the frame\n");
    }
    return failures == 0 ? 0 : 1;
}
