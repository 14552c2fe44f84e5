"""olad for the bridge's tests and its benchmark, started the one way they
all start it.

olad refuses to run as root: it runs as the `olad` system user of Debian's
package (created here, as `lumenio-olad`, when missing) with a fresh config
directory that enables only the plugins asked for. The script runs itself
again in a network namespace of its own (unshare -n), so olad's fixed
client port 9010, its UDP traffic and its plugins see nothing but it.

Every process started through start() is stopped by stop_all(); every wait
is for an event, polled until it comes, each bounded.
"""

import os
import pwd
import signal
import socket
import subprocess
import sys
import time

# Every wait is for an event (a log line, a frame, a port that opens), polled
# until it comes: on a loaded machine it comes late, never not at all. Each
# is bounded by this.
WAIT_S = 60

# Every plugin of OLA 0.10; each is switched off unless it is enabled.
PLUGINS = ["artnet", "dummy", "e131", "espnet", "ftdidmx", "gpio", "karate", "kinet",
           "milinst", "opendmx", "openpixelcontrol", "osc", "pathport", "renard", "sandnet",
           "shownet", "spi", "stageprofi", "uartdmx", "usbdmx", "usbserial"]

children = []


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def start(argv, **kw):
    proc = subprocess.Popen(argv, **kw)
    children.append(proc)
    return proc


def stop(proc, sig=signal.SIGTERM, wait_s=WAIT_S):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(wait_s)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def stop_all():
    for proc in reversed(children):
        if proc.poll() is None:
            stop(proc, wait_s=3.0)


def wait_for(what, predicate, timeout_s=10, interval_s=0.05):
    end = time.monotonic() + timeout_s
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(interval_s)
    raise Failure(f"timed out waiting for {what}")


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def in_network_namespace(mark, timeout_s, log):
    """Runs this script again, with its arguments, in a network namespace of
    its own, the environment variable `mark` set to 1 there. Returns that
    run's exit status; inside it, brings the loopback up and returns None.
    Past timeout_s the run is killed, `log` told so, and 1 returned."""
    if os.environ.get(mark) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return None
    env = dict(os.environ, **{mark: "1"})
    proc = subprocess.Popen(["unshare", "-n", sys.executable, os.path.abspath(sys.argv[0])]
                            + sys.argv[1:], env=env)
    try:
        return proc.wait(timeout_s)
    except subprocess.TimeoutExpired:
        proc.kill()
        log("FAIL: the test ran past its deadline")
        return 1


def system_user(name, fallback):
    """The user `name` where it exists, else `fallback`, made as a system
    user without a home or a shell when missing."""
    for candidate in (name, fallback):
        try:
            return pwd.getpwnam(candidate)
        except KeyError:
            pass
    subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                    fallback], check=True)
    return pwd.getpwnam(fallback)


def olad_user():
    """Debian's package's `olad`, else one of this project's own."""
    return system_user("olad", "lumenio-olad")


class Olad:
    """One olad in a fresh config directory, run as an unprivileged user."""

    def __init__(self, root, name, rpc_port, user, e131_ip=None, patch=None):
        self.dir = os.path.join(root, name)
        self.rpc_port = rpc_port
        self.user = user
        os.makedirs(self.dir)
        for plugin in PLUGINS:
            with open(os.path.join(self.dir, f"ola-{plugin}.conf"), "w") as f:
                f.write("enabled = false\n")
        if e131_ip:
            with open(os.path.join(self.dir, "ola-e131.conf"), "w") as f:
                f.write(f"enabled = true\nip = {e131_ip}\ninput_ports = 1\noutput_ports = 1\n")
        if patch:  # e.g. "11-1-O-0 = 1": port of device 11-1 patched to universe 1
            with open(os.path.join(self.dir, "ola-port.conf"), "w") as f:
                f.write(patch + "\n")
        for entry in [self.dir] + [os.path.join(self.dir, n) for n in os.listdir(self.dir)]:
            os.chown(entry, user.pw_uid, user.pw_gid)
        self.proc = None
        self.log_file = None

    def start(self, timeout_s=WAIT_S):
        self.log_file = open(os.path.join(self.dir, "olad.log"), "ab")
        self.proc = start(["setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}",
                           "--clear-groups", "olad", "-c", self.dir, "-r", str(self.rpc_port),
                           "--no-http", "--no-register-with-dns-sd", "-l", "2"],
                          stdout=self.log_file, stderr=subprocess.STDOUT)
        wait_for(f"olad on port {self.rpc_port}",
                 lambda: self.proc.poll() is not None or port_open(self.rpc_port), timeout_s)
        check(self.proc.poll() is None, f"olad on port {self.rpc_port} exited: see {self.dir}")

    def stop(self):
        stop(self.proc)
        self.log_file.close()
