#!/usr/bin/env bash
# Sets up the machine, builds, and starts the application with the
# arguments given (for example --mcp). The desktop window also registers
# itself as the handler of morvex:// sign-in links.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
bash scripts/build.sh build >&2
mcp=no
for arg in "$@"; do [ "$arg" = "--mcp" ] && mcp=yes; done
if [ "$mcp" = no ]; then
  bash scripts/install-desktop-entry.sh build/morvex-desktop >&2 || echo "[run] could not register morvex:// links" >&2
fi
exec build/morvex-desktop "$@"
