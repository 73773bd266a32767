#!/usr/bin/env bash
# Sets up the machine, builds, and starts the application with the
# arguments given. Until the desktop window exists, this starts the MCP
# server mode.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
bash scripts/build.sh build >&2
exec build/morvex-desktop --mcp "$@"
