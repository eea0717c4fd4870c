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
# The credential-store tests above skip their Secret Service cases without a session bus; here they run against a
# private bus and a throwaway keyring.
echo "== credential store against a Secret Service"
bash "$here/secret-service-tests.sh" "$root/build/release/src/platform/keystore/quillomar_keystore_test" \
  "$root/build/release/src/usecase/localsecret/quillomar_localsecret_test"

# One clang build serves the sanitizer run and the libFuzzer targets: clang compiles AddressSanitizer and
# UndefinedBehaviorSanitizer code many times faster than g++, and the fuzz programs link the same instrumented
# libraries instead of a third build of the tree.
configure "$root/build/sanitize" -DQUILLOMAR_SANITIZE=ON -DQUILLOMAR_FUZZ=ON -DCMAKE_BUILD_TYPE=Sanitize \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_CXX_FLAGS_SANITIZE="-O1" -DCMAKE_C_FLAGS_SANITIZE="-O1"
cmake --build "$root/build/sanitize" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions="$here/ubsan-suppressions.txt"
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
ctest --test-dir "$root/build/sanitize" -j "$jobs" --output-on-failure -L sanitize

# The libFuzzer targets run briefly, so that every decoder's fuzzer keeps building and a regression that the first
# inputs already reach shows up here.
echo "== fuzz smoke runs"
ctest --test-dir "$root/build/sanitize" -j "$jobs" --output-on-failure -L fuzz

echo "== all tests passed in $((SECONDS - start)) s"
