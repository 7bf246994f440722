#!/usr/bin/env bash
# Builds everything and runs every test.
#   scripts/test.sh              optimised build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UBSan build in build-asan/
#   scripts/test.sh --clang      the same with clang, in build-clang/ (with
#                                --sanitize too: build-clang-asan/)
# JOBS=N limits the build and the test run to N parallel jobs (default: one
# per processor).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
flags=(-DCMAKE_BUILD_TYPE=Release -DDESCREEN_TESTS=ON)
packages=test
sanitize=no
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=yes ;;
    --clang)
      dir=build-clang
      flags+=(-DCMAKE_CXX_COMPILER=clang++)
      packages=fuzz  # the package list that brings clang
      ;;
    *)
      echo "Usage: $0 [--sanitize] [--clang]" >&2
      exit 2
      ;;
  esac
done
if [ "$sanitize" = yes ]; then
  [ "$dir" = build ] && dir=build-asan || dir="$dir-asan"
  flags+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DDESCREEN_SANITIZE=ON)
fi
scripts/bootstrap.sh "$packages"

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
