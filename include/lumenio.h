/*
 * lumenio: drive DMX512 interface hardware from a lighting-control program.
 *
 * Two families of interface are served, and every call picks one by its first
 * argument, `port`:
 *
 *   - a parallel-port interface box at one of the printer-port bases 0x378,
 *     0x278 or 0x3BC, driven through the port's Data, Status and Control
 *     registers;
 *   - a memory-mapped interface card, named by its window number: the card's
 *     shared window lies at linear address port * 256 (window 0xD00 is at
 *     0xD0000). Only windows that lie wholly inside the upper memory area
 *     0xA0000-0xFFFFF (window numbers 0xA00-0xFF9) are ever touched; any other
 *     window reads as 0xFF and ignores writes.
 *
 * Calling convention: every function takes every argument by reference, as
 * the address of a 32-bit signed integer or of the first element of an array
 * of them, and returns nothing; results come back through `out` arguments.
 * On 32-bit Windows the functions are stdcall (the callee removes 4 bytes per
 * argument). The library never checks an address: pass a valid one for every
 * argument, also for an `out` argument that a given path leaves unwritten.
 * Arguments that a call does not write keep what the caller put there, so
 * preset `out` variables when you need to tell "not written" from a result.
 *
 * Typical session:
 *
 *     int32_t port = 0x378, count = 512, mode = 0, r, k, maj, min, id;
 *     DMXINIT(&port, &count, &mode);             register, idle the lines
 *     DMXSENSE(&port, &r, &k);                   r & NOT_RESPONDING: absent
 *     DMXIDENT(&port, &r, &k, &maj, &min, &id);  what is it?
 *     DMXDRIVE(&port, &param, &r);               start output (r == 0)
 *     for (;;) DMXSEND(&port, levels);           one frame per call
 *
 * Guards: DMXSENSE, DMXCAPTURE, DMXSEND, DMXSEND2, DMXCAPTURE2 and the four
 * guarded disabled entries each have a busy flag of their own, shared by all
 * interfaces. A call made while another call of the same function is still
 * running returns at once and reads or writes nothing. Nothing else is locked:
 * keep operations on one interface from overlapping.
 *
 * Several interfaces: because the flag is shared, two threads that send to
 * two different interfaces at the same time refuse each other's calls. A
 * refused DMXSEND leaves no trace: the frame is not sent and nothing says
 * so (a box frame holds the flag for as long as its levels take to strobe
 * out). An application that drives more than one interface should make its
 * calls of one guarded function from one thread, one interface after the
 * other, or hold a lock of its own around them so that they never meet.
 * Where they may still meet, a frame that must arrive has to be sent again;
 * a refused DMXSENSE or DMXCAPTURE is seen by an output preset before the
 * call that still holds its preset value.
 *
 * Slots: the library keeps state for three parallel ports and for four card
 * windows. The first three distinct windows registered with DMXINIT take a
 * card slot each, for good, whether or not a card is ever used there: a
 * window registered by mistake (a stray DMXINIT(1), say) still takes one,
 * and pushes the next real card into the fourth, shared slot. Every window
 * beyond the third shares that one slot: its state (online, channel count)
 * is that of the window registered last. Register real cards first, and only
 * those.
 *
 * Timeouts: every wait on the hardware is a poll of at most 2,097,151 reads;
 * every call ends in bounded time, also against hardware that misbehaves.
 * The bound is per wait, not per call: a box that answers every wait only
 * just before the budget runs out makes a call take all its waits' budgets.
 * Most waits per call (reads = waits x 2,097,151; time at ~1 us a read on a
 * real port, ~1.15 us through Linux ppdev):
 *     DMXSENSE (box)                3 waits     6.3e6 reads   6.3 s / 7.2 s
 *     DMXDRIVE (box)                5           1.05e7       10.5 s / 12.1 s
 *     DMXSTANDARD, DMXRELAX (box)   3           6.3e6         6.3 s / 7.2 s
 *     DMXSEND (box)                 channelCount (1 on a fast link):
 *                                   512         1.07e9       18 min / 21 min
 *     DMXCAPTURE (box)              2057        4.3e9        72 min / 83 min
 *     DMXIDENT, DMXREV (box)        517         1.08e9       18 min / 21 min
 *     DMXIDENT (card)               1           2.1e6         2.1 s
 *     DMXINIT, LIBVER, DMXDEMO, the disabled entries and the other card
 *     calls: no wait.
 * A working interface answers within microseconds; these are the times of a
 * failing one. Call the library from a thread of its own where that matters.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef LUMENIO_H
#define LUMENIO_H

#include <stdint.h> /* NOLINT(modernize-deprecated-headers): a C header */

#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define LUMENIO_CALL __stdcall
#else
#define LUMENIO_CALL
#endif

#if defined(LUMENIO_BUILDING_LIBRARY) && !defined(_WIN32)
#define LUMENIO_API __attribute__((visibility("default")))
#else
#define LUMENIO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sticky error bits of an interface, reported by DMXSENSE and, after a failed
 * identification, by DMXIDENT. Only DMXINIT clears them. */
enum {
    /** DMXSEND: the box did not signal ready (Busy) before a level byte; the
     *  rest of that frame was dropped. */
    LINK_SEND_TIMEOUT = 0x04,
    /** DMXSTANDARD, DMXRELAX, DMXREV: the box did not complete the command
     *  handshake. */
    LINK_COMMAND_TIMEOUT = 0x40,
    /** DMXIDENT: the identification request or its reply stalled. */
    LINK_IDENT_FAILED = 0x80,
    /** Bit 8 of DMXSENSE's result: the interface did not answer. Never
     *  stored among the sticky bits. */
    NOT_RESPONDING = 0x100
};

/* Interface kinds reported by DMXIDENT. */
enum {
    LUMENIO_KIND_NONE = 0,       /**< nothing identified */
    LUMENIO_KIND_BOX_SENSED = 1, /**< box that answers sense only, PError low */
    LUMENIO_KIND_BOX_FAST = 2,   /**< box on a fast link, or sensed with PError high */
    LUMENIO_KIND_BOX = 3,        /**< box identified by its reply */
    LUMENIO_KIND_CARD = 4        /**< memory-mapped card identified */
};

/* DMXDRIVE results. */
enum {
    LUMENIO_DRIVE_STARTED = 0, /**< output started (or slot offline) */
    LUMENIO_DRIVE_NO_ACK = 1,  /**< box did not acknowledge the request */
    LUMENIO_DRIVE_NO_TURN = 2  /**< box acknowledged but never turned ready */
};

/* Sizes of the caller's arrays. */
enum {
    /** Levels in one frame: DMXCAPTURE and DMXCAPTURE2 need room for this
     *  many elements; a card frame sends at most this many. */
    LUMENIO_MAX_LEVELS = 512,
    /** Longest identification reply read from a box. DMXREV's revisionText
     *  needs room for this many elements (15 suffice for a card). A box
     *  that sends more is treated as a stalled reply. */
    LUMENIO_MAX_REPLY_LENGTH = 128
};

/** The version value LIBVER writes: its bytes in memory order read "0.12". */
#define LUMENIO_LIBVER_VALUE 0x32312E30 /* NOLINT(cppcoreguidelines-macro-usage) */

/**
 * 1. DMXINIT(port, channelCount, mode): register an interface, or register it
 * again to bring it back online. Clears its sticky error bits. On a box it
 * also puts the control lines into their idle state and clears the fast-link
 * flag; a card's window is not touched, but the window takes one of the
 * three card slots for good (see "Slots" above). A port of 0 is ignored.
 * Parallel ports: every channelCount from 1 to 65535 sends that many levels;
 * 0 or less sends nothing and above 65535 sends 65535.
 * Cards: 1 to 512 send that many levels; 0 or less sends nothing and above
 * 512 sends 512.
 * Opening: the library opens a parallel port on its first access to it. A
 * port it could not reach then (on Linux: no driver loaded, held by another
 * program, no permission) is opened again by each DMXINIT of that base, so
 * registering the box again picks up a driver loaded or a holder gone since;
 * a port that was opened is never opened again.
 */
LUMENIO_API void LUMENIO_CALL DMXINIT(int32_t* port, int32_t* channelCount, int32_t* mode);

/**
 * 2. DMXDRIVE(port, driveParameter, result): start output. The low byte of
 * driveParameter is handed to the interface. result: 0 started (also when
 * the slot is offline, when nothing is done), 1 the box did not acknowledge,
 * 2 the box acknowledged but did not turn ready again. After a successful
 * start DMXSEND transmits on a box.
 */
LUMENIO_API void LUMENIO_CALL DMXDRIVE(int32_t* port, int32_t* driveParameter, int32_t* result);

/**
 * 3. DMXSENSE(port, senseResult, senseFlag): does the interface answer?
 * senseResult: 0 when the slot is offline; the sticky error bits when it
 * answers; NOT_RESPONDING (0x100) alone when the first sense after DMXINIT
 * gets no answer (the interface is then taken offline until DMXINIT); and
 * NOT_RESPONDING | error bits on a later failure (the interface stays
 * online). senseFlag: box: 1 when PError read high during the answer, else 0,
 * written once the box has taken the request; card: 1 when its signature
 * matches. Otherwise not written. Guarded.
 */
LUMENIO_API void LUMENIO_CALL DMXSENSE(int32_t* port, int32_t* senseResult, int32_t* senseFlag);

/**
 * 4. DMXCAPTURE(port, startCode, levelCount, levels): read one frame of input.
 * levels needs room for LUMENIO_MAX_LEVELS elements; only the first
 * levelCount are written on a completed capture. startCode and levelCount are
 * set to 0 first. A box transfer that stalls, or that runs past 512 levels,
 * leaves levelCount 0 and keeps the elements already stored. On a box the
 * output is stopped: call DMXDRIVE before sending again. On a card only bits
 * 0-7 of each stored element are written. Guarded.
 */
LUMENIO_API void LUMENIO_CALL DMXCAPTURE(int32_t* port, int32_t* startCode, int32_t* levelCount,
                                         int32_t* levels);

/**
 * 5. DMXSEND(port, levels): send one frame, the low byte of each of the
 * interface's channelCount elements. On a box only after DMXDRIVE (or
 * DMXINIT with mode 1); a box that stops signalling ready sets
 * LINK_SEND_TIMEOUT and the rest of the frame is dropped. On a card the levels
 * go to the level buffer at window offset 0x200. Guarded.
 */
LUMENIO_API void LUMENIO_CALL DMXSEND(int32_t* port, int32_t* levels);

/** 6. Disabled: accepted and ignored; 11 arguments, none touched. */
LUMENIO_API void LUMENIO_CALL DMXPTCSND(int32_t* a1, int32_t* a2, int32_t* a3, int32_t* a4,
                                        int32_t* a5, int32_t* a6, int32_t* a7, int32_t* a8,
                                        int32_t* a9, int32_t* a10, int32_t* a11);

/** 7. Disabled: accepted and ignored; 4 arguments, none touched. */
LUMENIO_API void LUMENIO_CALL DMXDELTACAP(int32_t* a1, int32_t* a2, int32_t* a3, int32_t* a4);

/**
 * 8. DMXIDENT(port, result, interfaceKind, versionMajor, versionMinor,
 * identNumber): identify the interface. Test interfaceKind: it is
 * LUMENIO_KIND_NONE whenever nothing was identified.
 *  - Box: result 0 when its reply was read; the sticky error bits
 *    (LINK_IDENT_FAILED among them) when the request or the reply stalled; the
 *    DMXSENSE result when the box did not take the request (the sense runs
 *    without DMXSENSE's guard, so another thread's DMXSENSE never refuses it),
 *    in which case a
 *    box that answers the sense is reported as LUMENIO_KIND_BOX_SENSED or
 *    LUMENIO_KIND_BOX_FAST (by its PError line), with versions 0, and is
 *    switched to the fast link. A box whose reply marks it as fast-link is
 *    switched to the fast link too. identNumber holds five 4-bit digits from
 *    an extended reply. Outputs of a reply that ends early keep the caller's
 *    values.
 *  - Card: result 0 in every case; LUMENIO_KIND_CARD when identified, else all
 *    outputs 0 and the card is taken offline until DMXINIT.
 * versionMajor: one character code; versionMinor: two, the first in bits 8-15.
 * A box writes versionMinor a byte at a time, bits 8-15 and bits 0-7 as the
 * reply's positions 28 and 29 arrive: bits 16-31 keep the caller's value, so
 * preset the variable to 0 to read it as a number. A card (and every path
 * that writes 0) writes the whole variable.
 */
LUMENIO_API void LUMENIO_CALL DMXIDENT(int32_t* port, int32_t* result, int32_t* interfaceKind,
                                       int32_t* versionMajor, int32_t* versionMinor,
                                       int32_t* identNumber);

/**
 * 9. DMXREV(port, textLength, revisionText): the interface's identification
 * text, one character code per element. revisionText needs room for
 * LUMENIO_MAX_REPLY_LENGTH elements (15 for a card). textLength is 0 when no
 * complete text was obtained. On a card only bits 0-7 of each element are
 * written.
 */
LUMENIO_API void LUMENIO_CALL DMXREV(int32_t* port, int32_t* textLength, int32_t* revisionText);

/** 10. LIBVER(libraryVersion): writes LUMENIO_LIBVER_VALUE, the text "0.12". */
LUMENIO_API void LUMENIO_CALL LIBVER(int32_t* libraryVersion);

/**
 * 11. DMXSTANDARD(port): select standard timing. A box on a fast link is sent
 * nothing; a failed handshake sets LINK_COMMAND_TIMEOUT. On a card the four
 * timing bytes are written whether or not a card is registered there.
 */
LUMENIO_API void LUMENIO_CALL DMXSTANDARD(int32_t* port);

/** 12. DMXRELAX(port): select relaxed timing; otherwise as DMXSTANDARD. */
LUMENIO_API void LUMENIO_CALL DMXRELAX(int32_t* port);

/** 13. Disabled: accepted and ignored; 20 arguments, none touched. */
LUMENIO_API void LUMENIO_CALL DMXPTCHSD(int32_t* a1, int32_t* a2, int32_t* a3, int32_t* a4,
                                        int32_t* a5, int32_t* a6, int32_t* a7, int32_t* a8,
                                        int32_t* a9, int32_t* a10, int32_t* a11, int32_t* a12,
                                        int32_t* a13, int32_t* a14, int32_t* a15, int32_t* a16,
                                        int32_t* a17, int32_t* a18, int32_t* a19, int32_t* a20);

/**
 * 14. DMXDRIVE2(port, driveParameter, result): cards only; post the card's
 * second start request. For a parallel-port base nothing is written, result
 * included.
 */
LUMENIO_API void LUMENIO_CALL DMXDRIVE2(int32_t* port, int32_t* driveParameter, int32_t* result);

/** 15. DMXSEND2(port, levels): cards only; levels go to the buffer at 0x400. Guarded. */
LUMENIO_API void LUMENIO_CALL DMXSEND2(int32_t* port, int32_t* levels);

/** 16. Disabled: accepted and ignored; 11 arguments, none touched. */
LUMENIO_API void LUMENIO_CALL DMXPTCSND2(int32_t* a1, int32_t* a2, int32_t* a3, int32_t* a4,
                                         int32_t* a5, int32_t* a6, int32_t* a7, int32_t* a8,
                                         int32_t* a9, int32_t* a10, int32_t* a11);

/** 17. Disabled: accepted and ignored; 20 arguments, none touched. */
LUMENIO_API void LUMENIO_CALL DMXPTCHSD2(int32_t* a1, int32_t* a2, int32_t* a3, int32_t* a4,
                                         int32_t* a5, int32_t* a6, int32_t* a7, int32_t* a8,
                                         int32_t* a9, int32_t* a10, int32_t* a11, int32_t* a12,
                                         int32_t* a13, int32_t* a14, int32_t* a15, int32_t* a16,
                                         int32_t* a17, int32_t* a18, int32_t* a19, int32_t* a20);

/**
 * 18. DMXCAPTURE2(port, startCode, levelCount, levels): cards only; read the
 * frame in the level buffer at 0x200 (startCode is always 0). For a
 * parallel-port base nothing is written. Guarded.
 */
LUMENIO_API void LUMENIO_CALL DMXCAPTURE2(int32_t* port, int32_t* startCode, int32_t* levelCount,
                                          int32_t* levels);

/** 19. Disabled: accepted and ignored; 4 arguments, none touched. */
LUMENIO_API void LUMENIO_CALL DMXDELTACAP2(int32_t* a1, int32_t* a2, int32_t* a3, int32_t* a4);

/**
 * 20. DMXDEMO(port): take a card interface offline until DMXINIT. A window
 * number that no card slot holds takes the shared overflow slot offline. A
 * parallel-port base or 0 changes nothing.
 */
LUMENIO_API void LUMENIO_CALL DMXDEMO(int32_t* port);

#ifdef __cplusplus
}
#endif

#endif /* LUMENIO_H */
