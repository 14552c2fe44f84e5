#!/usr/bin/env python3
"""Runs lumenio-bench and compares the library with its reference loop.

Each benchmark case comes as a pair, <case>/library and <case>/reference. The
benchmark runs with repetitions in random interleaving; for every pair the
median time per frame of the library must lie within --limit percent of the
reference's median. Exits 1 when a pair is over the limit or missing.

    bench/compare.py build/default/bench/lumenio-bench
    bench/compare.py BENCH --limit 10 --repetitions 30 --markdown
    bench/compare.py BENCH --benchmark_filter=capture    (other flags go to the benchmark)

The simulator's cases (sim/, dropin/) have no reference side; RATIOS bounds
some of them against each other instead, in frames per second from the
same run: the drop-in library against the unsynchronised box it wraps, the
synchronised box against the unsynchronised one. Pin the run to one CPU
(taskset -c N) for these.

Timing depends on the machine: run it by hand on a quiet one, not in unit
tests.
"""
import argparse
import json
import subprocess
import sys


# (case, against, least ratio of their frames per second)
RATIOS = [
    ("dropin/send_box_512", "sim/send_box_512_unlocked", 0.9),
    ("sim/send_box_512", "sim/send_box_512_unlocked", 0.6),
]
# DMX512 carries at most 44 frames of 512 channels a second.
WIRE_FRAMES_PER_SECOND = 44


def run(bench, repetitions, min_time, extra):
    command = [
        bench,
        "--benchmark_format=json",
        f"--benchmark_repetitions={repetitions}",
        f"--benchmark_min_time={min_time}",
        "--benchmark_report_aggregates_only=true",
        "--benchmark_enable_random_interleaving=true",
        *extra,
    ]
    out = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out)


def simulator_medians(report):
    """{case: median entry} of the cases without a reference side."""
    cases = {}
    for entry in report["benchmarks"]:
        if entry.get("aggregate_name") == "median" and entry["run_name"].startswith(("sim/", "dropin/")):
            cases[entry["run_name"]] = entry
    return cases


def check_ratios(report, failures):
    """Prints the simulator's frames per second and checks RATIOS."""
    cases = simulator_medians(report)
    if not cases:
        return
    print(f"\n{'simulator case':<32} {'frames/s':>12} {'x wire':>8}")
    for name in sorted(cases):
        fps = cases[name].get("items_per_second", 0.0)
        print(f"{name:<32} {fps:>12,.0f} {fps / WIRE_FRAMES_PER_SECOND:>8,.0f}")
    for case, against, least in RATIOS:
        if case not in cases or against not in cases:
            continue
        ratio = cases[against]["cpu_time"] / cases[case]["cpu_time"]
        print(f"{case} / {against}: {ratio:.2f} (at least {least})")
        if ratio < least:
            failures.append(f"{case}: {ratio:.2f} x {against}'s frames per second (at least {least})")


def medians(report):
    """{case: {"library": entry, "reference": entry}} of the median aggregates."""
    pairs = {}
    for entry in report["benchmarks"]:
        if entry.get("aggregate_name") != "median":
            continue
        case, _, side = entry["run_name"].rpartition("/")
        if side not in ("library", "reference"):
            continue  # the sim/ and dropin/ cases time the simulator: no pair
        pairs.setdefault(case, {})[side] = entry
    return pairs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bench", help="path of the lumenio-bench executable")
    parser.add_argument("--limit", type=float, default=10.0,
                        help="largest allowed excess of the library over its reference, in percent")
    parser.add_argument("--repetitions", type=int, default=25)
    parser.add_argument("--min-time", default="0.1", help="seconds per repetition")
    parser.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    args, extra = parser.parse_known_args()
    extra = [a for a in extra if a != "--"]  # the rest goes to the benchmark

    report = run(args.bench, args.repetitions, args.min_time, extra)
    pairs = medians(report)
    failures = []
    rows = []
    for case in sorted(pairs):
        sides = pairs[case]
        if "library" not in sides or "reference" not in sides:
            failures.append(f"{case}: pair incomplete ({', '.join(sorted(sides))})")
            continue
        lib, ref = sides["library"], sides["reference"]
        if lib["time_unit"] != ref["time_unit"]:
            failures.append(f"{case}: time units differ")
            continue
        excess = (lib["cpu_time"] / ref["cpu_time"] - 1.0) * 100.0
        accesses = int(lib.get("accesses", 0))
        rows.append((case, lib["cpu_time"], ref["cpu_time"], excess, accesses, lib["time_unit"]))
        if excess > args.limit:
            failures.append(f"{case}: library {excess:+.1f}% over its reference (limit {args.limit}%)")
    if not rows and not failures and not simulator_medians(report):
        failures.append("no benchmark pairs found")

    if args.markdown:
        print("| case | library (median) | reference (median) | difference | accesses per frame |")
        print("|---|---:|---:|---:|---:|")
        for case, lib, ref, excess, accesses, unit in rows:
            print(f"| `{case}` | {lib:.2f} {unit} | {ref:.2f} {unit} | {excess:+.1f}% | {accesses:,} |")
    else:
        print(f"{'case':<24} {'library':>12} {'reference':>12} {'diff':>8} {'accesses':>10}")
        for case, lib, ref, excess, accesses, unit in rows:
            print(f"{case:<24} {lib:>9.2f} {unit:<2} {ref:>9.2f} {unit:<2} {excess:>+7.1f}% {accesses:>10,}")
    check_ratios(report, failures)
    context = report.get("context", {})
    print(f"\nmachine: {context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
          f"{args.repetitions} repetitions, median CPU time per frame", file=sys.stderr)
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
