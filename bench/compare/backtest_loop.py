#!/usr/bin/python3
"""Bar-by-bar SMA-momentum backtests as plain Python loops, beside norvik's.

Run by hand (never in CI), from the repository root after building
bench_backtest_engine; the csv-module loop needs only the Python standard
library, the pandas loop Debian's python3-pandas (skipped without it):

    /usr/bin/python3 bench/compare/backtest_loop.py --build build --rounds 5

(--build twice or more runs each tree's benchmarks in every round, beside the
same Python runs: a before/after comparison in one interleaved run.)

The data is bench/backtest_engine_bench.cpp's file, byte for byte (its
generator and draws redone here): 10 symbols x 250 sessions x 360 one-minute
bars (900,000 bars) of two-decimal prices in one CSV file with a symbol
column. Both loops walk the bars in time order across the symbols, signal
where a close crosses its 20-bar mean and close a daily equity point; the
file read is part of each loop's time.

  csv loop     reads the file with the csv module and sorts it in Python, keeps
               a running 20-bar sum per symbol, and trades by simple rules of
               its own: position-sized whole shares at the close plus 2 bps
               (0.15 % commission; fewer when the cash pays for fewer), the
               whole holding sold at the close less 2 bps.
  pandas loop  reads the file with pandas.read_csv and to_datetime, as a
               Python user would, then walks the bars in a plain per-bar loop
               applying norvik's rules as the benchmark configures them: a buy
               sized floor(notional / close) shares (whole lots of 1), filled
               at the close plus 2 bps with the detailed fees (0.15 %
               commission and the CDC fee of 0.0036 % with its 5 PKR floor),
               cut to the most shares the cash pays for with every fee, refused
               (a row with the engine's text) when none; a sale of the whole
               holding at the close less 2 bps with the same fees and 15 %
               capital gains tax on its gain; every holding sold at its last
               close at the end. Its mean is the float sum of the last 20
               closes over 20, so it differs from norvik's exact window means
               only on exact ties (and the cash path from there on): its trade
               count is printed beside norvik's.

Each round times the Python runs (the read and the walk, CPU and wall time in
this process), then norvik's: BM_BacktestBarByBar (a whole BacktestEngine::run
repeated for 3 s: the file read, the tables, the per-bar strategy calls, the
fills, the daily curve, the hold benchmark and the result) and, in a fresh
process of its own, BM_BacktestBarByBarFirstRun (one such run, the process's
first, as a program that runs one backtest pays). A round's ratio is a Python
loop's seconds over norvik's for the same 900,000 bars; the summary is the
median of the rounds' ratios, CPU beside wall."""

import argparse
import csv
import datetime
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time
from collections import deque

try:
    import pandas as pd
except ImportError:  # the csv loop runs without it
    pd = None

SYMBOLS = ["OGDC", "PPL", "HBL", "UBL", "MCB", "LUCK", "ENGRO", "FFC", "PSO", "MARI"]
SESSIONS = 250
MINUTES = 360
BARS = len(SYMBOLS) * SESSIONS * MINUTES
PERIOD = 20
CASH = 10_000_000.0
NOTIONAL = 500_000.0
SLIPPAGE = 2.0 / 10_000
COMMISSION = 0.0015


class Mt19937_64:
    """The C++ library's std::mt19937_64, so that the file is the benchmark's own."""

    def __init__(self, seed):
        self.state = [seed & 0xFFFFFFFFFFFFFFFF]
        for i in range(1, 312):
            previous = self.state[-1]
            self.state.append((6364136223846793005 * (previous ^ (previous >> 62)) + i) & 0xFFFFFFFFFFFFFFFF)
        self.index = 312

    def _twist(self):
        mt = self.state
        for i in range(312):
            y = (mt[i] & 0xFFFFFFFF80000000) | (mt[(i + 1) % 312] & 0x7FFFFFFF)
            mt[i] = mt[(i + 156) % 312] ^ (y >> 1) ^ (0xB5026F5AA96619E9 if y & 1 else 0)
        self.index = 0

    def __call__(self):
        if self.index >= 312:
            self._twist()
        y = self.state[self.index]
        self.index += 1
        y ^= (y >> 29) & 0x5555555555555555
        y ^= (y << 17) & 0x71D67FFFEDA60000
        y ^= (y << 37) & 0xFFF7EEE000000000
        return y ^ (y >> 43)


def uniform_int(rng, low, high):
    """std::uniform_int_distribution<int>(low, high)(rng) as GCC's library draws it from a 64-bit
    generator (Lemire's multiply and reject)."""
    span = high - low + 1
    product = rng() * span
    if product & 0xFFFFFFFFFFFFFFFF < span:
        threshold = (-span & 0xFFFFFFFFFFFFFFFF) % span
        while product & 0xFFFFFFFFFFFFFFFF < threshold:
            product = rng() * span
    return low + (product >> 64)


def write_bars(path):
    """The benchmark's file, byte for byte: timestamp,symbol,open,high,low,close,volume."""
    rng = Mt19937_64(7)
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
                    price[s] = max(100, price[s] + uniform_int(rng, -40, 40))
                    close = price[s]
                    high, low = max(open_, close) + 5, min(open_, close) - 5
                    lines.append(f"{date}T{hour:02d}:{minute:02d}:00Z,{symbol},{open_ // 100}.{open_ % 100:02d},"
                                 f"{high // 100}.{high % 100:02d},{low // 100}.{low % 100:02d},"
                                 f"{close // 100}.{close % 100:02d},{100 + (m * 37 + s * 11) % 5000}\n")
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


# norvik's rules as BM_BacktestBarByBar configures them (BacktestConfig with
# enable_detailed_fees, slippage_bps 2, min_lot 1, liquidate_at_end).
COMMISSION_RATE = 0.15 / 100.0
CDC_RATE = 3.6e-05
CDC_FLOOR = 5.0
CGT_RATE = 0.15
BUY_FACTOR = 1 + 2.0 / 10000.0
SELL_FACTOR = 1 + -2.0 / 10000.0


def order_fees(value):
    """(commission, CDC fee) of one order worth `value`."""
    raw = value * CDC_RATE
    return value * COMMISSION_RATE, CDC_FLOOR if CDC_FLOOR > raw else raw


def affordable(price, cash, wanted):
    """The most shares below `wanted` whose value and fees the cash pays for."""
    def fits(q):
        value = q * price
        commission, cdc = order_fees(value)
        return value + commission + cdc <= cash
    per_share = price * (1.0 + COMMISSION_RATE)
    guess = min((cash - CDC_FLOOR) / per_share, cash / (per_share + price * CDC_RATE))
    q = max(0, min(wanted - 1, math.floor(guess))) if guess > 0 else 0
    while q > 0 and not fits(q):
        q -= 1
    while q + 1 < wanted and fits(q + 1):
        q += 1
    return q


def pandas_backtest(path):
    """The loop with pandas' read; returns (bars walked, trades, refused orders, final equity)."""
    frame = pd.read_csv(path)
    frame["timestamp"] = pd.to_datetime(frame["timestamp"])
    frame = frame.sort_values("timestamp", kind="stable")  # ties keep the file's symbol order
    stamps = frame["timestamp"].astype("int64").tolist()  # ns since 1970 UTC
    symbols = frame["symbol"].tolist()
    closes = frame["close"].tolist()

    cash = CASH
    held = {}  # symbol -> (shares, average cost with the buy fees)
    last = {}
    windows = {s: deque(maxlen=PERIOD) for s in SYMBOLS}
    states = dict.fromkeys(SYMBOLS, 0)
    trades = []
    refused = []
    day = None
    curve = []

    def sell(ts, symbol, close):
        nonlocal cash
        quantity, average = held.pop(symbol)
        price = close * SELL_FACTOR
        value = quantity * price
        commission, cdc = order_fees(value)
        fees = commission + cdc
        gain = value - fees - quantity * average
        if gain > 0:
            fees += gain * CGT_RATE
        cash += quantity * price - fees
        trades.append((ts, symbol, "SELL", quantity, price, fees, quantity * price - fees - quantity * average))

    for ts, symbol, close in zip(stamps, symbols, closes):
        today = ts // 86_400_000_000_000
        if today != day:
            if day is not None:
                curve.append(cash + sum(h[0] * last[s] for s, h in held.items()))
            day = today
        last[symbol] = close
        window = windows[symbol]
        window.append(close)
        state = 0
        if len(window) == PERIOD:
            mean = sum(window) / PERIOD
            state = (close > mean) - (close < mean)
        signal = state if state != states[symbol] else 0
        states[symbol] = state
        if signal == 1 and close > 0:
            quantity = max(1, math.floor(NOTIONAL / max(close, 1e-6)))
            price = close * BUY_FACTOR
            commission, cdc = order_fees(quantity * price)
            cost = quantity * price + (commission + cdc)
            if cost > cash:
                cut = affordable(price, cash, quantity)
                if cut <= 0:
                    refused.append((ts, symbol, "BUY", float(quantity),
                                    f"Insufficient cash: need {cost:.2f}, have {cash:.2f}"))
                    continue
                quantity = cut
                commission, cdc = order_fees(quantity * price)
            fees = commission + cdc
            if quantity * price + fees > cash + 1e-9:
                refused.append((ts, symbol, "BUY", float(quantity), "Insufficient cash"))
                continue
            shares, average = held.get(symbol, (0, 0.0))
            cash -= quantity * price + fees
            held[symbol] = (shares + quantity, (shares * average + quantity * price + fees) / (shares + quantity))
            trades.append((ts, symbol, "BUY", quantity, price, fees, 0.0))
        elif signal == -1 and held.get(symbol, (0, 0.0))[0] >= 1:
            sell(ts, symbol, close)
    for symbol in SYMBOLS:
        if symbol in held:
            sell(stamps[-1], symbol, last[symbol])
    curve.append(cash)
    return len(closes), len(trades), len(refused), curve[-1]


def ours(binary, name):
    """(CPU seconds, wall seconds, trades, refused orders) of one iteration of benchmark `name`."""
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
    return run["cpu_time"] * scale, run["real_time"] * scale, int(run["trades"]), int(run["rejected"])


RUNS = (("steady", "BM_BacktestBarByBar", "repeated runs"),
        ("first", "BM_BacktestBarByBarFirstRun", "a fresh process's one run"))


def timed(loop, path):
    """(CPU seconds, wall seconds, the loop's answer)."""
    cpu, wall = time.process_time(), time.perf_counter()
    answer = loop(path)
    return time.process_time() - cpu, time.perf_counter() - wall, answer


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append",
                        help="a CMake build folder (holds bin/bench_*); give it twice or more to compare "
                             "trees in the same rounds (default: build)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--loops", default="csv,pandas",
                        help="the Python loops to run, comma-separated: csv, pandas (default: both)")
    args = parser.parse_args()
    builds = args.build or ["build"]
    binaries = {b: os.path.join(b, "bin", "bench_backtest_engine") for b in builds}
    loops = {"csv": python_backtest, "pandas": pandas_backtest}
    chosen = [name for name in args.loops.split(",") if name]
    if any(name not in loops for name in chosen):
        sys.exit(f"--loops: expected csv and/or pandas, got {args.loops}")
    if "pandas" in chosen and pd is None:
        print("pandas is not installed: the pandas loop is skipped", file=sys.stderr)
        chosen.remove("pandas")
    if not chosen:
        sys.exit("no loop to run")

    # seconds[(build, run)] and seconds[loop]: lists of (CPU, wall), one per round.
    seconds = {}
    counts = {}  # the last round's trade and refusal counts, per loop and per (build, run)
    with tempfile.TemporaryDirectory(prefix="norvik_loop_") as tmp:
        path = os.path.join(tmp, "bars.csv")
        write_bars(path)
        print("| round | run | CPU (wall) | trades | refused |")
        print("|---|---|---|---|---|")
        for round_no in range(args.rounds):
            for name in chosen:
                cpu, wall, answer = timed(loops[name], path)
                assert answer[0] == BARS, answer
                seconds.setdefault(name, []).append((cpu, wall))
                trades, refused = answer[1], (answer[2] if name == "pandas" else None)
                counts[name] = (trades, refused)
                print(f"| {round_no + 1} | Python {name} loop | {cpu:.2f} s ({wall:.2f} s) | {trades:,} | "
                      f"{'-' if refused is None else f'{refused:,}'} |", flush=True)
            for build in builds:
                for run, bench, _ in RUNS:
                    cpu, wall, trades, refused = ours(binaries[build], bench)
                    seconds.setdefault((build, run), []).append((cpu, wall))
                    counts[(build, run)] = (trades, refused)
                    label = f"{build}: {bench}" if len(builds) > 1 else bench
                    print(f"| {round_no + 1} | {label} | {cpu:.2f} s ({wall:.2f} s) | {trades:,} | {refused:,} |",
                          flush=True)

    def median_ratio(loop, key, kind):
        return statistics.median(p[kind] / o[kind] for p, o in zip(seconds[loop], seconds[key]))

    print(f"\nPython {sys.version.split()[0]}" + (f", pandas {pd.__version__}" if "pandas" in chosen else "") +
          f", {args.rounds} interleaved rounds, load average {os.getloadavg()[0]:.1f}; medians of the rounds' "
          f"ratios (a Python loop's seconds over norvik's), SMA-momentum (20) bar by bar, {BARS:,} bars")
    print("| norvik run | " + " | ".join(f"{name} loop: ratio CPU (wall)" for name in chosen) + " |")
    print("|---|" + "---|" * len(chosen))
    for build in builds:
        for run, bench, what in RUNS:
            label = f"{build}: {bench} ({what})" if len(builds) > 1 else f"{bench} ({what})"
            cells = [f"{median_ratio(name, (build, run), 0):.2f} ({median_ratio(name, (build, run), 1):.2f})"
                     for name in chosen]
            print(f"| {label} | " + " | ".join(cells) + " |")
    if "pandas" in chosen:
        trades, refused = counts["pandas"]
        print(f"\nTrades (refused orders): the pandas loop {trades:,} ({refused:,}); " +
              "; ".join(f"{build if len(builds) > 1 else 'norvik'} {counts[(build, 'first')][0]:,} "
                        f"({counts[(build, 'first')][1]:,})" for build in builds) +
              " (the loop's float means differ from the exact window means only on exact ties)")


if __name__ == "__main__":
    main()
