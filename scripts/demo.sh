#!/usr/bin/env bash
# The main job: paper trading OGDC and HBL for MINUTES minutes (default 5)
# against norvik-sim, the local backend and market simulator, on a free
# loopback port. Installs the dependencies, builds once in build-demo/ (not
# the test script's build/), runs norvik-paper LIVE with a strategy template,
# ends it with SIGINT and shows what the run left.
#   scripts/demo.sh [MINUTES]
# NORVIK_DEMO_BIN=<folder with norvik-sim and norvik-paper> skips the build.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-5}
case "$minutes" in
  ''|*[!0-9]*|0) echo "usage: $0 [MINUTES]   (a whole number of minutes, at least 1)" >&2; exit 2 ;;
esac

# Defaults: 15-minute bars every 3.75 s (speed 240), stream steps every 0.1 s,
# and an SMA of 5 bars, so that even a 2-minute run trades.
speed=240
tick_interval=0.1
strategy=sma_momentum
config='{"ma_period": 5}'
symbols=OGDC,HBL

# 0. build once
if [ -n "${NORVIK_DEMO_BIN:-}" ]; then
  bin=$(cd "$NORVIK_DEMO_BIN" && pwd)
else
  "$root/scripts/install-deps.sh"
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$root" -B "$root/build-demo" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
    -DNORVIK_BUILD_TESTS=OFF -DNORVIK_BUILD_BENCH=OFF
  cmake --build "$root/build-demo" --target norvik-sim norvik-paper
  bin="$root/build-demo/bin"
fi

# 1. a throwaway credential for the local simulator, kept in the shell only
NORVIK_SIM_TOKEN="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
export NORVIK_SIM_TOKEN
run="$root/run/demo-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$run/sim"
cd "$run"

# 2. the simulator on a free loopback port
"$bin/norvik-sim" --port 0 --run-dir sim --symbols "$symbols" \
  --market open --speed "$speed" --tick-interval "$tick_interval" --seed 42 > sim/console.log 2>&1 &
sim_pid=$!
trap 'kill -INT "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null' EXIT
for _ in $(seq 300); do [ -s sim/ready.json ] && break; sleep 0.1; done
[ -s sim/ready.json ] || { echo "the simulator did not start (see $run/sim/console.log and $run/sim/sim.log)" >&2; exit 1; }

# 3. point the settings at it: NORVIK_SETTINGS, PSX_TERMINAL_BASE_URL, ARDENT_CACHE_DB
# shellcheck disable=SC1091
. sim/sim.env

# 4. paper trading for N minutes; SIGINT ends the LIVE run cleanly (exit status 0)
echo "== norvik-paper: $strategy on $symbols for $minutes minute(s), simulator at speed $speed"
status=0
ARDENT_TOKEN="$NORVIK_SIM_TOKEN" timeout --preserve-status -s INT -k 30 "$((minutes * 60))" \
  "$bin/norvik-paper" --strategy "$strategy" --config "$config" --symbols "$symbols" \
    --bot-id demo --log-dir logs \
    --metrics-path out/metrics.csv --trades-path out/trades.csv || status=$?

# 5. stop the simulator (it writes sim/summary.json), then show what the run left
kill -INT "$sim_pid"
wait "$sim_pid" || true
trap - EXIT
show() { echo; echo "== $1"; shift; "$@" || true; }
show "account file (saved at stop)" sh -c 'cat user_data/accounts/*demo*.json 2>/dev/null || find . -path ./sim -prune -o -name "*demo*.json" -print'
show "session registry" sh -c 'cat logs/demo/sessions.jsonl 2>/dev/null || find logs -name sessions.jsonl -exec cat {} +'
show "session files and trading-logger streams" sh -c 'find logs -type f | sort'
show "simulator summary (sim/summary.json): trades reported, orders, connections" \
  python3 -c 'import json,sys; s=json.load(open("sim/summary.json")); print(json.dumps({k: s[k] for k in ("clock","speed","prints","frames","connections","orders_by_status","executions","telemetry") if k in s}, indent=2))'
show "metrics and trades CSV (header only: the LIVE road runs no polling cycle)" head -n 2 out/metrics.csv out/trades.csv
echo
echo "Run folder: $run (norvik-paper exit status $status)"
exit "$status"
