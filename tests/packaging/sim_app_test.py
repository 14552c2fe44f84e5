#!/usr/bin/env python3
"""An application's test suite against the simulated build.

What an application that drives lumenio through ctypes would write: it loads
the library by its real name, with LD_LIBRARY_PATH pointing at the drop-in
directory of the simulated build, so the program under test is unchanged.
The same library handle then offers the calls of lumenio_sim.h, through
which the test sees what the simulated box and card received.

    LD_LIBRARY_PATH=<prefix>/lib/lumenio-sim python3 sim_app_test.py

The simulated interfaces are the defaults: a box at 0x378 and a card at
window 0xD00. The library's registrations live as long as the process, so
every case registers its interface again with DMXINIT, as an application
does to bring an interface back.
"""
import ctypes
import os
import unittest

Int = ctypes.c_int32
IntRef = ctypes.POINTER(Int)
BOX, CARD = 0x378, 0xD00
NOT_RESPONDING = 0x100
KIND_BOX, KIND_CARD = 3, 4

lib = ctypes.CDLL(os.environ.get("LUMENIO_LIBRARY", "liblumenio.so.0"))
for name, count in {"DMXINIT": 3, "DMXDRIVE": 3, "DMXSENSE": 3, "DMXCAPTURE": 4,
                    "DMXSEND": 2, "DMXIDENT": 6, "DMXREV": 3, "DMXRELAX": 1,
                    "DMXSTANDARD": 1, "DMXSEND2": 2}.items():
    getattr(lib, name).argtypes = [IntRef] * count
    getattr(lib, name).restype = None
lib.lumenio_sim_box_levels.argtypes = [Int, IntRef, Int]
lib.lumenio_sim_box_levels.restype = Int
lib.lumenio_sim_box_received.argtypes = [Int]
lib.lumenio_sim_box_received.restype = ctypes.c_int64
lib.lumenio_sim_box_timing.argtypes = [Int]
lib.lumenio_sim_box_timing.restype = Int
lib.lumenio_sim_card_levels.argtypes = [Int, Int, IntRef, Int]
lib.lumenio_sim_card_levels.restype = Int
lib.lumenio_sim_set_input.argtypes = [Int, Int, IntRef, Int]
lib.lumenio_sim_set_input.restype = Int
lib.lumenio_sim_set_plugged.argtypes = [Int, Int]
lib.lumenio_sim_set_plugged.restype = Int
lib.lumenio_sim_reset.argtypes = []
lib.lumenio_sim_reset.restype = None


def ref(value):
    return ctypes.byref(Int(value))


def array(values, size=None):
    out = (Int * (size or len(values)))()
    for i, value in enumerate(values):
        out[i] = value
    return out


def start(port, channels):
    """DMXINIT, DMXSENSE and DMXDRIVE; returns the sense result."""
    sense, flag, result = Int(-1), Int(-1), Int(-1)
    lib.DMXINIT(ref(port), ref(channels), ref(0))
    lib.DMXSENSE(ref(port), ctypes.byref(sense), ctypes.byref(flag))
    lib.DMXDRIVE(ref(port), ref(0), ctypes.byref(result))
    return sense.value


def sense(port):
    result, flag = Int(-1), Int(-1)
    lib.DMXSENSE(ref(port), ctypes.byref(result), ctypes.byref(flag))
    return result.value


def box_frame(count):
    out = (Int * count)()
    return list(out[:lib.lumenio_sim_box_levels(BOX, out, count)])


class SimulatedInterfaces(unittest.TestCase):
    def setUp(self):
        lib.lumenio_sim_reset()

    def test_box_receives_each_frame_in_order(self):
        self.assertEqual(start(BOX, 8), 0)
        frames = [[(frame * 8 + i) % 256 for i in range(8)] for frame in range(3)]
        for frame in frames:
            lib.DMXSEND(ref(BOX), array(frame))
        self.assertEqual(lib.lumenio_sim_box_received(BOX), 24)
        self.assertEqual(box_frame(24), frames[0] + frames[1] + frames[2])
        self.assertEqual(box_frame(8), frames[2])

    def test_only_the_low_byte_of_a_level_is_sent(self):
        start(BOX, 3)
        lib.DMXSEND(ref(BOX), array([0x1FF, -1, 0x180]))
        self.assertEqual(box_frame(3), [0xFF, 0xFF, 0x80])

    def test_card_buffers_hold_the_frames_of_both_sends(self):
        self.assertEqual(start(CARD, 4), 0)
        lib.DMXSEND(ref(CARD), array([1, 2, 3, 4]))
        lib.DMXSEND2(ref(CARD), array([5, 6, 7, 8]))
        for buffer, expected in ((0x200, [1, 2, 3, 4]), (0x400, [5, 6, 7, 8])):
            out = (Int * 4)()
            self.assertEqual(lib.lumenio_sim_card_levels(CARD, buffer, out, 4), 4)
            self.assertEqual(list(out), expected)

    def test_identification_of_both_kinds(self):
        for port, kind in ((BOX, KIND_BOX), (CARD, KIND_CARD)):
            with self.subTest(port=hex(port)):
                start(port, 1)
                result, got = Int(-1), Int(-1)
                lib.DMXIDENT(ref(port), ctypes.byref(result), ctypes.byref(got),
                             ref(0), ref(0), ref(0))
                self.assertEqual((result.value, got.value), (0, kind))

    def test_unplugged_interface_is_not_responding_until_plugged_back(self):
        for port in (BOX, CARD):
            with self.subTest(port=hex(port)):
                self.assertEqual(start(port, 1), 0)
                lib.lumenio_sim_set_plugged(port, 0)
                self.assertTrue(sense(port) & NOT_RESPONDING)
                lib.lumenio_sim_set_plugged(port, 1)
                self.assertEqual(sense(port), 0)

    def test_first_sense_of_an_unplugged_box_takes_it_offline(self):
        lib.lumenio_sim_set_plugged(BOX, 0)
        self.assertEqual(start(BOX, 4), NOT_RESPONDING)
        lib.lumenio_sim_set_plugged(BOX, 1)
        lib.DMXSEND(ref(BOX), array([9, 9, 9, 9]))
        self.assertEqual(lib.lumenio_sim_box_received(BOX), 0)

    def test_capture_returns_the_input_frame(self):
        for port in (BOX, CARD):
            with self.subTest(port=hex(port)):
                start(port, 4)
                self.assertEqual(lib.lumenio_sim_set_input(port, 0x17, array([10, 20, 30]), 3), 0)
                code, count, levels = Int(-1), Int(-1), (Int * 512)()
                lib.DMXCAPTURE(ref(port), ctypes.byref(code), ctypes.byref(count), levels)
                self.assertEqual((code.value, count.value, list(levels[:3])),
                                 (0x17, 3, [10, 20, 30]))

    def test_timing_commands_reach_the_box(self):
        start(BOX, 1)
        for call, timing in ((lib.DMXRELAX, 2), (lib.DMXSTANDARD, 1)):
            call(ref(BOX))
            self.assertEqual(lib.lumenio_sim_box_timing(BOX), timing)

    def test_calls_for_an_interface_not_simulated_fail(self):
        out = (Int * 1)()
        self.assertEqual(lib.lumenio_sim_box_levels(0x278, out, 1), -1)
        self.assertEqual(lib.lumenio_sim_card_levels(0xE00, 0x200, out, 1), -1)
        self.assertEqual(lib.lumenio_sim_card_levels(CARD, 0x300, out, 1), -1)
        self.assertEqual(lib.lumenio_sim_set_plugged(0x3BC, 0), -1)


if __name__ == "__main__":
    unittest.main()
