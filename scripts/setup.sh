#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12: the
# packages below (only those missing) and the web interface's npm packages
# from the committed lock file. Safe to run again.
#
# With --build only what the build needs (the packages and the web
# interface's npm packages), with --tests only the test programs' npm
# packages: scripts/test.sh installs those while the code compiles.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
part="${1:-all}"
case "$part" in
  all | --build | --tests) ;;
  *) echo "usage: scripts/setup.sh [--build|--tests]" >&2; exit 2 ;;
esac

packages=(
  build-essential cmake ninja-build pkg-config ccache lld git python3 brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libglib2.0-dev
  nlohmann-json3-dev libsodium-dev libcurl4-openssl-dev libsecret-1-dev
  libtomlplusplus-dev libbrotli-dev librust-blake3-dev
  googletest libgtest-dev libgmock-dev
  nodejs npm
  webkit2gtk-driver xvfb xauth x11-apps xdotool imagemagick poppler-utils libheif-examples
  python3-gi gir1.2-gtk-3.0 python3-cryptography
  tmux openssh-server openssh-client procps lsof
  gnome-keyring libsecret-tools python3-secretstorage dbus dbus-daemon libglib2.0-bin
  sccache clang-format-19
)

build_part() {
  missing=()
  for p in "${packages[@]}"; do
    # A newer Node.js from elsewhere may stand in for Debian's nodejs/npm.
    if [ "$p" = nodejs ] || [ "$p" = npm ]; then
      command -v "${p/nodejs/node}" >/dev/null 2>&1 && continue
    fi
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi

  cd "$here/web"
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
}

tests_part() {
  # The real Claude Code for the agent tests (tests/claude), pinned by its lock
  # file. Its install script only copies the platform program over a
  # placeholder; the test rig runs the platform package's program directly.
  cd "$here/tests/claude/agent"
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
  fi

  # The official MCP SDK, a client of the application's MCP endpoints in the
  # tests (tests/mcp), pinned by its lock file.
  cd "$here/tests/mcp"
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
  fi

  # The scripted Agent Client Protocol agent for the ACP tests (tests/acp),
  # pinned by its lock file.
  cd "$here/tests/acp"
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
  fi

  # Published ACP agents for the end-to-end tests (tests/acp_agents): Qwen Code,
  # the Claude Agent ACP adapter, Gemini CLI and the Codex ACP bridge with its
  # native Linux build (a dependency of its own, since optional packages are
  # left out), pinned by their lock file. Their optional native helpers
  # (terminal, clipboard, images) are not needed offline; the lock's overrides
  # only give the registry's missing clipboard builds an entry, so that the
  # lock is complete.
  cd "$here/tests/acp_agents"
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --ignore-scripts --omit=optional --no-audit --no-fund --loglevel=error
  fi

  # The real TypeScript language server for the editor's language-server tests
  # (tests/lsp), pinned by its lock file.
  cd "$here/tests/lsp"
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
  fi

  # The same TypeScript language server for the person's editor, installed
  # globally so that it lies on the login shell's PATH, where the application
  # looks for it. (rust-analyzer comes with rustup: "rustup component add
  # rust-analyzer".)
  if ! command -v typescript-language-server >/dev/null 2>&1; then
    pin() { node -p "require('./package.json').dependencies['$1']"; }
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" npm install -g --no-audit --no-fund --loglevel=error \
      "typescript-language-server@$(pin typescript-language-server)" "typescript@$(pin typescript)"
  fi
}

[ "$part" = --tests ] || build_part
[ "$part" = --build ] || tests_part
