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
# The keyring runs in the foreground of this bus session so that it ends
# with it; the command starts once the Secret Service name is on the bus.
xvfb-run -a -s '-screen 0 1280x800x24' dbus-run-session -- bash -c '
  printf "%s" morvex-test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  keyring=$!
  for _ in $(seq 100); do
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && break
    sleep 0.05
  done
  # A store that comes before the login keyring is the default one asks
  # through a prompt that nobody answers here.
  for _ in $(seq 100); do
    gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null | grep -q collection/ && break
    sleep 0.05
  done
  rc=0; "$@" || rc=$?
  kill "$keyring" 2>/dev/null || true
  wait "$keyring" 2>/dev/null || true
  exit $rc' _ "$@"
