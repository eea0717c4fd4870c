#!/bin/sh
# Runs credential-store and vault tests against a real Secret Service: for each test program a private session bus,
# a keyring daemon unlocked with a throwaway password, and home and XDG folders that are removed afterwards.
# Usage: scripts/secret-service-tests.sh <test binary>...
set -u
status=0
for t in "$@"; do
  work=$(mktemp -d)
  mkdir -p "$work/home" "$work/data" "$work/config" "$work/runtime"
  chmod 0700 "$work/runtime"
  QUILLOMAR_TEST_SECRET_SERVICE=1 HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" \
    dbus-run-session -- sh -c '
      printf "throwaway-test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      exec "$1" --gtest_brief=1' sh "$t" || status=1
  rm -rf "$work"
done
exit $status
