#!/usr/bin/env bash
# Builds the demonstration and runs it twice in a scratch directory holding script.sh, so that
# out.txt is created by the first run and appended to by the second. The directory is removed at
# the end, also when a step fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-demo}
cmake -S "$root" -B "$build" -DCORVANE_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target demo -j"$(nproc)" >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$root/demo/script.sh" "$scratch/"
cd "$scratch"
for run in 1 2; do
  echo "--- run $run (in $scratch)"
  "$build/demo/demo"
  sleep 0.2 # the demo does not wait for the script; give it a moment before showing out.txt
  echo "--- out.txt:"
  cat out.txt
done
