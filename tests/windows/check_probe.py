#!/usr/bin/env python3
"""`lumenio.exe probe` under Wine, in one of three settings:

  missing   lumenio.exe alone in its directory: no port-I/O helper is found,
            the ports are absent, nothing answers (exit 1)
  open      beside the fake inpout32.dll, its driver open: the ports go
            through the helper and the simulated box at 0x378 answers (exit 0)
  closed    the same, LUMENIO_FAKE_INPOUT_DRIVER=closed: the helper is loaded
            but its driver is not open, so the ports are absent (exit 1)

In every setting the card window 0xD00 is absent because of Wine. Each
setting is checked in the text output of a scan of the three bases and in
the JSON output of `probe --json --port 0x378 --window 0xD00`.

`lumenio.exe trace` without --sim goes through the same backend: where the
ports are absent it touches nothing and ends with probe's reason (exit 1);
with the helper open it traces the box behind it, and its list of accesses is
the one `trace --sim` gives for the tool's own simulated box.

usage: check_probe.py --emulator WINE_RUN --exe LUMENIO_EXE [--helper DLL] SETTING

The helper's name in the expected words is the build's: inpout32.dll, or
inpoutx64.dll for the 64-bit build.
"""
import argparse
import json
import subprocess
import sys

# What the text scan and the JSON entry of the box at 0x378 show, per setting.
SETTINGS = {
    "missing": {
        "scan_exit": 1,
        "scan_text": ["parallel ports: absent (floating bus)",
                      "0x378: absent (floating bus); helper DLL not found (inpout32.dll)",
                      "0 of 3 interfaces answered."],
        "box_access": "absent (floating bus); helper DLL not found (inpout32.dll)",
        "box_reachable": False,
        "box_responding": False,
    },
    "open": {
        "scan_exit": 0,
        "scan_text": ["parallel ports: helper driver",
                      "0x378: helper driver; helper DLL loaded, driver open (inpout32.dll)",
                      "DMXIDENT", "DMXREV",
                      "1 of 3 interfaces answered."],
        "box_access": "helper driver; helper DLL loaded, driver open (inpout32.dll)",
        "box_reachable": True,
        "box_responding": True,
    },
    "closed": {
        "scan_exit": 1,
        "scan_text": ["parallel ports: absent (floating bus)",
                      "0x378: absent (floating bus); helper DLL loaded, driver not open "
                      "(inpout32.dll)",
                      "0 of 3 interfaces answered."],
        "box_access": "absent (floating bus); helper DLL loaded, driver not open (inpout32.dll)",
        "box_reachable": False,
        "box_responding": False,
    },
}
WINDOW_ACCESS = "window 0xD00: absent (floating bus); Wine: 0xD0000 is process memory, not a card"


def run(args, command):
    done = subprocess.run([args.emulator, args.exe, *command], capture_output=True, text=True,
                          timeout=120, check=False)
    return done.returncode, done.stdout, done.stderr


def accesses(doc):
    return [(a["kind"], a["address"], a["value"], a["count"]) for a in doc.get("accesses", [])]


def trace(args, want, probe_access, expect):
    """`trace` on the Windows backend, against probe's view of the same port."""
    for op in ("DMXSTANDARD", "DMXSEND"):
        status, out, err = run(args, ["trace", op, "--json"])
        print(err, end="", file=sys.stderr)
        try:
            doc = json.loads(out)
        except json.JSONDecodeError as error:
            expect(False, f"trace {op} --json: not JSON: {error}")
            continue
        expect(doc.get("simulated") is False, f"trace {op}: simulated {doc.get('simulated')!r}")
        if not want["box_reachable"]:
            expect(status == 1, f"trace {op}: exit {status}, expected 1")
            expect(doc.get("reachable") is False and doc.get("access") == probe_access,
                   f"trace {op}: access {doc.get('access')!r}, probe's {probe_access!r}")
            continue
        expect(status == 0, f"trace {op}: exit {status}, expected 0")
        status, out, err = run(args, ["trace", op, "--json", "--sim"])
        expect(status == 0, f"trace {op} --sim: exit {status}")
        simulated = json.loads(out) if status == 0 else {}
        expect(accesses(doc) and accesses(doc) == accesses(simulated),
               f"trace {op}: the helper's accesses differ from --sim's:\n"
               f"{accesses(doc)}\n{accesses(simulated)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--emulator", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--helper", default="inpout32.dll",
                        help="the helper DLL's name for the build: inpout32.dll, inpoutx64.dll")
    parser.add_argument("setting", choices=sorted(SETTINGS))
    args = parser.parse_args()

    def named(value):
        if isinstance(value, str):
            return value.replace("inpout32.dll", args.helper)
        if isinstance(value, list):
            return [named(item) for item in value]
        return value

    want = {key: named(value) for key, value in SETTINGS[args.setting].items()}
    faults = []

    def expect(ok, what):
        if not ok:
            faults.append(what)

    status, out, err = run(args, ["probe"])
    print(out, end="")
    print(err, end="", file=sys.stderr)
    expect(status == want["scan_exit"], f"probe: exit {status}, expected {want['scan_exit']}")
    expect("(NT family, under Wine)" in out, "probe: the backend line does not name Wine")
    # The report wraps long lines at 100 columns; compare with runs of blanks
    # and line breaks folded to one blank.
    flat = " ".join(out.split())
    for text in want["scan_text"]:
        expect(text in flat, f"probe: missing {text!r}")

    status, out, err = run(args, ["probe", "--json", "--port", "0x378", "--window", "0xD00"])
    print(out, end="")
    print(err, end="", file=sys.stderr)
    expect(status == 1, f"probe --json: exit {status}, expected 1 (the window never answers)")
    try:
        doc = json.loads(out)
    except json.JSONDecodeError as error:
        faults.append(f"probe --json: not JSON: {error}")
        doc = {"backend": "", "interfaces": []}
    expect("under Wine" in doc["backend"], f"probe --json: backend {doc['backend']!r}")
    entries = {entry["portText"]: entry for entry in doc["interfaces"]}
    expect(sorted(entries) == ["0x378", "0xD00"], f"probe --json: interfaces {sorted(entries)}")
    box = entries.get("0x378", {})
    window = entries.get("0xD00", {})
    expect(str(box.get("access")).startswith("0x378: " + want["box_access"]),
           f"probe --json: box access {box.get('access')!r}")
    expect(box.get("reachable") is want["box_reachable"],
           f"probe --json: box reachable {box.get('reachable')!r}")
    expect(box.get("responding") is want["box_responding"],
           f"probe --json: box responding {box.get('responding')!r}")
    if want["box_responding"]:
        ident = box.get("ident", {})
        expect(ident.get("kindName") == "LUMENIO_KIND_BOX", f"probe --json: box ident {ident!r}")
    else:
        expect("ident" not in box, "probe --json: an absent box was identified")
    expect(window.get("access") == WINDOW_ACCESS,
           f"probe --json: window access {window.get('access')!r}")
    expect(window.get("reachable") is False and window.get("responding") is False,
           "probe --json: the window under Wine is reachable or responding")
    expect(doc.get("answered") == (1 if want["box_responding"] else 0),
           f"probe --json: answered {doc.get('answered')!r}")

    trace(args, want, box.get("access"), expect)

    for fault in faults:
        print(f"check_probe {args.setting}: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
