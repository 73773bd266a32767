#!/usr/bin/env bash
# Installs the MCP SDK test client's node packages from its lock file.
# Skips the install when node_modules already matches the lock file.
set -euo pipefail
cd "$(dirname "$0")/../../tests/mcp_client"

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  echo "[setup] installing nodejs and npm" >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

stamp=node_modules/.morvex-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
echo "[setup] npm ci in tests/mcp_client/" >&2
npm ci --no-audit --no-fund --loglevel=error
echo "$want" > "$stamp"
