#!/usr/bin/env python3
"""chase: a lumenio session from Python through ctypes.

Loads the shared library by name and calls its exports the way legacy
applications do: every argument is passed by reference, as the address of a
32-bit integer or of an array of them, and results come back through those
addresses.

    python3 chase.py [box-base [card-window]]     (defaults 0x378 and 0xD00)

The library is found like any shared library (LD_LIBRARY_PATH on Linux, the
DLL search path on Windows); LUMENIO_LIBRARY names a file to load instead.
Without hardware, run it against the simulated build:

    LD_LIBRARY_PATH=/usr/lib/lumenio-sim python3 chase.py
"""
import ctypes
import os
import sys

CHANNELS = 24
FRAMES = 48
MAX_REPLY_LENGTH = 128
NOT_RESPONDING = 0x100
KINDS = {0: "unidentified", 1: "box (answers sense only)", 2: "box on a fast link",
         3: "box", 4: "card"}

Int = ctypes.c_int32
IntRef = ctypes.POINTER(ctypes.c_int32)

# Each export with its number of by-reference arguments.
EXPORTS = {
    "DMXINIT": 3, "DMXDRIVE": 3, "DMXSENSE": 3, "DMXCAPTURE": 4, "DMXSEND": 2,
    "DMXPTCSND": 11, "DMXDELTACAP": 4, "DMXIDENT": 6, "DMXREV": 3, "LIBVER": 1,
    "DMXSTANDARD": 1, "DMXRELAX": 1, "DMXPTCHSD": 20, "DMXDRIVE2": 3, "DMXSEND2": 2,
    "DMXPTCSND2": 11, "DMXPTCHSD2": 20, "DMXCAPTURE2": 4, "DMXDELTACAP2": 4, "DMXDEMO": 1,
}


def load():
    """The library with its twenty exports declared."""
    if os.name == "nt":
        # stdcall on 32-bit Windows; WinDLL is the plain convention on 64-bit.
        lib = ctypes.WinDLL(os.environ.get("LUMENIO_LIBRARY", "lumenio.dll"))
    else:
        lib = ctypes.CDLL(os.environ.get("LUMENIO_LIBRARY", "liblumenio.so.0"))
    for name, count in EXPORTS.items():
        function = getattr(lib, name)
        function.argtypes = [IntRef] * count
        function.restype = None
    return lib


def bring_up(lib, port):
    """Registers, senses, identifies and starts the interface at `port`."""
    port = Int(port)
    lib.DMXINIT(ctypes.byref(port), ctypes.byref(Int(CHANNELS)), ctypes.byref(Int(0)))

    sense, flag = Int(0), Int(0)
    lib.DMXSENSE(ctypes.byref(port), ctypes.byref(sense), ctypes.byref(flag))
    if sense.value & NOT_RESPONDING:
        print(f"0x{port.value:X}: not responding")
        return False

    result, kind = Int(-1), Int(0)
    major, minor, number = Int(0), Int(0), Int(0)
    lib.DMXIDENT(ctypes.byref(port), ctypes.byref(result), ctypes.byref(kind),
                 ctypes.byref(major), ctypes.byref(minor), ctypes.byref(number))
    # result 0 and no kind: an offline slot, or a card that failed its checks.
    if result.value != 0 or kind.value == 0:
        print(f"0x{port.value:X}: identification failed (0x{result.value:X})")
        return False
    length, text = Int(0), (Int * MAX_REPLY_LENGTH)()
    lib.DMXREV(ctypes.byref(port), ctypes.byref(length), text)
    reply = "".join(chr(text[i] & 0xFF) for i in range(length.value))
    version = f"{chr(major.value)}.{chr(minor.value >> 8)}{chr(minor.value & 0xFF)}"
    print(f"0x{port.value:X}: {KINDS.get(kind.value, kind.value)}, version {version}, "
          f"\"{reply}\"")

    started = Int(-1)
    lib.DMXDRIVE(ctypes.byref(port), ctypes.byref(Int(0)), ctypes.byref(started))
    if started.value != 0:
        print(f"0x{port.value:X}: output did not start ({started.value})")
        return False
    return True


def main(argv):
    ports = [0x378, 0xD00]
    for i, arg in enumerate(argv[1:3]):
        ports[i] = int(arg, 0)
    lib = load()

    version = Int(0)
    lib.LIBVER(ctypes.byref(version))
    print("lumenio", version.value.to_bytes(4, "little").decode("ascii"))

    if not all([bring_up(lib, port) for port in ports]):
        return 1

    levels = (Int * CHANNELS)()
    for frame in range(FRAMES):
        for i in range(CHANNELS):
            levels[i] = 255 if i == frame % CHANNELS else 0
        for port in ports:
            lib.DMXSEND(ctypes.byref(Int(port)), levels)

    ok = True
    for port in ports:
        sense, flag = Int(0), Int(0)
        lib.DMXSENSE(ctypes.byref(Int(port)), ctypes.byref(sense), ctypes.byref(flag))
        if sense.value != 0:
            print(f"0x{port:X}: error bits 0x{sense.value:X} after the chase")
            ok = False
    if ok:
        print(f"sent {FRAMES} frames of {CHANNELS} channels to "
              + " and ".join(f"0x{port:X}" for port in ports))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
