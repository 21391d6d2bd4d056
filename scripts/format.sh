#!/usr/bin/env bash
# Formats the project's code: the C++ of src/, tests/, bench/ and standins/
# with clang-format (.clang-format), the web interface with prettier
# (web/.prettierrc.json). With --check nothing is changed: it reports the
# files that are not formatted and runs eslint on web/ (web/eslint.config.js),
# and exits non-zero if anything is reported.
#
# clang-format 19 is used (CLANG_FORMAT overrides): other versions lay out
# some lines differently. On Debian 12: apt-get install clang-format-19.
# prettier and eslint come from web/node_modules (scripts/setup.sh).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

clang_format="${CLANG_FORMAT:-clang-format-19}"
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "format: $clang_format is missing (apt-get install clang-format-19)" >&2
  exit 1
fi
bin="$here/web/node_modules/.bin"
if [ ! -x "$bin/prettier" ] || [ ! -x "$bin/eslint" ]; then
  echo "format: prettier and eslint are missing from web/node_modules (run scripts/setup.sh)" >&2
  exit 1
fi

jobs="$(nproc)"
status=0
cd "$here"
if [ "$check" = 1 ]; then
  # Each batch reports into a file of its own, so that the lines of batches
  # running side by side do not mix; the first finding names a file.
  found="$(mktemp -d)"
  trap 'rm -rf "$found"' EXIT
  export FOUND="$found"
  git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.c' ':!web/' |
    xargs -0 -r -P "$jobs" -n 50 sh -c '"$0" --dry-run -Werror --ferror-limit=1 "$@" 2>"$(mktemp -p "$FOUND")" || true' \
      "$clang_format" || true
  unformatted="$(cat "$found"/* | sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)"
  if [ -n "$unformatted" ]; then
    echo "$unformatted" | sed 's/^/not formatted: /'
    echo "format: $(echo "$unformatted" | wc -l) C++ files are not formatted (scripts/format.sh formats them)"
    status=1
  fi
  (cd web && "$bin/prettier" --check --log-level warn .) || status=1
  (cd web && "$bin/eslint" --max-warnings 0 .) || status=1
  [ "$status" = 0 ] && echo "format: everything is formatted and lint finds nothing"
else
  git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.c' ':!web/' |
    xargs -0 -r -P "$jobs" -n 50 "$clang_format" -i || status=1
  (cd web && "$bin/prettier" --write --log-level warn .) || status=1
fi
exit "$status"
