#!/usr/bin/env python3
"""The host side of the kernel step's box boot: checks the guest's cases
against the reference and the simulated box, and reports the strobe.

  check_box.py OUT_DIR REFERENCE_PROGRAM TOOL
      OUT_DIR holds box.console (the guest's console) and box.log (the box
      host's log inside QEMU, box_host.hpp). REFERENCE_PROGRAM is
      lumenio-kernel-box-reference, TOOL the host's lumenio.

For every case of cases.hpp, through direct I/O ("raw/") and ppdev
("ppdev/"):
  - its results equal the reference's on the box behind a model of QEMU's
    forwarding, and the plain simulated box's (`lumenio trace --sim`'s box);
  - what reached the box equals the reference's, access for access, with the
    values read (through ppdev Control writes on bits 0-3: the kernel keeps
    bit 4 as it likes);
  - the bytes the box latched in a send without a fault are the levels sent,
    and the levels a capture without a fault returned are the box's input.
For the tool's commands: each exits 0; `trace` lists what reached the box
(its accesses but the Control reads, which QEMU answers itself, are the end
of the box's section) and equals `lumenio trace --sim` of the same operation
access for access (Control reads on bits 0-4 through direct I/O, 0-3
through ppdev); capture shows the box's input, send delivered whole frames
of 255, monitor shows frames.
The strobe: the shortest nStrobe pulse and the 512-channel frame time per
path, from the box host's monotonic clock; a ppdev strobe shorter than 8 us
fails. Nothing else depends on host time.
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from guest_console import LISTED, console_cases, first_mismatch, kernel_faults  # noqa: E402

MIN_PPDEV_STROBE_NS = 8000
RUN_FRAMES = [[0x5A] * 512, [i & 0xFF for i in range(512)], [0] * 512, [255] * 512]
# The simulated box's identification text (the tool's --sim box).
IDENT_HEX = "".join("%02X" % ord(c) for c in "DMX512 BOX SIMS ID 00000 V1.00")


def sections(log_path):
    """{case: {op: [lines]}}, {case: {op: [T lines]}} from a box host log;
    op "" is the set-up before the first "op" mark, an op repeated gets #2."""
    cases, times = {}, {}
    case, op = None, ""
    for line in open(log_path, errors="replace"):
        line = line.rstrip("\n")
        if line.startswith("M "):
            text = line[2:]
            words = text.split()
            if words and words[0] == "case":
                case, op = words[1], ""
                cases[case], times[case] = {"": []}, {"": []}
            elif words and words[0] == "op" and case is not None:
                op = words[1]
                while op in cases[case]:
                    op += "#"
                cases[case][op], times[case][op] = [], []
            elif words and words[0] in ("end", "done", "open"):
                case, op = None, ""
            continue
        if case is None:
            continue
        if line.startswith("T "):
            times[case][op].append(line)
        else:
            cases[case][op].append(line)
    return cases, times


def comparable(lines, ppdev):
    """Access lines with, through ppdev, Control writes on bits 0-3; runs of
    equal accesses merged again."""
    out = []
    for line in lines:
        words = line.split()
        if ppdev and words[0] == "W2":
            words[1] = "0x%02X" % (int(words[1], 16) & 0x0F)
        if words[0] in ("S", "D", "W0", "W2") and out and out[-1][0] == words[0] and \
                out[-1][1] == words[1]:
            out[-1][2] += int(words[2][1:])
            continue
        if words[0] in ("S", "D", "W0", "W2"):
            out.append([words[0], words[1], int(words[2][1:])])
        else:
            out.append(words)
    return [" ".join(str(w) if not isinstance(w, int) else "x%d" % w for w in item) for item in out]


def first_difference(got, want):
    mismatch = first_mismatch(got, want)
    if mismatch is None:
        return "the same"
    i, g, w = mismatch
    return "line %d is %s, the reference has %s" % (i + 1, g, w)


def results(lines, tag):
    found = {}
    for line in lines:
        if line.startswith(tag + " "):
            words = line[len(tag) + 1:].split(" ", 1)
            found[words[0]] = words[1] if len(words) > 1 else ""
    return found


def hex_bytes(values):
    return "".join("%02X" % v for v in values)


def check_cases(out_dir, reference, console, guest, failures):
    ref_log = tempfile.NamedTemporaryFile(suffix=".log", delete=False).name
    ran = subprocess.run([reference, "%s/box.log" % out_dir, ref_log], capture_output=True,
                         text=True, check=True).stdout.splitlines()
    expected, simulated = results(ran, "result"), results(ran, "sim-result")
    ref_sections, _ = sections(ref_log)
    got = {}
    for path in ("raw", "ppdev"):
        got.update(results([l[len("guest: "):] for l in console.get(path + "/cases", [])
                            if l.startswith("guest: result ")], "result"))
    for name in sorted(expected, key=lambda n: list(expected).index(n)):
        before = len(failures)
        path, ppdev = name.split("/")[0], name.startswith("ppdev/")
        if name not in got:
            failures.append("%s: the guest printed no result" % name)
        elif got[name] != expected[name]:
            failures.append("%s: result %r, the reference's is %r" % (name, got[name], expected[name]))
        if expected[name] != simulated.get(name):
            failures.append("%s: the reference's result %r is not the simulated box's %r"
                            % (name, expected[name], simulated.get(name)))
        mine, theirs = guest.get(name), ref_sections.get(name)
        if mine is None:
            failures.append("%s: the box saw no such case" % name)
        else:
            for op in theirs:
                a, b = comparable(mine.get(op, []), ppdev), comparable(theirs[op], ppdev)
                if a != b:
                    failures.append("%s/%s: what reached the box differs: %s"
                                    % (name, op or "set-up", first_difference(a, b)))
            extra = set(mine) - set(theirs)
            if extra:
                failures.append("%s: the box saw steps the reference has not: %s" % (name, extra))
            # The box's own record: what it latched, what it sent.
            words = got.get(name, "").split()
            op_lines = mine.get(words[0] if words else "", [])
            latched = "".join(l[2:] for l in op_lines if l.startswith("B "))
            fault = "none" if name.split("/")[1] in ("send", "frames", "capture", "capture-512") \
                else "some"
            if fault == "none" and " sent 018055AAFF003CC3 " in " " + got.get(name, "") + " " and \
                    latched != "018055AAFF003CC3":
                failures.append("%s: the box latched %s, not the levels sent" % (name, latched or "nothing"))
            if name.endswith("/rev") and got.get(name) != "DMXREV 30 %s then 0" % IDENT_HEX:
                failures.append("%s: read %r, not the box's identification text" % (name, got.get(name)))
            if name.endswith("/ident") and not got.get(name, "").startswith("DMXIDENT 0 3 49 12336 "):
                failures.append("%s: %r, not the box identified by its reply (kind 3, firmware "
                                "1.00)" % (name, got.get(name)))
            if name.endswith("/frames") and latched != "".join(hex_bytes(f) for f in RUN_FRAMES):
                failures.append("%s: the box latched %d bytes, not the four frames sent in order"
                                % (name, len(latched) // 2))
            if fault == "none" and "capture" in name:
                given = [l.split() for l in mine.get("", []) if l.startswith("I ")]
                want = "%s %d %s" % (given[-1][1], len(given[-1][2]) // 2, given[-1][2]) \
                    if given else "?"
                if not got.get(name, "").startswith("DMXCAPTURE " + want + " "):
                    failures.append("%s: captured %r, the box's input is %r"
                                    % (name, got.get(name, ""), want))
        print("kernel: box %-36s %s" % (name, "ok" if len(failures) == before else "FAILED"))
    return expected


def listing(lines):
    """[(kind, address, value, count)] of a trace listing."""
    out = []
    for line in lines:
        m = LISTED.match(line)
        if m:
            kind, address, value, count = m.groups()
            out.append((kind, int(address, 16), int(value, 16), int(count or 1)))
    return out


def masked(accesses, control_mask):
    out = []
    for kind, address, value, count in accesses:
        if kind == "In" and address == 0x37A:
            value &= control_mask
        elif kind == "Out" and address == 0x37A:
            value &= 0x1F if control_mask == 0x1F else 0x0F
        if out and out[-1][:3] == (kind, address, value):
            out[-1] = (kind, address, value, out[-1][3] + count)
        else:
            out.append((kind, address, value, count))
    return out


def as_box_lines(accesses, ppdev, drop_first_data):
    """A listing as the box host logs it: what QEMU forwards of it. Control
    reads are answered by QEMU itself; a Control write equal to QEMU's copy
    (which the listing's Control reads show) and a Data write equal to the
    last are dropped. The Data byte before the listing is not in it: with
    `drop_first_data` its first Data write is taken as equal to it."""
    lines, control, data = [], None, None
    for kind, address, value, count in accesses:
        if kind == "In" and address == 0x37A:
            control = value & 0x0F if ppdev else value | 0xC0
            continue
        if kind == "Out" and address == 0x37A:
            now = value & 0x0F if ppdev else value | 0xC0
            if now == control:
                continue
            control = now
        if kind == "Out" and address == 0x378:
            if value == data or (data is None and drop_first_data):
                data = value
                continue
            data = value
        word = {("In", 0x379): "S", ("In", 0x378): "D", ("Out", 0x378): "W0",
                ("Out", 0x37A): "W2"}[(kind, address)]
        if kind == "In" and address == 0x379:
            value &= 0xFE  # QEMU's EPP-timeout flag: the box's bit 0 never shows
        lines.extend(["%s 0x%02X x1" % (word, value)] * count)
    return comparable(lines, ppdev)


def ends_with(reached, want):
    """`reached` ends with `want`; its first access may merge with the same
    access of the set-up."""
    tail = reached[len(reached) - len(want):] if want else []
    return bool(want) and len(tail) == len(want) and tail[1:] == want[1:] and \
        tail[0].rsplit(" ", 1)[0] == want[0].rsplit(" ", 1)[0] and \
        int(tail[0].rsplit(" x", 1)[1]) >= int(want[0].rsplit(" x", 1)[1])


def check_tools(tool, console, guest, failures):
    for path in ("raw", "ppdev"):
        ppdev = path == "ppdev"
        for op in ("DMXSENSE", "DMXIDENT", "DMXREV", "DMXCAPTURE", "DMXSEND"):
            name = "%s/tool-trace-%s" % (path, op)
            before = len(failures)
            text = console.get(name)
            if text is None:
                failures.append("%s: did not run" % name)
                continue
            if "exit 0" not in text:
                failures.append("%s: the tool did not exit 0: %s" % (name, " ".join(text)[-200:]))
            sim = subprocess.run([tool, "trace", op, "--sim", "--channels", "8", "--levels",
                                  "1,128,85,170,255,0,60,195", "--sim-input", "1,2,3,4,5,6,7,8"],
                                 capture_output=True, text=True)
            mask = 0x0F if ppdev else 0x1F
            listed = listing(text)
            if masked(listed, mask) != masked(listing(sim.stdout.splitlines()), mask):
                failures.append("%s: the listing is not `lumenio trace --sim`'s: %s" % (
                    name, first_difference(masked(listed, mask),
                                           masked(listing(sim.stdout.splitlines()), mask))))
            guest_caption = [l for l in text if l.startswith(op + ":")]
            sim_caption = [l for l in sim.stdout.splitlines() if l.startswith(op + ":")]
            if guest_caption != sim_caption or sim.returncode != 0:
                failures.append("%s: the outcome %s is not `lumenio trace --sim`'s %s (exit %d)"
                                % (name, guest_caption, sim_caption, sim.returncode))
            seen = [l for l in guest.get(name, {}).get("", []) if l.split()[0] in
                    ("S", "D", "W0", "W2")]
            reached = comparable(seen, ppdev)
            wants = [as_box_lines(listed, ppdev, drop) for drop in (False, True)]
            if not any(ends_with(reached, want) for want in wants):
                failures.append("%s: the box's last accesses are not the listing: %s" % (
                    name, first_difference(reached[len(reached) - len(wants[0]):], wants[0])))
            print("kernel: box %-36s %s" % (name, "ok" if len(failures) == before else "FAILED"))
        checks = {
            "tool-probe": [r"DMXIDENT +LUMENIO_KIND_BOX \(3\): box identified by its reply",
                           r'DMXREV +"DMX512 BOX SIMS ID 00000 V1.00" \(30 characters\)',
                           r"1 of 1 interfaces answered", r"exit 0"],
            "tool-capture": [r"frame 1: start code 0, 11 levels 1-11 \| 9 8 7 6 5 4 3 2 1 0 255 "
                             r"DMXCAPTURE frame 2: start code 0, 11 levels 1-11 \| 9 8 7 6 5 4 3 "
                             r"2 1 0 255 exit 0"],
            "tool-send": [r"exit 0"],
            "tool-monitor": [r"frame 2 .*start code 0, 2 levels +error bits: none", r"exit 0"],
        }
        checks["tool-probe"].append(r"0x378: ppdev on /dev/parport\d" if ppdev else
                                    r"0x378: direct I/O through ioperm")
        for case, patterns in checks.items():
            name = "%s/%s" % (path, case)
            before = len(failures)
            text = re.sub(r"\s+", " ", " ".join(console.get(name, [])).replace("\x1b[2K", " "))
            if name not in console:
                failures.append("%s: did not run" % name)
            for pattern in patterns:
                if not re.search(pattern, text):
                    failures.append("%s: output lacks /%s/" % (name, pattern))
            if case == "tool-send":
                latched = "".join(l[2:] for op in guest.get(name, {}).values() for l in op
                                  if l.startswith("B "))
                if not latched or len(latched) % 1024 or set(latched) != {"F"}:
                    failures.append("%s: the box latched %d bytes, not whole frames of 255"
                                    % (name, len(latched) // 2))
            print("kernel: box %-36s %s" % (name, "ok" if len(failures) == before else "FAILED"))


def strobe_report(times, failures):
    """The shortest strobe per path and the frame time of the 512-channel run."""
    for path in ("raw", "ppdev"):
        widths, count = [], 0
        for case, ops in times.items():
            if not case.startswith(path + "/"):
                continue
            for lines in ops.values():
                for line in lines:
                    w = line.split()
                    count += int(w[2])
                    widths.append(int(w[4]))
        run = times.get(path + "/frames", {}).get("DMXSEND", [])
        frame = int(run[0].split()[8]) / 4 / 1e6 if run else None
        if not widths:
            failures.append("%s: no strobe was timed" % path)
            continue
        print("kernel: box %s: %d strobes, shortest %.1f us; 512-channel frame %s"
              % (path, count, min(widths) / 1000.0,
                 "%.2f ms" % frame if frame is not None else "not timed"))
        if path == "ppdev" and min(widths) < MIN_PPDEV_STROBE_NS:
            failures.append("ppdev: a strobe of %.1f us, shorter than %.1f us"
                            % (min(widths) / 1000.0, MIN_PPDEV_STROBE_NS / 1000.0))


def check(out_dir, reference, tool):
    failures = []
    console = console_cases("%s/box.console" % out_dir)
    whole = open("%s/box.console" % out_dir, errors="replace").read()
    for pattern in kernel_faults(whole):
        failures.append("box boot: the console shows /%s/" % pattern)
    if not re.search(r"guest: parport\d base 888", whole):
        failures.append("box boot: no parport at 0x378 after loading parport_pc")
    guest, times = sections("%s/box.log" % out_dir)
    for line in open("%s/box.log" % out_dir, errors="replace"):
        if line.startswith("E "):
            failures.append("box host: %s" % line.strip())
    for path in ("raw", "ppdev"):
        if "exit 0" not in console.get(path + "/cases", []):
            failures.append("%s/cases: the guest program did not exit 0" % path)
    check_cases(out_dir, reference, console, guest, failures)
    check_tools(tool, console, guest, failures)
    strobe_report(times, failures)
    for f in failures:
        print("kernel: FAILED: box: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: check_box.py OUT_DIR REFERENCE_PROGRAM TOOL")
    sys.exit(check(sys.argv[1], sys.argv[2], sys.argv[3]))
