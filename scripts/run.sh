#!/usr/bin/env bash
# Installs the dependencies, builds everything and starts the desktop program.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bash "$here/setup.sh"
source "$here/env.sh"
configure "$root/build/release"
cmake --build "$root/build/release" -j "$jobs"
program="$root/build/release/quillomar"
if [ -x "$program" ]; then
  exec "$program" "$@"
fi
echo "The desktop program was not built: see the build output above." >&2
exit 1
