#!/usr/bin/env python3
"""What the OLA bridge costs next to a plain OLA client, side by side.

    sudo bench/bridge_cost.py build/default/tools/lumenio/lumenio \\
        build/default/bench/lumenio-ola-plain-client [--seconds 20] [--rss-seconds 60] \\
        [--runs 5] [--cpu N] [--against OTHER-LUMENIO] [--latency-seconds S]

Runs in a network namespace of its own (unshare -n) with olad started as
the bridge's tests start it (tests/bridge/olad.py). A source (ola_streaming_client,
fed by this script) sends frames of 512 channels into universe 1, each
different, the first two channels a sequence number. Every measured
program takes the same frames from the same olad at the same time:

  latency  at 44 frames/s: a plain OLA client that prints the sequence
           number of each frame, `lumenio bridge --sim --json` at the
           default --max-rate and at --max-rate 1000; each line is
           stamped as this script reads it, the time from the source's
           write to that line is a frame's latency (the same pipes and
           reader for all three, so the difference is the bridge's own).
  cpu      at 44 and at 1000 frames/s: the plain client printing nothing
           and the bridge without --json; CPU time of all threads of each
           (/proc/PID/task/*/schedstat) and context switches, per frame the
           source sent; --runs interleaved runs, medians; --cpu N pins both
           to one CPU.
  rss      the bridge's resident set sampled every second at 1000 frames/s
           (--rss-seconds), as a growth per minute and over ten minutes.

With --against OTHER-LUMENIO (another build of the tool: the one before a
change), each CPU run is made once with each tool, one after the other, so
that both are measured in the same interleaved runs on the same machine;
the table has a row for each.

Needs root (namespace, olad as another user), olad and the OLA tools.
Prints the figures; exit status 0, or 1 when something did not run.
"""

import argparse
import glob
import importlib.util
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NETNS_MARK = "LUMENIO_BRIDGE_BENCH_NETNS"
CHANNELS = 512


def load_e2e():
    """The bridge tests' olad helpers (user, config directory, start)."""
    path = os.path.join(HERE, "..", "tests", "bridge", "olad.py")
    found = importlib.util.spec_from_file_location("olad", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def frame(seq):
    levels = [seq & 0xFF, (seq >> 8) & 0xFF]
    levels += [(seq * 7 + j) & 0xFF for j in range(2, CHANNELS)]
    return ",".join(map(str, levels)) + "\n"


class Reader:
    """Stamps each line of a child's standard output with the time it was
    read; `parse` turns a line into a sequence number."""

    def __init__(self, proc, parse):
        self.proc = proc
        self.parse = parse
        self.times = {}
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            now = time.monotonic_ns()
            seq = self.parse(line)
            if seq is not None and seq not in self.times:
                self.times[seq] = now


def json_seq(line):
    item = json.loads(line)
    if "levels" not in item:
        return None
    levels = item["levels"]
    return levels[0] | (levels[1] << 8)


def cpu_ns(pid):
    """CPU time of every thread of `pid` so far, and its context switches."""
    total = 0
    switches = 0
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(f"{task}/schedstat") as f:
                total += int(f.read().split()[0])
            with open(f"{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total, switches


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def stream(e2e, rate, seconds, on_sent=None):
    """Feeds ola_streaming_client `rate` frames a second for `seconds`;
    returns the send times by sequence number."""
    proc = e2e.start(["ola_streaming_client", "-u", "1"], stdin=subprocess.PIPE, text=True)
    sent = {}
    count = int(rate * seconds)
    began = time.monotonic()
    for seq in range(count):
        text = frame(seq % 65536)
        sent[seq % 65536] = time.monotonic_ns()
        proc.stdin.write(text)
        proc.stdin.flush()
        if on_sent:
            on_sent(seq)
        delay = began + (seq + 1) / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    proc.stdin.close()
    proc.wait(30)
    return sent


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


def bridge_argv(tool, extra):
    return [tool, "bridge", "--sim", "--universe", "1", "-c", str(CHANNELS),
            "--loss-timeout", "3600"] + extra


def wait_stderr(e2e, path, text):
    e2e.wait_for(f"'{text}' in {os.path.basename(path)}",
                 lambda: text in open(path).read(), 30)


def latency(e2e, tool, plain, root, seconds):
    runs = {
        "plain OLA client": [plain, "--print"],
        "bridge, --max-rate 44 (default)": bridge_argv(tool, ["--json"]),
        "bridge, --max-rate 1000": bridge_argv(tool, ["--json", "--max-rate", "1000"]),
    }
    readers = {}
    for i, (name, argv) in enumerate(runs.items()):
        err = os.path.join(root, f"latency{i}.err")
        proc = e2e.start(argv, stdout=subprocess.PIPE, stderr=open(err, "w"), text=True)
        wait_stderr(e2e, err, "registered" if argv[0] == plain else "connected to olad")
        readers[name] = Reader(proc, (lambda l: int(l)) if argv[0] == plain else json_seq)
    time.sleep(0.5)
    sent = stream(e2e, 44, seconds)
    time.sleep(0.5)
    rows = {}
    for name, reader in readers.items():
        ms = [(reader.times[s] - t) / 1e6 for s, t in sent.items() if s in reader.times]
        rows[name] = (len(ms), statistics.median(ms), percentile(ms, 99))
        e2e.stop(reader.proc)
    print(f"\nLatency at 44 frames/s, {len(sent)} frames of {CHANNELS} channels "
          "(source write to line read):")
    print("| program | frames seen | median | p99 |")
    print("|---|---:|---:|---:|")
    for name, (n, median, p99) in rows.items():
        print(f"| {name} | {n} | {median:.2f} ms | {p99:.2f} ms |")
    base = rows["plain OLA client"]
    for name, (n, median, p99) in rows.items():
        if name.startswith("bridge"):
            print(f"{name}: adds {median - base[1]:+.2f} ms to the median, "
                  f"{p99 - base[2]:+.2f} ms to the p99")


def cpu(e2e, tool, plain, root, rate, seconds, pin, rss_seconds=0):
    """One run of the plain client and the bridge side by side; returns
    (plain µs, bridge µs, plain switches, bridge switches) per frame."""
    err_plain = os.path.join(root, f"cpu{rate}-plain.err")
    err_bridge = os.path.join(root, f"cpu{rate}-bridge.err")
    plain_proc = e2e.start(pin + [plain], stdout=subprocess.DEVNULL, stderr=open(err_plain, "w"))
    bridge_proc = e2e.start(pin + bridge_argv(tool, []), stdout=subprocess.DEVNULL,
                            stderr=open(err_bridge, "w"))
    wait_stderr(e2e, err_plain, "registered")
    wait_stderr(e2e, err_bridge, "connected to olad")
    duration = max(seconds, rss_seconds)
    marks = {}
    rss = []
    warm = int(rate * 1.0)  # the first second warms up
    last_sample = [0.0]

    def on_sent(seq):
        if seq == warm:
            marks["start"] = (cpu_ns(plain_proc.pid), cpu_ns(bridge_proc.pid), seq)
        if seq == warm + int(rate * seconds):
            marks["end"] = (cpu_ns(plain_proc.pid), cpu_ns(bridge_proc.pid), seq)
        now = time.monotonic()
        if rss_seconds and now - last_sample[0] >= 1.0:
            last_sample[0] = now
            rss.append((now, rss_kb(bridge_proc.pid)))

    stream(e2e, rate, duration + 1.5, on_sent)
    time.sleep(0.5)
    bridge_proc.send_signal(signal.SIGTERM)
    bridge_proc.wait(30)
    e2e.stop(plain_proc)
    (p0, b0, s0), (p1, b1, s1) = marks["start"], marks["end"]
    frames = s1 - s0
    figures = ((p1[0] - p0[0]) / frames / 1e3, (b1[0] - b0[0]) / frames / 1e3,
               (p1[1] - p0[1]) / frames, (b1[1] - b0[1]) / frames)
    if rss:
        settled = [r for r in rss if r[0] - rss[0][0] >= 5.0] or rss
        minutes = (settled[-1][0] - settled[0][0]) / 60
        growth = (settled[-1][1] - settled[0][1]) / minutes if minutes > 0 else 0.0
        print(f"\nRSS of the bridge at {rate} frames/s over {rss[-1][0] - rss[0][0]:.0f} s: "
              f"{rss[0][1]} kB at the start, {settled[0][1]} kB after 5 s, "
              f"{settled[-1][1]} kB at the end, peak {max(r[1] for r in rss)} kB; "
              f"{growth:+.0f} kB a minute, {growth * 10:+.0f} kB over ten minutes at that pace")
    return figures


def cpu_table(e2e, tools, plain, root, rates, seconds, runs, pin):
    """`runs` runs at each rate and with each of `tools` (name: path),
    interleaved; the medians."""
    results = {(name, rate): [] for rate in rates for name in tools}
    for _ in range(runs):
        for rate in rates:
            for name, tool in tools.items():
                results[(name, rate)].append(cpu(e2e, tool, plain, root, rate, seconds, pin))
    where = f"pinned to CPU {pin[2]}" if pin else "not pinned"
    print(f"\nCPU per frame, {runs} interleaved runs of {seconds:.0f} s per rate, {where}; "
          "median (and range) of each:")
    print("| frames/s | plain OLA client | bridge (default rate, no JSON) | bridge / plain "
          "| context switches per frame, plain / bridge |")
    print("|---:|---:|---:|---:|---:|")
    for (name, rate), figures in results.items():
        plain_us = [f[0] for f in figures]
        bridge_us = [f[1] for f in figures]
        ratios = [f[1] / f[0] for f in figures]
        label = f"{rate} ({name})" if len(tools) > 1 else f"{rate}"
        print(f"| {label} | {statistics.median(plain_us):.1f} µs "
              f"({min(plain_us):.0f}-{max(plain_us):.0f}) | "
              f"{statistics.median(bridge_us):.1f} µs ({min(bridge_us):.0f}-{max(bridge_us):.0f}) | "
              f"{statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f}) | "
              f"{statistics.median(f[2] for f in figures):.2f} / "
              f"{statistics.median(f[3] for f in figures):.2f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tool")
    parser.add_argument("plain")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--rss-seconds", type=float, default=60.0)
    parser.add_argument("--runs", type=int, default=5, help="CPU runs per rate (medians)")
    parser.add_argument("--cpu", type=int, help="pin the plain client and the bridge to this CPU")
    parser.add_argument("--against", metavar="OTHER-LUMENIO",
                        help="another build of the tool, measured in the same CPU runs")
    parser.add_argument("--latency-seconds", type=float,
                        help="seconds of the latency run (default --seconds; 0: none)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("bridge_cost: needs root (a network namespace, olad as another user)",
              file=sys.stderr)
        return 1
    if os.environ.get(NETNS_MARK) != "1":
        env = dict(os.environ, **{NETNS_MARK: "1"})
        return subprocess.call(["unshare", "-n", sys.executable, os.path.abspath(__file__)]
                               + sys.argv[1:], env=env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    e2e = load_e2e()
    import tempfile
    root = tempfile.mkdtemp(prefix="lumenio-bridge-bench-")
    os.chmod(root, 0o755)
    tool = os.path.abspath(args.tool)
    plain = os.path.abspath(args.plain)
    try:
        olad = e2e.Olad(root, "olad", 9010, e2e.olad_user())
        olad.start()
        latency_seconds = args.seconds if args.latency_seconds is None else args.latency_seconds
        if latency_seconds > 0:
            latency(e2e, tool, plain, root, latency_seconds)
        pin = ["taskset", "-c", str(args.cpu)] if args.cpu is not None else []
        tools = {"this": tool}
        if args.against:
            tools["against"] = os.path.abspath(args.against)
        cpu_table(e2e, tools, plain, root, (44, 1000), args.seconds, args.runs, pin)
        if args.rss_seconds > 0:
            cpu(e2e, tool, plain, root, 1000, 1.0, pin, args.rss_seconds)
    except (e2e.Failure, subprocess.SubprocessError, OSError, KeyError) as e:
        print(f"bridge_cost: {e!r}", file=sys.stderr)
        return 1
    finally:
        e2e.stop_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
