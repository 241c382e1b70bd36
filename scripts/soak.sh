#!/usr/bin/env bash
# Runs the stress suite CORVANE_SOAK times its usual size on each launch path, and adds up what
# the cases report (launches made, signals delivered) per path, with the time taken.
#   scripts/soak.sh [build-dir] [multiplier]
# The build directory is configured as scripts/test.sh does (same environment: CXX,
# CORVANE_SANITIZE, ...). The executables run directly: ctest's timeout does not grow with the
# multiplier, the cases' own watchdogs do.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
export CORVANE_SOAK=${2:-${CORVANE_SOAK:-10}}
cmake -S "$root" -B "$build" \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_CXX_STANDARD="${CXX_STANDARD:-17}" \
  -DCORVANE_SANITIZE="${CORVANE_SANITIZE:-}" >/dev/null
names=()
for source in "$root"/tests/stress/stress_*.cpp; do
  names+=("$(basename "$source" .cpp)")
done
# ThreadSanitizer builds have the first variant only (every launch forks there).
variants=(default fork)
[[ ${CORVANE_SANITIZE:-} == *thread* ]] && variants=(default)
targets=(probe)
for variant in "${variants[@]}"; do
  for name in "${names[@]}"; do
    targets+=("corvane_${name}_${variant}")
  done
done
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

status=0
for variant in "${variants[@]}"; do
  log="$build/soak-$variant.log"
  : >"$log"
  start=$(date +%s)
  for name in "${names[@]}"; do
    exe="$build/tests/stress/corvane_${name}_${variant}"
    if ! "$exe" >>"$log" 2>&1; then
      echo "FAILED: $exe (see $log)"
      status=1
    fi
  done
  seconds=$(($(date +%s) - start))
  echo "== $variant build, CORVANE_SOAK=$CORVANE_SOAK, ${seconds} s"
  awk '/^stress total: / { sum[$3] += $4 } END { for (k in sum) print "  " k, sum[k] }' "$log" |
    sort
done
exit $status
