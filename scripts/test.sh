#!/usr/bin/env bash
# Sets up, builds and runs every test: the core's unit tests, the web
# interface's own tests and the end-to-end tests in the real application.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
build="${BUILD_DIR:-$here/build}"
cd "$build"
# End-to-end modules run side by side, one per processor, each with its own
# application, web processes and display (about half a GiB): on a machine
# with many processors and less memory, as many as the memory holds.
avail_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
slots=$(( avail_kib / (768 * 1024) ))
(( slots < 1 )) && slots=1
(( slots > $(nproc) )) && slots=$(nproc)
printf '{"version": {"major": 1, "minor": 0}, "local": [{"e2e": [{"id": "0", "slots": %d}]}]}\n' "$slots" \
  > "$build/e2e-slots.json"
ctest --output-on-failure -j "$(nproc)" --resource-spec-file "$build/e2e-slots.json" "$@"
