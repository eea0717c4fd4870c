#!/usr/bin/env bash
# Opens the real window under a virtual X server and checks what a person would see and what the page's calls get:
# the window's title, the reply bytes over the native channel, a sandboxed frame that gets no reply, 1000 concurrent
# calls (slow ones first) all answered, a 48 MiB answer streamed whole, and a quit from a bound call that ends the
# program normally. The screenshot
# is kept beside the test's build files.
#   desktop_window_test.sh <harness> <screenshot dir>
set -euo pipefail

# Inside the virtual X server: desktop_window_test.sh --inner <harness> <screenshot dir> <work dir>
if [ "${1:-}" = "--inner" ]; then
  harness="$2"
  shots="$3"
  work="$4"
  head -c 50331648 /dev/urandom >"$work/big"
  "$harness" --home "$work/home" --selftest --record "$work/replies.txt" --serve-file "$work/big" >"$work/out.txt" 2>"$work/err.txt" &
  pid=$!
  for _ in $(seq 1 120); do
    grep -q '^report: done$' "$work/out.txt" && break
    sleep 0.25
  done
  import -window root "$shots/main-window.png"
  xwininfo -root -tree >"$work/windows.txt"
  status=0
  wait "$pid" || status=$?
  echo "exit=$status" >>"$work/out.txt"
  exit 0
fi

harness="$1"
shots="$2"
mkdir -p "$shots"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" --inner "$harness" "$shots" "$work"

fail=0
expect() { # expect <file> <exact line>
  if ! grep -qxF -- "$2" "$1"; then
    echo "missing in $(basename "$1"): $2"
    fail=1
  fi
}
expect "$work/out.txt" 'report: title=Quillomar'
expect "$work/out.txt" 'report: answered=1000'
expect "$work/out.txt" 'report: frame=none'
expect "$work/out.txt" 'report: pageHandler=none'
expect "$work/out.txt" 'report: streamed=50331648'
expect "$work/out.txt" 'report: echo=[true,{"text":"<b>&","n":1.5}]'
expect "$work/out.txt" 'exit=0'
# The bytes the browser host sends as ["echo",true,<payload>] (see the browser-host test) are these, between the
# statement's parentheses.
expect "$work/replies.txt" 'window._quillomarHostReply?.("echo",true,{"text":"\u003cb\u003e\u0026","n":1.5})'
if ! grep -q '"Quillomar": (' "$work/windows.txt"; then
  echo 'no window titled "Quillomar"'
  fail=1
fi
if [ "$fail" -ne 0 ]; then
  echo '--- output'; cat "$work/out.txt"; echo '--- errors'; tail -20 "$work/err.txt"
fi
echo "screenshot: $shots/main-window.png"
exit "$fail"
