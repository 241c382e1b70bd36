#!/usr/bin/env bash
# Builds and runs tests/consumers/ against corvane brought in each way an outside project can:
# add_subdirectory, FetchContent (a git clone of this checkout's HEAD), find_package on an
# installed prefix (also after the prefix was moved, and refusing versions it does not satisfy),
# pkg-config, and Meson (as a subproject, and through the corvane.pc that meson install wrote);
# header-only, and in compiled mode (corvane::compiled, corvane-compiled.pc, corvane_compiled_dep).
#   scripts/consumers.sh [work-dir]
# Environment: CXX (compiler, g++ by default).
# The five groups below (add_subdirectory, FetchContent, the CMake install and what uses it, the
# Meson subproject, the Meson install and what uses it) share nothing and run at once; each
# one's report is printed when it ends, in this order.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$root/build-consumers}
src=$root/tests/consumers
export CXX=${CXX:-g++}
jobs=$(nproc)
version=$("$root/scripts/check-version.sh" --print)
rm -rf "$work"
mkdir -p "$work"

# Runs a command with its output in $work/<name>.log, shown only when it fails.
quiet() {
  local name=$1
  shift
  if ! "$@" >>"$work/$name.log" 2>&1; then
    echo "FAILED: $*" >&2
    cat "$work/$name.log" >&2
    return 1
  fi
}

# A CMake consumer: configure, build, run through ctest (exactly one test: its own).
cmake_consumer() {
  local name=$1
  shift
  echo "--- $name"
  quiet "$name" cmake -S "$src" -B "$work/$name" -DCMAKE_BUILD_TYPE=Release "$@"
  quiet "$name" cmake --build "$work/$name" -j"$jobs"
  quiet "$name" ctest --test-dir "$work/$name" --output-on-failure
  grep -q '^100% tests passed, 0 tests failed out of 1$' "$work/$name.log" ||
    { echo "FAILED: $name ran other tests than its own" >&2; cat "$work/$name.log" >&2; return 1; }
  "$work/$name/consumer"
}

group_subdirectory() {
  cmake_consumer subdirectory -DCORVANE_CONSUME=subdirectory -DCORVANE_SOURCE="$root"
  cmake_consumer subdirectory-compiled -DCORVANE_CONSUME=subdirectory -DCORVANE_SOURCE="$root" \
    -DCORVANE_MODE=compiled
}

group_fetchcontent() {
  # FetchContent clones the committed tree, which is what a project fetching corvane gets.
  if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
    echo "note: FetchContent builds HEAD; the uncommitted changes are not in it"
  fi
  cmake_consumer fetchcontent -DCORVANE_CONSUME=fetchcontent -DCORVANE_SOURCE="$root" \
    -DCORVANE_GIT_TAG="$(git -C "$root" rev-parse HEAD)" -DCORVANE_MODE=compiled
}

group_install() {
  # Install with a prefix other than the configured one: the files must follow the install's.
  echo "--- cmake --install"
  quiet install cmake -S "$root" -B "$work/corvane" -DCMAKE_BUILD_TYPE=Release \
    -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_DEMO=OFF -DCMAKE_INSTALL_PREFIX=/nonexistent
  # The compiled library is installed too, so it is built first.
  quiet install cmake --build "$work/corvane" -j"$jobs" --target corvane_compiled
  quiet install cmake --install "$work/corvane" --prefix "$work/prefix"
  prefix=$work/prefix
  libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$work/corvane/CMakeCache.txt")
  for f in include/corvane.hpp include/corvane/popen.hpp include/corvane/impl/popen.ipp \
    include/corvane/detail/launch.hpp "$libdir/libcorvane.a" "$libdir/cmake/corvane/corvaneConfig.cmake" \
    "$libdir/cmake/corvane/corvaneConfigVersion.cmake" "$libdir/cmake/corvane/corvaneTargets.cmake" \
    "$libdir/pkgconfig/corvane.pc" "$libdir/pkgconfig/corvane-compiled.pc" \
    share/doc/corvane/LICENSE; do
    [ -f "$prefix/$f" ] || { echo "FAILED: the install has no $f" >&2; exit 1; }
  done
  diff -r "$root/include" "$prefix/include"

  cmake_consumer package -DCORVANE_CONSUME=package -DCMAKE_PREFIX_PATH="$prefix"
  cmake_consumer package-compiled -DCORVANE_CONSUME=package -DCMAKE_PREFIX_PATH="$prefix" \
    -DCORVANE_MODE=compiled

  # SameMajorVersion: a newer minor or another major version is refused, naming what was found.
  IFS=. read -r major minor _ <<<"$version"
  for want in "$major.$((minor + 1))" "$((major + 1)).0"; do
    echo "--- package, asking for $want (refused)"
    if cmake -S "$src" -B "$work/want-$want" -DCORVANE_CONSUME=package -DCORVANE_WANT="$want" \
      -DCMAKE_PREFIX_PATH="$prefix" >"$work/want-$want.log" 2>&1; then
      echo "FAILED: find_package(corvane $want) accepted the installed version" >&2
      exit 1
    fi
    grep -qF "version: $version" "$work/want-$want.log" ||
      { echo "FAILED: the refusal does not name the version found" >&2; cat "$work/want-$want.log"; exit 1; }
    echo "refused as expected"
  done

  echo "--- pkg-config"
  export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  pkg-config --exact-version="$version" corvane ||
    { echo "FAILED: corvane.pc says $(pkg-config --modversion corvane), not $version" >&2; exit 1; }
  # shellcheck disable=SC2046
  "$CXX" -std=c++17 -Wall -Wextra -Wpedantic -Werror -DCONSUMER_EXPECT_VERSION="\"$version\"" \
    $(pkg-config --cflags corvane) "$src/main.cpp" -o "$work/pkgconfig-consumer" \
    $(pkg-config --libs corvane)
  "$work/pkgconfig-consumer"
  # shellcheck disable=SC2046
  "$CXX" -std=c++17 -Wall -Wextra -Wpedantic -Werror -DCONSUMER_EXPECT_VERSION="\"$version\"" \
    -DCONSUMER_EXPECT_COMPILED=1 $(pkg-config --cflags corvane-compiled) "$src/main.cpp" \
    -o "$work/pkgconfig-compiled-consumer" $(pkg-config --libs corvane-compiled)
  "$work/pkgconfig-compiled-consumer"

  # The CMake package finds its files relative to itself: move the whole prefix and use it again.
  mv "$prefix" "$work/moved"
  cmake_consumer package-moved -DCORVANE_CONSUME=package -DCMAKE_PREFIX_PATH="$work/moved" \
    -DCORVANE_MODE=compiled
  unset PKG_CONFIG_PATH
}

group_meson_subproject() {
  # Meson, as a subproject.
  echo "--- meson subproject"
  quiet meson-sub meson setup "$work/meson-sub" "$work/meson-src" --force-fallback-for=corvane
  quiet meson-sub meson test -C "$work/meson-sub" --print-errorlogs
  "$work/meson-sub/consumer"
  "$work/meson-sub/consumer_compiled"
}

group_meson_install() {
  # Meson, installed: meson install, then the consumer finds it through pkg-config alone.
  echo "--- meson install, then pkg-config"
  quiet meson-install meson setup "$work/meson-corvane" "$root" --prefix "$work/meson-prefix"
  quiet meson-install meson install -C "$work/meson-corvane"
  # Meson's library directory depends on the platform (lib, lib64, lib/<triplet>).
  meson_pc=$(dirname "$(find "$work/meson-prefix" -name corvane.pc | head -n 1)")
  PKG_CONFIG_PATH=$meson_pc \
    quiet meson-pc meson setup "$work/meson-pc" "$work/meson-src" --wrap-mode=nofallback
  quiet meson-pc meson test -C "$work/meson-pc" --print-errorlogs
  grep -qF "Run-time dependency corvane found: YES $version" "$work/meson-pc.log" ||
    { echo "FAILED: meson did not find corvane through pkg-config" >&2; cat "$work/meson-pc.log"; exit 1; }
  "$work/meson-pc/consumer"
  "$work/meson-pc/consumer_compiled"
}

# The Meson consumer's source, for both Meson groups: its subprojects/corvane is this checkout.
mkdir -p "$work/meson-src/subprojects"
cp "$src/meson.build" "$src/main.cpp" "$work/meson-src/"
ln -s "$root" "$work/meson-src/subprojects/corvane"

groups=(subdirectory fetchcontent install meson_subproject meson_install)
pids=()
for g in "${groups[@]}"; do
  (group_"$g") >"$work/group-$g.out" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!groups[@]}"; do
  wait "${pids[$i]}" || { status=1; echo "FAILED: the ${groups[$i]} group" >>"$work/group-${groups[$i]}.out"; }
  cat "$work/group-${groups[$i]}.out"
done
[ $status = 0 ] || exit 1
echo "all consumers passed"
