#!/usr/bin/env bash
# Configures, builds and runs the tests.
#   scripts/test.sh [build-dir]
# Environment: CXX (compiler), CORVANE_SANITIZE ("address,undefined" or "thread"),
# CXX_STANDARD (17 by default), BUILD_TYPE, CTEST_ARGS (extra ctest arguments, e.g. "-L stress"),
# CORVANE_BUILD_BENCH (OFF by default), CORVANE_BUILD_TESTS (ON by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake -S "$root" -B "$build" \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_CXX_STANDARD="${CXX_STANDARD:-17}" \
  -DCORVANE_SANITIZE="${CORVANE_SANITIZE:-}" \
  -DCORVANE_BUILD_BENCH="${CORVANE_BUILD_BENCH:-OFF}" \
  -DCORVANE_BUILD_TESTS="${CORVANE_BUILD_TESTS:-ON}"
cmake --build "$build" -j"$(nproc)"
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" ${CTEST_ARGS:-}
