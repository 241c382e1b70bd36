#!/usr/bin/env bash
# Runs the unit suite of a built tree (tests/test_*_default and tests/test_*_fork) under
# valgrind's memcheck, several executables at once. Fails on any memcheck error (a read of
# uninitialised or freed memory, a definite or indirect leak), on any failing test that
# scripts/valgrind-known.txt does not list, and on any listed test that passes (its line is then
# to be deleted, so the list only shrinks).
#   scripts/valgrind.sh <build-dir>        (a build without sanitizers, e.g. RelWithDebInfo)
# Environment: JOBS (executables at once, nproc by default), VARIANTS (the launch paths whose
# executables run, "default fork" by default).
#
# The options, each for a reason:
# --child-silent-after-fork=yes  valgrind gives a forked child a log descriptor without
#     close-on-exec, which the executed program would inherit; the tests that list a child's
#     descriptors would see it. The programs the tests start run natively (children are not
#     traced), so only the short stretch between fork and exec goes unchecked.
# --run-libc-freeres=no  glibc's freeres flushes every stdio stream at exit, also in a failed
#     child ending with _exit, which is what the library avoids and a test checks.
# --errors-for-leak-kinds=definite,indirect  with freeres off, the thread stacks glibc keeps for
#     reuse show their TLS blocks as "possibly lost".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: scripts/valgrind.sh <build-dir>}
known_file=$root/scripts/valgrind-known.txt
logs=$build/valgrind
rm -rf "$logs"
mkdir -p "$logs"
export VG_LOGS=$logs VG_KNOWN=$known_file

run_one() {
  local name
  name=$(basename "$1")
  # One write per executable, so that parallel runs do not interleave their reports.
  local report status=0
  report=$(run_one_exe "$1" 2>&1) || status=1
  printf '%s\n' "$report"
  return $status
}

run_one_exe() {
  local exe=$1 name known filter rc status=0
  name=$(basename "$exe")
  known=$(awk -v n="$name" '$1 == n { print $2 }' "$VG_KNOWN" | paste -sd: -)
  filter="*"
  [ -z "$known" ] || filter="-$known"
  local vg=(valgrind --tool=memcheck --error-exitcode=99 --child-silent-after-fork=yes
    --run-libc-freeres=no --leak-check=full --show-leak-kinds=definite,indirect
    --errors-for-leak-kinds=definite,indirect)
  rc=0
  "${vg[@]}" --log-file="$VG_LOGS/$name.memcheck" "$exe" --gtest_filter="$filter" \
    >"$VG_LOGS/$name.out" 2>&1 || rc=$?
  local passed failed
  passed=$(grep -c '^\[       OK \]' "$VG_LOGS/$name.out" || true)
  failed=$(grep -c '^\[  FAILED  \] .* ([0-9]* ms)$' "$VG_LOGS/$name.out" || true)
  if [ "$rc" = 99 ]; then
    echo "$name: memcheck errors:"
    cat "$VG_LOGS/$name.memcheck"
    status=1
  elif [ "$rc" != 0 ]; then
    echo "$name: tests failed under valgrind (exit $rc):"
    grep -B30 '^\[  FAILED  \] .* ([0-9]* ms)$' "$VG_LOGS/$name.out" || tail -40 "$VG_LOGS/$name.out"
    status=1
  fi
  local line="$name: $passed passed, $failed failed under memcheck"
  if [ -n "$known" ]; then
    # The listed tests run apart, so that the children they leave behind cannot disturb the rest.
    rc=0
    "${vg[@]}" --log-file="$VG_LOGS/$name.known.memcheck" "$exe" --gtest_filter="$known" \
      >"$VG_LOGS/$name.known.out" 2>&1 || rc=$?
    if [ "$rc" = 99 ]; then
      echo "$name: memcheck errors in the listed tests:"
      cat "$VG_LOGS/$name.known.memcheck"
      status=1
    fi
    local listed ran
    listed=$(printf '%s\n' "$known" | tr ':' '\n' | grep -c .)
    ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$VG_LOGS/$name.known.out")
    if [ "${ran:-0}" != "$listed" ]; then
      echo "$name: scripts/valgrind-known.txt lists $listed tests, $name has ${ran:-0} of them"
      status=1
    fi
    local now
    now=$(sed -n 's/^\[       OK \] \(.*\) ([0-9]* ms)$/\1/p' "$VG_LOGS/$name.known.out")
    if [ -n "$now" ]; then
      echo "$name: listed in scripts/valgrind-known.txt but passing now (delete the lines):"
      printf '%s\n' "$now" | sed "s/^/  $name /"
      status=1
    fi
    line="$line; $listed listed as failing there"
  fi
  echo "$line"
  return $status
}
export -f run_one run_one_exe

# Left out, each for what valgrind itself changes (they run natively and under both sanitizers):
# test_stopping   valgrind 3.19 knows no pidfd_open, so the process-descriptor cases cannot run,
#                 and the children a failed case leaves behind fail the rest of the file;
# test_attributes valgrind lowers the descriptor limit it hands the program and reserves
#                 descriptors of its own, which the resource-limit and descriptor cases see;
# test_environment valgrind takes its LD_PRELOAD out of the environment a program is executed
#                 with, so every whole-environment comparison differs by that variable.
skip='test_stopping_|test_attributes_|test_environment_'
names=()
for variant in ${VARIANTS:-default fork}; do
  [[ $variant =~ ^(default|fork)$ ]] || { echo "VARIANTS has '$variant': default, fork or both" >&2; exit 1; }
  [ ${#names[@]} = 0 ] || names+=(-o)
  names+=(-name "test_*_$variant")
done
exes=$(find "$build/tests" -maxdepth 1 -type f -perm -u+x \( "${names[@]}" \) |
  grep -Ev "/($skip)" | sort)
[ -n "$exes" ] || { echo "no test executables in $build/tests" >&2; exit 1; }
# Each listed test must name an executable that exists, so a renamed one cannot hide.
while read -r exe test; do
  [ -x "$build/tests/$exe" ] || { echo "scripts/valgrind-known.txt: no executable $exe" >&2; exit 1; }
  : "$test"
done < <(grep -v '^#' "$known_file" | grep -v '^[[:space:]]*$')

status=0
printf '%s\n' "$exes" | xargs -P "${JOBS:-$(nproc)}" -I{} bash -c 'run_one "$1"' _ {} |
  tee "$logs/summary" || status=1
# The per-executable lines, added up; "failed" counts the tests outside the list.
awk '/: [0-9]+ passed, [0-9]+ failed under memcheck/ { p += $2; f += $4 }
  END { printf "memcheck: %d passed, %d failed\n", p, f }' "$logs/summary"
exit $status
