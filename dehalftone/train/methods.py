#!/usr/bin/python3
"""Halftones made the ways people make them, for measuring and testing.

Usage (Debian's /usr/bin/python3 with python3-numpy):

    methods.py list                      # the method names, one a line
    methods.py METHOD IN.pgm OUT.pgm     # halftone IN with METHOD

A method is either one of the numpy generators below or a call of a tool
Debian packages (ImageMagick 6 as convert-im6.q16, netpbm's pgmtopbm and
pamditherbw). Every method keeps the tone of the input (it dithers the
grey values as they are, not in linear light), and every result is a PGM
of 0 and 255. The corpus generator (halftone.py) is left as it is, since
the shipped models were trained on its output; its methods are reused.

The numpy generators:
  jjn, stucki, sierra3, sierra2, sierra-lite, atkinson
            error diffusion with the named kernel, rows left to right;
  fs, fss, bayer8, cluster8
            the corpus generator's (halftone.py);
  jjn-serpentine
            Jarvis-Judice-Ninke with a serpentine scan;
  bluenoise a 64x64 void-and-cluster threshold mask;
  random    a threshold of uniform noise (a fixed seed);
  bayer8t   the 8x8 Bayer matrix transposed;
  bayer4    the 4x4 Bayer matrix;
  spotP-A   a round-dot screen of period P pixels turned A degrees
            (for example spot6-15): not on the pixel grid.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import halftone  # noqa: E402  (the corpus generator, beside this file)

# Error-diffusion kernels: (dy, dx, weight) in the scan direction, and the divisor.
KERNELS = {
    "jjn": ([(0, 1, 7), (0, 2, 5), (1, -2, 3), (1, -1, 5), (1, 0, 7), (1, 1, 5), (1, 2, 3),
             (2, -2, 1), (2, -1, 3), (2, 0, 5), (2, 1, 3), (2, 2, 1)], 48),
    "stucki": ([(0, 1, 8), (0, 2, 4), (1, -2, 2), (1, -1, 4), (1, 0, 8), (1, 1, 4), (1, 2, 2),
                (2, -2, 1), (2, -1, 2), (2, 0, 4), (2, 1, 2), (2, 2, 1)], 42),
    "sierra3": ([(0, 1, 5), (0, 2, 3), (1, -2, 2), (1, -1, 4), (1, 0, 5), (1, 1, 4), (1, 2, 2),
                 (2, -1, 2), (2, 0, 3), (2, 1, 2)], 32),
    "sierra2": ([(0, 1, 4), (0, 2, 3), (1, -2, 1), (1, -1, 2), (1, 0, 3), (1, 1, 2), (1, 2, 1)], 16),
    "sierra-lite": ([(0, 1, 2), (1, -1, 1), (1, 0, 1)], 4),
    # Atkinson passes on only 6/8 of the error, so it keeps the mean only
    # away from black and white; it is among the methods people use.
    "atkinson": ([(0, 1, 1), (0, 2, 1), (1, -1, 1), (1, 0, 1), (1, 1, 1), (2, 0, 1)], 8),
}

IMAGEMAGICK = {
    "im-fs": ["-dither", "FloydSteinberg", "-remap", "pattern:gray50"],
    "im-riemersma": ["-dither", "Riemersma", "-remap", "pattern:gray50"],
}
for _m in ("o2x2", "o3x3", "o4x4", "o8x8", "h4x4a", "h6x6a", "h8x8a", "h4x4o", "h6x6o", "h8x8o",
           "h16x16o", "c5x5w", "c6x6w", "c7x7w"):
    IMAGEMAGICK["im-" + _m] = ["-ordered-dither", _m]

# pgmtopbm adds grey values as they are (its -fs starts from random errors:
# seeded, so that a halftone is the same every time). pamditherbw's
# Floyd-Steinberg and ordered dithers work in linear light, so they are not
# listed; its -hilbert dither keeps the grey values (a flat 64, 128 or 192
# comes out with that share of white exactly), so it is.
NETPBM = {
    "pgmtopbm-fs": ["pgmtopbm", "-fs", "-randomseed", "1"],
    "pgmtopbm-dither8": ["pgmtopbm", "-dither8"],
    "pgmtopbm-cluster3": ["pgmtopbm", "-cluster3"],
    "pgmtopbm-cluster4": ["pgmtopbm", "-cluster4"],
    "pgmtopbm-cluster8": ["pgmtopbm", "-cluster8"],
    "pamditherbw-hilbert": ["pamditherbw", "-hilbert"],
}

NUMPY = ("fs", "fss", "bayer8", "cluster8", "jjn", "jjn-serpentine", "stucki", "sierra3", "sierra2", "sierra-lite", "atkinson",
         "bluenoise", "random", "bayer8t", "bayer4", "spot5-45", "spot6-15", "spot8-45", "spot8-15")


# Floyd-Steinberg as one more kernel, for training: the same halftone as
# halftone.floyd_steinberg (its shares are binary fractions, so e * 7 / 16
# rounds as e * 0.4375 does), made as fast as the others.
FLOYD_STEINBERG = ([(0, 1, 7), (1, -1, 3), (1, 0, 5), (1, 1, 1)], 16)


def error_diffusion(img, kernel, serpentine=False):
    """Error diffusion with a kernel of KERNELS (or its (offsets, divisor)).

    Each pixel's work value is the input plus the shares it received, each
    share e * weight / divisor added in the order the sources were scanned.
    Only the shares along the row depend on the pixel before, so those are
    added pixel by pixel; a finished row's shares to the rows below are
    added for the whole row at once, source by source in scan order (for a
    receiving pixel: the source furthest behind first), which is the order
    a pixel-by-pixel scan adds them in and so gives the same doubles. A
    serpentine scan runs the odd rows mirrored."""
    offsets, divisor = KERNELS[kernel] if isinstance(kernel, str) else kernel
    h, w = img.shape
    pad = 2
    work = np.zeros((h + 3, w + 2 * pad))
    work[:h, pad:pad + w] = img
    out = np.zeros((h, w), dtype=np.uint8)
    along = sorted((dx, wt) for dy, dx, wt in offsets if dy == 0)
    below = sorted(((dy, -dx, wt) for dy, dx, wt in offsets if dy > 0))
    d = float(divisor)
    for y in range(h):
        flip = serpentine and (y & 1)
        if flip:
            work[y:y + 3] = work[y:y + 3, ::-1]
        row = work[y].tolist()
        err = np.zeros(w)
        bits = bytearray(w)
        for i in range(pad, pad + w):
            v = row[i]
            if v >= 128.0:
                bits[i - pad] = 255
                e = v - 255.0
            else:
                e = v
            err[i - pad] = e
            for dx, wt in along:
                row[i + dx] += e * wt / d
        for dy, ndx, wt in below:
            work[y + dy, pad - ndx:pad - ndx + w] += err * wt / d
        r = np.frombuffer(bytes(bits), dtype=np.uint8)
        if flip:
            work[y:y + 3] = work[y:y + 3, ::-1]
            r = r[::-1]
        out[y] = r
    return out


def void_and_cluster(n=64, sigma=1.5, seed=1):
    """The rank of each cell of an n x n blue-noise mask (Ulichney's method)."""
    rng = np.random.default_rng(seed)
    f = np.fft.fftfreq(n)
    g = np.exp(-2 * np.pi ** 2 * sigma ** 2 * (f[:, None] ** 2 + f[None, :] ** 2))

    def energy(b):
        return np.real(np.fft.ifft2(np.fft.fft2(b) * g))

    b = rng.random((n, n)) < 0.1
    while True:  # move the tightest cluster into the largest void until stable
        e = energy(b.astype(float))
        c = np.unravel_index(np.argmax(np.where(b, e, -np.inf)), b.shape)
        b[c] = False
        e = energy(b.astype(float))
        v = np.unravel_index(np.argmin(np.where(b, np.inf, e)), b.shape)
        if v == c:
            b[c] = True
            break
        b[v] = True
    rank = np.zeros((n, n), dtype=np.int64)
    ones = int(b.sum())
    p = b.copy()
    for r in range(ones - 1, -1, -1):
        e = energy(p.astype(float))
        c = np.unravel_index(np.argmax(np.where(p, e, -np.inf)), p.shape)
        p[c] = False
        rank[c] = r
    p = b.copy()
    for r in range(ones, n * n):
        e = energy(p.astype(float))
        v = np.unravel_index(np.argmin(np.where(p, np.inf, e)), p.shape)
        p[v] = True
        rank[v] = r
    return rank


def mask_dither(img, rank):
    n = rank.size
    t = (256.0 * rank + 128.0) / n
    h, w = img.shape
    reps = ((h + rank.shape[0] - 1) // rank.shape[0], (w + rank.shape[1] - 1) // rank.shape[1])
    return np.where(img >= np.tile(t, reps)[:h, :w], 255, 0).astype(np.uint8)


def spot_screen(img, period, degrees):
    """A round-dot screen turned by an angle: the threshold of a pixel is the
    rank of its distance to the nearest dot centre of the turned lattice."""
    h, w = img.shape
    a = np.deg2rad(degrees)
    y, x = np.mgrid[0:h, 0:w] + 0.5
    u = (x * np.cos(a) + y * np.sin(a)) / period
    v = (-x * np.sin(a) + y * np.cos(a)) / period
    fu, fv = u - np.floor(u) - 0.5, v - np.floor(v) - 0.5
    # The classic spot function: dots grow from the centres, and past half
    # grey the holes shrink towards the corners.
    s = (np.cos(2 * np.pi * fu) + np.cos(2 * np.pi * fv)) / 2  # 1 at the centre, -1 at the corners
    t = 255.0 * (1.0 - s) / 2.0
    return np.where(img >= t, 255, 0).astype(np.uint8)


def numpy_method(img, method):
    if method in halftone.METHODS:
        return halftone.halftone(img, method)
    if method == "jjn-serpentine":
        return error_diffusion(img, "jjn", serpentine=True)
    if method in KERNELS:
        return error_diffusion(img, method)
    if method == "bluenoise":
        return mask_dither(img, void_and_cluster())
    if method == "random":
        t = np.random.default_rng(7).random(img.shape) * 256.0
        return np.where(img >= t, 255, 0).astype(np.uint8)
    if method == "bayer8t":
        return halftone.ordered_dither(img, halftone.bayer_matrix(8).T)
    if method == "bayer4":
        return halftone.ordered_dither(img, halftone.bayer_matrix(4))
    if method.startswith("spot"):
        period, degrees = method[4:].split("-")
        return spot_screen(img, float(period), float(degrees))
    raise ValueError("unknown method %r" % method)


def tool_method(src, method):
    """Runs an outside tool on the PGM at src; returns its halftone as 0/255."""
    with tempfile.TemporaryDirectory() as tmp:
        dst = os.path.join(tmp, "out.pgm")
        if method in IMAGEMAGICK:
            subprocess.run(["convert-im6.q16", src] + IMAGEMAGICK[method] + ["-depth", "8", dst], check=True)
            a = halftone.read_pgm(dst)
        else:
            # The bitmap as a PGM of 0 and 1 (white), through netpbm itself.
            chain = [NETPBM[method], ["pamtopnm"], ["pbmtopgm", "1", "1"]]
            with open(src, "rb") as f, open(dst, "wb") as g:
                procs, source = [], f
                for i, argv in enumerate(chain):
                    p = subprocess.Popen(argv, stdin=source, stdout=g if i == len(chain) - 1 else subprocess.PIPE)
                    procs.append(p)
                    source = p.stdout
                if any(p.wait() != 0 for p in procs):
                    raise RuntimeError("%s failed" % NETPBM[method][0])
            a = halftone.read_pgm(dst)
    return np.where(a > 127, 255, 0).astype(np.uint8)


def all_methods():
    return list(NUMPY) + list(IMAGEMAGICK) + list(NETPBM)


def make(method, src, img=None):
    """The halftone of the PGM at src (img: its pixels, if read already)."""
    # Any period and angle of the spot screen, beyond the ones listed.
    if method in NUMPY or method.startswith("spot"):
        return numpy_method(halftone.read_pgm(src) if img is None else img, method)
    return tool_method(src, method)


def main(argv):
    if len(argv) == 2 and argv[1] == "list":
        print("\n".join(all_methods()))
        return 0
    if len(argv) != 4 or argv[1] not in all_methods():
        sys.stderr.write("usage: methods.py list | methods.py METHOD IN.pgm OUT.pgm\n")
        return 2
    halftone.write_pgm(argv[3], make(argv[1], argv[2]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
