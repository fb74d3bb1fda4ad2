#!/usr/bin/env bash
# The main job: paper trading OGDC and HBL for MINUTES minutes (default 5)
# against norvik-sim, the local backend and market simulator, on a free
# loopback port. Installs the dependencies, builds once in build-demo/ (not
# the test script's build/; scripts/build-demo.sh), runs norvik-paper LIVE
# with a strategy template, ends it with SIGINT and shows what the run left.
#   scripts/demo.sh [MINUTES]
# NORVIK_DEMO_BIN=<folder with norvik-sim and norvik-paper> skips the build.
# For the project's tests: NORVIK_DEMO_SECONDS replaces MINUTES, and
# NORVIK_DEMO_RUN_ROOT the folder the run folders are made in (run/).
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
  [ -x "$root/build-demo/bin/norvik-paper" ] ||
    echo "== first build of norvik-sim and norvik-paper in build-demo/: this takes several minutes (later runs reuse it)"
  "$root/scripts/build-demo.sh"
  bin="$root/build-demo/bin"
fi

# 1. a throwaway credential for the local simulator, kept in the shell only
NORVIK_SIM_TOKEN="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
export NORVIK_SIM_TOKEN
run="${NORVIK_DEMO_RUN_ROOT:-$root/run}/demo-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$run/sim"
cd "$run"

# 2. the simulator on a free loopback port
set -m
"$bin/norvik-sim" --port 0 --run-dir sim --symbols "$symbols" \
  --market open --speed "$speed" --tick-interval "$tick_interval" --seed 42 > sim/console.log 2>&1 &
sim_pid=$!
set +m
trap 'kill -INT "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null' EXIT
for _ in $(seq 300); do [ -s sim/ready.json ] && break; sleep 0.1; done
[ -s sim/ready.json ] || { echo "the simulator did not start (see $run/sim/console.log and $run/sim/sim.log)" >&2; exit 1; }

# 3. point the settings at it: NORVIK_SETTINGS, PSX_TERMINAL_BASE_URL, ARDENT_CACHE_DB
# shellcheck disable=SC1091
. sim/sim.env

# 4. paper trading for N minutes, ended by exactly one SIGINT (a second one
#    would be taken as a forced quit). Job control gives each background job a
#    process group of its own, so a Ctrl-C at the terminal reaches this script
#    alone and is handed on once.
echo "== norvik-paper: $strategy on $symbols for $minutes minute(s), simulator at speed $speed"
set -m
ARDENT_TOKEN="$NORVIK_SIM_TOKEN" "$bin/norvik-paper" --strategy "$strategy" --config "$config" \
  --symbols "$symbols" --bot-id demo --log-dir logs &
paper_pid=$!
set +m
stop_paper() { kill -INT "$paper_pid" 2>/dev/null || true; }
deadline=$((SECONDS + ${NORVIK_DEMO_SECONDS:-$((minutes * 60))}))
trap 'deadline=0' INT TERM
while [ "$SECONDS" -lt "$deadline" ] && kill -0 "$paper_pid" 2>/dev/null; do sleep 1 || true; done
trap - INT TERM
stop_paper
# A stop that hangs for 30 s is ended hard.
for _ in $(seq 300); do kill -0 "$paper_pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$paper_pid" 2>/dev/null || true
status=0
wait "$paper_pid" || status=$?

# 5. stop the simulator (it writes sim/summary.json and sim/ledger.json), then
#    sum up what the run left
kill -INT "$sim_pid"
wait "$sim_pid" || true
trap - EXIT
echo
echo "== run summary"
python3 "$root/scripts/demo_summary.py" "$run" demo || true
echo
echo "Also here: the session registry and files (logs/demo/), the trading-logger streams"
echo "(logs/streams/demo/), the simulator's summary.json, ledger.json, sim.log and console.log (sim/)."
echo
echo "Run folder: $run (norvik-paper exit status $status)"
exit "$status"
