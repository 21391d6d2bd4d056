#!/usr/bin/env bash
# Sets up, builds and runs every test: the core's unit tests, the web
# interface's own tests and the end-to-end tests in the real application.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
"$here/scripts/setup.sh" --build
# The test programs' npm packages come down while the code compiles: on a
# fresh machine that is mostly waiting for the network.
mkdir -p "$build"
"$here/scripts/setup.sh" --tests > "$build/setup-tests.log" 2>&1 &
tests_setup=$!
"$here/scripts/build.sh"
if ! wait "$tests_setup"; then
  cat "$build/setup-tests.log" >&2
  echo "test: installing the test programs' packages failed" >&2
  exit 1
fi
cat "$build/setup-tests.log"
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
