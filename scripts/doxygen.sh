#!/usr/bin/env bash
# Builds the reference with docs/Doxyfile and fails on any warning. The output goes to a build
# directory, so the source tree stays clean; every other setting is the Doxyfile's own.
# The Doxyfile names its files from the repository root, where it runs.
#   scripts/doxygen.sh [out-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-doxygen}
[ -f "$root/docs/Doxyfile" ] || { echo "no docs/Doxyfile" >&2; exit 1; }
rm -rf "$out"
mkdir -p "$out"
# Debian's doxygen draws graphs with dot unless told otherwise; upstream's default (no dot)
# holds here unless the Doxyfile asks for it.
dot_default=
if ! grep -q '^[[:space:]]*HAVE_DOT[[:space:]]*=' "$root/docs/Doxyfile"; then
  dot_default="HAVE_DOT = NO"
elif grep -q '^[[:space:]]*HAVE_DOT[[:space:]]*=[[:space:]]*YES' "$root/docs/Doxyfile" &&
  ! command -v dot >/dev/null; then
  echo "docs/Doxyfile sets HAVE_DOT = YES: install graphviz" >&2
  exit 1
fi
# Settings given after the file's own win; warnings go to stderr, which is kept apart.
status=0
(cd "$root" && {
  echo "$dot_default"
  cat docs/Doxyfile
  echo "OUTPUT_DIRECTORY = $out"
  echo "WARN_LOGFILE ="
  echo "QUIET = YES"
} | doxygen -) 2>"$out/warnings.log" || status=$?
if [ "$status" != 0 ] || [ -s "$out/warnings.log" ]; then
  cat "$out/warnings.log" >&2
  echo "doxygen: $(grep -c . "$out/warnings.log") lines of warnings (exit $status)" >&2
  exit 1
fi
echo "doxygen: no warning; the reference is in $out"
