#!/usr/bin/env bash
# The project's test command: installs the dependencies, configures, builds and
# runs every test (PostgreSQL tests against a throwaway server).
#   scripts/test.sh          optimised build in build/
#   scripts/test.sh --asan   AddressSanitizer + UBSan build in build-asan/
# Both builds treat compiler warnings as errors (NORVIK_WERROR=ON).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
mode=default
for arg in "$@"; do
  case "$arg" in
    --asan) mode=asan ;;
    *) echo "usage: $0 [--asan]" >&2; exit 2 ;;
  esac
done

"$root/scripts/install-deps.sh"

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
jobs=$(nproc)
flags=(-G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DNORVIK_WERROR=ON)
if [ "$mode" = asan ]; then
  build="$root/build-asan"
  flags+=(-DCMAKE_BUILD_TYPE=Debug -DNORVIK_SANITIZE=ON -DNORVIK_BUILD_BENCH=OFF)
  # Leak detection on; accepted leaks (none today) are named in scripts/lsan.supp.
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
else
  build="$root/build"
  flags+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi

cmake -S "$root" -B "$build" "${flags[@]}"
cmake --build "$build" -j "$jobs"
"$root/scripts/with-postgres.sh" ctest --test-dir "$build" --output-on-failure -j "$jobs"
