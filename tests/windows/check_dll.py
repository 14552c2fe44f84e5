#!/usr/bin/env python3
"""Checks the image of a built lumenio.dll with MinGW's objdump.

    check_dll.py --objdump i686-w64-mingw32-objdump --arch x86 lumenio.dll

Fails (exit 1, one line per deviation) unless:
  - the export table holds exactly the twenty names, undecorated, with the
    ordinals 1-20 of the table below;
  - every export's own code returns with `ret N`, N = 4 bytes per argument
    (x86: stdcall), or plain `ret` (x64), and leaves it by no jump (no tail
    call into code whose return would be someone else's);
  - on x86 each export is the stdcall symbol _NAME@N of lumenio.h;
  - the import table names only Windows system DLLs (no MinGW runtime DLL);
  - the entry point is DllEntryPoint, which returns TRUE;
  - the DLL has no static constructors and no TLS callbacks: its entry point
    is not the C runtime's, so none of them would ever run.
"""
import argparse
import re
import subprocess
import sys

# name: (ordinal, argument count)
EXPORTS = {
    "DMXINIT": (1, 3), "DMXDRIVE": (2, 3), "DMXSENSE": (3, 3), "DMXCAPTURE": (4, 4),
    "DMXSEND": (5, 2), "DMXPTCSND": (6, 11), "DMXDELTACAP": (7, 4), "DMXIDENT": (8, 6),
    "DMXREV": (9, 3), "LIBVER": (10, 1), "DMXSTANDARD": (11, 1), "DMXRELAX": (12, 1),
    "DMXPTCHSD": (13, 20), "DMXDRIVE2": (14, 3), "DMXSEND2": (15, 2), "DMXPTCSND2": (16, 11),
    "DMXPTCHSD2": (17, 20), "DMXCAPTURE2": (18, 4), "DMXDELTACAP2": (19, 4), "DMXDEMO": (20, 1),
}
SYSTEM_DLLS = {"kernel32.dll", "ntdll.dll", "user32.dll", "advapi32.dll", "msvcrt.dll"}


def run(objdump, *args):
    return subprocess.run([objdump, *args], check=True, capture_output=True, text=True).stdout


def parse_headers(text):
    info = {"eat": {}, "names": {}, "imports": [], "base": None}
    m = re.search(r"^ImageBase\s+([0-9a-fA-F]+)", text, re.M)
    info["image_base"] = int(m.group(1), 16)
    m = re.search(r"^AddressOfEntryPoint\s+([0-9a-fA-F]+)", text, re.M)
    info["entry_rva"] = int(m.group(1), 16)
    m = re.search(r"^Entry 9 ([0-9a-fA-F]+) ([0-9a-fA-F]+) Thread Storage Directory", text, re.M)
    info["tls"] = (int(m.group(1), 16), int(m.group(2), 16))
    info["format"] = re.search(r"file format (\S+)", text).group(1)
    info["imports"] = re.findall(r"^\s*DLL Name: (\S+)", text, re.M)
    m = re.search(r"^Export Address Table -- Ordinal Base (\d+)\n(.*?)\n\s*\n", text, re.M | re.S)
    if m:
        info["base"] = int(m.group(1))
        for line in m.group(2).splitlines():
            e = re.match(r"\s*\[\s*(\d+)\]\s+\+base\[\s*(\d+)\]\s+([0-9a-fA-F]+)\s+Export RVA", line)
            if e:
                info["eat"][int(e.group(1))] = (int(e.group(2)), int(e.group(3), 16))
    m = re.search(r"^\[Ordinal/Name Pointer\] Table\n(.*?)(?:\n\s*\n|\Z)", text, re.M | re.S)
    if m:
        for line in m.group(1).splitlines():
            e = re.match(r"\s*\[\s*(\d+)\]\s+(\S+)", line)
            if e:
                info["names"][e.group(2)] = int(e.group(1))  # index into the address table
    return info


def parse_disassembly(text):
    """Returns (labels: address -> name, instructions: sorted [(address, text)])."""
    labels, code = {}, []
    for line in text.splitlines():
        m = re.match(r"^([0-9a-f]+) <(.+)>:$", line)
        if m:
            labels[int(m.group(1), 16)] = m.group(2)
            continue
        m = re.match(r"^\s*([0-9a-f]+):\s+(.*)$", line)
        if m:
            code.append((int(m.group(1), 16), m.group(2).strip()))
    return labels, code


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--arch", choices=["x86", "x64"], required=True)
    parser.add_argument("dll")
    args = parser.parse_args()
    x86 = args.arch == "x86"
    errors = []
    checks = 0

    def check(ok, message):
        nonlocal checks
        checks += 1
        if not ok:
            errors.append(message)

    info = parse_headers(run(args.objdump, "-p", args.dll))
    labels, code = parse_disassembly(run(args.objdump, "-d", "--no-show-raw-insn", args.dll))
    by_name = {name: addr for addr, name in labels.items()}
    label_addrs = sorted(labels)
    symbols = run(args.objdump, "-t", args.dll)
    sections = run(args.objdump, "-h", args.dll)

    check(info["format"] == ("pei-i386" if x86 else "pei-x86-64"), f"file format {info['format']}")

    # Export table: exactly the twenty, by name and ordinal.
    check(set(info["names"]) == set(EXPORTS),
          f"exported names {sorted(info['names'])} are not the twenty of the table")
    check(len(info["eat"]) == len(EXPORTS), f"{len(info['eat'])} address table entries, want 20")
    for name, (ordinal, nargs) in EXPORTS.items():
        if name not in info["names"]:
            continue
        index = info["names"][name]
        if index not in info["eat"]:
            check(False, f"{name}: no address table entry {index}")
            continue
        got_ordinal, rva = info["eat"][index]
        check(got_ordinal == ordinal, f"{name}: ordinal {got_ordinal}, want {ordinal}")

        # The export's own code, up to the next symbol.
        start = info["image_base"] + rva
        label = labels.get(start)
        want_label = f"_{name}@{4 * nargs}" if x86 else name
        check(label == want_label, f"{name}: code at {start:#x} is <{label}>, want <{want_label}>")
        later = [a for a in label_addrs if a > start]
        end = later[0] if later else float("inf")
        body = [(a, t) for a, t in code if start <= a < end]
        rets = [t for _, t in body if re.match(r"ret[lqw]?\b", t)]
        check(bool(rets), f"{name}: no ret in its code")
        want_ret = f"ret    $0x{4 * nargs:x}" if x86 else "ret"
        for t in rets:
            check(re.sub(r"\s+", " ", t) == re.sub(r"\s+", " ", want_ret),
                  f"{name}: '{t}', want '{want_ret}'")
        for a, t in body:
            j = re.match(r"j\w+\s+([0-9a-f]+)\b", t)
            if t.startswith("jmp") and "*" in t:
                check(False, f"{name}: indirect jump '{t}' at {a:#x}")
            elif j:
                target = int(j.group(1), 16)
                check(start <= target < end, f"{name}: jump out of its code at {a:#x}: '{t}'")

    # Imports: Windows system DLLs only.
    check(bool(info["imports"]), "no import table")
    for dll in info["imports"]:
        check(dll.lower() in SYSTEM_DLLS, f"imports {dll}, which is not a Windows system DLL")

    # Entry point: DllEntryPoint, returning TRUE.
    entry_name = "_DllEntryPoint@12" if x86 else "DllEntryPoint"
    entry = info["image_base"] + info["entry_rva"]
    check(labels.get(entry) == entry_name, f"entry point at {entry:#x} is <{labels.get(entry)}>, want <{entry_name}>")
    if entry in labels:
        later = [a for a in label_addrs if a > entry]
        body = [t for a, t in code if entry <= a < (later[0] if later else float("inf"))]
        check(bool(body) and re.match(r"mov\s+\$0x1,%eax", body[0]) is not None,
              f"{entry_name} does not start by setting TRUE: {body[:2]}")
        want = "ret $0xc" if x86 else "ret"
        check(any(re.sub(r"\s+", " ", t) == want for t in body), f"{entry_name} lacks '{want}'")

    # Nothing that only a C runtime start-up would run.
    check(info["tls"] == (0, 0), f"TLS directory present {info['tls']}: TLS callbacks would run")
    check(not re.search(r"^\s*\d+\s+\.CRT\s", sections, re.M), ".CRT section (C runtime initialisers) present")
    prefix = "_" if x86 else ""
    ctor = re.search(rf"\s{prefix}__CTOR_LIST__$", symbols, re.M)
    dtor = re.search(rf"\s{prefix}__DTOR_LIST__$", symbols, re.M)
    if ctor and dtor:
        def addr_of(sym):
            line = [l for l in symbols.splitlines() if l.endswith(" " + sym)][0]
            return int(re.search(r"0x([0-9a-f]+) \S+$", line).group(1), 16)
        size = addr_of(f"{prefix}__DTOR_LIST__") - addr_of(f"{prefix}__CTOR_LIST__")
        ptr = 4 if x86 else 8
        check(size == 2 * ptr, f"constructor list holds {size // ptr - 2} static constructor(s)")
    else:
        check(".ctors" not in sections, ".ctors section present")

    for e in errors:
        print(f"check_dll: {args.dll}: {e}")
    print(f"check_dll ({args.arch}): {checks - len(errors)} passed, {len(errors)} failed")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
