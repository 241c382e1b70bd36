#!/usr/bin/env bash
# Compile time of a user's unit, side by side in one run: a unit that includes only <iostream>,
# and one that calls check_output, header-only and in compiled mode. Each round compiles the
# three in turn (so that a change in the machine's load touches all of them), at -O2 unless
# CXXFLAGS says otherwise; the figures are each unit's minimum and median CPU time (user + sys)
# over the rounds, and their ratios to the <iostream> unit. Target: compiled mode at most 2x.
#   bench/compile_time.sh [rounds]        (CXX selects the compiler, 11 rounds by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-11}
cxx=${CXX:-g++}
read -r -a flags <<<"${CXXFLAGS:--O2}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# CPU seconds (user + sys) of one compile, from the shell's own timing.
compile() { # name, extra flags...
  local name=$1 t
  shift
  t=$({ TIMEFORMAT='%3U %3S'; time "$cxx" -std=c++17 "${flags[@]}" -I"$root/include" "$@" \
    -c "$src" -o "$work/$name.o"; } 2>&1)
  echo "$t" | awk '{printf "%.3f\n", $1 + $2}' >>"$work/$name.times"
}

for ((i = 0; i < rounds; i++)); do
  src=$root/bench/compile/iostream_only.cpp compile iostream
  src=$root/bench/compile/check_output.cpp compile header-only
  src=$root/bench/compile/check_output.cpp compile compiled -DCORVANE_COMPILED_LIB=1
done

stat() { sort -n "$work/$1.times" | awk '{a[NR] = $1} END {printf "%s %s", a[1], a[int((NR + 1) / 2)]}'; }
read -r base_min base_med <<<"$(stat iostream)"
printf '%-34s %8s %8s %9s\n' "unit ($cxx ${flags[*]}, $rounds rounds)" "min s" "median s" "vs <iostream>"
for name in iostream header-only compiled; do
  read -r min med <<<"$(stat "$name")"
  printf '%-34s %8s %8s %8.2fx\n' "$name" "$min" "$med" "$(echo "$med $base_med" | awk '{print $1 / $2}')"
done
echo "target: compiled at most 2x the <iostream> unit (median)"
