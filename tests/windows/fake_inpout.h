/*
 * The project's own stand-in for a port-I/O helper DLL of the inpout32
 * family, built as inpout32.dll for the Wine tests. It exports what the
 * family exports (Inp32, Out32, IsInpOutDriverOpen: stdcall, undecorated)
 * and answers with a simulated interface box at 0x378; every other port
 * floats.
 *
 * Environment variable LUMENIO_FAKE_INPOUT_DRIVER: "closed" makes
 * IsInpOutDriverOpen() report 0 (a helper whose kernel driver is not
 * installed or not started); Inp32 then returns 0x00, as garbage a closed
 * driver would return instead of the floating bus's 0xFF. Anything else, or
 * nothing, reports the driver open.
 *
 * The Fake* exports let a test see what the box went through.
 */
#ifndef LUMENIO_TESTS_WINDOWS_FAKE_INPOUT_H
#define LUMENIO_TESTS_WINDOWS_FAKE_INPOUT_H

#include <stdint.h>

#define LUMENIO_FAKE_INPOUT_ENV "LUMENIO_FAKE_INPOUT_DRIVER"

/* The box's input frame, returned to DMXCAPTURE: start code, then
 * FAKE_CAPTURE_LEVELS levels, level i being fakeCaptureLevel(i). */
enum { FAKE_CAPTURE_START_CODE = 0, FAKE_CAPTURE_LEVELS = 24 };
#ifdef __cplusplus
inline constexpr uint8_t fakeCaptureLevel(int i) {
    return static_cast<uint8_t>(0xF0 - 7 * i);
}
#endif

/* Stdcall pointer types of the test exports (resolved with GetProcAddress). */
#if defined(__i386__)
#define FAKE_INPOUT_CALL __stdcall
#else
#define FAKE_INPOUT_CALL
#endif
/** Inp32 and Out32 calls so far. */
typedef uint32_t(FAKE_INPOUT_CALL* FakeInpOutAccessesFn)(void);
/** IsInpOutDriverOpen calls so far. */
typedef uint32_t(FAKE_INPOUT_CALL* FakeInpOutOpenQueriesFn)(void);
/** Copies the box's 512-channel universe (what it received) to `levels`;
 *  returns the level bytes strobed so far. */
typedef uint32_t(FAKE_INPOUT_CALL* FakeBoxUniverseFn)(uint8_t* levels);
/** Copies up to `room` drive parameters the box took; returns how many it
 *  took in all. */
typedef uint32_t(FAKE_INPOUT_CALL* FakeBoxDriveParametersFn)(uint8_t* parameters, uint32_t room);

#endif
