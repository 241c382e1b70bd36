#!/usr/bin/env bash
# Configures, builds and runs the tests.
#   scripts/test.sh [build-dir]
# Environment: CXX (compiler), CORVANE_SANITIZE ("address,undefined" or "thread"),
# CXX_STANDARD (17 by default), BUILD_TYPE, CTEST_ARGS (extra ctest arguments, e.g. "-L stress"),
# CTEST_JOBS (tests at once, nproc by default), CORVANE_BUILD_BENCH (OFF by default),
# CORVANE_BUILD_TESTS, CORVANE_BUILD_EXAMPLES and CORVANE_BUILD_DEMO (ON by default), and for the
# test programs: CORVANE_TEST_MODE ("header-only", the default, or "compiled": they link the
# library built once per launch path), CORVANE_TEST_VARIANTS (launch paths, "default fork" by
# default), CORVANE_TEST_FLAGS (compile options for their own units, e.g. "-O0 -g0") and
# CORVANE_TEST_PCH (ON by default: the unit tests share a precompiled header per launch path),
# and CORVANE_EXAMPLES_ONLY (a regular expression: only the examples whose names match).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake -S "$root" -B "$build" --no-warn-unused-cli \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_CXX_STANDARD="${CXX_STANDARD:-17}" \
  -DCORVANE_SANITIZE="${CORVANE_SANITIZE:-}" \
  -DCORVANE_BUILD_BENCH="${CORVANE_BUILD_BENCH:-OFF}" \
  -DCORVANE_BUILD_TESTS="${CORVANE_BUILD_TESTS:-ON}" \
  -DCORVANE_BUILD_EXAMPLES="${CORVANE_BUILD_EXAMPLES:-ON}" \
  -DCORVANE_BUILD_DEMO="${CORVANE_BUILD_DEMO:-ON}" \
  -DCORVANE_TEST_MODE="${CORVANE_TEST_MODE:-header-only}" \
  -DCORVANE_TEST_VARIANTS="${CORVANE_TEST_VARIANTS:-default fork}" \
  -DCORVANE_TEST_FLAGS="${CORVANE_TEST_FLAGS:-}" \
  -DCORVANE_TEST_PCH="${CORVANE_TEST_PCH:-ON}" \
  -DCORVANE_EXAMPLES_ONLY="${CORVANE_EXAMPLES_ONLY:-}"
cmake --build "$build" -j"$(nproc)"
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure -j"${CTEST_JOBS:-$(nproc)}" ${CTEST_ARGS:-}
