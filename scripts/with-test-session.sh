#!/usr/bin/env bash
# Runs a command the way the tests need it: a private HOME and runtime
# folder, a virtual display, a session bus and an unlocked keyring.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sandbox=$(mktemp -d /tmp/morvex-test.XXXXXX)
trap 'rm -rf "$sandbox"' EXIT
mkdir -p "$sandbox/home" "$sandbox/runtime"
chmod 700 "$sandbox/runtime"
export MORVEX_REAL_HOME=${HOME:-/root}
export HOME=$sandbox/home XDG_RUNTIME_DIR=$sandbox/runtime
[ -f "$root/scripts/test-env.sh" ] && source "$root/scripts/test-env.sh"
exec xvfb-run -a -s '-screen 0 1280x800x24' dbus-run-session -- bash -c '
  printf "%s" morvex-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  exec "$@"' _ "$@"
