#!/usr/bin/python3
"""Side-by-side timing of norvik's hot paths and the same workloads in pandas.

Run by hand (never in CI), with Debian's python3-pandas, from the repository
root after building the benchmarks:

    /usr/bin/python3 bench/compare/compare_pandas.py --build build --rounds 3

Each round runs every workload once in pandas and once in norvik (the
Google Benchmark programs in build/bin, one filtered benchmark at a time),
interleaved, so that both sides see the same machine load. Times are CPU
time per row (per tick for the tick workloads); the table printed at the end
holds the median over the rounds and ratio = pandas / norvik. The machines
are shared and noisy: compare ratios of one run only.
"""

import argparse
import json
import os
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
    """CPU time per row of one Google Benchmark, in ns."""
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
    return run["cpu_time"] * scale / rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="the CMake build folder (holds bin/bench_*)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=5, help="pandas calls per workload and round")
    parser.add_argument("--min-time", default="1", help="Google Benchmark --benchmark_min_time")
    args = parser.parse_args()
    bindir = os.path.join(args.build, "bin")

    close = pd.Series(prices(ROWS))
    frame = bars(ROWS)
    table = deep_copy_table(ROWS)
    ticks = tick_frame(TICKS)
    tmp = tempfile.TemporaryDirectory(prefix="norvik_compare_")
    csv_path = os.path.join(tmp.name, "bars17.csv")
    write_17_digit_csv(csv_path, ROWS)

    bench = lambda name: os.path.join(bindir, name)
    # name, pandas call, rows, norvik benchmark program, filter, rows of that benchmark
    workloads = [
        ("rolling mean (20)", lambda: close.rolling(20).mean(), ROWS,
         "bench_table", "^BM_RollingMean/20$", ROWS),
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
        ("CSV OHLCV read with dates, 17-digit numbers",
         lambda: pd.read_csv(csv_path, parse_dates=["Date"]), ROWS,
         "bench_csv_bars", "^BM_GetHistorical17Digits/", ROWS),
    ]
    theirs = {w[0]: [] for w in workloads}
    mine = {w[0]: [] for w in workloads}
    for round_no in range(args.rounds):
        for name, call, rows, program, bench_filter, our_rows in workloads:
            theirs[name].append(cpu_per_row(call, rows, args.repeat))
            mine[name].append(ours(bench(program), bench_filter, our_rows, args.min_time))
            print(f"round {round_no + 1}: {name}: pandas {theirs[name][-1]:.2f} ns, "
                  f"norvik {mine[name][-1]:.2f} ns", file=sys.stderr, flush=True)

    print(f"pandas {pd.__version__}, numpy {np.__version__}, {args.rounds} interleaved rounds, "
          f"load average {os.getloadavg()[0]:.1f}")
    print("| workload | pandas ns/row | norvik ns/row | ratio |")
    print("|---|---|---|---|")
    for name, *_ in workloads:
        t = statistics.median(theirs[name])
        m = statistics.median(mine[name])
        print(f"| {name} | {t:.2f} | {m:.2f} | {t / m:.2f} |")


if __name__ == "__main__":
    main()
