#!/usr/bin/python3
"""A bar-by-bar SMA-momentum backtest as a plain Python loop, beside norvik's.

Run by hand (never in CI), from the repository root after building
bench_backtest_engine; needs only the Python standard library:

    /usr/bin/python3 bench/compare/backtest_loop.py --build build --rounds 5

(--build twice or more runs each tree's benchmarks in every round, beside the
same Python run: a before/after comparison in one interleaved run.)

The data has the shape of bench/backtest_engine_bench.cpp's file: 10 symbols x
250 sessions x 360 one-minute bars (900,000 bars) of two-decimal prices in one
CSV file with a symbol column (the same random-walk steps, drawn by Python's
generator). The loop does what the engine's bar-by-bar walk does with the
SMA-momentum template (period 20): it reads the file with the csv module,
walks the bars in time order across the symbols, keeps each symbol's 20-bar
running sum, signals where the close crosses its mean, buys position-sized
whole shares at the close plus 2 bps (0.15 % commission; fewer when the
cash pays for fewer) and sells the whole holding at the close less 2 bps,
and closes a daily equity point.

Each round times one Python run (the read and the walk, CPU and wall time in
this process), then norvik's: BM_BacktestBarByBar (a whole BacktestEngine::run
repeated for 3 s: the file read, the tables, the per-bar strategy calls, the
fills, the daily curve, the hold benchmark and the result) and, in a fresh
process of its own, BM_BacktestBarByBarFirstRun (one such run, the process's
first, as a program that runs one backtest pays). A round's ratio is the
Python loop's seconds over norvik's for the same 900,000 bars; the summary is
the median of the rounds' ratios, CPU beside wall."""

import argparse
import csv
import datetime
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from collections import deque

SYMBOLS = ["OGDC", "PPL", "HBL", "UBL", "MCB", "LUCK", "ENGRO", "FFC", "PSO", "MARI"]
SESSIONS = 250
MINUTES = 360
BARS = len(SYMBOLS) * SESSIONS * MINUTES
PERIOD = 20
CASH = 10_000_000.0
NOTIONAL = 500_000.0
SLIPPAGE = 2.0 / 10_000
COMMISSION = 0.0015


def write_bars(path):
    """The benchmark's layout: timestamp,symbol,open,high,low,close,volume."""
    rng = random.Random(7)
    price = [5_000 + 3_000 * s for s in range(len(SYMBOLS))]  # paisa
    day = datetime.date(2025, 1, 1)
    sessions = 0
    with open(path, "w", newline="") as out:
        out.write("timestamp,symbol,open,high,low,close,volume\n")
        while sessions < SESSIONS:
            day += datetime.timedelta(days=1)
            if day.weekday() >= 5:
                continue
            sessions += 1
            date = day.isoformat()
            lines = []
            for m in range(MINUTES):
                hour, minute = 4 + (30 + m) // 60, (30 + m) % 60  # 09:30 PKT is 04:30 UTC
                for s, symbol in enumerate(SYMBOLS):
                    open_ = price[s]
                    price[s] = max(100, price[s] + rng.randint(-40, 40))
                    close = price[s]
                    high, low = max(open_, close) + 5, min(open_, close) - 5
                    lines.append(f"{date}T{hour:02d}:{minute:02d}:00Z,{symbol},{open_ / 100:.2f},"
                                 f"{high / 100:.2f},{low / 100:.2f},{close / 100:.2f},"
                                 f"{100 + (m * 37 + s * 11) % 5000}\n")
            out.writelines(lines)


def python_backtest(path):
    """The loop; returns (bars walked, trades, final equity)."""
    bars = []
    with open(path, newline="") as f:
        reader = csv.reader(f)
        next(reader)
        for ts, symbol, _o, _h, _l, close, _v in reader:
            bars.append((ts, symbol, float(close)))
    bars.sort(key=lambda b: b[0])  # stable: ties keep the file's symbol order
    cash = CASH
    held = {}
    last = {}
    windows = {s: deque() for s in SYMBOLS}
    sums = dict.fromkeys(SYMBOLS, 0.0)
    states = dict.fromkeys(SYMBOLS, 0)
    trades = 0
    day = None
    curve = []
    for ts, symbol, close in bars:
        if ts[:10] != day:
            if day is not None:
                curve.append(cash + sum(q * last[s] for s, q in held.items()))
            day = ts[:10]
        last[symbol] = close
        window = windows[symbol]
        window.append(close)
        sums[symbol] += close
        if len(window) > PERIOD:
            sums[symbol] -= window.popleft()
        state = 0
        if len(window) == PERIOD:
            mean = sums[symbol] / PERIOD
            state = (close > mean) - (close < mean)
        signal = state if state != states[symbol] else 0
        states[symbol] = state
        if signal == 1:
            price = close * (1 + SLIPPAGE)
            quantity = min(int(NOTIONAL // close), int(cash // (price * (1 + COMMISSION))))
            if quantity > 0:
                cash -= quantity * price * (1 + COMMISSION)
                held[symbol] = held.get(symbol, 0) + quantity
                trades += 1
        elif signal == -1 and held.get(symbol, 0) > 0:
            quantity = held.pop(symbol)
            cash += quantity * close * (1 - SLIPPAGE) * (1 - COMMISSION)
            trades += 1
    curve.append(cash + sum(q * last[s] for s, q in held.items()))
    return len(bars), trades, curve[-1]


def ours(binary, name):
    """(CPU seconds, wall seconds) of one iteration of benchmark `name`."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([binary, f"--benchmark_filter=^{name}(/|$)",
                        f"--benchmark_out={out.name}", "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        report = json.load(open(out.name))
    runs = [b for b in report["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    if len(runs) != 1:
        sys.exit(f"{binary}: expected one benchmark, got {len(runs)}")
    run = runs[0]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run["time_unit"]]
    return run["cpu_time"] * scale, run["real_time"] * scale


RUNS = (("steady", "BM_BacktestBarByBar", "repeated runs"),
        ("first", "BM_BacktestBarByBarFirstRun", "a fresh process's one run"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append",
                        help="a CMake build folder (holds bin/bench_*); give it twice or more to compare "
                             "trees in the same rounds (default: build)")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    builds = args.build or ["build"]
    binaries = {b: os.path.join(b, "bin", "bench_backtest_engine") for b in builds}

    # seconds[(build, run)] and seconds["loop"]: lists of (CPU, wall), one per round.
    seconds = {"loop": []}
    with tempfile.TemporaryDirectory(prefix="norvik_loop_") as tmp:
        path = os.path.join(tmp, "bars.csv")
        write_bars(path)
        print("| round | run | Python loop CPU (wall) | norvik CPU (wall) | ratio CPU (wall) |")
        print("|---|---|---|---|---|")
        for round_no in range(args.rounds):
            cpu, wall = time.process_time(), time.perf_counter()
            walked, trades, equity = python_backtest(path)
            loop = (time.process_time() - cpu, time.perf_counter() - wall)
            assert walked == BARS, (walked, trades, equity)
            seconds["loop"].append(loop)
            for build in builds:
                for run, name, _ in RUNS:
                    mine = ours(binaries[build], name)
                    seconds.setdefault((build, run), []).append(mine)
                    label = f"{build}: {name}" if len(builds) > 1 else name
                    print(f"| {round_no + 1} | {label} | {loop[0]:.2f} s ({loop[1]:.2f} s) | "
                          f"{mine[0]:.2f} s ({mine[1]:.2f} s) | {loop[0] / mine[0]:.2f} ({loop[1] / mine[1]:.2f}) |",
                          flush=True)

    def median_ratio(key, kind):
        return statistics.median(p[kind] / o[kind] for p, o in zip(seconds["loop"], seconds[key]))

    print(f"\nPython {sys.version.split()[0]}, {args.rounds} interleaved rounds, "
          f"load average {os.getloadavg()[0]:.1f}; medians of the rounds' ratios (Python loop's "
          f"seconds over norvik's), SMA-momentum (20) bar by bar, {BARS:,} bars")
    print("| norvik run | ratio CPU | ratio wall |")
    print("|---|---|---|")
    for build in builds:
        for run, name, what in RUNS:
            label = f"{build}: {name} ({what})" if len(builds) > 1 else f"{name} ({what})"
            print(f"| {label} | {median_ratio((build, run), 0):.2f} | {median_ratio((build, run), 1):.2f} |")


if __name__ == "__main__":
    main()
