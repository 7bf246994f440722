#!/usr/bin/python3
"""PSNR and SSIM of a restored picture against its original, and the plain
Gaussian blur that the programs are compared with: the one definition of
each for scripts/quality.py and dehalftone/evaluate.py.

    picture_quality.py ORIGINAL.pgm RESTORED.pgm [ORIGINAL2 RESTORED2 ...]

prints one line per pair: psnr=<dB> ssim=<0..1> ref=<ORIGINAL> test=<RESTORED>.

  psnr  10 log10(255^2 / MSE) over the whole picture ("inf" if identical).
  ssim  mean SSIM: 11x11 Gaussian window of sigma 1.5 (normalised to sum
        1), K1 = 0.01, K2 = 0.03, L = 255, population (1/N) statistics,
        averaged over the positions where the window fits inside the
        picture.

All arithmetic is float64. Needs Debian's /usr/bin/python3 with
python3-numpy.
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pgm  # noqa: E402

# SSIM's window and constants, as first published for 8-bit pictures.
SSIM_RADIUS = 5
SSIM_SIGMA = 1.5
SSIM_K1 = 0.01
SSIM_K2 = 0.03
PEAK = 255.0


def psnr(ref, test):
    mse = np.mean((ref.astype(np.float64) - test.astype(np.float64)) ** 2)
    return math.inf if mse == 0 else 10.0 * math.log10(PEAK ** 2 / mse)


def valid_filter(a, g):
    """Separable correlation with the 1-D kernel g where it fits."""
    n = g.size
    h, w = a.shape
    rows = sum(g[k] * a[:, k:k + w - n + 1] for k in range(n))
    return sum(g[k] * rows[k:k + h - n + 1, :] for k in range(n))


def ssim(ref, test):
    x = ref.astype(np.float64)
    y = test.astype(np.float64)
    r = np.arange(2 * SSIM_RADIUS + 1, dtype=np.float64) - SSIM_RADIUS
    g = np.exp(-r * r / (2.0 * SSIM_SIGMA * SSIM_SIGMA))
    g /= g.sum()
    c1 = (SSIM_K1 * PEAK) ** 2
    c2 = (SSIM_K2 * PEAK) ** 2
    mx = valid_filter(x, g)
    my = valid_filter(y, g)
    sxx = valid_filter(x * x, g) - mx * mx
    syy = valid_filter(y * y, g) - my * my
    sxy = valid_filter(x * y, g) - mx * my
    num = (2.0 * mx * my + c1) * (2.0 * sxy + c2)
    den = (mx * mx + my * my + c1) * (sxx + syy + c2)
    return float(np.mean(num / den))


# ---------------------------------------------------------------------------
# The plain low-pass filters
# ---------------------------------------------------------------------------

# The blur's sigmas (in pixels) tried for each kind of halftone, from
# narrower than any kind needs to wider than the coarsest screen's best.
GAUSSIAN_SIGMAS = [0.8, 1.0, 1.2, 1.4, 1.6, 1.8, 2.0, 2.3, 2.6, 3.0, 3.5, 4.0]


def to_bytes(a):
    return np.clip(np.floor(a + 0.5), 0, 255).astype(np.uint8)


def separable(a, kernel, left):
    """Correlation along both axes with the 1-D kernel, whose first tap
    sits `left` samples before the centre; edges reflect about the edge
    sample, as the programs do."""
    right = kernel.size - 1 - left
    p = np.pad(a, ((left, right), (0, 0)), mode="reflect")
    a = sum(kernel[k] * p[k:k + a.shape[0], :] for k in range(kernel.size))
    p = np.pad(a, ((0, 0), (left, right)), mode="reflect")
    return sum(kernel[k] * p[:, k:k + a.shape[1]] for k in range(kernel.size))


def white(halftone):
    """The halftone as 0 and 255: only black or not black counts."""
    return np.where(halftone != 0, 255.0, 0.0)


def gaussian_blur(halftone, sigma):
    """A Gaussian of the halftone, cut at three sigma, rounded to bytes."""
    radius = int(math.ceil(3.0 * sigma))
    r = np.arange(-radius, radius + 1, dtype=np.float64)
    g = np.exp(-r * r / (2.0 * sigma * sigma))
    return to_bytes(separable(white(halftone), g / g.sum(), radius))


def main(argv):
    pairs = argv[1:]
    if not pairs or len(pairs) % 2:
        sys.stderr.write(__doc__)
        return 2
    for ref, test in zip(pairs[0::2], pairs[1::2]):
        a, b = pgm.read_pgm(ref), pgm.read_pgm(test)
        if a.shape != b.shape:
            sys.stderr.write("picture_quality.py: %s and %s differ in size\n" % (ref, test))
            return 1
        print("psnr=%.4f ssim=%.6f ref=%s test=%s" % (psnr(a, b), ssim(a, b), ref, test))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
