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
# processes, agents and display: about half a GiB each. On small machines
# (four processors or fewer) most tests spend much of their time waiting
# (for a child program, a socket, the page to draw), so two tests run for
# every processor and three end-to-end modules for every two; on larger
# ones, one test per processor and three modules for every four, which
# keeps timing-sensitive modules clear of each other. Never more modules
# than the free memory holds.
cpus=$(nproc)
avail_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
if (( cpus <= 4 )); then
  slots=$(( (cpus * 3 + 1) / 2 ))
  jobs=$(( cpus * 2 ))
else
  slots=$(( cpus * 3 / 4 ))
  jobs=$cpus
fi
(( slots > avail_kib / (768 * 1024) )) && slots=$(( avail_kib / (768 * 1024) ))
(( slots < 1 )) && slots=1
printf '{"version": {"major": 1, "minor": 0}, "local": [{"e2e": [{"id": "0", "slots": %d}]}]}\n' "$slots" \
  > "$build/e2e-slots.json"
ctest --output-on-failure -j "$jobs" --resource-spec-file "$build/e2e-slots.json" "$@"
