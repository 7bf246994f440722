#!/usr/bin/env bash
# Builds the quality corpus that the README's figures were measured on:
#   CORPUS/originals/NAME.pgm           five 512 x 512 greyscale photographs
#   CORPUS/halftones/NAME_METHOD.pgm    their halftones, METHOD fs, fss,
#                                       bayer8 and cluster8
# from the Debian packages that ship the photographs (fetched with apt-get
# download into CORPUS/packages/ and unpacked, never installed):
#   camera, astronaut, coffee  python3-skimage (skimage/data/*.png)
#   ascent                     python3-scipy (scipy/misc/ascent.dat)
#   kodim07                    librust-tiff-dev (Kodak's test image 7,
#                              tests/benches/kodim07-lzw.tif)
# scripts/corpus_pictures.py derives the originals, and
# dehalftone/train/halftone.py makes the halftones. Every file is then
# checked against scripts/corpus.sha256: other bytes (another version of a
# package) would give other figures, so the script stops there.
#   scripts/make_corpus.sh CORPUS
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 CORPUS" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/bootstrap.sh" quality
mkdir -p "$1/halftones"
corpus=$(cd "$1" && pwd)

"$root/dehalftone/train/fetch_pictures.sh" "$corpus/packages" \
  python3-skimage python3-scipy librust-tiff-dev >/dev/null
/usr/bin/python3 "$root/scripts/corpus_pictures.py" "$corpus/packages" "$corpus/originals"
for original in "$corpus"/originals/*.pgm; do
  /usr/bin/python3 "$root/dehalftone/train/halftone.py" all "$original" "$corpus/halftones"
done
if ! (cd "$corpus" && sha256sum --quiet -c "$root/scripts/corpus.sha256"); then
  echo "$0: the corpus differs from the one the README was measured on" \
    "(python3-skimage 0.19.3-8, python3-scipy 1.10.1-2, librust-tiff-dev 0.7.3-1)" >&2
  exit 1
fi
echo "corpus ready in $corpus"
