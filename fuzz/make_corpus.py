#!/usr/bin/env python3
"""Writes the seed corpus of lumenio-fuzz-exports into fuzz/corpus/.

Each seed is the length of its calls section (two bytes, high first), the
sequence of export calls, and the hardware's answers. The encoding is the one
exports_fuzz.cpp parses:

  call:   code byte (ordinal = code % 24 + 1, 21-24 mean DMXINIT; bit 7: a
          nested call follows the arguments, run at access number nestAt)
          port byte (index into the harness's port table; 15: 4 raw bytes)
          DMXINIT: count byte, mode byte;  DMXDRIVE/DMXDRIVE2: 2 bytes
          captures and DMXREV: 1 byte that seeds the caller's array
  answers: per Status run a value and a length byte: below 0xE0 it holds for
          (low three bits + 1) reads, 0xE0-0xE3 for budget - 2 .. budget + 1
          reads (answers at the budget's edge), 0xF0-0xF7 for 1/8 .. 8/8 of
          the budget (slow answers), 0xF8 and above until the core makes
          another access (a stall: the wait times out), at most four per seam.

The seeds are a starting point: fuzz/corpus/ holds them merged with what
fuzz runs found (scripts/fuzz-merge keeps only inputs that add coverage).
"""
import os

PORTS = {0x378: 0, 0x278: 1, 0x3BC: 2, 0xD00: 3, 0xE00: 4, 0xF00: 5, 0xC80: 6,
         0xA00: 7, 0xFF9: 8, 0xFFA: 9, 0: 10, -1: 11, 0x9FF: 12, 0x379: 13, 0xC00: 14}
COUNTS = {0: 0, 1: 1, 2: 2, 3: 3, 24: 4, 512: 5, 513: 6, -1: 7, 0xFFFF: 8}
ORD = dict(DMXINIT=1, DMXDRIVE=2, DMXSENSE=3, DMXCAPTURE=4, DMXSEND=5, DMXPTCSND=6,
           DMXDELTACAP=7, DMXIDENT=8, DMXREV=9, LIBVER=10, DMXSTANDARD=11, DMXRELAX=12,
           DMXPTCHSD=13, DMXDRIVE2=14, DMXSEND2=15, DMXPTCSND2=16, DMXPTCHSD2=17,
           DMXCAPTURE2=18, DMXDELTACAP2=19, DMXDEMO=20)


def code_for(ordinal, nested=False):
    for c in range(256):
        if c % 24 + 1 == ordinal and bool(c & 0x80) == nested:
            return c
    raise ValueError(ordinal)


def call(name, port, count=24, mode=1, param=0x1FF, seed=0x33, nest=None):
    ordinal = ORD[name]
    out = [code_for(ordinal, nest is not None), PORTS[port]]
    if ordinal == 1:
        out += [COUNTS[count], mode]
    elif ordinal in (2, 14):
        out += [param >> 8, param & 0xFF]
    elif ordinal in (4, 9, 18):
        out += [seed]
    if nest is not None:
        at, inner = nest
        out += [at - 1] + inner
    return out


def answers(runs):
    """Status runs (value, length code); a window read takes one byte."""
    data = []
    for value, length in runs:
        data += [value, length]
    return data


def seed(calls, answer_bytes=()):
    return [len(calls) >> 8, len(calls) & 0xFF] + list(calls) + list(answer_bytes)


def nibble_status(n):
    """Status lines carrying nibble n, nAck 0."""
    return ((0x08 if n & 1 else 0) | (0x10 if n & 2 else 0) | (0x20 if n & 4 else 0) |
            (0 if n & 8 else 0x80))


def nibble_byte(b, last):
    """Status runs of one nibble-mode byte: each nibble held for the wait and
    the sample, each release for its wait, then the end mark."""
    return [(nibble_status(b & 0x0F), 1), (0xC0, 0), (nibble_status(b >> 4), 1), (0xC0, 0),
            (0xC8 if last else 0xC0, 0)]


def reply(text):
    runs = []
    for i, ch in enumerate(text):
        runs += nibble_byte(ord(ch), i + 1 == len(text))
    return runs


REQUEST_AND_TURN = [(0xC8, 0), (0x88, 0), (0xC8, 0), (0x48, 0), (0xC8, 0)]

BOX = 0x378
SEEDS = {
    "box-session": seed(sum([
        call("DMXINIT", BOX, 24, 0), call("DMXSENSE", BOX), call("DMXIDENT", BOX),
        call("DMXDRIVE", BOX), call("DMXSEND", BOX), call("DMXSTANDARD", BOX),
        call("DMXRELAX", BOX), call("DMXCAPTURE", BOX), call("DMXREV", BOX),
        call("DMXDRIVE", BOX), call("DMXSEND", BOX)], [])),
    "box-fast-reply": seed(sum([
        call("DMXINIT", 0x278, 3, 1), call("DMXIDENT", 0x278), call("DMXSEND", 0x278),
        call("DMXCAPTURE", 0x278)], []), answers(
        [(0xC8, 0), (0x88, 0), (0xC8, 0), (0x48, 0), (0xC8, 0)] +
        [(0x10, 1), (0xC0, 0), (0xA8, 1), (0xC0, 0), (0xC0, 0)] * 30 +
        [(0x10, 1), (0xC0, 0), (0xA8, 1), (0xC0, 0), (0xC8, 0)])),
    "box-timeout": seed(sum([
        call("DMXINIT", 0x3BC, 512, 1), call("DMXSEND", 0x3BC), call("DMXSENSE", 0x3BC)], []),
        answers([(0x00, 0xFF)])),
    "box-long-frame": seed(call("DMXINIT", BOX, 0xFFFF, 1) + call("DMXSEND", BOX)),
    "cards": seed(sum([
        call("DMXINIT", 0xD00, 512, 1), call("DMXINIT", 0xE00, 513, 0),
        call("DMXINIT", 0xF00, 1, 0), call("DMXINIT", 0xC80, 24, 0),
        call("DMXINIT", 0xC00, -1, 0), call("DMXSENSE", 0xD00), call("DMXIDENT", 0xD00),
        call("DMXDRIVE", 0xD00), call("DMXDRIVE2", 0xE00), call("DMXSEND", 0xD00),
        call("DMXSEND2", 0xE00), call("DMXCAPTURE", 0xD00), call("DMXCAPTURE2", 0xE00),
        call("DMXREV", 0xF00), call("DMXSTANDARD", 0xC80), call("DMXRELAX", 0xA00),
        call("DMXDEMO", 0xC80), call("DMXSEND", 0xC00), call("DMXSEND", 0xFFA)], [])),
    "card-stuck-request": seed(call("DMXINIT", 0xE00, 24, 0) + call("DMXIDENT", 0xE00),
                               [0x00] * 6 + [0xF8]),
    "odd-ports": seed(sum([
        call("DMXINIT", 0, 24, 1), call("DMXSEND", 0), call("DMXINIT", -1, 24, 1),
        call("DMXSEND", -1), call("DMXINIT", 0xFFA, 512, 1), call("DMXCAPTURE", 0xFFA),
        call("DMXDEMO", BOX), call("DMXINIT", 0x379, 3, 1), call("DMXSENSE", 0x379)], [])),
    "nested-guards": seed(sum([
        call("DMXINIT", BOX, 24, 1), call("DMXINIT", 0xD00, 24, 1),
        call("DMXSEND", BOX, nest=(3, call("DMXSEND", 0xD00))),
        call("DMXSENSE", BOX, nest=(2, call("DMXSENSE", 0xD00))),
        call("DMXSENSE", BOX, nest=(2, call("DMXIDENT", BOX))),
        call("DMXCAPTURE", BOX, nest=(4, call("DMXCAPTURE", 0xD00))),
        call("DMXSEND", BOX, nest=(1, call("DMXINIT", BOX, 3, 1)))], [])),
    # A short reply (a space at position 10): no ident number, a normal link.
    "box-short-reply": seed(sum([
        call("DMXINIT", BOX, 24, 1), call("DMXIDENT", BOX), call("DMXREV", BOX)], []),
        answers(REQUEST_AND_TURN + reply("DMX512 BOX SIMS ID 00000 V1.00") +
                REQUEST_AND_TURN + reply("DMX512 BOX SIMS ID 00000 V1.00"))),
    # Answers at the budget's edge and slow ones within it, and two timeouts
    # on one seam in one input.
    "box-budget-edges": seed(sum([
        call("DMXINIT", BOX, 3, 1), call("DMXSEND", BOX), call("DMXSEND", BOX),
        call("DMXSEND", BOX), call("DMXSEND", BOX), call("DMXCAPTURE", BOX)], []),
        answers([(0x00, 0xE1), (0xC8, 0), (0x00, 0xF3), (0xC8, 0), (0x00, 0xE0), (0xC8, 0),
                 (0x00, 0xE2), (0x00, 0xF8), (0x00, 0xF8)] + REQUEST_AND_TURN +
                [(0xC8, 0)] + nibble_byte(0x00, False) + nibble_byte(0x5A, True))),
    "disabled": seed(sum([call(n, BOX) for n in ("DMXPTCSND", "DMXDELTACAP", "DMXPTCHSD",
                                                   "DMXPTCSND2", "DMXPTCHSD2", "DMXDELTACAP2",
                                                   "LIBVER")], [])),
}


def main():
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(here, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(here, name), "wb") as f:
            f.write(bytes(b & 0xFF for b in data))


if __name__ == "__main__":
    main()
