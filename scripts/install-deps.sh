#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian packages and the npm
# registry only. Quick when everything is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make mold
  libboost1.81-dev
  nlohmann-json3-dev libre2-dev libspdlog-dev libfmt-dev libicu-dev
  libcurl4-openssl-dev libssl-dev libsecret-1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3
  python3-websockets
  # Real peers of the tests: a credential store on D-Bus, language servers, a browser.
  dbus gnome-keyring libsecret-tools libglib2.0-bin
  golang-go gopls clangd
  chromium
  # Oracles of the search tool tests.
  ripgrep fd-find
)

# Tools only the benchmarks use (`make bench`), kept out of `make test`.
if [ "${1:-}" = "--bench" ]; then
  packages+=(wrk hyperfine linux-source-6.1)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm test peers (real MCP and language servers) are pinned in tests/peers.
here=$(cd "$(dirname "$0")/.." && pwd)
# Node.js and npm for the peers; a machine that already has them (from any source) keeps them.
if [ -f "$here/tests/peers/package.json" ] && ! command -v npm >/dev/null 2>&1; then
  echo "install-deps: installing nodejs npm"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm
fi
if [ -f "$here/tests/peers/package.json" ]; then
  if [ ! -d "$here/tests/peers/node_modules" ] || [ "$here/tests/peers/package-lock.json" -nt "$here/tests/peers/node_modules" ]; then
    (cd "$here/tests/peers" && npm ci --no-audit --no-fund --loglevel=error && touch node_modules)
  fi
fi
