#!/usr/bin/env python3
"""End-to-end test of `lumenio bridge` against real OLA daemons.

Runs in a network namespace of its own (unshare -n), so olad's fixed client
port 9010, its UDP traffic and its plugins see nothing but this test:

  part 1  olad (no plugins) on 9010 <-> bridge --sim (box at 0x378):
          ola_set_dmx and ola_streaming_client frames arrive byte for byte at
          the simulated box, a short frame keeps the other channels, a frame
          on the box's input shows up in OLA's universe 2 (ola_recorder), the
          box stops and starts answering, olad is stopped and started again.
  part 2  sACN: olad B (E1.31 output, 9010) -> multicast over a veth pair on
          127.0.10.0/24 -> olad A (E1.31 input, 9011) -> bridge --ola-port 9011
          --sim --window 0xD00 (simulated card).
  part 3  a show: a source that stops and comes back, into one bridge that
          holds the last levels and one that goes to black (the log and the
          JSON stream say so, the first frame after the return reaches the
          box); a source at 50 frames/s into --max-rate 25 (about 25 frames/s
          reach the box, each the newest, the last one always); the JSON
          stream into /dev/full and into a pipe nobody reads ends the run
          with status 1 and the reason.

olad refuses to run as root: it runs as the `olad` system user of Debian's
package (created when missing, olad.py) with a fresh config directory that
enables only the plugins each part needs. Every process started is stopped
on exit, and the whole test is bounded by a deadline.

Exit status: 0 passed, 1 failed, 77 skipped (only outside CI).
"""

import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from olad import (WAIT_S, Failure, Olad, check, in_network_namespace, olad_user, start, stop,
                  stop_all, wait_for)

SKIP = 77
# Each wait is bounded by WAIT_S (olad.py), the whole test by this.
DEADLINE_S = 150
IN_CI = os.environ.get("CI", "").lower() in ("1", "true", "yes")
NETNS_MARK = "LUMENIO_BRIDGE_TEST_NETNS"
E131_PLUGIN_ID = 11


def log(text):
    print(f"[bridge-e2e {time.strftime('%H:%M:%S')}] {text}", flush=True)


def unavailable(why):
    """A missing prerequisite: a failure in CI, a skip elsewhere."""
    if IN_CI:
        log(f"FAIL: {why}")
        sys.exit(1)
    log(f"SKIP: {why}")
    sys.exit(SKIP)


def run(argv, timeout=WAIT_S, stdin_text=None):
    return subprocess.run(argv, input=stdin_text, capture_output=True, text=True,
                          timeout=timeout)


class Bridge:
    """`lumenio bridge --sim --json --sim-commands`, its output collected."""

    def __init__(self, tool, root, name, args):
        self.err_path = os.path.join(root, f"{name}.err")
        self.err = open(self.err_path, "w")
        self.proc = start([tool, "bridge", "--sim", "--json", "--sim-commands", "--run-for", "120"]
                          + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err,
                          text=True, bufsize=1)
        self.frames = queue.Queue()
        self.lines = []   # frames the simulated interface received
        self.events = []  # everything else of the JSON stream (loss and return)
        self.arrivals = []  # time.monotonic() of each line of self.lines
        self.stream = []  # every item of the JSON stream, in order
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            item = json.loads(line)
            self.stream.append(item)
            if "levels" not in item:
                self.events.append(item)
                continue
            self.lines.append(line)
            self.arrivals.append(time.monotonic())
            self.frames.put(item)

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stderr_text(self):
        with open(self.err_path) as f:
            return f.read()

    def wait_log(self, text, count=1, timeout_s=WAIT_S):
        wait_for(f"bridge to report '{text}' ({count}x)",
                 lambda: self.stderr_text().count(text) >= count, timeout_s)

    def expect_frame(self, levels, timeout_s=WAIT_S, resend=None):
        """Waits for a frame the simulated interface received equal to
        `levels`, calling `resend` every half second until it shows."""
        end = time.monotonic() + timeout_s
        next_send = 0.0
        while time.monotonic() < end:
            if resend and time.monotonic() >= next_send:
                resend()
                next_send = time.monotonic() + 0.5
            try:
                frame = self.frames.get(timeout=0.1)
            except queue.Empty:
                continue
            if frame["levels"] == levels:
                return frame
        raise Failure(f"the simulated interface never received {levels}; "
                      f"last lines: {self.lines[-3:]}")


def stream_frames(universe, frames, interval_s=0.1):
    """ola_streaming_client, one frame per line. It takes one frame per read
    of its standard input, so the lines go one at a time. Returns how long
    the stream took."""
    proc = start(["ola_streaming_client", "-u", str(universe)], stdin=subprocess.PIPE, text=True)
    began = time.monotonic()
    for i, frame in enumerate(frames):
        proc.stdin.write(",".join(map(str, frame)) + "\n")
        proc.stdin.flush()
        # Paced against the start, so that a late wake-up does not slow the stream.
        time.sleep(max(0.0, began + (i + 1) * interval_s - time.monotonic()))
    took = time.monotonic() - began
    proc.stdin.close()
    check(proc.wait(WAIT_S) == 0, "ola_streaming_client failed")
    return took


def final_stats(bridge):
    lines = [l for l in bridge.stderr_text().splitlines() if "final stats" in l]
    check(lines, "no final statistics")
    return lines[0], dict(kv.split("=") for kv in lines[0].split("final stats ")[1].split())


def set_dmx(universe, levels):
    result = run(["ola_set_dmx", "-u", str(universe), "-d", ",".join(map(str, levels))])
    check(result.returncode == 0, f"ola_set_dmx failed: {result.stderr}")


def part_box(tool, root, user):
    log("part 1: olad without plugins, bridge to a simulated box at 0x378")
    channels = 16
    bridge = Bridge(tool, root, "bridge-box",
                    ["--universe", "1", "--input-universe", "2", "-c", str(channels)])
    bridge.wait_log("interface 0x378 answers")
    olad = Olad(root, "olad-box", 9010, user)
    olad.start()
    bridge.wait_log("connected to olad on port 9010")

    # ola_set_dmx: a full frame, byte for byte, then a short one.
    full = [(17 * i + 1) % 256 for i in range(channels)]
    frame = bridge.expect_frame(full, resend=lambda: set_dmx(1, full))
    check(frame["port"] == 0x378, f"frame reported for port {frame['port']}")
    short = [255, 0, 128]
    bridge.expect_frame(short + full[3:], resend=lambda: set_dmx(1, short))
    log("ola_set_dmx frames arrived")

    # ola_streaming_client: several frames on one connection; the newest
    # must arrive, and every frame the box received must be one of them.
    stream = [[(i * 16 + j) % 256 for j in range(channels)] for i in range(1, 6)]
    stream_frames(1, stream)
    bridge.expect_frame(stream[-1])
    for line in bridge.lines[-len(stream):]:
        levels = json.loads(line)["levels"]
        check(levels in stream + [short + full[3:]], f"box received a frame never sent: {levels}")
    log("ola_streaming_client frames arrived")

    # Input: a frame on the box's input appears in OLA's universe 2.
    captured = [9, 8, 7, 6, 5]
    bridge.command("input " + ",".join(map(str, captured)))
    show = os.path.join(root, "universe2.show")
    # ola_recorder saves its show only when it is interrupted, so a frame
    # cannot be waited for as it comes: record for longer each time (the
    # bridge sends an unchanged input frame again every second) until the
    # frame is in the show or the wait is over.
    seen = False
    window_s = 2.5
    end = time.monotonic() + WAIT_S
    while not seen and time.monotonic() < end:
        recorder = start(["ola_recorder", "-r", show, "-u", "2"], stdout=subprocess.DEVNULL)
        time.sleep(window_s)
        stop(recorder, signal.SIGINT)
        window_s *= 2
        if os.path.exists(show):
            with open(show) as f:
                seen = any(line.strip() == "2 " + ",".join(map(str, captured)) for line in f)
    check(seen, "the box's input frame never appeared in universe 2")
    log("input frame reached OLA universe 2")

    # The box stops answering: reported, sensed again, output resumes with
    # the newest levels once it answers.
    bridge.command("unplug")
    bridge.wait_log("interface 0x378 does not answer")
    during = [42] * channels
    set_dmx(1, during)
    time.sleep(0.5)
    bridge.command("replug")
    bridge.wait_log("interface 0x378 answers again")
    bridge.expect_frame(during)
    log("output resumed after the box answered again")

    # olad stopped and started again mid-run.
    olad.stop()
    bridge.wait_log("connection to olad lost")
    olad.start()
    bridge.wait_log("connected to olad on port 9010", count=2)
    after = [(200 + i) % 256 for i in range(channels)]
    bridge.expect_frame(after, resend=lambda: set_dmx(1, after))
    log("bridge resumed after olad restarted")

    # Statistics on request and on exit.
    bridge.proc.send_signal(signal.SIGUSR1)
    bridge.wait_log("stats port=0x378")
    status = stop(bridge.proc)
    check(status == 0, f"bridge exited with {status}")
    final, fields = final_stats(bridge)
    check(int(fields["sent"]) >= 5 and int(fields["in"]) >= int(fields["sent"]),
          f"statistics do not add up: {final}")
    # One unplug is one outage, however often the box was sensed meanwhile.
    check(int(fields["timeouts"]) == 1 and int(fields["reconnects"]) >= 1,
          f"faults not counted: {final}")
    log(final)
    olad.stop()


def part_sacn(tool, root, user):
    log("part 2: sACN from a second olad over 127.0.10.0/24 to a simulated card")
    # Two ends of a veth pair in this namespace: OLA's E1.31 plugin will not
    # use the loopback device itself. Addresses stay in the loopback range.
    for cmd in (["ip", "link", "add", "lx-send", "type", "veth", "peer", "name", "lx-recv"],
                ["ip", "addr", "add", "127.0.10.1/24", "dev", "lx-send"],
                ["ip", "addr", "add", "127.0.10.2/24", "dev", "lx-recv"],
                ["ip", "link", "set", "lx-send", "up"],
                ["ip", "link", "set", "lx-recv", "up"]):
        subprocess.run(cmd, check=True)
    for dev in ("all", "default", "lx-send", "lx-recv"):
        for key, value in (("route_localnet", 1), ("accept_local", 1), ("rp_filter", 0)):
            with open(f"/proc/sys/net/ipv4/conf/{dev}/{key}", "w") as f:
                f.write(f"{value}\n")

    receiver = Olad(root, "olad-sacn-in", 9011, user, e131_ip="127.0.10.2",
                    patch=f"{E131_PLUGIN_ID}-1-I-0 = 1")
    sender = Olad(root, "olad-sacn-out", 9010, user, e131_ip="127.0.10.1",
                  patch=f"{E131_PLUGIN_ID}-1-O-0 = 1")
    receiver.start()
    sender.start()
    channels = 24
    bridge = Bridge(tool, root, "bridge-card",
                    ["--window", "0xD00", "--ola-port", "9011", "--universe", "1",
                     "-c", str(channels)])
    bridge.wait_log("connected to olad on port 9011")
    bridge.wait_log("interface 0xD00 answers")
    levels = [(i * 11 + 3) % 256 for i in range(channels)]
    frame = bridge.expect_frame(levels, resend=lambda: set_dmx(1, levels))
    check(frame["port"] == 0xD00, f"frame reported for port {frame['port']}")
    stream = [[(i + j) % 256 for j in range(channels)] for i in (50, 60, 70)]
    stream_frames(1, stream)
    bridge.expect_frame(stream[-1])
    log("sACN frames arrived at the simulated card")
    check(stop(bridge.proc) == 0, "bridge did not stop cleanly")
    sender.stop()
    receiver.stop()


def part_show(tool, root, user):
    log("part 3: a source that stops and returns; 50 frames/s into --max-rate 25")
    olad = Olad(root, "olad-show", 9010, user)
    olad.start()
    channels = 8
    loss = ["--universe", "3", "-c", str(channels), "--loss-timeout", "0.8"]
    hold = Bridge(tool, root, "bridge-hold", loss + ["--on-loss", "hold"])
    black = Bridge(tool, root, "bridge-blackout", loss + ["--on-loss", "blackout",
                                                          "--window", "0xD00"])
    rate = Bridge(tool, root, "bridge-rate", ["--universe", "4", "-c", "4", "--max-rate", "25"])
    for bridge in (hold, black, rate):
        bridge.wait_log("connected to olad on port 9010")

    # The source sends a look and stops: after the loss timeout one bridge
    # holds it, the other goes to black, and both say so.
    look = [(29 * i + 7) % 256 for i in range(channels)]
    for bridge in (hold, black):
        bridge.expect_frame(look, resend=lambda: set_dmx(3, look))
    black.expect_frame([0] * channels)
    hold.wait_log("universe 3: source lost")
    check("holding the last levels" in hold.stderr_text(), "hold: the log does not say it holds")
    black.wait_log("universe 3: source lost")
    check("blackout" in black.stderr_text(), "blackout: the log does not say so")
    check(all(json.loads(l)["levels"] == look for l in hold.lines[-1:]),
          f"hold: the box did not keep the look: {hold.lines[-1:]}")
    # The log line and the JSON event are written on two streams: the event
    # may be read a moment after the line.
    for bridge, policy in ((hold, "hold"), (black, "blackout")):
        wait_for(f"{policy}: a sourceLost event",
                 lambda b=bridge, p=policy: any(e.get("event") == "sourceLost"
                                                and e.get("onLoss") == p for e in b.events),
                 WAIT_S)

    # The source returns with one frame, the look it had: it reaches both
    # boxes, the one that held it included.
    # The held box also gets the look once a second (the keep-alive): the
    # returning frame is the one that follows the sourceBack event at once.
    set_dmx(3, look)
    black.expect_frame(look)
    for bridge in (hold, black):
        bridge.wait_log("universe 3: source back")

        def after_back(b=bridge):
            items = list(b.stream)
            back = [i for i, e in enumerate(items) if e.get("event") == "sourceBack"]
            return back and len(items) > back[0] + 1 and items[back[0] + 1]
        following = wait_for("the frame after sourceBack", after_back, WAIT_S)
        check(following.get("levels") == look,
              f"the returning frame did not follow sourceBack: {following}")
    log("loss and return: held, blacked out, resumed")

    # 50 frames/s, each different, into --max-rate 25.
    stream = [[i, 255 - i, i % 7, 9] for i in range(100)]
    took = stream_frames(4, stream, interval_s=0.02)
    rate.expect_frame(stream[-1])
    got = [json.loads(l)["levels"] for l in rate.lines]
    got = [levels for levels in got if levels[3] == 9]
    order = [stream.index(levels) for levels in got]
    check(order == sorted(order), f"frames reached the box out of order: {order}")
    check(got[-1] == stream[-1], "the newest frame was not the last to reach the box")
    # The limit holds (at most 25 a second, plus the first); the lower bound
    # is loose so that a slow machine does not fail it.
    # The bucket holds two tokens: at most 2 + 25 a second, and the frame
    # waiting for its token when the stream ends.
    check(len(got) <= 25 * took + 3 and len(got) >= 25 * took / 3,
          f"{len(got)} frames reached the box in {took:.2f} s at --max-rate 25")
    spacing = [b - a for a, b in zip(rate.arrivals, rate.arrivals[1:])]
    log(f"--max-rate 25: {len(got)} of {len(stream)} frames in {took:.2f} s "
        f"(closest two {min(spacing) * 1000:.0f} ms apart as read)")
    for bridge in (hold, black, rate):
        check(stop(bridge.proc) == 0, "bridge did not stop cleanly")
    final, fields = final_stats(rate)
    parts = int(fields["sent"]) + int(fields["coalesced"]) + int(fields["skipped"])
    check(int(fields["in"]) - parts in (0, 1), f"counters do not add up: {final}")
    log(final)
    lost_stream(tool, root)
    olad.stop()


def lost_stream(tool, root):
    """The JSON stream into /dev/full and into a pipe nobody reads (the bridge
    ignores SIGPIPE): the first frame ends the run with status 1, the log
    and the exit message each giving the reason."""
    for universe, name, reason in ((5, "/dev/full", "No space left on device"),
                                   (6, "a pipe nobody reads", "Broken pipe")):
        if universe == 5:
            out = open("/dev/full", "w")
        else:
            read_end, write_end = os.pipe()
            os.close(read_end)
            out = os.fdopen(write_end, "w")
        err_path = os.path.join(root, f"bridge-lost-{universe}.err")
        with out, open(err_path, "w") as err:
            proc = start([tool, "bridge", "--sim", "--json", "--run-for", "60", "--universe",
                          str(universe), "-c", "4", "--status-socket", ""],
                         stdin=subprocess.DEVNULL, stdout=out, stderr=err)

        def ended(u=universe, p=proc):
            if p.poll() is None:
                set_dmx(u, [1, 2, 3, 4])
            return p.poll() is not None
        wait_for(f"the bridge into {name} to end", ended, WAIT_S, 0.2)
        lines = open(err_path).read().splitlines()
        check(proc.returncode == 1, f"the bridge into {name} ended with {proc.returncode}")
        check(f"bridge: cannot write the JSON stream to standard output: {reason}" in lines,
              f"the bridge into {name} did not log why: {lines}")
        check(lines[-1] == f"lumenio: write error on standard output: {reason}",
              f"the bridge into {name} ended with {lines[-1]!r}")
    log("the JSON stream into /dev/full and a pipe nobody reads: status 1 and the reason")


def main():
    if len(sys.argv) < 2:
        print(f"usage: {sys.argv[0]} path/to/lumenio | --no-bridge", file=sys.stderr)
        return 2
    if sys.argv[1] == "--no-bridge":
        unavailable("lumenio was built without the OLA bridge (libola-dev not found)")
    tool = os.path.abspath(sys.argv[1])
    for program in ("olad", "ola_set_dmx", "ola_streaming_client", "ola_recorder", "setpriv",
                    "unshare", "ip"):
        if not shutil.which(program):
            unavailable(f"{program} is not installed")
    if os.geteuid() != 0:
        unavailable("needs root for a network namespace and to run olad as another user")

    status = in_network_namespace(NETNS_MARK, DEADLINE_S + 15, log)
    if status is not None:
        return status

    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(Failure("deadline passed")))
    signal.alarm(DEADLINE_S)
    root = tempfile.mkdtemp(prefix="lumenio-bridge-")
    os.chmod(root, 0o755)
    started = time.monotonic()
    try:
        user = olad_user()
        part_box(tool, root, user)
        part_sacn(tool, root, user)
        part_show(tool, root, user)
    except (Failure, subprocess.SubprocessError, OSError) as e:
        log(f"FAIL: {e}")
        for name in sorted(os.listdir(root)):
            path = os.path.join(root, name)
            if name.endswith(".err"):
                log(f"--- {name}\n{open(path).read()[-3000:]}")
            olad_log = os.path.join(path, "olad.log")
            if os.path.exists(olad_log):
                text = open(olad_log, errors="replace").read().splitlines()
                text = [l for l in text if "Avahi" not in l and "Skipping" not in l]
                log(f"--- {name}/olad.log\n" + "\n".join(text[-25:]))
        return 1
    finally:
        signal.alarm(0)
        stop_all()
        shutil.rmtree(root, ignore_errors=True)
    log(f"passed in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
