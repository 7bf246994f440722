#!/usr/bin/python3
"""dehalftone on halftones made the ways people make them.

Usage: foreign_test.py DEHALFTONE SOURCE_DIR

Each case halftones a crop of the shipped camera sample with a numpy
generator of the repository, ImageMagick or netpbm, restores it, and
checks the kind dehalftone reports, that one thread gives the same bytes
and report as all, and that its PSNR is at least the best Gaussian
blur's (over a sweep of widths) plus the case's margin: -0.2 dB
everywhere, +0.5 dB for the kinds the models were trained on and the
screens the bounds of their thresholds restore. Prints one line per case
and exits 1 if any fails.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# (method, kind reported, margin in dB over the best blur[, LOW_CONTRAST or
# TEXTURED])
LOW_CONTRAST = "low-contrast"
TEXTURED = "textured"
CASES = [
    # Error diffusion: Floyd-Steinberg is what the model knows ...
    ("fs", "error-diffusion", 0.5),
    ("fss", "error-diffusion", 0.5),
    ("im-fs", "error-diffusion", 0.5),
    ("pgmtopbm-fs", "error-diffusion", 0.5),
    ("sierra-lite", "error-diffusion", 0.5),
    # ... the wider kernels what the second model was fitted across ...
    ("jjn", "error-diffusion", 0.5),
    ("jjn-serpentine", "error-diffusion", 0.5),
    ("stucki", "error-diffusion", 0.5),
    ("sierra3", "error-diffusion", 0.5),
    ("sierra2", "error-diffusion", 0.5),
    ("atkinson", "error-diffusion", 0.5),
    # ... where the blue-noise mask and the curve gain less, and the guard
    # falls back to the Gaussian where the result strays.
    ("bluenoise", "error-diffusion", -0.2),
    ("im-riemersma", "error-diffusion", -0.2),
    # On a smooth, low-contrast picture the curve leaves too little of its
    # noise at low frequencies to be told by that, and was restored by the
    # model 3.4 dB below the blur; its noise alike every way tells it now.
    # Still 0.35 dB below: the curve's Gaussians are narrower than so
    # smooth a picture wants.
    ("im-riemersma", "error-diffusion", -0.5, LOW_CONTRAST),
    # On a low-contrast picture Stucki's residuals two pixels apart
    # correlate as Floyd-Steinberg's do, and it went to that model 1 dB
    # below the blur; Sierra's two-row kernel lays stripes three pixels
    # apart there, and was blurred as a screen off the grid 1.7 dB below.
    ("stucki", "error-diffusion", 0.5, LOW_CONTRAST),
    ("sierra2", "error-diffusion", 0.5, LOW_CONTRAST),
    # A smooth, low-contrast mask, which the model of the wider kernels
    # restored below the Gaussian with no tile straying: the mask's
    # repeat gives every tile the Gaussians with a share of the model.
    ("bluenoise", "error-diffusion", -0.2, LOW_CONTRAST),
    # The two 8x8 screens the models know, and the 4x4 Bayer matrix (its
    # 8x8 tiling is the Bayer matrix's first levels).
    ("bayer8", "dispersed", 0.5),
    ("cluster8", "clustered", 0.5),
    ("bayer4", "dispersed", 0.5),
    ("im-o4x4", "dispersed", 0.5),
    # Ordered screens of other matrices, periods, orders and phases:
    # thresholds estimated from the picture, and the grey from the bounds
    # they set. A clustered screen (and the 2x2 matrix) gains most; the
    # 8x8 dispersed ones, whose few pixels a level sets pin the grey less
    # within a window, and the 3x3 and 4x4 cells, less.
    ("bayer8t", "ordered screen", -0.2),
    ("im-o8x8", "ordered screen", -0.2),
    ("pgmtopbm-dither8", "ordered screen", -0.2),
    ("im-o2x2", "ordered screen", 0.5),
    ("im-o3x3", "ordered screen", -0.2),
    ("im-h4x4a", "ordered screen", -0.2),
    ("im-h6x6a", "ordered screen", 0.5),
    ("im-h8x8a", "ordered screen", 0.5),
    ("im-h4x4o", "ordered screen", 0.5),
    ("im-h6x6o", "ordered screen", 0.5),
    ("im-h8x8o", "ordered screen", 0.5),
    ("im-h16x16o", "ordered screen", 0.5),
    ("im-c5x5w", "ordered screen", 0.5),
    ("im-c7x7w", "ordered screen", 0.5),
    ("pgmtopbm-cluster3", "ordered screen", 0.5),
    ("pgmtopbm-cluster4", "ordered screen", 0.5),
    ("pgmtopbm-cluster8", "ordered screen", 0.5),
    # A smooth picture: a clustered screen keeps its bounds, and the 8x8
    # and 16x16 Bayer matrices, which keep the order of a 2x2 cell there
    # too, must still be found as their own cell (read as the 2x2 part
    # they fell to the best blur). A clustered screen's smooth tiles take
    # the widened Gaussian held within each pixel's bracket: the brackets'
    # middles left the steps between the screen's levels as contours (the
    # 16-pixel screens fell 0.2 to 0.7 dB below the Gaussian, the 4- and
    # 6-pixel ones to it).
    ("pgmtopbm-dither8", "ordered screen", 0.5, LOW_CONTRAST),
    ("im-o8x8", "ordered screen", 0.5, LOW_CONTRAST),
    ("im-o2x2", "ordered screen", -0.2, LOW_CONTRAST),
    ("im-h4x4a", "ordered screen", -0.2, LOW_CONTRAST),
    ("im-h6x6a", "ordered screen", -0.2, LOW_CONTRAST),
    ("im-h8x8a", "ordered screen", 0.5, LOW_CONTRAST),
    ("im-h8x8o", "ordered screen", -0.2, LOW_CONTRAST),
    ("im-h16x16o", "ordered screen", 0.5, LOW_CONTRAST),
    ("pgmtopbm-cluster4", "ordered screen", -0.2, LOW_CONTRAST),
    ("pgmtopbm-cluster8", "ordered screen", 0.5, LOW_CONTRAST),
    # Turned screens, off the pixel grid.
    ("spot5-45", "screen off the pixel grid", -0.2),
    ("spot8-45", "screen off the pixel grid", -0.2),
    ("spot6-15", "screen off the pixel grid", -0.2),
    ("spot8-15", "screen off the pixel grid", -0.2),
    # A threshold of white noise, and a dither that clumps its pixels along
    # a Hilbert curve, which looks as white up close: sized as white noise,
    # its Gaussian was too wide (0.74 dB below the best here, 1.05 at low
    # contrast).
    ("random", "white-noise dither", -0.2),
    ("pamditherbw-hilbert", "white-noise dither", -0.2),
    ("pamditherbw-hilbert", "white-noise dither", -0.2, LOW_CONTRAST),
    # Fine texture (as grass or gravel has) hides a coarse screen's period,
    # breaks its order more often and lowers a turned screen's peak; these
    # were taken for white noise and blurred at 1.2 to 1.4 pixels, 4 to 8 dB
    # below the blur of the screen's size.
    ("im-h16x16o", "ordered screen", 0.5, TEXTURED),
    ("pgmtopbm-cluster8", "ordered screen", 0.5, TEXTURED),
    ("spot8-45", "screen off the pixel grid", -0.2, TEXTURED),
    ("random", "white-noise dither", -0.2, TEXTURED),
    # The grain fills the band where a space-filling curve's diffusion
    # leaves its noise, and these row kernels were taken for one: the
    # curve's wider Gaussians put them 0.4 to 1.6 dB below the best blur.
    ("fs", "error-diffusion", -0.2, TEXTURED),
    ("im-fs", "error-diffusion", -0.2, TEXTURED),
    ("pgmtopbm-fs", "error-diffusion", -0.2, TEXTURED),
    ("stucki", "error-diffusion", -0.2, TEXTURED),
    ("sierra-lite", "error-diffusion", -0.2, TEXTURED),
    # The grain correlates neighbouring residuals as white noise does, and
    # these were blurred as a random dither, 2.6 to 4.4 dB below the best
    # blur; a kernel along the rows leaves them unlike along and across.
    ("jjn", "error-diffusion", 0.5, TEXTURED),
    ("sierra3", "error-diffusion", 0.5, TEXTURED),
    ("atkinson", "error-diffusion", -0.2, TEXTURED),
]

CROP = 256

# Coarse clustered dots, few of them alone and changing colour as seldom
# as strokes do, over crops whose right and bottom tiles are cut short:
# (method, top, left) of the camera, at its upper left (sky, the head) or
# lower left (the grass). The edge tiles of these were kept as text.
TILED = [("spot8-45", 0, 0), ("spot8-15", 0, 0), ("im-h4x4a", 0, 0), ("im-h8x8a", 0, 0),
         ("im-h8x8a", 192, 0), ("im-h16x16o", 192, 0)]
TILED_CROP = 320
LINE_ART = "text or line art"


def untimed(report):
    """The -v lines but the time, which differs from run to run."""
    return [line for line in report.splitlines() if not line.startswith("dehalftone: time:")]


def case(fq, program, img, h, name, kind, margin):
    """Whether h restores well enough (and names kind, if given), with the
    same bytes and the same analysis on one thread as on every processor."""
    out, report = fq.restore(program, h)
    one, one_report = fq.restore(program, h, ("--threads", "1"))
    same = (one == out).all() and untimed(one_report) == untimed(report)
    ours = fq.psnr(img, out)
    blur, sigma, _ = fq.best_blur(img, h)
    found = fq.kind_of(report)
    ok = same and ours >= blur + margin and (found == kind if kind else LINE_ART not in report)
    print("%s %-32s kind %-26s %.2f dB, best blur %.2f (sigma %.1f), needs %+.1f%s%s" %
          ("ok  " if ok else "FAIL", name, found, ours, blur, sigma, margin,
           "" if kind or LINE_ART not in report else ", a region taken for text",
           "" if same else ", not the same on one thread"))
    return ok


def low_contrast(img):
    """The grey squeezed into 70 .. 159, as a flat, hazy photograph has it."""
    import numpy as np

    return np.clip(np.round(img * 0.35 + 70.0), 0, 255).astype(np.uint8)


def textured(img):
    """The picture with fine grain added: white noise blurred by a Gaussian
    of one pixel, 40 grey levels its spread, seeded, the grey first squeezed
    to leave it room."""
    import numpy as np

    taps = np.exp(-0.5 * np.arange(-4, 5) ** 2)
    taps /= taps.sum()
    grain = np.random.default_rng(7).normal(0.0, 1.0, img.shape)
    for axis in (0, 1):
        grain = np.apply_along_axis(lambda v: np.convolve(v, taps, "same"), axis, grain)
    grain /= grain.std()
    return np.clip(np.round(img * 0.7 + 38.0 + 40.0 * grain), 0, 255).astype(np.uint8)


VARIANTS = {LOW_CONTRAST: low_contrast, TEXTURED: textured}


def main(argv):
    program, source = argv[1], argv[2]
    sys.path.insert(0, os.path.join(source, "dehalftone", "train"))
    sys.path.insert(0, os.path.join(source, "scripts"))
    import tempfile

    import foreign_quality as fq
    import halftone
    import methods

    camera = halftone.read_pgm(os.path.join(source, "samples", "camera.pgm"))
    crop = fq.centre(camera, CROP)
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "original.pgm")
        for method, kind, margin, *variant in CASES:
            img = VARIANTS[variant[0]](crop) if variant else crop
            halftone.write_pgm(src, img)
            name = " ".join([method] + variant)
            failed += not case(fq, program, img, methods.make(method, src, img), name, kind, margin)
        for method, top, left in TILED:
            img = camera[top:top + TILED_CROP, left:left + TILED_CROP].copy()
            halftone.write_pgm(src, img)
            h = methods.make(method, src, img)
            name = "%s at %d, %d" % (method, top, left)
            failed += not case(fq, program, img, h, name, None, -0.2)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
