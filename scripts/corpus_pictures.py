#!/usr/bin/python3
"""Derives the five 512 x 512 greyscale originals of the quality corpus from
the pictures that Debian packages ship.

    corpus_pictures.py PACKAGES OUTDIR

PACKAGES holds the unpacked packages (PACKAGES/<package>/...), as
dehalftone/train/fetch_pictures.sh leaves them; OUTDIR receives
<name>.pgm for each picture of PICTURES. Only the picture files are read;
nothing in the packages is run, and the pickled array of SciPy's ascent is
read without importing anything.

For every picture: decode (ImageMagick, 8 bits a sample); colour to grey
with the BT.601 luma weights Y = 0.299 R + 0.587 G + 0.114 B on the stored
values, in double; take the centred square of side min(width, height);
where that square is not 512 pixels, resize it to 512 in float32 with a
Lanczos filter (a = 3): each output sample's taps are those within three
input samples of its centre that lie inside the picture, their weights
normalised to sum 1, rows first and then columns, each pass summed in
double in the order of the taps and stored as float32; finally round to
the nearest integer (halves to even). The same packages give the same
bytes on every machine.

Needs Debian's /usr/bin/python3 with python3-numpy and ImageMagick
(convert-im6.q16).
"""
import math
import os
import pickle
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pgm  # noqa: E402

SIDE = 512
LANCZOS_LOBES = 3

SKIMAGE_DATA = "usr/lib/python3/dist-packages/skimage/data"
# (name, package, file in the package); sources and licences: the README's
# dehalftone section and scripts/make_corpus.sh.
PICTURES = [
    ("ascent", "python3-scipy", "usr/lib/python3/dist-packages/scipy/misc/ascent.dat"),
    ("astronaut", "python3-skimage", SKIMAGE_DATA + "/astronaut.png"),
    ("camera", "python3-skimage", SKIMAGE_DATA + "/camera.png"),
    ("coffee", "python3-skimage", SKIMAGE_DATA + "/coffee.png"),
    ("kodim07", "librust-tiff-dev", "usr/share/cargo/registry/tiff-0.7.3/tests/benches/kodim07-lzw.tif"),
]


class PlainDataUnpickler(pickle.Unpickler):
    """Reads lists and numbers only: a pickle that names any class or
    function is refused instead of being imported."""

    def find_class(self, module, name):
        raise pickle.UnpicklingError("%s.%s: only plain data is read" % (module, name))


def decode(path):
    """The picture as a grey array of doubles on the 0..255 scale."""
    if path.endswith(".dat"):
        with open(path, "rb") as f:
            return np.array(PlainDataUnpickler(f).load(), dtype=np.float64)
    ppm = subprocess.run(["convert-im6.q16", path, "-depth", "8", "ppm:-"],
                         check=True, stdout=subprocess.PIPE).stdout
    rgb = pgm.decode(ppm, path, magic=b"P6").astype(np.float64)
    return 0.299 * rgb[:, :, 0] + 0.587 * rgb[:, :, 1] + 0.114 * rgb[:, :, 2]


def centred_square(a):
    side = min(a.shape)
    y0, x0 = (a.shape[0] - side) // 2, (a.shape[1] - side) // 2
    return a[y0:y0 + side, x0:x0 + side]


def lanczos(x):
    return np.sinc(x) * np.sinc(x / LANCZOS_LOBES) if abs(x) < LANCZOS_LOBES else 0.0


def taps(n_in, n_out):
    """For each output sample, [(input index, weight)]."""
    scale = n_out / n_in
    result = []
    for i in range(n_out):
        centre = (i + 0.5) / scale - 0.5
        first = max(0, int(math.floor(centre)) - LANCZOS_LOBES + 1)
        last = min(n_in - 1, int(math.floor(centre)) + LANCZOS_LOBES)
        weights = [(j, float(lanczos(centre - j))) for j in range(first, last + 1)]
        total = sum(w for _, w in weights)
        result.append([(j, w / total) for j, w in weights])
    return result


def resize_rows(a, n_out):
    """Each row resized to n_out samples (the columns' axis)."""
    out = np.empty((a.shape[0], n_out), dtype=np.float64)
    src = a.astype(np.float64)
    for i, row_taps in enumerate(taps(a.shape[1], n_out)):
        acc = np.zeros(a.shape[0], dtype=np.float64)
        for j, w in row_taps:
            acc += w * src[:, j]
        out[:, i] = acc
    return out.astype(np.float32)


def original(path):
    grey = centred_square(decode(path))
    if grey.shape[0] != SIDE:
        grey = resize_rows(resize_rows(grey.astype(np.float32), SIDE).T, SIDE).T
    return np.clip(np.rint(grey), 0, 255).astype(np.uint8)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    packages, outdir = argv[1], argv[2]
    os.makedirs(outdir, exist_ok=True)
    for name, package, rel in PICTURES:
        pgm.write_pgm(os.path.join(outdir, name + ".pgm"), original(os.path.join(packages, package, rel)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
