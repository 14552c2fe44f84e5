#!/usr/bin/env python3
"""The host side of the kernel step: reduces QEMU's trace of I/O accesses and
checks the guest's cases against it and against the simulated box.

  check_trace.py reduce FIFO OUT
      Reads QEMU's trace (memory_region_ops_* and parallel_ioport_* events)
      as it is written and keeps what the checks need, one line each:
        M TEXT               a mark the guest wrote to its second serial port
        In 0x379 xN          N identical consecutive reads of a parallel port
        Out 0x37A 0x0C xN    writes, with the value
        S ...                counts of the trace events seen
  check_trace.py check OUT_DIR REFERENCE_PROGRAM
      Checks the cases of the boots in OUT_DIR (BOOT.console, BOOT.trace).
"""
import base64
import re
import subprocess
import sys

from guest_console import LISTED, console_cases as console_lines, first_mismatch, kernel_faults

# The three parallel-port bases of the guest and the registers the library
# may touch on each.
BASES = (0x378, 0x278, 0x3BC)
DATA, STATUS, CONTROL = 0, 1, 2
POLL_BUDGET = 0x1FFFFF
MARK_PORT = 0x2F8  # transmit register of the second serial port

OPS = re.compile(r"memory_region_ops_(read|write) cpu \d+ mr \S+ addr (0x[0-9a-f]+) "
                 r"value (0x[0-9a-f]+) size \d+ name '([^']*)'")


def reduce(fifo, out_path):
    out = open(out_path, "w")
    last = None
    count = 0
    mark = []
    ioport_events = 0
    parallel_ops = 0

    def flush():
        nonlocal last, count
        if last is not None:
            out.write("%s x%d\n" % (last, count))
        last, count = None, 0

    previous = None  # the last memory_region_ops line, for the fast path of a polling loop
    with open(fifo, errors="replace") as trace:
        for line in trace:
            if line.startswith("parallel_ioport_"):
                ioport_events += 1
                continue
            if line == previous and last is not None:
                # The same access as the one before (the same device, address
                # and value): a polling loop. Nothing to parse.
                count += 1
                parallel_ops += 1
                continue
            m = OPS.search(line)
            if not m:
                continue
            previous = line
            kind, address, value, name = m.groups()
            address = int(address, 16)
            value = int(value, 16)
            if name == "serial" and kind == "write" and address == MARK_PORT:
                previous = None
                if value == 0x0A:
                    flush()
                    out.write("M %s\n" % "".join(mark))
                    mark = []
                elif 0x20 <= value < 0x7F:
                    mark.append(chr(value))
                continue
            if name != "parallel" and not any(b <= address < b + 8 or
                                              b + 0x400 <= address < b + 0x408 for b in BASES):
                previous = None
                continue
            parallel_ops += 1
            access = ("In 0x%X" % address) if kind == "read" else ("Out 0x%X 0x%02X" % (address, value))
            if access == last:
                count += 1
            else:
                flush()
                last, count = access, 1
    flush()
    out.write("S parallel_ioport %d memory_region_ops %d\n" % (ioport_events, parallel_ops))
    out.close()


# ---------------------------------------------------------------------------
# Reading the reduced trace and the console

class Access:
    def __init__(self, kind, address, value, count):
        self.kind, self.address, self.value, self.count = kind, address, value, count

    def __repr__(self):
        if self.kind == "In":
            return "In 0x%X x%d" % (self.address, self.count)
        return "Out 0x%X 0x%02X x%d" % (self.address, self.value, self.count)


def parse_access(line):
    words = line.split()
    count = int(words[-1][1:])
    if words[0] == "In":
        return Access("In", int(words[1], 16), None, count)
    return Access("Out", int(words[1], 16), int(words[2], 16), count)


def windows(trace_path):
    """{case: {op or "": [Access]}} from the marks of the reduced trace."""
    cases = {}
    case, op = None, ""
    stats = ""
    for line in open(trace_path):
        line = line.rstrip("\n")
        if line.startswith("M "):
            text = line[2:]
            if text.startswith("case:"):
                case, op = text[5:], ""
                cases[case] = {"": []}
            elif text == "case-end":
                case, op = None, ""
            elif text.startswith("op:") and case is not None:
                op = text[3:]
                cases[case][op] = []
            continue
        if line.startswith("S "):
            stats = line[2:]
            continue
        if case is not None:
            cases[case][op].append(parse_access(line))
    return cases, stats


def console_cases(console_path):
    """{case: text printed in it}"""
    # Words only: the tool wraps its lines on a terminal.
    return {k: re.sub(r"\s+", " ", " ".join(v)) for k, v in console_lines(console_path).items()}


def reference(program, base, sense):
    """{op: [Access]} the simulated box's recorder shows for the script."""
    args = [program, hex(base)] + (["sense"] if sense else [])
    ops, op = {}, None
    for line in subprocess.run(args, check=True, capture_output=True, text=True).stdout.splitlines():
        if line.startswith("op "):
            op = line[3:]
            ops[op] = []
        elif line.startswith(("In ", "Out ")):
            ops[op].append(parse_access(line))
    return ops


# ---------------------------------------------------------------------------
# The checks

def comparable(accesses, base, ppdev):
    """Accesses as the comparison sees them: for ppdev no Control reads (the
    driver answers them from its copy) and Control writes on bits 0-3 only
    (the driver keeps bit 4, the interrupt enable, as it likes); reads carry
    no value. Consecutive equal accesses merge."""
    result = []
    for a in accesses:
        if ppdev and a.kind == "In" and a.address == base + CONTROL:
            continue
        value = a.value
        if ppdev and a.kind == "Out" and a.address == base + CONTROL:
            value &= 0x0F
        key = (a.kind, a.address, value)
        if result and result[-1][0] == key:
            result[-1][1] += a.count
        else:
            result.append([key, a.count])
    return [(k[0], "0x%X" % k[1], None if k[2] is None else "0x%02X" % k[2], n) for k, n in result]


def general_rules(case, ops, base, failures):
    """Control bits 5-7 never written; nothing outside base+0..2 touched.
    Each rule broken is reported once per step, with its count and first access."""
    for op, accesses in ops.items():
        where = "%s/%s" % (case, op or "-")
        broken = {}
        for a in accesses:
            if a.kind == "Out" and base is not None and a.address == base + CONTROL and a.value & 0xE0:
                broken.setdefault("Control written with bits 5-7", []).append(a)
            if base is None or not base <= a.address <= base + CONTROL:
                broken.setdefault("a port other than base+0..2 touched", []).append(a)
        for rule, seen in broken.items():
            failures.append("%s: %s: %d times, first %s" % (where, rule, len(seen), seen[0]))


def check_sequence(case, ops, base, expected, ppdev, failures):
    if ppdev:
        # The backend answers Control reads from its copy, and the driver
        # its PPRCONTROL from its own: through ppdev none reaches the port.
        for op in expected:
            reads = sum(a.count for a in ops.get(op, [])
                        if a.kind == "In" and a.address == base + CONTROL)
            if reads:
                failures.append("%s/%s: %d Control reads reached the port through ppdev"
                                % (case, op, reads))
    for op, want in expected.items():
        got = comparable(ops.get(op, []), base, ppdev)
        want = comparable(want, base, ppdev)
        mismatch = first_mismatch(got, want)
        if mismatch:
            i, g, w = mismatch
            failures.append("%s/%s: access %d is %s, the simulated box shows %s"
                            % (case, op, i + 1, g, w))
    sent = [a.value for a in ops.get("DMXSEND", []) if a.kind == "Out" and a.address == base + DATA
            for _ in range(a.count)]
    if sent != [0x01, 0x80, 0x55, 0xAA, 0xFF, 0x00, 0x3C, 0xC3]:
        failures.append("%s: Data writes of DMXSEND carry %s" % (case, [hex(v) for v in sent]))


def check_timed_out_wait(case, ops, base, step, failures):
    """The sense in `step` ("" for the probe before the script) waited the
    whole poll budget: exactly that many Status reads in a row."""
    reads = [a.count for a in ops.get(step, []) if a.kind == "In" and a.address == base + STATUS]
    if POLL_BUDGET not in reads:
        failures.append("%s: no wait of %d Status reads in %s (runs of Status reads: %s)"
                        % (case, POLL_BUDGET, step or "the probe", reads))


def traced_output(console_path, case):
    """What the tool's trace printed in the case: the accesses of its listing
    and the decoded waveform between the "guest: vcd" lines."""
    listing, vcd, inside, where = [], [], False, None
    for line in open(console_path, errors="replace"):
        line = line.rstrip("\r\n")
        if line.startswith("=== case "):
            where = line[9:].split(" ")[0]
        elif line.startswith("=== end "):
            where = None
        elif where != case:
            continue
        elif line == "guest: vcd begin":
            inside = True
        elif line == "guest: vcd end":
            inside = False
        elif inside:
            if re.fullmatch(r"[A-Za-z0-9+/=]+", line):  # not a kernel message
                vcd.append(line)
        else:
            m = LISTED.match(line)
            if m:
                kind, address, value, count = m.groups()
                listing.append(Access(kind, int(address, 16), None if kind == "In" else int(value, 16),
                                      int(count or 1)))
    return listing, base64.b64decode("".join(vcd)).decode(errors="replace")


def strobed_bytes(vcd_text):
    """The bytes a receiver latches from a Value Change Dump of the link: D0-D7
    when nStrobe falls. Also what is wrong with the strobe: it must idle high
    (at time 0 and at the end) and Data must hold while it is low."""
    codes, level, problems, sent = {}, {}, [], []
    words = iter(vcd_text.split())
    for word in words:
        if word == "$var":
            _kind, _width, code, name = next(words), next(words), next(words), next(words)
            codes[code] = name
        elif word == "$enddefinitions":
            break
    time, data_at_fall, changes = 0, None, []

    def data():
        bits = [level.get("D%d" % i, "x") for i in range(8)]
        return None if "x" in bits else sum(1 << i for i, b in enumerate(bits) if b == "1")

    for word in words:
        if word.startswith("#"):
            if time == 0 and int(word[1:]) > 0 and level.get("nStrobe") != "1":
                problems.append("nStrobe is %s before the operation, not high" % level.get("nStrobe"))
            time = int(word[1:])
        elif word[0] in "01xz" and word[1:] in codes:
            name, was = codes[word[1:]], level.get(codes[word[1:]])
            level[name] = word[0]
            if name == "nStrobe" and was == "1" and word[0] == "0":
                sent.append(data())
                data_at_fall = data()
            elif name.startswith("D") and level.get("nStrobe") == "0" and time > 0 \
                    and data() != data_at_fall:
                changes.append(time)
    if changes:
        problems.append("Data changes while nStrobe is low, %d times, first at %d ns"
                        % (len(changes), changes[0]))
    if level.get("nStrobe") != "1":
        problems.append("nStrobe is %s at the end, not high" % level.get("nStrobe"))
    return sent, problems


def first_difference(got, want):
    """'access N is G, expected W' at the first place the two lists differ."""
    mismatch = first_mismatch(got, want)
    if mismatch is None:
        return "the same"
    i, g, w = mismatch
    return "access %d of %d is %s, expected %s" % (i + 1, len(got), g, w)


def check_tool_trace(case, console_path, ops, base, expected, ppdev, failures):
    """The tool's own trace of DMXSEND on the port: its listing equals the
    simulated box's DMXSEND and the end of what reached the port (the set-up
    before it is not listed), and its waveform carries the levels in order,
    strobed with the cable's polarity."""
    listing, vcd_text = traced_output(console_path, case)
    listed = comparable(listing, base, ppdev)
    simulated = comparable(expected["DMXSEND"], base, ppdev)
    if listed != simulated:
        failures.append("%s: the listing is not the simulated box's DMXSEND: %s"
                        % (case, first_difference(listed, simulated)))
    # Nothing answers the set-up's sense, so the set-up ends as the
    # script's: DMXINIT again and DMXDRIVE, then the listed accesses. The
    # first access of that may merge with the same access of the sense.
    want = comparable(expected["DMXINIT"] + expected["DMXDRIVE"] + listing, base, ppdev)
    reached = comparable(ops.get("trace", []), base, ppdev)
    tail = reached[len(reached) - len(want):]
    if len(tail) != len(want) or tail[1:] != want[1:] or tail[0][:3] != want[0][:3] or \
            tail[0][3] < want[0][3]:
        failures.append("%s: the port's last accesses are not DMXINIT, DMXDRIVE and the "
                        "listing: %s" % (case, first_difference(tail, want)))
    sent, problems = strobed_bytes(vcd_text)
    for p in problems:
        failures.append("%s: the waveform: %s" % (case, p))
    if sent != [0x01, 0x80, 0x55, 0xAA, 0xFF, 0x00, 0x3C, 0xC3]:
        failures.append("%s: the waveform's strobed Data bytes are %s"
                        % (case, [None if v is None else hex(v) for v in sent]))


# Each case: the boot it runs in, the base it drives, what the console must
# show (regular expressions) and must not show, and what the trace must show:
#   raw     the script's accesses equal the simulated box's, read for read
#   ppdev   equal up to the Control reads ppdev answers from its copy and
#           bit 4 of Control, which the kernel keeps; the kernel's own writes
#           at the claim fall in the "open" step, which is not compared
#   silent  no access of any parallel port at all
#   any     only the general rules
#   tool    the tool's trace of DMXSEND (init.sh's traced): its listing and
#           waveform against the simulated box and what reached the port,
#           ppdev's way when `ppdev` is set
# `waits` names the steps whose sense must time out after exactly the poll
# budget of Status reads ("" is the probe that runs before the script,
# "trace" the tool's whole run, whose set-up senses first). `unchecked`
# names steps the silent rule leaves out (another program's accesses).
CASES = [
    dict(name="raw-root", boot="main", base=0x378, trace="raw", sense=True, waits=["", "DMXSENSE"],
         shows=[r"0x378: direct I/O through ioperm \(ppdev: the parallel-port driver is not "
                r"loaded: modprobe parport_pc ppdev\)", r"guest: result DMXSENSE 256"]),
    dict(name="raw-user-no-access", boot="main", base=0x378, trace="silent",
         shows=[r"0x378: absent: .*no privilege for ioperm"], hides=[r"nothing can answer"]),
    dict(name="trace-raw", boot="main", base=0x378, trace="tool", ppdev=False, waits=["trace"],
         shows=[r"exit 0 lumenio trace DMXSEND on parallel-port box at 0x378 \(0x378: direct I/O "
                r"through ioperm", r"set-up: DMXSENSE had no answer",
                r"DMXSEND: 8 channels; error bits: none guest: vcd begin"]),
    dict(name="late-driver-absent", boot="main", base=0x378, trace="silent"),
    dict(name="late-driver", boot="main", base=0x378, trace="ppdev",
         shows=[r"exit 0 guest: late absent DMXSENSE 256 guest: late waiting",
                r"guest: result DMXDRIVE 0"]),
    dict(name="ppdev-absent", boot="main", base=0x378, trace="any",
         shows=[r"0x378: direct I/O through ioperm \(ppdev: /dev/parport\d missing: load the "
                r"ppdev module\)"]),
    dict(name="ppdev-root", boot="main", base=0x378, trace="ppdev", waits=[""],
         shows=[r"0x378: ppdev on /dev/parport\d", r"guest: result DMXDRIVE 0"]),
    dict(name="ppdev-user", boot="main", base=0x378, trace="ppdev",
         shows=[r"guest: result DMXDRIVE 0"]),
    dict(name="ppdev-user-no-access", boot="main", base=0x378, trace="silent",
         shows=[r"0x378: absent: permission denied on /dev/parport\d: add the user to group lp"],
         hides=[r"for ioperm", r"direct I/O through"]),
    dict(name="trace-ppdev", boot="main", base=0x378, trace="tool", ppdev=True, waits=["trace"],
         shows=[r"exit 0 lumenio trace DMXSEND on parallel-port box at 0x378 \(0x378: ppdev on "
                r"/dev/parport\d\)", r"set-up: DMXSENSE had no answer",
                r"DMXSEND: 8 channels; error bits: none guest: vcd begin"]),
    dict(name="view-hidden-root", boot="main", base=0x378, trace="ppdev", waits=[""],
         shows=[r"0x378: ppdev on /dev/parport\d", r"guest: result DMXDRIVE 0"],
         hides=[r"direct I/O through ioperm"]),
    dict(name="view-unreadable-root", boot="main", base=0x378, trace="silent",
         shows=[r"0x378: absent: cannot tell whether a kernel driver has 0x378 \("
                r"/proc/sys/dev/parport/parport\d/base-addr cannot be read; /proc/ioports cannot "
                r"be read\), so it is not written around one",
                r"guest: result DMXSENSE 256 exit 0"],
         hides=[r"direct I/O through ioperm", r"driver is not loaded", r"no /dev/parportN has"]),
    dict(name="held-root", boot="main", base=0x378, trace="silent",
         shows=[r"0x378: absent: /dev/parport\d is held by another program \(ppdev\d\)",
                r"guest: result DMXSENSE 256 exit 0"],
         hides=[r"direct I/O through ioperm"]),
    dict(name="held-active-masked", boot="main", base=0x378, trace="silent",
         unchecked=["release"],
         shows=[r"0x378: absent: /dev/parport\d may be held by another program: another driver is "
                r"registered on it and its devices/active cannot be read, so it is not claimed",
                r"guest: result DMXSENSE 256 exit 0", r"guest: released /dev/parport\d",
                r"guest: no kernel fault"],
         hides=[r"direct I/O through ioperm", r"ppdev on /dev/parport"]),
    dict(name="held-exclusive-user", boot="main", base=0x378, trace="silent",
         shows=[r"0x378: absent: /dev/parport\d is held by another program"]),
    dict(name="signalled", boot="main", base=0x378, trace="silent",
         shows=[r"guest: client took 3 SIGTERM", r"guest: no kernel fault"]),
    dict(name="signalled-waiting", boot="main", base=0x378, trace="any", waits=[""],
         shows=[r"exit 0 guest: client ready guest: client took 3 SIGTERM, \d+ senses, last result 256",
                r"guest: no kernel fault"]),
    dict(name="card", boot="main", base=None, trace="silent",
         shows=[r"guest: result DMXSENSE 256", r"guest: /dev/mem mapped offset 0xA0000 size 0x60000",
                r"window 0xD00: card window 0xA0000-0xFFFFF: mapped from /dev/mem",
                r"guest: /dev/mem mappings 1\b"]),
    dict(name="lockdown-root", boot="lockdown", base=0x378, trace="ppdev",
         shows=[r"0x3BC: absent: .*the kernel's lockdown \(integrity\) forbids raw port access; "
                r"ppdev still works",
                r"card window .*absent: the kernel's lockdown \(integrity\) forbids /dev/mem",
                r"guest: result DMXDRIVE 0"]),
]


def check(out_dir, reference_program, boots):
    failures = []
    for boot in boots:
        console = console_cases("%s/%s.console" % (out_dir, boot))
        traced, stats = windows("%s/%s.trace" % (out_dir, boot))
        print("kernel: %s boot: trace events: %s" % (boot, stats))
        whole = open("%s/%s.console" % (out_dir, boot), errors="replace").read()
        for pattern in kernel_faults(whole):
            failures.append("%s boot: the console shows /%s/" % (boot, pattern))
        for case in (c for c in CASES if c["boot"] == boot):
            name, base, before = case["name"], case["base"], len(failures)
            if name not in console or name not in traced:
                failures.append("%s: did not run (console %s, trace %s)"
                                % (name, name in console, name in traced))
                continue
            text, ops = console[name], traced[name]
            for pattern in case.get("shows", []):
                if not re.search(pattern, text):
                    failures.append("%s: output lacks /%s/" % (name, pattern))
            # A program the watchdog had to stop (timeout's SIGTERM: 143) hung.
            for pattern in case.get("hides", []) + [r"guest: process \d+ hung", r"guest: kernel fault",
                                                   r"\bexit 143\b"]:
                if re.search(pattern, text):
                    failures.append("%s: output shows /%s/" % (name, pattern))
            general_rules(name, ops, base, failures)
            mode = case["trace"]
            if mode == "silent":
                touched = sum(a.count for step, accesses in ops.items()
                              if step not in case.get("unchecked", []) for a in accesses)
                if touched:
                    failures.append("%s: %d parallel-port accesses where none may be made" % (name, touched))
            elif mode in ("raw", "ppdev"):
                expected = reference(reference_program, base, case.get("sense", False))
                check_sequence(name, ops, base, expected, mode == "ppdev", failures)
            elif mode == "tool":
                expected = reference(reference_program, base, False)
                check_tool_trace(name, "%s/%s.console" % (out_dir, boot), ops, base, expected,
                                 case["ppdev"], failures)
            elif mode != "any":
                failures.append("%s: unknown trace rule %r" % (name, mode))
            for step in case.get("waits", []):
                check_timed_out_wait(name, ops, base, step, failures)
            print("kernel: %-22s %s" % (name, "ok" if len(failures) == before else "FAILED"))
    for f in failures:
        print("kernel: FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1] == "reduce":
        reduce(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "check":
        sys.exit(check(sys.argv[2], sys.argv[3], sys.argv[4:] or ["main", "lockdown"]))
    else:
        sys.exit("usage: check_trace.py reduce FIFO OUT | check OUT_DIR REFERENCE [BOOT...]")
