/*
 * lumenio_sim.h: the extra calls of the simulated-hardware build.
 *
 * liblumenio-sim.so (lumenio-sim.dll on Windows) exports the same twenty
 * functions as the real library, declared in <lumenio.h>, with a simulated
 * box and card behind them instead of the parallel ports and the card window
 * of the machine. An application's test suite loads it in place of the real
 * library and can then look at what the simulated interfaces received through
 * the calls below. Only the simulated build exports them: an application
 * that calls them links against lumenio-sim, not lumenio.
 *
 * Which interfaces exist, and what they answer, is read from the environment
 * when the library is first used (see docs/sim.md):
 *
 *   LUMENIO_SIM_BOXES      boxes at these bases, e.g. "0x378,0x278"
 *                          (default "0x378"; "none" for no box)
 *   LUMENIO_SIM_CARDS      cards at these window numbers, e.g. "0xD00"
 *                          (default "0xD00"; "none" for no card)
 *   LUMENIO_SIM_FAST_LINK  "1": the boxes identify as fast-link boxes and
 *                          run their link that way
 *   LUMENIO_SIM_BOX_ID     five digits: the boxes send an extended
 *                          identification reply carrying this number
 *   LUMENIO_SIM_BOX_VERSION  "M.mm", the version in the boxes' reply
 *                          (default "1.00")
 *   LUMENIO_SIM_INPUT      levels every interface receives on its DMX512
 *                          input, e.g. "0,255,128" (default: none)
 *
 * Unlike the twenty exports, these calls take their arguments by value and
 * return a result. Like them, they are stdcall on 32-bit Windows. All of
 * them may be called from any thread at any time.
 */
#ifndef LUMENIO_SIM_H
#define LUMENIO_SIM_H

#include <lumenio.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Most level bytes a box remembers, the largest frame a box is sent. */
enum { LUMENIO_SIM_BOX_MEMORY = 65536 };

/** Timing modes reported by lumenio_sim_box_timing. */
enum {
    LUMENIO_SIM_TIMING_UNSET = 0,    /**< neither DMXSTANDARD nor DMXRELAX reached it */
    LUMENIO_SIM_TIMING_STANDARD = 1, /**< the last timing command was DMXSTANDARD's */
    LUMENIO_SIM_TIMING_RELAXED = 2   /**< the last timing command was DMXRELAX's */
};

/**
 * Copies the last `count` level bytes that the box at base `port` received
 * (at most LUMENIO_SIM_BOX_MEMORY), oldest first, one per element of
 * `levels`. After a DMXSEND of a channelCount-channel frame, a `count` of
 * channelCount gives exactly that frame. Returns the number of elements
 * written (fewer than `count` when the box has received fewer bytes), or -1
 * when no simulated box is at `port`.
 */
LUMENIO_API int32_t LUMENIO_CALL lumenio_sim_box_levels(int32_t port, int32_t* levels,
                                                        int32_t count);

/** Level bytes the box at `port` has received in all, or -1 without a box. */
LUMENIO_API int64_t LUMENIO_CALL lumenio_sim_box_received(int32_t port);

/** LUMENIO_SIM_TIMING_* of the box at `port`, or -1 without a box. */
LUMENIO_API int32_t LUMENIO_CALL lumenio_sim_box_timing(int32_t port);

/**
 * Copies `count` (at most 512) bytes of the level buffer at window offset
 * `buffer` (0x200: what DMXSEND wrote; 0x400: DMXSEND2) of the card at window
 * number `window` into `levels`. Returns the number written, or -1 when no
 * simulated card is at `window` or `buffer` is neither 0x200 nor 0x400.
 */
LUMENIO_API int32_t LUMENIO_CALL lumenio_sim_card_levels(int32_t window, int32_t buffer,
                                                         int32_t* levels, int32_t count);

/**
 * Sets the frame that the interface at `port` (a box base or a card window
 * number) receives on its DMX512 input from now on: `startCode` and `count`
 * levels (bits 0-7 of each element; at most 512 are kept). A card receives
 * it on both of its inputs. Returns 0, or -1 when nothing simulated is at
 * `port`.
 */
LUMENIO_API int32_t LUMENIO_CALL lumenio_sim_set_input(int32_t port, int32_t startCode,
                                                       const int32_t* levels, int32_t count);

/**
 * Unplugs (`plugged` 0) or plugs back (`plugged` non-zero) the interface at
 * `port`. An unplugged box or card floats: its registers or window read
 * 0xFF and writes are lost, so DMXSENSE reports NOT_RESPONDING. Returns 0,
 * or -1 when nothing simulated is at `port`.
 */
LUMENIO_API int32_t LUMENIO_CALL lumenio_sim_set_plugged(int32_t port, int32_t plugged);

/**
 * Powers every simulated interface off and on and plugs it back in: their
 * registers, card windows and what they received are cleared; the inputs
 * stay as last set. The library's own registrations (DMXINIT) are kept.
 */
LUMENIO_API void LUMENIO_CALL lumenio_sim_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* LUMENIO_SIM_H */
