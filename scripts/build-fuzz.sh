#!/usr/bin/env bash
# Builds with clang, in build-fuzz/, the libFuzzer targets of fuzz/ (without
# running them) and every library and program of the package (tests and
# benchmarks aside). CI calls it so that neither the fuzz targets nor the
# package's clang build can break unseen: the main build is GCC's.
# fuzz/CMakeLists.txt says how to run a fuzz target.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVIK_WERROR=ON \
  -DNORVIK_BUILD_FUZZ=ON -DNORVIK_BUILD_TESTS=OFF -DNORVIK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target all -j "${JOBS:-$(nproc)}"
