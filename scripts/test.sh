#!/usr/bin/env bash
# Builds everything and runs every test.
#   scripts/test.sh              optimised build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UBSan build in build-asan/
# JOBS=N limits the build and the test run to N parallel jobs (default: one
# per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh test

dir=build
flags=(-DCMAKE_BUILD_TYPE=Release -DDESCREEN_TESTS=ON)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DDESCREEN_SANITIZE=ON -DDESCREEN_TESTS=ON)
fi
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
