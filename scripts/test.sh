#!/usr/bin/env bash
# Sets up, builds and runs every test: the core's unit tests, the web
# interface's own tests and the end-to-end tests in the real application.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
build="${BUILD_DIR:-$here/build}"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
