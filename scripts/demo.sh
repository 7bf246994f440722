#!/usr/bin/env bash
# Builds the three programs and runs them on the sample halftones in samples/.
# The results are written to out/. Needs only a compiler, CMake and the
# programs' libraries: the tests are not configured. JOBS=N limits the
# build to N parallel jobs (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh programs

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
# A first configuration leaves the tests out, so that GoogleTest is not
# needed; a build folder that scripts/test.sh configured keeps its tests.
tests=()
[ -f build/CMakeCache.txt ] || tests=(-DDESCREEN_TESTS=OFF)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "${tests[@]}" >/dev/null
cmake --build build -j "$jobs" --target descreen eddescreen dehalftone >/dev/null
mkdir -p out

echo "eddescreen, error diffusion:"
build/eddescreen/eddescreen samples/camera_fs.pgm out/camera_fs_eddescreen.pgm
echo "  samples/camera_fs.pgm -> out/camera_fs_eddescreen.pgm"
# A one-bit PBM is read as well; the result is a PGM.
build/eddescreen/eddescreen samples/camera_fs.pbm out/camera_fs_pbm_eddescreen.pgm
echo "  samples/camera_fs.pbm -> out/camera_fs_pbm_eddescreen.pgm (the same picture as a PBM)"

# The settings suggested for each kind in the README's "Which program,
# which settings".
run_descreen() {  # sample, description, threshold, gain, type
  printf 'descreen, %s: ' "$2"
  build/descreen/descreen "samples/$1.pgm" "out/$1_descreen.pgm" "$3" "$4" "$5"
  echo "  samples/$1.pgm -> out/$1_descreen.pgm ($3 $4 $5)"
}
run_descreen camera_fs "error diffusion" 1 6 1
run_descreen camera_bayer8 "dispersed dither" 0 10 2
run_descreen camera_cluster8 "clustered dither" 0 15 3

# dehalftone finds the kind of each halftone itself (-v says what it found).
for sample in camera_fs camera_bayer8 camera_cluster8; do
  echo "dehalftone, samples/$sample.pgm:"
  build/dehalftone/dehalftone -v "samples/$sample.pgm" "out/${sample}_dehalftone.pgm" 2>&1 | sed 's/^/  /'
  echo "  -> out/${sample}_dehalftone.pgm"
done

echo "The results are in $(pwd)/out/ (binary PGM files, 512x512)."
