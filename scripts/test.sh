#!/usr/bin/env bash
# Sets up, builds and runs every test: the core's unit tests, the web
# interface's own tests and the end-to-end tests in the real application.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
build="${BUILD_DIR:-$here/build}"
cd "$build"
# Tests run two for every processor: most of them spend much of their time
# waiting (for a child program, a socket, the page to draw), and on two
# processors twice as many side by side finish in little more than half the
# time. End-to-end modules run side by side, each with its own application,
# web processes, agents and display: about half a GiB each and, on average,
# half a processor's work. Three for every two processors and as many as the
# free memory holds; the other places go to the unit tests.
cpus=$(nproc)
avail_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
slots=$(( (cpus * 3 + 1) / 2 ))
(( slots > avail_kib / (768 * 1024) )) && slots=$(( avail_kib / (768 * 1024) ))
(( slots < 1 )) && slots=1
printf '{"version": {"major": 1, "minor": 0}, "local": [{"e2e": [{"id": "0", "slots": %d}]}]}\n' "$slots" \
  > "$build/e2e-slots.json"
ctest --output-on-failure -j "$(( cpus * 2 ))" --resource-spec-file "$build/e2e-slots.json" "$@"
