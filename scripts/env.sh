# Shared build settings, sourced by the run and test scripts.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
# The compiler cache lives outside the clone and ignores the clone's location, so a fresh clone in another folder
# reuses what an earlier build compiled.
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/quillomar-ccache}"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
# The test executables share a precompiled header; ccache can reuse results compiled with one only when it does not
# insist on seeing every macro and timestamp the header holds.
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
mkdir -p "$CCACHE_DIR" 2>/dev/null || export CCACHE_DIR="$HOME/.cache/quillomar-ccache"

configure() { # configure <build dir> <extra cmake args...>
  local dir="$1"
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON "$@" >/dev/null
}
