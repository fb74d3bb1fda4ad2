#!/usr/bin/env bash
# Configures build-demo/ (Release at -O2, no tests or benchmarks, unity build)
# and builds the demo's two programs, norvik-sim and norvik-paper, there.
# scripts/demo.sh calls it before its first run; CI calls it so that the
# demo's first build cannot stop building unseen. The rest of the library
# builds in the same folder for an install (README, Set-up).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-demo"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# -O2 rather than Release's -O3: a fifth less compile time, and the demo
# waits on the simulator, not on the processor. The unity build compiles each
# library's sources in batches, so the heavy headers are compiled once a batch
# rather than once a source (cmake/NorvikModule.cmake).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DNORVIK_BUILD_TESTS=OFF -DNORVIK_BUILD_BENCH=OFF \
  -DNORVIK_UNITY_BUILD=ON >/dev/null
cmake --build "$build" --target norvik-sim norvik-paper ${JOBS:+-j "$JOBS"}
