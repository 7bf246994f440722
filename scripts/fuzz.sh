#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with clang's libFuzzer, AddressSanitizer
# and UBSan in build-fuzz/, and fuzzes each one from its kept corpus.
#   scripts/fuzz.sh [SECONDS]    each target for SECONDS (default 50)
# JOBS=N runs up to N targets at once and limits the build (default: one
# per processor). What a run finds is written to build-fuzz/fuzz/ as
# crash-<target>-*, timeout-... or oom-...: replay it with
# build-fuzz/fuzz/fuzz_<target> FILE, mend the fault, and keep the file in
# fuzz/corpus/<target>/ so that the replay test holds the mend.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh fuzz

seconds=${1:-50}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDESCREEN_SANITIZE=ON -DDESCREEN_FUZZ=ON -DDESCREEN_TESTS=OFF \
  -DDESCREEN_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build build-fuzz -j "$jobs"
status=0
ctest --test-dir build-fuzz -L fuzzing --output-on-failure -j "$jobs" || status=$?
# libFuzzer's closing line of each run: executions, coverage (cov: edges,
# ft: features) and the corpus it reached.
grep -E '^([0-9]+/[0-9]+ Test: FuzzRun|#[0-9]+[[:space:]]+DONE)' build-fuzz/Testing/Temporary/LastTest.log |
  sed -E 's|^[0-9]+/[0-9]+ Test: FuzzRun\.||' || true
exit "$status"
