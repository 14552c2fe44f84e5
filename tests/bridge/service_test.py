#!/usr/bin/env python3
"""The bridge as the packaged service runs it.

Reads tools/lumenio/bridge/service/lumenio-bridge.service and runs its own
ExecStart line (the installed /usr/bin/lumenio and /etc/lumenio/bridge.conf
replaced by the build's tool and a test configuration, and --json added so
that the simulated interfaces show what they received) as the unit's User,
Group and SupplementaryGroups would have it, with the environment systemd
gives a Type=notify service with WatchdogSec= and RuntimeDirectory=:
NOTIFY_SOCKET (a datagram socket of this test), WATCHDOG_USEC,
RUNTIME_DIRECTORY. In a network namespace of its own with an olad of its
own:

  - three simulated interfaces in one configuration file (a box at 0x378, a
    box at 0x278 that is absent until a file appears, a card at 0xD00), each
    fed from its own OLA universe: the frames of each universe reach their
    interface byte for byte and no other;
  - READY=1 comes once every interface has been tried, STATUS= says which
    is not answering, WATCHDOG=1 comes while the loops turn;
  - `lumenio status` (as the service's user, through the 0660 socket in
    the runtime directory) shows all three, the absent one retrying, then
    answering once it appears; --json the same for scripts; a status that
    cannot be written (/dev/full, a pipe nobody reads) says why, status 1;
  - one mapping's loop hangs (the simulator's `hang` command, a test hook:
    the loop stops in its simulated interface as in a call that does not
    return): WATCHDOG=1 goes on while that loop has turned within the last
    10 s, then stops, and comes again once the loop turns; STATUS= and
    lumenio status name the loop as not turning meanwhile; the interface
    takes frames again;
  - SIGTERM stops it with exit status 0, STOPPING=1, and the socket gone.

Also `systemd-analyze verify` on the unit where systemd is installed.

Exit status: 0 passed, 1 failed, 77 skipped (only outside CI).
"""

import grp
import json
import os
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

from olad import (Failure, Olad, check, children, in_network_namespace, olad_user, stop_all,
                  system_user, wait_for)

SKIP = 77
DEADLINE_S = 90
IN_CI = os.environ.get("CI", "").lower() in ("1", "true", "yes")
NETNS_MARK = "LUMENIO_SERVICE_TEST_NETNS"
HERE = os.path.dirname(os.path.abspath(__file__))
UNIT = os.path.join(HERE, "..", "..", "tools", "lumenio", "bridge", "service",
                    "lumenio-bridge.service")
CHANNELS = 8

def log(text):
    print(f"[bridge-service {time.strftime('%H:%M:%S')}] {text}", flush=True)


def unavailable(why):
    if IN_CI:
        log(f"FAIL: {why}")
        sys.exit(1)
    log(f"SKIP: {why}")
    sys.exit(SKIP)


def read_unit(path):
    """The [Service] keys of a unit file; a key given twice keeps every value."""
    keys = {}
    section = None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            key, _, value = line.partition("=")
            keys.setdefault((section, key.strip()), []).append(value.strip())
    return keys


def verify_unit(tool, root):
    if not shutil.which("systemd-analyze"):
        unavailable("systemd-analyze is not installed (scripts/packages.d/packaging.txt)")
    copy = os.path.join(root, "lumenio-bridge.service")
    with open(UNIT) as f:
        text = f.read()
    with open(copy, "w") as f:
        f.write(text.replace("/usr/bin/lumenio", tool))
    result = subprocess.run(["systemd-analyze", "verify", "--man=no", copy],
                            capture_output=True, text=True, timeout=60)
    check(result.returncode == 0 and not result.stderr.strip(),
          f"systemd-analyze verify: status {result.returncode}: {result.stderr}")
    log("systemd-analyze verify: no complaint")


def service_user(name):
    """The unit's user where it exists (the package made it), else a test user."""
    return system_user(name, "lumenio-svc-test")


def start_olad(root):
    """olad without plugins on 9010, as an unprivileged user."""
    olad = Olad(root, "olad", 9010, olad_user())
    olad.start(timeout_s=15)
    return olad.proc


def set_dmx(universe, levels):
    result = subprocess.run(["ola_set_dmx", "-u", str(universe), "-d",
                             ",".join(map(str, levels))],
                            capture_output=True, text=True, timeout=10)
    check(result.returncode == 0, f"ola_set_dmx failed: {result.stderr}")


class Notifications:
    """The datagrams the service sends to its manager."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        os.chmod(path, 0o666)
        self.sock.settimeout(0.2)
        self.messages = []
        self.times = []  # time.monotonic() of each message
        self.done = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while not self.done:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            lines = data.decode().splitlines()
            now = time.monotonic()
            self.times.extend([now] * len(lines))
            self.messages.extend(lines)

    def seen(self, prefix):
        return [m for m in list(self.messages) if m.startswith(prefix)]

    def times_of(self, message):
        return [t for t, m in zip(list(self.times), list(self.messages)) if m == message]


def main():
    if len(sys.argv) < 2:
        print(f"usage: {sys.argv[0]} path/to/lumenio | --no-bridge", file=sys.stderr)
        return 2
    if sys.argv[1] == "--no-bridge":
        unavailable("lumenio was built without the OLA bridge (libola-dev not found)")
    tool = os.path.abspath(sys.argv[1])
    for program in ("olad", "ola_set_dmx", "setpriv", "unshare", "ip"):
        if not shutil.which(program):
            unavailable(f"{program} is not installed")
    if os.geteuid() != 0:
        unavailable("needs root for a network namespace and to run as the service's user")
    status = in_network_namespace(NETNS_MARK, DEADLINE_S + 15, log)
    if status is not None:
        return status

    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(Failure("deadline passed")))
    signal.alarm(DEADLINE_S)
    root = tempfile.mkdtemp(prefix="lumenio-service-")
    os.chmod(root, 0o755)
    err_path = os.path.join(root, "bridge.err")
    try:
        verify_unit(tool, root)
        run_service(tool, root, err_path)
    except (Failure, subprocess.SubprocessError, OSError, KeyError, ValueError) as e:
        log(f"FAIL: {e}")
        if os.path.exists(err_path):
            log("--- the service's log\n" + open(err_path).read()[-4000:])
        return 1
    finally:
        signal.alarm(0)
        stop_all()
        shutil.rmtree(root, ignore_errors=True)
    log("passed")
    return 0


def run_service(tool, root, err_path):
    unit = read_unit(UNIT)
    service = lambda key: unit.get(("Service", key), [None])[-1]
    check(service("Type") == "notify", "the unit is not Type=notify")
    check(service("WatchdogSec"), "the unit has no WatchdogSec")
    argv = shlex.split(service("ExecStart"))
    check(argv[0] == "/usr/bin/lumenio" and "/etc/lumenio/bridge.conf" in argv,
          f"ExecStart is not the installed tool on the installed configuration: {argv}")
    user = service_user(service("User"))
    groups = [grp.getgrnam(g).gr_gid for g in (service("SupplementaryGroups") or "").split()]

    # What systemd makes for the service: its runtime directory, owned by it.
    run_dir = os.path.join(root, "run", service("RuntimeDirectory"))
    os.makedirs(run_dir)
    os.chown(run_dir, user.pw_uid, user.pw_gid)
    os.chmod(run_dir, int(service("RuntimeDirectoryMode") or "0755", 8))
    appears = os.path.join(root, "box-0x278-appears")
    config = os.path.join(root, "bridge.conf")
    with open(config, "w") as f:
        f.write(f"""# three simulated interfaces, one of them absent at the start
[bridge]
sim = yes

[interface 0x378]
universe = 1
channels = {CHANNELS}

[interface 0x278]
universe = 2
channels = {CHANNELS}
on-loss = blackout
sim-absent-until = {appears}

[interface 0xD00]
universe = 3
channels = {CHANNELS}
max-rate = 30
""")
    notify_path = os.path.join(root, "notify")
    notes = Notifications(notify_path)

    olad = start_olad(root)
    argv = [tool if a == "/usr/bin/lumenio" else a for a in argv]
    argv = [config if a == "/etc/lumenio/bridge.conf" else a for a in argv] + [
        "--json", "--sim-commands"]
    # WatchdogSec=1: WATCHDOG=1 every half second.
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "NOTIFY_SOCKET": notify_path,
           "WATCHDOG_USEC": "1000000", "RUNTIME_DIRECTORY": run_dir, "LANG": "C.UTF-8"}
    # A sanitizer build's settings, as ctest gives them.
    env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
    as_user = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
               "--groups=" + ",".join(map(str, groups)) if groups else "--clear-groups"]
    log("ExecStart: " + " ".join(argv))
    err = open(err_path, "w")
    bridge = subprocess.Popen(as_user + argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=err, text=True, bufsize=1, env=env)
    children.append(bridge)
    received = []  # (port, levels)
    threading.Thread(target=lambda: [received.append(json.loads(l)) for l in bridge.stdout],
                     daemon=True).start()

    def frames_at(port):
        return [r["levels"] for r in list(received) if r.get("port") == port]

    socket_path = os.path.join(run_dir, "bridge.sock")

    def status(as_service_user=True, json_out=True):
        cmd = [tool, "status", "--socket", socket_path] + (["--json"] if json_out else [])
        result = subprocess.run((as_user if as_service_user else []) + cmd, capture_output=True,
                                text=True, timeout=10)
        check(result.returncode == 0, f"lumenio status: {result.returncode}: {result.stderr}")
        return json.loads(result.stdout) if json_out else result.stdout

    # Every interface tried: READY=1, and the one absent said in STATUS=.
    wait_for("READY=1", lambda: notes.seen("READY=1"), 15)
    check(any("0x278 retrying" in s for s in notes.seen("STATUS=")),
          f"no STATUS= line names the absent interface: {notes.seen('STATUS=')}")
    mode = stat.S_IMODE(os.stat(socket_path).st_mode)
    check(mode == 0o660, f"the status socket has mode {mode:o}, not 660")
    first = status()
    states = {m["portHex"]: m["state"] for m in first["mappings"]}
    check(states == {"0x378": "answering", "0x278": "retrying", "0xD00": "answering"},
          f"status at the start: {states}")
    log(f"READY=1; status: {states}")

    # Each universe to its own interface, byte for byte.
    looks = {1: [(17 * i + 1) % 256 for i in range(CHANNELS)],
             2: [(31 * i + 5) % 256 for i in range(CHANNELS)],
             3: [(13 * i + 9) % 256 for i in range(CHANNELS)]}
    ports = {1: 0x378, 2: 0x278, 3: 0xD00}
    for universe in (1, 3):
        def arrived(u=universe):
            set_dmx(u, looks[u])
            return looks[u] in frames_at(ports[u])
        wait_for(f"universe {universe} at 0x{ports[universe]:X}", arrived, 10, 0.5)
    check(frames_at(0x278) == [], f"the absent box received frames: {frames_at(0x278)}")

    # The absent box appears, is picked up, and takes universe 2.
    open(appears, "w").close()
    wait_for("0x278 answering", lambda: any(
        m["portHex"] == "0x278" and m["state"] == "answering" for m in status()["mappings"]), 10)

    def arrived2():
        set_dmx(2, looks[2])
        return looks[2] in frames_at(0x278)
    wait_for("universe 2 at 0x278", arrived2, 10, 0.5)
    for universe, port in ports.items():
        for levels in frames_at(port):
            check(levels in (looks[universe], [0] * CHANNELS),
                  f"0x{port:X} received {levels}, not universe {universe}'s")
    wait_for("STATUS= with every interface answering",
             lambda: any(s == "STATUS=3 interfaces: 3 answering" for s in notes.seen("STATUS=")),
             5)
    log("frames of universes 1, 2, 3 reached 0x378, 0x278, 0xD00; the late box was picked up")

    # The status a person reads, and the one for scripts.
    final = status()
    check(len(final["mappings"]) == 3, f"status shows {len(final['mappings'])} mappings")
    for m in final["mappings"]:
        check(m["state"] == "answering" and m["framesSent"] >= 1 and m["lastFrameMs"],
              f"status of {m['portHex']}: {m}")
        check(m["identity"] and m["errorBitsText"] == "none", f"status of {m['portHex']}: {m}")
    text = status(as_service_user=False, json_out=False)
    for line in ("3 mappings", "box 0x378: universe 1; answering", "box 0x278: universe 2; "
                 "answering", "card 0xD00: universe 3; answering", "last frame"):
        check(line in text, f"lumenio status does not say '{line}':\n{text}")
    log("lumenio status:\n" + text.rstrip())
    lost_status(tool, socket_path)
    wait_for("WATCHDOG=1", lambda: len(notes.seen("WATCHDOG=1")) >= 2, 5)
    hung_loop(bridge, notes, err_path, lambda levels: (set_dmx(3, levels), frames_at(0xD00)),
              status)

    # SIGTERM: a clean stop.
    bridge.send_signal(signal.SIGTERM)
    try:
        code = bridge.wait(10)
    except subprocess.TimeoutExpired:
        raise Failure("the service did not stop within 10 s of SIGTERM")
    check(code == 0, f"the service exited with {code} after SIGTERM")
    check(notes.seen("STOPPING=1"), "no STOPPING=1")
    check(not os.path.exists(socket_path), "the status socket is left behind")
    err_text = open(err_path).read()
    check(err_text.count("final stats") == 3, "not three final statistics lines")
    check("interface 0x278 answers again" in err_text, "the late box's start is not logged")
    log(f"SIGTERM: exit 0; {len(notes.seen('WATCHDOG=1'))} WATCHDOG=1 sent")
    notes.done = True
    olad.terminate()
    olad.wait(5)


def lost_status(tool, socket_path):
    """`lumenio status` into /dev/full and into a pipe nobody reads (SIGPIPE
    ignored, as after `trap '' PIPE`): status 1 and the reason."""
    for name, reason in (("/dev/full", "No space left on device"),
                         ("a pipe nobody reads", "Broken pipe")):
        if name == "/dev/full":
            out = open("/dev/full", "w")
        else:
            read_end, write_end = os.pipe()
            os.close(read_end)
            out = os.fdopen(write_end, "w")
        with out:
            result = subprocess.run(
                [tool, "status", "--socket", socket_path], stdout=out, stderr=subprocess.PIPE,
                text=True, timeout=10, restore_signals=False,
                preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
        said = f"lumenio: write error on standard output: {reason}\n"
        check(result.returncode == 1 and result.stderr == said,
              f"lumenio status into {name}: status {result.returncode}, said {result.stderr!r}")
    log("lumenio status into /dev/full and a pipe nobody reads: status 1 and the reason")


HANG_S = 11.5  # the loop's hang: longer than the 10 s after which it counts as hung
HUNG_S = 10


def hung_loop(bridge, notes, err_path, send_card, status):
    """The card's mapping stops for HANG_S in its simulated interface."""
    began = time.monotonic()
    bridge.stdin.write(f"0xD00 hang {HANG_S}\n")
    bridge.stdin.flush()
    # lumenio status says so once the loop has been still for HUNG_S.
    def states():
        return {m["portHex"]: m["state"] for m in status()["mappings"]}
    seen = wait_for("0xD00 not turning in lumenio status",
                    lambda: (lambda now: now if now["0xD00"] == "not turning" else None)(states()),
                    HANG_S, 0.2)
    at = time.monotonic() - began
    check(at >= HUNG_S - 1 and seen["0x378"] == "answering" and seen["0x278"] == "answering",
          f"lumenio status {at:.1f} s into the hang: {seen}")
    # The command is logged once it returns: once the loop turns again.
    wait_for("the hang's end in the log", lambda: f"sim: hang {HANG_S}" in open(err_path).read(),
             HANG_S + 10, 0.02)
    ended = time.monotonic()
    wait_for("WATCHDOG=1 again", lambda: len([t for t in notes.times_of("WATCHDOG=1")
                                              if t > ended]) >= 3, 5)
    beats = [t for t in notes.times_of("WATCHDOG=1") if t >= began - 1]
    gaps = [(b - a, a, b) for a, b in zip(beats, beats[1:])]
    longest, last_before, first_after = max(gaps)
    # Half a second apart while the loops turn. The hung loop stops them
    # HUNG_S after its last turn, which came before the command: for at
    # least HANG_S - HUNG_S seconds.
    check(longest >= 1.0, f"WATCHDOG=1 did not stop while a loop hung; gaps: "
          f"{[round(g[0], 2) for g in gaps]}")
    check(last_before >= began + HUNG_S - 2,
          f"WATCHDOG=1 stopped {last_before - began:.1f} s into the hang, before the loop had "
          f"been still for {HUNG_S} s")
    check(first_after >= ended - 0.5,
          f"WATCHDOG=1 came again {ended - first_after:.1f} s before the loop turned")
    after = [g for g in gaps if g[1] >= first_after]
    check(after and max(after)[0] < 1.0, f"WATCHDOG=1 after the hang: gaps {after}")
    # STATUS= names the hung loop while it hangs, and answers again after.
    hung_line = "STATUS=3 interfaces: 2 answering; 0xD00 not turning"
    wait_for("STATUS= with every interface answering after the hang", lambda: any(
        t >= ended and m == "STATUS=3 interfaces: 3 answering"
        for t, m in zip(list(notes.times), list(notes.messages))), 5)
    said = [(t, m) for t, m in zip(list(notes.times), list(notes.messages))
            if t >= began and m.startswith("STATUS=")]
    check(any(m == hung_line and began + HUNG_S - 2 <= t <= ended + 0.5 for t, m in said),
          f"no '{hung_line}' while the loop hung: {[(round(t - began, 1), m) for t, m in said]}")
    log(f"a loop hung for {HANG_S} s: WATCHDOG=1 stopped {last_before - began:.1f} s in, for "
        f"{longest:.1f} s, and came again once it turned")
    look = [(7 * i + 3) % 256 for i in range(CHANNELS)]
    wait_for("frames at 0xD00 after the hang", lambda: look in send_card(look)[1], 10, 0.5)
    check(states()["0xD00"] == "answering", f"lumenio status after the hang: {states()}")


if __name__ == "__main__":
    sys.exit(main())
