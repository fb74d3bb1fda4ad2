#!/usr/bin/python3
"""Every benchmark of two build trees, A/B in alternating rounds.

Run by hand (never in CI), from the repository root after building the
benchmark programs in both trees; needs only the Python standard library.
bench_sources wants the server of scripts/with-postgres.sh:

    scripts/with-postgres.sh /usr/bin/python3 bench/compare/ab_rounds.py \\
        --before <build folder of the tree before> --after build --rounds 3

In each round every program runs once per tree (the trees take turns going
first, round by round), with --benchmark_repetitions; a benchmark's figure in
a round is the median CPU time of its repetitions. The table printed at the
end holds, per benchmark, the median of the rounds' figures for each tree and
the ratio after / before of those medians, with the per-round ratios beside
it; rows whose median ratio is above --threshold are marked. --programs and
--filter narrow the run. The machines are shared and noisy: a mark is a lead
to measure again, not a verdict."""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def programs_of(cmake_lists):
    """The bench_* targets of bench/CMakeLists.txt, in its order."""
    with open(cmake_lists) as f:
        return re.findall(r"add_executable\((bench_\w+)", f.read())


def run_program(binary, repetitions, bench_filter, timeout):
    """{benchmark name: (median CPU, median wall) in ns} of one run of a program."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        command = [binary, f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=true",
                   f"--benchmark_out={out.name}", "--benchmark_out_format=json"]
        if bench_filter:
            command.append(f"--benchmark_filter={bench_filter}")
        # Results go to the file: some programs log to standard output.
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=timeout)
        if done.returncode != 0:
            print(f"{binary}: exit {done.returncode}: {done.stderr.decode(errors='replace')[-400:]}",
                  file=sys.stderr)
            return {}
        report = json.load(open(out.name))
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    figures = {}
    # A benchmark run once gives no aggregates, only its iteration row (one
    # that registers its own repetitions gives them whatever the flag says).
    medians = {b["run_name"] for b in report["benchmarks"] if b.get("aggregate_name") == "median"}
    for b in report["benchmarks"]:
        if b.get("aggregate_name") == "median" or (b["run_name"] not in medians and b.get("run_type") == "iteration"):
            unit = scale[b["time_unit"]]
            figures[b["run_name"]] = (b["cpu_time"] * unit, b["real_time"] * unit)
    return figures


def fmt(ns):
    for unit, size in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= size:
            return f"{ns / size:.3g} {unit}"
    return f"{ns:.3g} ns"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="build folder of the tree before (holds bin/bench_*)")
    parser.add_argument("--after", required=True, help="build folder of the tree after")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--programs", default="", help="only the programs whose name matches this regular expression")
    parser.add_argument("--filter", default="", help="Google Benchmark --benchmark_filter for every program")
    parser.add_argument("--threshold", type=float, default=1.10, help="mark ratios after / before above this")
    parser.add_argument("--timeout", type=float, default=1200, help="seconds one program run may take")
    parser.add_argument("--json", help="write every round's figures to this file")
    args = parser.parse_args()

    programs = [p for p in programs_of(os.path.join(HERE, "..", "CMakeLists.txt")) if re.search(args.programs, p)]
    trees = [("before", args.before), ("after", args.after)]
    # figures[(tree, program, benchmark)]: one (CPU, wall) per round.
    figures = {}
    loads = []
    for round_no in range(args.rounds):
        for program in programs:
            for tree, build in trees[round_no % 2:] + trees[:round_no % 2]:
                binary = os.path.join(build, "bin", program)
                started = time.monotonic()
                for name, figure in run_program(binary, args.repetitions, args.filter, args.timeout).items():
                    figures.setdefault((tree, program, name), []).append(figure)
                print(f"round {round_no + 1}: {program} {tree}: {time.monotonic() - started:.0f} s, "
                      f"load {os.getloadavg()[0]:.1f}", file=sys.stderr, flush=True)
            loads.append(os.getloadavg()[0])
    if args.json:
        with open(args.json, "w") as out:
            json.dump([[*key, value] for key, value in figures.items()], out)

    print(f"{args.rounds} alternating rounds of {args.repetitions} repetitions, load average "
          f"{min(loads):.1f}-{max(loads):.1f}; CPU time, median of the rounds (wall in brackets)")
    print("| program | benchmark | before | after | after / before | per round |")
    print("|---|---|---|---|---|---|")
    for (tree, program, name), runs in figures.items():
        if tree != "before" or ("after", program, name) not in figures:
            continue
        after = figures[("after", program, name)]
        b_cpu, a_cpu = statistics.median(c for c, _ in runs), statistics.median(c for c, _ in after)
        b_wall, a_wall = statistics.median(w for _, w in runs), statistics.median(w for _, w in after)
        ratio = a_cpu / b_cpu if b_cpu else float("nan")
        rounds = ", ".join(f"{a[0] / b[0]:.2f}" for a, b in zip(after, runs) if b[0])
        mark = " **slower**" if ratio > args.threshold else ""
        print(f"| {program} | {name} | {fmt(b_cpu)} ({fmt(b_wall)}) | {fmt(a_cpu)} ({fmt(a_wall)}) | "
              f"{ratio:.2f}{mark} | {rounds} |")
    for (tree, program, name) in figures:
        other = "after" if tree == "before" else "before"
        if (other, program, name) not in figures:
            print(f"only in {tree}: {program} {name}")


if __name__ == "__main__":
    main()
