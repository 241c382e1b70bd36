#!/usr/bin/env bash
# Checks that the version is one number everywhere it is written: CORVANE_VERSION_MAJOR, _MINOR
# and _PATCH in the header, project(... VERSION) in CMakeLists.txt, project(... version:) in
# meson.build, and a "## [X.Y.Z]" heading in CHANGELOG.md.
#   scripts/check-version.sh           prints what it compared
#   scripts/check-version.sh --print   prints the version alone (for other scripts)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

macro() {
  sed -n "s/^#define CORVANE_VERSION_$1 \\([0-9][0-9]*\\)\$/\\1/p" "$root/include/corvane.hpp"
}
header="$(macro MAJOR).$(macro MINOR).$(macro PATCH)"
# project(corvane ... VERSION x.y.z ...) may span lines; the first VERSION after project( counts.
cmake=$(tr '\n' ' ' <"$root/CMakeLists.txt" |
  sed -n 's/.*project([[:space:]]*corvane[^)]*[[:space:]]VERSION[[:space:]][[:space:]]*\([0-9.]*\).*/\1/p')
meson=$(tr '\n' ' ' <"$root/meson.build" |
  sed -n "s/.*project([[:space:]]*'corvane'[^)]*version:[[:space:]]*'\\([0-9.]*\\)'.*/\\1/p")
changelog=$(grep -o "^## \[$header\]" "$root/CHANGELOG.md" || true)

fail=0
[[ $header =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
  { echo "include/corvane.hpp: no complete CORVANE_VERSION_* macros (read '$header')" >&2; fail=1; }
[ "$cmake" = "$header" ] ||
  { echo "CMakeLists.txt: project VERSION '$cmake', the header says $header" >&2; fail=1; }
[ "$meson" = "$header" ] ||
  { echo "meson.build: project version '$meson', the header says $header" >&2; fail=1; }
[ -n "$changelog" ] || { echo "CHANGELOG.md: no '## [$header]' section" >&2; fail=1; }
[ $fail = 0 ] || exit 1

if [ "${1:-}" = "--print" ]; then
  echo "$header"
else
  echo "version $header: the header, CMakeLists.txt, meson.build and CHANGELOG.md agree"
fi
