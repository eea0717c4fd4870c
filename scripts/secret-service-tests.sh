#!/bin/sh
# Runs the credential-store and vault tests against a real Secret Service: a private session bus, a keyring daemon
# unlocked with a throwaway password, and home and XDG folders that are removed afterwards.
# Usage: scripts/secret-service-tests.sh <test binary>...
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/data" "$work/config" "$work/runtime"
chmod 0700 "$work/runtime"
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
exec dbus-run-session -- sh -c '
  printf "throwaway-test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  status=0
  for t in "$@"; do "$t" --gtest_brief=1 || status=1; done
  exit $status' sh "$@"
