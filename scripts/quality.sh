#!/usr/bin/env bash
# Measures PSNR and SSIM of every program and setting, and of a Gaussian
# blur and a box filter, on the shipped sample (samples/camera.pgm and its
# halftones), and writes the tables and the crop pictures to out/quality/.
#   scripts/quality.sh [--update] [CORPUS]
# CORPUS: a folder with originals/NAME.pgm and halftones/NAME_KIND.pgm
# (KIND fs, bayer8, cluster8); its pictures are measured too, and the best
# settings are chosen over them. --update writes the tables into README.md
# and the manual pages and the pictures into docs/images/; without CORPUS
# it measures the corpus the README's figures come from, which
# scripts/make_corpus.sh makes (and checks) in out/corpus/. The table of
# other halftoning methods goes to out/quality/foreign_methods.md.
# JOBS=N limits the build and the measurement to N parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

update=()
if [ "${1:-}" = "--update" ]; then
  update=(--update README.md docs/man/descreen.1.in docs/man/eddescreen.1.in --images docs/images)
  shift
fi
corpus=()
if [ $# -gt 0 ]; then
  corpus=(--corpus "$1")
elif [ ${#update[@]} -gt 0 ]; then
  scripts/make_corpus.sh out/corpus
  corpus=(--corpus out/corpus)
fi

scripts/bootstrap.sh quality
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
# A first configuration leaves the tests out, so that GoogleTest is not
# needed; a build folder that scripts/test.sh configured keeps its tests.
tests=()
[ -f build/CMakeCache.txt ] || tests=(-DDESCREEN_TESTS=OFF)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "${tests[@]}" >/dev/null
cmake --build build -j "$jobs" --target descreen eddescreen dehalftone >/dev/null
/usr/bin/python3 scripts/quality.py --descreen build/descreen/descreen \
  --eddescreen build/eddescreen/eddescreen --dehalftone build/dehalftone/dehalftone \
  --samples samples --out out/quality \
  --jobs "$jobs" "${corpus[@]}" "${update[@]}"
# dehalftone against the best Gaussian blur on halftones made the ways
# people make them (dehalftone/train/methods.py: numpy kernels and masks,
# ImageMagick, netpbm), on the camera sample and on any further originals
# named in FOREIGN_PICTURES: one row per tool and option, PSNR and SSIM of
# dehalftone and of the best blur. The README's table quotes it on the
# held-out pictures (FOREIGN_PICTURES="face.pgm motorcycle_right.pgm", made
# as the README says) and on the corpus originals.
/usr/bin/python3 scripts/foreign_quality.py build/dehalftone/dehalftone samples/camera.pgm ${FOREIGN_PICTURES:-} \
  --crop 384 > out/quality/foreign_methods.md
