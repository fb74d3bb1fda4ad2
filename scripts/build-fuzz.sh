#!/usr/bin/env bash
# Builds with clang, in build-fuzz/, the libFuzzer targets of fuzz/ (without
# running them) and every library and program of the package (tests and
# benchmarks aside); then, in build-fuzz-tests/, the window tests
# (series_window*_test.cpp: target window_tests, label "window"), which it
# runs: the window sums rest on products no compiler may fuse
# (src/norvik/core/CMakeLists.txt), and clang fuses more readily than GCC.
# CI calls it so that neither the fuzz targets nor the package's clang build
# can break unseen: the main build is GCC's.
# fuzz/CMakeLists.txt says how to run a fuzz target.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
tests="$root/build-fuzz-tests"
jobs=${JOBS:-$(nproc)}
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
flags=(-G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVIK_WERROR=ON -DNORVIK_BUILD_BENCH=OFF)

cmake -S "$root" -B "$build" "${flags[@]}" -DNORVIK_BUILD_FUZZ=ON -DNORVIK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target all -j "$jobs"

# The same compiler and flags, so the core library's objects come from the
# compiler cache the build above filled; only the test programs compile.
cmake -S "$root" -B "$tests" "${flags[@]}" -DNORVIK_BUILD_FUZZ=OFF -DNORVIK_BUILD_TESTS=ON >/dev/null
cmake --build "$tests" --target window_tests -j "$jobs"
ctest --test-dir "$tests" -L '^window$' --no-tests=error --output-on-failure -j "$jobs"
