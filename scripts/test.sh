#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test twice: in the optimised build and under
# AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bash "$here/setup.sh"
source "$here/env.sh"
start=$SECONDS

configure "$root/build/release"
cmake --build "$root/build/release" -j "$jobs"
echo "== tests (optimised build)"
ctest --test-dir "$root/build/release" -j "$jobs" --output-on-failure

configure "$root/build/sanitize" -DQUILLOMAR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Sanitize \
  -DCMAKE_CXX_FLAGS_SANITIZE="-O1" -DCMAKE_C_FLAGS_SANITIZE="-O1"
cmake --build "$root/build/sanitize" -j "$jobs"
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build/sanitize" -j "$jobs" --output-on-failure -L sanitize

echo "== all tests passed in $((SECONDS - start)) s"
