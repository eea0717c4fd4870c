#!/usr/bin/env bash
# Starts the desktop program itself under a virtual X server with a throw-away home, and checks what a person would
# see: a window titled "Quillomar" (the screenshot is kept), and a normal end with status 0 on a termination request.
#   program_window_test.sh <program> <screenshot dir>
set -euo pipefail

if [ "${1:-}" = "--inner" ]; then
  program="$2"
  shots="$3"
  work="$4"
  "$program" >"$work/out.txt" 2>"$work/err.txt" &
  pid=$!
  found=0
  for _ in $(seq 1 120); do
    if xwininfo -root -tree 2>/dev/null | grep -q '"Quillomar": ('; then
      found=1
      break
    fi
    sleep 0.25
  done
  sleep 2  # let the page draw
  import -window root "$shots/program-window.png"
  echo "window=$found" >"$work/result.txt"
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  echo "exit=$status" >>"$work/result.txt"
  exit 0
fi

program="$1"
shots="$2"
mkdir -p "$shots"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Everything the program writes for the person (home, runtime directory, scheme registration) stays in the work dir.
mkdir -p "$work/home" "$work/runtime" "$work/data" "$work/config"
chmod 700 "$work/runtime"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
unset QUILLOMAR_SHELL QUILLOMAR_ZEL_HOME
xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" --inner "$program" "$shots" "$work"

fail=0
grep -qx 'window=1' "$work/result.txt" || { echo 'no window titled "Quillomar"'; fail=1; }
grep -qx 'exit=0' "$work/result.txt" || { echo "the program did not end normally: $(grep exit= "$work/result.txt")"; fail=1; }
if [ "$fail" -ne 0 ]; then
  echo '--- output'; cat "$work/out.txt"; echo '--- errors'; tail -20 "$work/err.txt"
fi
echo "screenshot: $shots/program-window.png"
exit "$fail"
