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

# The libFuzzer targets, built with clang and run briefly, so that every decoder's fuzzer keeps building and a
# regression that the first inputs already reach shows up here.
configure "$root/build/fuzz" -DQUILLOMAR_FUZZ=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_UNITY_BUILD=OFF
cmake --build "$root/build/fuzz" -j "$jobs" --target fuzzers
echo "== fuzz smoke runs"
ctest --test-dir "$root/build/fuzz" -j "$jobs" --output-on-failure -L fuzz

echo "== all tests passed in $((SECONDS - start)) s"
