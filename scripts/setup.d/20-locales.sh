#!/usr/bin/env bash
# A locale whose decimal separator is a comma: the tests run the MCP server
# and the window's search under it, so that no number depends on the locale.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
if locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
  exit 0
fi
echo "[setup] generating the de_DE.UTF-8 locale" >&2
if ! grep -qx 'de_DE.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
  echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
fi
$SUDO locale-gen >/dev/null
