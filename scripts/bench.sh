#!/usr/bin/env bash
# Builds the benchmark (Release) and runs it with full sizes; arguments go to the program, e.g.
#   scripts/bench.sh --only ad        scripts/bench.sh --big-gib 4        scripts/bench.sh --brief
# BUILD_DIR selects the build directory, CXX the compiler.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON \
  -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_DEMO=OFF >/dev/null
cmake --build "$build" --target bench -j"$(nproc)" >/dev/null
exec "$build/bench/bench" "$@"
