#!/usr/bin/env bash
# Installs the node packages of the MCP SDK test client and of the web UI
# from their lock files. A folder whose node_modules already matches its
# lock file is skipped.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  echo "[setup] installing nodejs and npm" >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

# The page's build tools (Vite 8, Vitest 4) need Node 20.19 or newer.
if ! node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)'; then
  echo "[setup] Node $(node --version) is too old for the web UI build: 20.19 or newer is needed" >&2
  exit 1
fi

for folder in tests/mcp_client ui; do
  stamp=$folder/node_modules/.morvex-lock.sha256
  want=$(sha256sum "$folder/package-lock.json" | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    continue
  fi
  echo "[setup] npm ci in $folder/" >&2
  (cd "$folder" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" > "$stamp"
done
