#!/usr/bin/env bash
# Sets up, builds and runs every test: the core's unit tests, the web
# interface's own tests and the end-to-end tests in the real application.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
build="${BUILD_DIR:-$here/build}"
cd "$build"
# End-to-end modules run side by side, each with its own application, web
# processes, agents and display: more than one processor's worth of work
# and about half a GiB each. At most three for every four processors (two
# on the smallest machines) and as many as the free memory holds.
cpus=$(nproc)
avail_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
slots=$(( cpus * 3 / 4 ))
(( slots < 2 )) && slots=2
(( slots > avail_kib / (768 * 1024) )) && slots=$(( avail_kib / (768 * 1024) ))
(( slots < 1 )) && slots=1
printf '{"version": {"major": 1, "minor": 0}, "local": [{"e2e": [{"id": "0", "slots": %d}]}]}\n' "$slots" \
  > "$build/e2e-slots.json"
ctest --output-on-failure -j "$cpus" --resource-spec-file "$build/e2e-slots.json" "$@"
