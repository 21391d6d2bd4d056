#!/usr/bin/env bash
# Builds the core and its unit tests with the address and undefined-behaviour
# sanitizers in build-sanitize/ (BUILD_DIR overrides) and runs the unit tests
# there. -jN sets the build's and the tests' parallelism (default: every
# processor); other arguments go to ctest (e.g. -R 'Hostfs.*').
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build-sanitize}"
jobs="$(nproc)"
ctest_args=()
for a in "$@"; do
  case "$a" in
    -j[0-9]*) jobs="${a#-j}" ;;
    *) ctest_args+=("$a") ;;
  esac
done
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDREL_SANITIZE=ON
fi
ninja -C "$build" -j "$jobs" unit_tests
# A finding fails its test; leaks are reported with the rest. Programs the
# tests start inherit these.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:check_initialization_order=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$build"
ctest --output-on-failure -j "$jobs" -E '^(e2e_|web_unit$|web_knip$|layering|claude_rig$)' "${ctest_args[@]}"
