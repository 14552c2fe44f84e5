#!/usr/bin/env python3
"""`lumenio trace --vcd` and `--svg` read by the programs people use.

    waveform_check.py TOOL              check (ctest runs this)
    waveform_check.py TOOL --update     rewrite the README's pictures

- sigrok-cli reads the dump of a DMXSEND and its `parallel` decoder, clocked
  on the falling edge of nStrobe, gives the levels sent; clocked on nAck with
  nError, Select, PError and Busy as data it gives the nibbles of the box's
  identification reply (DMXREV), which only come out right with the cable's
  polarity (Busy inverted against Status bit 7).
- every picture is well-formed XML whose rows are the lines named, and
  rsvg-convert renders it.
- the pictures in docs/images are what the tool draws today.

Needs sigrok-cli and rsvg-convert (scripts/packages.d/waveform.txt): without
them it skips (exit 77), or fails when CI=true.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

SKIP = 77
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LEVELS = [0x00, 0x5A, 0xFF, 0x81, 0x10, 0xC3]
LINK_ROWS = ["D0-D7", "nStrobe", "nAutoFd", "nInit", "nSelectIn",
             "nAck", "Busy", "PError", "Select", "nError"]
SVG = "{http://www.w3.org/2000/svg}"

# The README's pictures and the trace that draws each.
PICTURES = {
    "docs/images/trace-dmxsend.svg":
        ["trace", "DMXSEND", "--sim", "--channels", "4", "--levels", "255,90,16,0"],
    "docs/images/trace-dmxident.svg": ["trace", "DMXIDENT", "--sim"],
}

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def tool(binary, *args):
    return subprocess.run([binary, *args], capture_output=True, text=True, timeout=60)


def sigrok_items(vcd, decoder):
    """The `parallel` decoder's items over a dump, as numbers."""
    r = subprocess.run(["sigrok-cli", "-I", "vcd", "-i", vcd, "-P", decoder,
                        "-A", "parallel=items"], capture_output=True, text=True, timeout=60)
    # Debian 12's libsigrokdecode aborts while Python shuts down, after every
    # annotation is written ("Fatal Python error: bool_dealloc"); anything
    # else is a failure.
    if r.returncode != 0 and not (r.returncode == -6 and "bool_dealloc" in r.stderr):
        check(False, f"sigrok-cli {decoder}: exit {r.returncode}: {r.stderr.strip()}")
        return []
    return [int(line.split(": ", 1)[1], 16) for line in r.stdout.splitlines()
            if line.startswith("parallel-1: ")]


def dumps(binary, work):
    send = os.path.join(work, "send.vcd")
    r = tool(binary, "trace", "DMXSEND", "--sim", "--channels", str(len(LEVELS)),
             "--levels", ",".join(str(v) for v in LEVELS), "--vcd", send)
    check(r.returncode == 0, f"trace DMXSEND --vcd exits 0 ({r.returncode}: {r.stderr.strip()})")
    data = ":".join(f"d{i}=D{i}" for i in range(8))
    items = sigrok_items(send, f"parallel:clk=nStrobe:{data}:clock_edge=falling")
    # The decoder ends an item at the next clock edge: the last strobe of a
    # dump has none, so its byte is not reported.
    check(items == LEVELS[:-1], f"sigrok decodes the strobed bytes {items} as the levels {LEVELS}")

    rev = os.path.join(work, "rev.vcd")
    r = tool(binary, "trace", "DMXREV", "--sim", "--json", "--vcd", rev)
    check(r.returncode == 0, f"trace DMXREV --vcd exits 0 ({r.returncode}: {r.stderr.strip()})")
    text = json.loads(r.stdout)["result"]["text"]
    nibbles = sigrok_items(
        rev, "parallel:clk=nAck:d0=nError:d1=Select:d2=PError:d3=Busy:clock_edge=falling")
    # The first fall of nAck takes the request; then two nibbles per byte, low
    # first. The last byte's high nibble is the one the decoder never ends.
    reply = bytes(nibbles[i] | nibbles[i + 1] << 4 for i in range(1, len(nibbles) - 1, 2))
    check(len(text) > 1 and reply == text.encode()[:-1],
          f"sigrok decodes the nibble-mode reply {reply!r} as the revision text {text!r}")


def rows_of(path):
    root = ET.parse(path).getroot()
    return [g.get("id")[4:] for g in root.iter(SVG + "g")
            if (g.get("id") or "").startswith("row-")]


def render(path, work):
    png = os.path.join(work, os.path.basename(path) + ".png")
    r = subprocess.run(["rsvg-convert", path, "-o", png], capture_output=True, text=True,
                       timeout=60)
    with open(png, "rb") as f:
        magic = f.read(8) if r.returncode == 0 else b""
    check(r.returncode == 0 and magic == b"\x89PNG\r\n\x1a\n",
          f"rsvg-convert renders {os.path.basename(path)} ({r.stderr.strip()})")


def pictures(binary, work):
    cases = [
        ("send.svg", ["trace", "DMXSEND", "--sim", "--levels", "1,2,3"], LINK_ROWS),
        ("ident.svg", ["trace", "DMXIDENT", "--sim"], LINK_ROWS + ["reply"]),
        ("timeout.svg", ["trace", "DMXSTANDARD", "--sim", "--fault", "never-acknowledges"],
         LINK_ROWS),
        ("card.svg", ["trace", "DMXSEND", "--sim", "--port", "0xD00"], ["window"]),
    ]
    for name, args, rows in cases:
        path = os.path.join(work, name)
        r = tool(binary, *args, "--svg", path)
        check(r.returncode in (0, 1) and os.path.exists(path),
              f"{' '.join(args)} --svg writes a picture ({r.returncode}: {r.stderr.strip()})")
        if not os.path.exists(path):
            continue
        try:
            found = rows_of(path)
        except ET.ParseError as e:
            check(False, f"{name} is well-formed XML: {e}")
            continue
        check(found == rows, f"{name}: rows {found}")
        render(path, work)


def readme_pictures(binary, work, update):
    for picture, args in PICTURES.items():
        target = os.path.join(ROOT, picture)
        made = os.path.join(work, os.path.basename(picture))
        r = tool(binary, *args, "--svg", made)
        if r.returncode != 0:
            check(False, f"{' '.join(args)} --svg: {r.returncode}: {r.stderr.strip()}")
            continue
        with open(made, "rb") as f:
            new = f.read()
        if update:
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(new)
            print(f"wrote {picture}")
            continue
        old = open(target, "rb").read() if os.path.exists(target) else b""
        check(old == new, f"{picture} is what `lumenio {' '.join(args)} --svg` draws "
                          f"(update: tests/tool/waveform_check.py TOOL --update)")


def main():
    binary = sys.argv[1]
    update = "--update" in sys.argv[2:]
    with tempfile.TemporaryDirectory() as work:
        if update:
            readme_pictures(binary, work, True)
            return 0
        lacking = [p for p in ("sigrok-cli", "rsvg-convert") if shutil.which(p) is None]
        if lacking:
            message = f"{', '.join(lacking)} not installed (scripts/packages.d/waveform.txt)"
            if os.environ.get("CI") == "true":
                print("FAIL " + message)
                return 1
            print("SKIP " + message)
            return SKIP
        dumps(binary, work)
        pictures(binary, work)
        readme_pictures(binary, work, False)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
