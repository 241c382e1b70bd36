#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over
#   - the header, through tests/consumers/header.cpp, in C++17 and C++20, on both launch paths;
#   - tests/consumers/main.cpp, the demonstration and examples/*.cpp, with the flags of a
#     clang++ build (its compile_commands.json, configured here).
# Each finding is printed once, as "file:line: [check] text" and the source line. The run fails
# on any finding that scripts/tidy-known.txt does not list, and on any listed one that is no
# longer found, so the list only shrinks.
#   scripts/tidy.sh [build-dir]
# Environment: CLANG_TIDY (clang-tidy by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-tidy}
tidy=${CLANG_TIDY:-clang-tidy}
known=$root/scripts/tidy-known.txt
cd "$root"

mkdir -p "$build"
CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$build/tidy-configure.log" 2>&1 ||
  { cat "$build/tidy-configure.log" >&2; exit 1; }

raw=$(mktemp)
out=$(mktemp -d)
trap 'rm -rf "$raw" "$raw.found" "$raw.shown" "$out"' EXIT
sources=(tests/consumers/main.cpp demo/main.cpp)
if [ -d examples ]; then
  # The examples this build compiles: one that needs C++20 or an optional dependency (the Asio
  # coroutine) has no compile command here, and its flags would be guessed wrong.
  while IFS= read -r f; do
    grep -q "\"file\": \"$root/$f\"" "$build/compile_commands.json" && sources+=("$f")
  done < <(find examples -name '*.cpp' | sort)
fi
# One clang-tidy per header configuration and per source, several at once; each writes a file of
# its own, read back in this order, so that the findings come out as from one run.
jobs=()
for flags in "-std=c++17" "-std=c++20" "-std=c++17 -DCORVANE_NO_VFORK" "-std=c++20 -DCORVANE_NO_VFORK"; do
  jobs+=("header|$flags")
done
for f in "${sources[@]}"; do jobs+=("source|$f"); done
tidy_one() {
  local kind=${2%%|*} arg=${2#*|}
  if [ "$kind" = header ]; then
    # shellcheck disable=SC2086
    "$TIDY" --quiet tests/consumers/header.cpp -- $arg -I"$ROOT/include" -pthread >"$1" 2>&1 || true
  else
    "$TIDY" --quiet -p "$BUILD" "$arg" >"$1" 2>&1 || true
  fi
}
export -f tidy_one
export TIDY=$tidy ROOT=$root BUILD=$build
for i in "${!jobs[@]}"; do printf '%s\0%s\0' "$out/$i" "${jobs[$i]}"; done |
  xargs -0 -n 2 -P "$(nproc)" bash -c 'tidy_one "$@"' _
for i in "${!jobs[@]}"; do cat "$out/$i"; done >"$raw"
echo "checked: the header (C++17, C++20, both launch paths), ${sources[*]}"

# One key per finding: file (relative), check, the flagged source line without its indentation.
# Line numbers stay out of the key, so a finding keeps its key while the code around it moves.
awk -v root="$root/" -v shown="$raw.shown" '
  match($0, /^[^ ]+:[0-9]+:[0-9]+: (warning|error): /) && / \[[^]]+\]$/ {
    head = substr($0, 1, RLENGTH); text = substr($0, RLENGTH + 1)
    split(head, part, ":"); file = part[1]; line = part[2]
    if (index(file, root) == 1) file = substr(file, length(root) + 1)
    check = text; sub(/.*\[/, "", check); sub(/\]$/, "", check); sub(/ \[[^]]+\]$/, "", text)
    src = ""; getline src; gsub(/^[ \t]+|[ \t]+$/, "", src)
    print file "|" check "|" src
    printf "%s:%s: [%s] %s\n        %s\n", file, line, check, text, src >> shown
    next
  }
  /^(error|fatal error): / { print "clang-tidy|error|" $0; print $0 >> shown }
' "$raw" | sort -u >"$raw.found"
if [ -s "$raw.shown" ]; then
  echo "findings:"
  awk 'NR % 2 == 1 { head = $0; next } !seen[head]++ { print head; print }' "$raw.shown"
fi

expected=$(grep -v '^#' "$known" | grep -v '^$' | sort -u || true)
new=$(comm -23 "$raw.found" <(printf '%s\n' "$expected" | sed '/^$/d'))
gone=$(comm -13 "$raw.found" <(printf '%s\n' "$expected" | sed '/^$/d'))
status=0
if [ -n "$new" ]; then
  echo "clang-tidy: findings not in scripts/tidy-known.txt (fix them):" >&2
  printf '%s\n' "$new" | sed 's/^/  /' >&2
  status=1
fi
if [ -n "$gone" ]; then
  echo "clang-tidy: scripts/tidy-known.txt lists findings no longer reported (delete the lines):" >&2
  printf '%s\n' "$gone" | sed 's/^/  /' >&2
  status=1
fi
known_count=$(printf '%s\n' "$expected" | sed '/^$/d' | wc -l)
if [ $status = 0 ]; then
  echo "clang-tidy: no new finding ($known_count known, listed in scripts/tidy-known.txt)"
fi
exit $status
