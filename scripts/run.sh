#!/usr/bin/env bash
# Sets up, builds and starts the application. Without a display (or with
# --headless) it runs under a private Xvfb server; --screenshot FILE saves a
# picture of the screen after a few seconds and stops the application.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
headless=0
shot=""
while [ $# -gt 0 ]; do
  case "$1" in
    --headless) headless=1 ;;
    --screenshot) shot="$2"; headless=1; shift ;;
    *) echo "run: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
"$here/scripts/setup.sh"
"$here/scripts/build.sh" ondrel-workspace
app="${BUILD_DIR:-$here/build}/ondrel-workspace"
# A build run from the checkout keeps its data beside the build, so it never
# hands over or ends the installed application's kept sessions.
dev_data="${BUILD_DIR:-$here/build}/dev-data"
export XDG_DATA_HOME="$dev_data"
export ONDREL_DATA_DIR="$dev_data/ondrel"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then headless=1; fi
if [ "$headless" = 0 ]; then exec "$app"; fi

numfile="$(mktemp)"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$numfile" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -f "$numfile"' EXIT
for _ in $(seq 100); do [ -s "$numfile" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$numfile")"
unset WAYLAND_DISPLAY
[ "$(id -u)" -ne 0 ] || export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
echo "run: headless on display $DISPLAY"
if [ -n "$shot" ]; then
  "$app" & pid=$!
  sleep 6
  xwd -root -silent | convert xwd:- "$shot"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "run: screenshot saved to $shot"
else
  "$app"
fi
