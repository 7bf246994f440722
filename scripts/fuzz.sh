#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with clang's libFuzzer, AddressSanitizer
# and UBSan in build-fuzz/, and fuzzes each one from its kept corpus.
#   scripts/fuzz.sh [SECONDS]    each target for SECONDS (default 50)
# JOBS=N runs up to N targets at once and limits the build (default: one
# per processor). A finding fails the run: it is written to build-fuzz/fuzz/
# as <target>-crash-*, <target>-timeout-* or <target>-oom-* and listed at
# the end. Replay it with build-fuzz/fuzz/fuzz_<target> FILE, mend the
# fault, and keep the file in fuzz/corpus/<target>/ so that the replay
# test holds the mend. Each target bounds the work one input may ask for,
# and an input has DESCREEN_FUZZ_INPUT_TIMEOUT (fuzz/CMakeLists.txt) before
# it counts as a hang, so a slow or busy machine does not fail the run.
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
if [ "$status" -ne 0 ]; then
  echo "fuzz.sh: findings (reproducers) in build-fuzz/fuzz/:" >&2
  ls -1 build-fuzz/fuzz/*-crash-* build-fuzz/fuzz/*-timeout-* build-fuzz/fuzz/*-oom-* \
    build-fuzz/fuzz/*-leak-* 2>/dev/null >&2 || true
fi
exit "$status"
