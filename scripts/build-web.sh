#!/usr/bin/env bash
# Builds the web interface into web/dist (installs its npm packages from the
# committed lock file when they are missing or stale).
set -euo pipefail
cd "${1:-$(dirname "$0")/../web}"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npm run --silent build
