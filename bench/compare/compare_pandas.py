#!/usr/bin/python3
"""Side-by-side timing of norvik's hot paths and the same workloads in pandas.

Run by hand (never in CI), with Debian's python3-pandas, from the repository
root after building the benchmarks:

    /usr/bin/python3 bench/compare/compare_pandas.py --build build --rounds 3

Each round runs every workload once in pandas and once in norvik (the
Google Benchmark programs in build/bin, one filtered benchmark at a time),
interleaved, so that both sides see the same machine load; with --baseline,
a second build (the code before a change) runs in the same rounds too.
Times are CPU time per row (per tick for the tick workloads), norvik's wall
time in brackets; the table printed at the end holds the median over the
rounds and ratio = pandas / norvik. --only picks workloads by name. The
machines are shared and noisy: compare ratios of one run only.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

ROWS = 1_000_000
TICKS = 1_000_000
# 2025-10-20 05:00:00 UTC, as in bench/tick_binner_bench.cpp.
START_MS = 1_760_936_400_000


def prices(n):
    """A random walk of two-decimal prices (the shape bench/table_bench.cpp uses)."""
    rng = np.random.default_rng(42)
    walk = 100.0 + np.cumsum(rng.normal(0.0, 0.5, n))
    return np.round(np.maximum(walk, 1.0) * 100.0) / 100.0


def walk(n):
    """100 + cumsum(normal(0, 0.5)), not rounded or clamped: it crosses zero."""
    rng = np.random.default_rng(42)
    return 100.0 + np.cumsum(rng.normal(0.0, 0.5, n))


def positive_walk(n):
    """The same walk kept at 1 and above (x = max(1, x + step)), not rounded."""
    w = walk(n)
    return w - np.minimum(0.0, np.minimum.accumulate(w - 1.0))


def tiny_value_early(n):
    """Positive prices off the grid with one value of 1e-6 at row 1,000."""
    x = positive_walk(n)
    x[1000] = 1e-6
    return x


def returns(n):
    """Period returns of the walk kept at 1 and above, with two decimals:
    values around zero."""
    p = np.round(positive_walk(n + 1) * 100.0) / 100.0
    return p[1:] / p[:-1] - 1.0


def bars(n):
    rng = np.random.default_rng(42)
    close = prices(n)
    open_ = np.concatenate(([100.0], close[:-1]))
    high = np.round((np.maximum(open_, close) + rng.uniform(0, 0.4, n)) * 100) / 100
    low = np.round((np.minimum(open_, close) - rng.uniform(0, 0.4, n)) * 100) / 100
    return pd.DataFrame({
        "timestamp": np.arange(n, dtype=np.int64) * 60,
        "open": open_, "high": high, "low": low, "close": close,
        "volume": rng.integers(0, 5001, n),
    })


def sma_signals(df, period=20):
    """SMAMomentumStrategy.generate_signals: 1 / -1 where close crosses its mean."""
    out = df.copy()
    ma = out["close"].rolling(period).mean()
    state = np.sign(out["close"] - ma).fillna(0)
    signal = state.where(state != state.shift(1), 0)
    signal.iloc[0] = 0
    out["ma"] = ma
    out["signal"] = signal.astype("int64")
    return out


def rsi_signals(df, period=14, lower=30.0, upper=70.0):
    """RSIMomentumStrategy.generate_signals: Wilder's RSI and threshold crossings."""
    out = df.copy()
    delta = out["close"].diff()
    gain = delta.clip(lower=0).ewm(alpha=1 / period, adjust=False).mean()
    loss = (-delta).clip(lower=0).ewm(alpha=1 / period, adjust=False).mean()
    rsi = (100 - 100 / (1 + gain / loss)).where(loss != 0, 50.0).fillna(50.0)
    prev = rsi.shift(1)
    buy = (prev <= lower) & (rsi > lower)
    sell = (prev >= upper) & (rsi < upper)
    out["rsi"] = rsi
    out["signal"] = np.where(sell, -1, np.where(buy, 1, 0))
    return out


def deep_copy_table(n):
    x = prices(n)
    return pd.DataFrame({
        "ts": pd.to_datetime(np.arange(n, dtype=np.int64) * 60_000_000, unit="us", utc=True),
        "open": x, "high": x, "low": x, "close": x, "volume": x.copy(),
    })


def tick_frame(n):
    k = np.arange(n, dtype=np.int64)
    return pd.DataFrame({
        "timestamp": pd.to_datetime(START_MS + k * 60, unit="ms", utc=True),
        "price": 100.0 + ((k * 7919) % 400) / 100.0,
        "volume": 10 + k % 7,
    })


def ticks_to_bars(ticks):
    frame = ticks.set_index("timestamp")
    ohlc = frame["price"].resample("1min").ohlc()
    ohlc["volume"] = frame["volume"].resample("1min").sum()
    ohlc["trades"] = frame["price"].resample("1min").count()
    return ohlc


def write_17_digit_csv(path, n):
    """OHLCV rows whose prices carry 17 significant digits, dates as text."""
    rng = np.random.default_rng(7)
    base = 100.0 + np.cumsum(rng.normal(0.0, 0.05, n))
    when = pd.Timestamp("2015-01-01 09:30:00") + pd.to_timedelta(np.arange(n), unit="min")
    frame = pd.DataFrame({
        "Date": when.strftime("%Y-%m-%d %H:%M:%S"),
        "Open": base, "High": base + 0.25, "Low": base - 0.25, "Close": base + 0.01,
        "Volume": 1000 + (np.arange(n) * 37) % 90000,
    })
    frame.to_csv(path, index=False, float_format="%.17g")


def cpu_per_row(fn, rows, repeat):
    """Median CPU seconds of fn() over `repeat` calls, in ns per row."""
    times = []
    for _ in range(repeat):
        start = time.process_time()
        fn()
        times.append(time.process_time() - start)
    return statistics.median(times) / rows * 1e9


def ours(binary, bench_filter, rows, min_time):
    """CPU and wall time per row of one Google Benchmark, in ns."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        # The results go to a file: some programs log to standard output.
        subprocess.run(
            [binary, f"--benchmark_filter={bench_filter}", f"--benchmark_min_time={min_time}",
             f"--benchmark_out={out.name}", "--benchmark_out_format=json"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        report = json.load(open(out.name))
    runs = [b for b in report["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    if len(runs) != 1:
        sys.exit(f"{binary} {bench_filter}: expected one benchmark, got {len(runs)}")
    run = runs[0]
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[run["time_unit"]]
    return run["cpu_time"] * scale / rows, run["real_time"] * scale / rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="the CMake build folder (holds bin/bench_*)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=5, help="pandas calls per workload and round")
    parser.add_argument("--min-time", default="1", help="Google Benchmark --benchmark_min_time")
    parser.add_argument("--only", default="", help="run only the workloads whose name matches this regular expression")
    parser.add_argument("--baseline", help="a second build folder (the code before a change), run in the same rounds")
    args = parser.parse_args()

    close = pd.Series(prices(ROWS))
    shapes = {name: pd.Series(make(ROWS)) for name, make in
              (("walk", walk), ("positive", positive_walk), ("tiny", tiny_value_early), ("returns", returns))}
    frame = bars(ROWS)
    table = deep_copy_table(ROWS)
    ticks = tick_frame(TICKS)
    tmp = tempfile.TemporaryDirectory(prefix="norvik_compare_")
    csv_path = os.path.join(tmp.name, "bars17.csv")
    write_17_digit_csv(csv_path, ROWS)

    bench = lambda build, name: os.path.join(build, "bin", name)
    # name, pandas call, rows, norvik benchmark program, filter, rows of that benchmark
    workloads = [
        ("rolling mean (20)", lambda: close.rolling(20).mean(), ROWS,
         "bench_table", "^BM_RollingMean/20$", ROWS),
        ("rolling mean (20), walk crossing zero", lambda: shapes["walk"].rolling(20).mean(), ROWS,
         "bench_table", "^BM_RollingMeanWalkCrossingZero$", ROWS),
        ("rolling mean (20), positive off the grid", lambda: shapes["positive"].rolling(20).mean(), ROWS,
         "bench_table", "^BM_RollingMeanPositiveOffGrid$", ROWS),
        ("rolling mean (20), positive with 1e-6 at row 1,000", lambda: shapes["tiny"].rolling(20).mean(), ROWS,
         "bench_table", "^BM_RollingMeanTinyValueEarly$", ROWS),
        ("rolling mean (20), returns around zero", lambda: shapes["returns"].rolling(20).mean(), ROWS,
         "bench_table", "^BM_RollingMeanReturns$", ROWS),
        ("rolling std (20)", lambda: close.rolling(20).std(), ROWS,
         "bench_table", "^BM_RollingStd/20$", ROWS),
        ("rolling std (20), walk crossing zero", lambda: shapes["walk"].rolling(20).std(), ROWS,
         "bench_table", "^BM_RollingStdWalkCrossingZero$", ROWS),
        ("rolling std (20), positive off the grid", lambda: shapes["positive"].rolling(20).std(), ROWS,
         "bench_table", "^BM_RollingStdPositiveOffGrid$", ROWS),
        ("rolling std (20), positive with 1e-6 at row 1,000", lambda: shapes["tiny"].rolling(20).std(), ROWS,
         "bench_table", "^BM_RollingStdTinyValueEarly$", ROWS),
        ("rolling std (20), returns around zero", lambda: shapes["returns"].rolling(20).std(), ROWS,
         "bench_table", "^BM_RollingStdReturns$", ROWS),
        ("EMA (span 12)", lambda: close.ewm(span=12, adjust=False).mean(), ROWS,
         "bench_table", "^BM_EwmMean$", ROWS),
        ("rolling max (14)", lambda: close.rolling(14).max(), ROWS,
         "bench_table", "^BM_RollingMax/14$", ROWS),
        ("RSI-momentum signals", lambda: rsi_signals(frame), ROWS,
         "bench_strategies", "^BM_GenerateSignals<momentum::RSIMomentumStrategy>$", ROWS),
        ("SMA-momentum signals", lambda: sma_signals(frame), ROWS,
         "bench_strategies", "^BM_GenerateSignals<momentum::SMAMomentumStrategy>$", ROWS),
        ("table deep copy (1 date-time + 5 reals)", lambda: table.copy(deep=True), ROWS,
         "bench_table", "^BM_TableDeepCopy/1000000$", ROWS),
        ("ticks -> 1-minute bars, batch", lambda: ticks_to_bars(ticks), TICKS,
         "bench_tick_binner", "^BM_BinTicks$", TICKS),
        ("ticks -> 1-minute bars, streaming add_tick (500 symbols)", lambda: ticks_to_bars(ticks), TICKS,
         "bench_tick_binner", "^BM_AddTick$", 200_000),
        ("ticks -> 1-minute bars, streaming add_tick by symbol handle", lambda: ticks_to_bars(ticks), TICKS,
         "bench_tick_binner", "^BM_AddTickInterned$", 200_000),
        ("ticks -> 1-minute bars, streaming add_tick by name, one symbol", lambda: ticks_to_bars(ticks), TICKS,
         "bench_tick_binner", "^BM_AddTickOneSymbol$", 200_000),
        ("CSV OHLCV read with dates, 17-digit numbers",
         lambda: pd.read_csv(csv_path, parse_dates=["Date"]), ROWS,
         "bench_csv_bars", "^BM_GetHistorical17Digits/", ROWS),
    ]
    workloads = [w for w in workloads if re.search(args.only, w[0])]
    builds = [("norvik", args.build)] + ([("baseline", args.baseline)] if args.baseline else [])
    theirs = {w[0]: [] for w in workloads}
    mine = {(label, w[0]): [] for label, _ in builds for w in workloads}
    for round_no in range(args.rounds):
        for name, call, rows, program, bench_filter, our_rows in workloads:
            theirs[name].append(cpu_per_row(call, rows, args.repeat))
            # The builds take turns going first.
            for label, build in builds[round_no % 2:] + builds[:round_no % 2]:
                mine[(label, name)].append(ours(bench(build, program), bench_filter, our_rows, args.min_time))
            print(f"round {round_no + 1}: {name}: pandas {theirs[name][-1]:.2f} ns, " +
                  ", ".join(f"{label} {mine[(label, name)][-1][0]:.2f} ns" for label, _ in builds),
                  file=sys.stderr, flush=True)

    print(f"pandas {pd.__version__}, numpy {np.__version__}, {args.rounds} interleaved rounds, "
          f"load average {os.getloadavg()[0]:.1f}")
    labels = [label for label, _ in builds]
    print("| workload | pandas ns/row | " + " | ".join(f"{l} ns/row CPU (wall) | ratio" for l in labels) + " |")
    print("|---|---|" + "---|---|" * len(labels))
    for name, *_ in workloads:
        t = statistics.median(theirs[name])
        cells = []
        for label in labels:
            cpu = statistics.median(c for c, _ in mine[(label, name)])
            wall = statistics.median(w for _, w in mine[(label, name)])
            cells.append(f"{cpu:.2f} ({wall:.2f}) | {t / cpu:.2f}")
        print(f"| {name} | {t:.2f} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
