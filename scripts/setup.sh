#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again: it asks apt only for what is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mapfile -t wanted < <(grep -v '^\s*#' "$here/packages.txt" | sed '/^\s*$/d')
# A package counts as present when it is installed or an installed package provides it (a Node.js build that
# carries npm itself provides "npm").
provided="$(dpkg-query -W -f='${db:Status-Abbrev} ${Provides}\n' 2>/dev/null | awk '$1 == "ii" { $1 = ""; print }' |
  tr ',' '\n' | sed 's/([^)]*)//g; s/^ *//; s/ *$//' | sort -u)"
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' &&
    ! grep -qx "$pkg" <<<"$provided"; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's build tools, exactly as the lock file pins them; again only when the lock file changed.
frontend="$here/../frontend"
if [ -f "$frontend/package-lock.json" ]; then
  stamp="$frontend/node_modules/.package-lock.json"
  if [ ! -f "$stamp" ] || [ "$frontend/package-lock.json" -nt "$stamp" ]; then
    (cd "$frontend" && npm ci --no-audit --no-fund)
  fi
fi
