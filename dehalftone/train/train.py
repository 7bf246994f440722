#!/usr/bin/python3
"""Train dehalftone's models from free pictures that Debian ships.

Usage (Debian's /usr/bin/python3 with python3-numpy, ImageMagick's convert-im6.q16,
netpbm's pgmtopbm):

    fetch_pictures.sh SCRATCH                     # apt-get download + unpack
    [TRAIN_JOBS=N] train.py SCRATCH EVALDIR OUTDIR [KIND ...]

SCRATCH holds the unpacked packages (SCRATCH/<package>/...). EVALDIR holds
the pictures the models are judged on (PGM files): every training picture is
compared with each of them and the run stops if one matches, so that no
evaluation picture is ever trained on. OUTDIR receives one model per kind
(error-diffusion.dhm, error-diffusion-wide.dhm, dispersed.dhm, clustered.dhm)
and NOTICE.md, which lists every picture used, its package and its licence.
KIND limits the run to some of the kinds. TRAIN_JOBS processes make the
halftones (default 1).

Everything is deterministic: the same packages give the same model files.

The arithmetic that decides what the program computes at run time (window
codes, table keys, the fallback blur, the stage-1 sum, the structure tensor
and the class of a pixel) is integer or exactly rounded double arithmetic
here and in dehalftone/cascade.cpp, so both give the same classes bit for
bit; stage 2's least-squares fit is the only floating-point estimate.
"""
import hashlib
import multiprocessing
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import halftone  # noqa: E402  (the halftoning definitions of the test corpus)
import methods  # noqa: E402  (the other methods people use)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import pgm  # noqa: E402

# ---------------------------------------------------------------------------
# The training pictures: package, file in the package, licence, credit.
# Pictures are decoded with ImageMagick, turned to grey with the BT.601 luma
# weights and shrunk (Lanczos) so the long side is at most MAX_SIDE.
# ---------------------------------------------------------------------------
SKIMAGE = "usr/lib/python3/dist-packages/skimage/data/"
MATE = "usr/share/backgrounds/mate/nature/"
PLASMA = "usr/share/wallpapers/"
PICTURES = [
    ("python3-skimage", SKIMAGE + "chelsea.png", "CC0 1.0", "Stefan van der Walt (scikit-image data.chelsea)"),
    ("python3-skimage", SKIMAGE + "rocket.jpg", "public domain", "SpaceX (scikit-image data.rocket)"),
    ("python3-skimage", SKIMAGE + "coins.png", "no known copyright restrictions", "Brooklyn Museum (scikit-image data.coins)"),
    ("python3-skimage", SKIMAGE + "clock_motion.png", "public domain", "Stefan van der Walt (scikit-image data.clock)"),
    ("python3-skimage", SKIMAGE + "hubble_deep_field.jpg", "public domain", "NASA (scikit-image data.hubble_deep_field)"),
    ("python3-skimage", SKIMAGE + "retina.jpg", "CC0 1.0", "Häggström (scikit-image data.retina)"),
    ("python3-skimage", SKIMAGE + "ihc.png", "no known copyright restrictions", "CMMI (scikit-image data.immunohistochemistry)"),
    ("python3-skimage", SKIMAGE + "text.png", "public domain", "scikit-image data.text"),
    ("python3-skimage", SKIMAGE + "brick.png", "CC0 1.0", "CC0Textures Bricks25 (scikit-image data.brick)"),
    ("python3-skimage", SKIMAGE + "grass.png", "CC0 1.0", "CC0Textures (scikit-image data.grass)"),
    ("python3-skimage", SKIMAGE + "gravel.png", "CC0 1.0", "CC0Textures Gravel04 (scikit-image data.gravel)"),
    ("python3-skimage", SKIMAGE + "cell.png", "CC0 1.0", "scikit-image data.cell"),
    ("mate-backgrounds", MATE + "Aqua.jpg", "GPL-2+", "Charles Barbin"),
    ("mate-backgrounds", MATE + "Blinds.jpg", "GPL-2+", "Lennart Poettering, Andrea Cimitan"),
    ("mate-backgrounds", MATE + "Dune.jpg", "GPL-2+", "Marco Cogoni, Hylke Bons"),
    ("mate-backgrounds", MATE + "FreshFlower.jpg", "GPL-2+", "Jens Ansorg"),
    ("mate-backgrounds", MATE + "Garden.jpg", "GPL-2+", "Charles Barbin"),
    ("mate-backgrounds", MATE + "GreenMeadow.jpg", "GPL-2+", "Timothy Schellhase, Lapo Calamandrei"),
    ("mate-backgrounds", MATE + "LadyBird.jpg", "GPL-2+", "Charles Barbin"),
    ("mate-backgrounds", MATE + "RainDrops.jpg", "GPL-2+", "blackcombwhistler07"),
    ("mate-backgrounds", MATE + "Storm.jpg", "GPL-2+", "Sergey Nazarov"),
    ("mate-backgrounds", MATE + "TwoWings.jpg", "GPL-2+", "Charles Barbin, Hylke Bons"),
    ("mate-backgrounds", MATE + "Wood.jpg", "GPL-2+", "Jean-François Fortin Tam"),
    ("mate-backgrounds", MATE + "YellowFlower.jpg", "GPL-2+", "Charles Barbin"),
    ("plasma-workspace-wallpapers", PLASMA + "BytheWater/contents/images/2560x1600.jpg", "LGPL-3 (`metadata.json`); GPL-2+ (Debian's copyright file)", "Maciej Wiklo (Plasma wallpaper BytheWater)"),
    ("plasma-workspace-wallpapers", PLASMA + "ColdRipple/contents/images/2560x1600.jpg", "LGPL-3 (`metadata.json`); GPL-2+ (Debian's copyright file)", "Risto Saukonpää (Plasma wallpaper ColdRipple)"),
    ("plasma-workspace-wallpapers", PLASMA + "ColorfulCups/contents/images/2560x1600.jpg", "LGPL-3 (`metadata.json`); GPL-2+ (Debian's copyright file)", "Dmitri Popov (Plasma wallpaper ColorfulCups)"),
    ("plasma-workspace-wallpapers", PLASMA + "DarkestHour/contents/images/2560x1600.jpg", "LGPL-3 (`metadata.json`); GPL-2+ (Debian's copyright file)", "Risto Saukonpää (Plasma wallpaper DarkestHour)"),
    ("plasma-workspace-wallpapers", PLASMA + "EveningGlow/contents/images/2560x1600.jpg", "LGPL-3 (`metadata.json`); GPL-2+ (Debian's copyright file)", "Ian Hex (Plasma wallpaper EveningGlow)"),
    ("plasma-workspace-wallpapers", PLASMA + "FallenLeaf/contents/images/2560x1600.jpg", "LGPL-3 (`metadata.json`); GPL-2+ (Debian's copyright file)", "Martin Klapetek (Plasma wallpaper FallenLeaf)"),
    ("plasma-workspace-wallpapers", PLASMA + "Grey/contents/images/2560x1600.jpg", "LGPL-3 (`metadata.json`); GPL-2+ (Debian's copyright file)", "Sigi Sagi (Plasma wallpaper Grey)"),
    ("plasma-workspace-wallpapers", PLASMA + "Kite/contents/images/2560x1600.jpg", "LGPL-3 (`metadata.json`); GPL-2+ (Debian's copyright file)", "Risto Saukonpää (Plasma wallpaper Kite)"),
    ("plasma-workspace-wallpapers", PLASMA + "OneStandsOut/contents/images/2560x1600.jpg", "LGPL-3 (`metadata.json`); GPL-2+ (Debian's copyright file)", "Risto Saukonpää (Plasma wallpaper OneStandsOut)"),
    ("plasma-workspace-wallpapers", PLASMA + "Path/contents/images/2560x1600.jpg", "LGPL-3 (`metadata.json`); GPL-2+ (Debian's copyright file)", "Risto Saukonpää (Plasma wallpaper Path)"),
    ("plasma-workspace-wallpapers", PLASMA + "summer_1am/contents/images/2560x1600.jpg", "LGPL-3 (`metadata.json`); GPL-2+ (Debian's copyright file)", "Risto Saukonpää (Plasma wallpaper summer_1am)"),
]
# Files of the evaluation set inside the same packages: never used, whatever
# the list above says.
# moon and motorcycle_left were the held-out pictures of the other methods;
# SciPy's face and motorcycle_right are now.
EVALUATION_FILES = ("camera.png", "astronaut.png", "coffee.png", "ascent.dat", "kodim07", "moon.png",
                    "motorcycle_left.png", "motorcycle_right.png", "face.dat", "face.png")
MAX_SIDE = 1024
# A training picture whose 32x32 thumbnail correlates this well with an
# evaluation picture's is taken for a copy of it.
SAME_PICTURE_CORRELATION = 0.9

# Floyd-Steinberg keeps a model of its own: one fitted across the family
# loses 0.6 dB on it. The model of the wider kernels learns the rest of
# the family people use, each picture and turn halftoned by
# ROTATING_PER_SAMPLE of its methods in turn; Floyd-Steinberg by the tools
# and Sierra Lite stay among them, as the analysis sends some of them
# there. The blue-noise masks are drawn with seeds other than the one
# methods.py measures with.
WIDE_KERNEL_FAMILY = ("jjn", "jjn-serpentine", "stucki", "stucki-serpentine", "sierra3", "sierra3-serpentine",
                      "sierra2", "sierra-lite", "atkinson", "atkinson-serpentine", "im-fs", "pgmtopbm-fs",
                      "im-riemersma", "bluenoise")
ROTATING_PER_SAMPLE = 2
BLUE_NOISE_SEEDS = (2, 3, 4, 5)
KINDS = {
    # name: (methods for every sample, methods taken in turn, phases, fallback sigma)
    "error-diffusion": (("fs", "fss"), (), 1, 1.2),
    "error-diffusion-wide": ((), WIDE_KERNEL_FAMILY, 1, 1.2),
    "dispersed": (("bayer8",), (), 64, 1.3),
    "clustered": (("cluster8",), (), 64, 2.3),
}
KIND_CODE = {"error-diffusion": 1, "error-diffusion-wide": 1, "dispersed": 2, "clustered": 3}

MIN_KEY_COUNT = 4          # a table entry needs this many training windows
FALLBACK_SUM = 4096        # integer Gaussian taps add up to this
VALUE_SCALE = 256          # table values and the fallback are grey * 256
CLASSES = 576
TAPS = 147
HALF_WINDOW = 5            # 11x11 halftone window
EST_HALF = 2               # 5x5 estimate window
PER_CLASS_CAP = 16000      # stage-2 samples kept per class (reference BLAS is slow)
MIN_CLASS_SAMPLES = 300    # below this a class keeps the estimate as it is
# Ridge strengths tried (times the mean diagonal of the normal equations);
# the one with the smallest error across the two halves is kept.
RIDGES = (1e-5, 1e-4, 1e-3, 1e-2, 1e-1)
TAN_PI_8 = 0.41421356237309503
TAN_3PI_8 = 2.414213562373095
MAGIC = b"DHTMODEL"
VERSION = 1


# ---------------------------------------------------------------------------
# Pictures
# ---------------------------------------------------------------------------

def decode_grey(path):
    """Decode with ImageMagick into 8-bit RGB, then BT.601 luma rounded."""
    ppm = subprocess.run(
        ["convert-im6.q16", path + "[0]", "-strip", "-alpha", "remove", "-alpha", "off", "-colorspace", "sRGB",
         "-filter", "Lanczos", "-resize", "%dx%d>" % (MAX_SIDE, MAX_SIDE), "-depth", "8", "ppm:-"],
        check=True, stdout=subprocess.PIPE).stdout
    rgb = pgm.decode(ppm, path, magic=b"P6").astype(np.float64)
    y = 0.299 * rgb[:, :, 0] + 0.587 * rgb[:, :, 1] + 0.114 * rgb[:, :, 2]
    return np.clip(np.floor(y + 0.5), 0, 255).astype(np.uint8)


def thumbnail(a):
    """32x32 block means of the centred square, zero mean, unit norm."""
    s = min(a.shape)
    y0, x0 = (a.shape[0] - s) // 2, (a.shape[1] - s) // 2
    sq = a[y0:y0 + s, x0:x0 + s].astype(np.float64)
    b = s // 32
    t = sq[:b * 32, :b * 32].reshape(32, b, 32, b).mean(axis=(1, 3))
    t -= t.mean()
    n = np.sqrt((t * t).sum())
    return t / n if n > 0 else t


def load_pictures(scratch, evaldir):
    evals = []
    for name in sorted(os.listdir(evaldir)):
        if name.endswith(".pgm"):
            evals.append((name, thumbnail(pgm.read_pgm(os.path.join(evaldir, name)))))
    if not evals:
        raise SystemExit("no evaluation pictures in %s: refusing to train without the check" % evaldir)
    pictures = []
    for package, rel, licence, credit in PICTURES:
        if any(e in rel for e in EVALUATION_FILES):
            raise SystemExit("%s is an evaluation picture" % rel)
        path = os.path.join(scratch, package, rel)
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        grey = decode_grey(path)
        th = thumbnail(grey)
        worst = max(float((th * t).sum()) for _, t in evals)
        if worst > SAME_PICTURE_CORRELATION:
            raise SystemExit("%s looks like an evaluation picture (correlation %.3f)" % (rel, worst))
        pictures.append(dict(package=package, rel=rel, licence=licence, credit=credit,
                             sha256=digest, grey=grey, worst=worst))
        print("picture %-45s %4dx%-4d max correlation with the evaluation set %.3f"
              % (os.path.basename(rel), grey.shape[1], grey.shape[0], worst), flush=True)
    return pictures


# ---------------------------------------------------------------------------
# The run-time arithmetic, mirrored
# ---------------------------------------------------------------------------

def reflect_index(q, n):
    """Mirror q into 0..n-1 without repeating the edge sample."""
    q = np.asarray(q)
    if n == 1:
        return np.zeros_like(q)
    period = 2 * n - 2
    q = np.mod(q, period)
    return np.where(q > n - 1, period - q, q)


def fallback_taps(sigma):
    """Integer Gaussian taps summing to FALLBACK_SUM, radius ceil(3 sigma)."""
    r = int(np.ceil(3 * sigma))
    g = np.exp(-(np.arange(-r, r + 1) ** 2) / (2.0 * sigma * sigma))
    t = np.floor(g / g.sum() * FALLBACK_SUM + 0.5).astype(np.int64)
    t[r] += FALLBACK_SUM - t.sum()
    return t


def fallback(h, taps):
    """The Gaussian of the 0/1 halftone, as grey * VALUE_SCALE, rounded."""
    r = len(taps) // 2
    H, W = h.shape
    rows = reflect_index(np.arange(-r, H + r), H)
    cols = reflect_index(np.arange(-r, W + r), W)
    p = h.astype(np.int64)[rows][:, cols]
    horiz = np.zeros((H + 2 * r, W), dtype=np.int64)
    for k, t in enumerate(taps):
        horiz += t * p[:, k:k + W]
    full = np.zeros((H, W), dtype=np.int64)
    for k, t in enumerate(taps):
        full += t * horiz[k:k + H]
    total = FALLBACK_SUM * FALLBACK_SUM
    return (full * (255 * VALUE_SCALE) + total // 2) // total


def window_codes(h):
    """16-bit code of every 4x4 window lying inside the picture, by origin."""
    H, W = h.shape
    code = np.zeros((H - 3, W - 3), dtype=np.int64)
    for i in range(4):
        for j in range(4):
            code |= h[i:i + H - 3, j:j + W - 3].astype(np.int64) << (4 * i + j)
    return code


def window_keys(h, phases):
    code = window_codes(h)
    if phases == 1:
        return code
    ys, xs = np.mgrid[0:code.shape[0], 0:code.shape[1]]
    return ((ys % 8) * 8 + (xs % 8)) * 65536 + code


def table_sums(h, o, phases):
    """Counts and sums of the original by offset for every key, dense."""
    k = window_keys(h, phases).ravel()
    size = phases * 65536
    counts = np.bincount(k, minlength=size)
    sums = np.zeros((size, 16))
    for i in range(4):
        for j in range(4):
            vals = o[i:i + o.shape[0] - 3, j:j + o.shape[1] - 3].ravel().astype(np.float64)
            sums[:, 4 * i + j] = np.bincount(k, weights=vals, minlength=size)
    return counts, sums


def table_from_sums(counts, sums):
    """Keys seen MIN_KEY_COUNT times or more, and the 16 mean originals."""
    keys = np.nonzero(counts >= MIN_KEY_COUNT)[0]
    means = sums[keys] / counts[keys][:, None]
    return keys.astype(np.int64), np.floor(means * VALUE_SCALE + 0.5).astype(np.int64)


def stage1(h, table, phases, taps):
    """Sum over the 16 windows covering each pixel, in grey * 4096."""
    keys, values = table
    H, W = h.shape
    g = fallback(h, taps)
    total = np.zeros((H, W), dtype=np.int64)
    counted = np.zeros((H, W), dtype=np.int64)
    if H < 4 or W < 4 or len(keys) == 0:
        return 16 * g
    k = window_keys(h, phases)
    pos = np.minimum(np.searchsorted(keys, k), len(keys) - 1)
    found = keys[pos] == k
    for i in range(4):
        for j in range(4):
            # the window with origin (y - i, x - j) covers pixel (y, x) at offset (i, j)
            total[i:i + H - 3, j:j + W - 3] += np.where(found, values[pos, 4 * i + j], 0)
            counted[i:i + H - 3, j:j + W - 3] += found
    return total + (16 - counted) * g


def reflect_pad(a, r):
    H, W = a.shape
    return a[reflect_index(np.arange(-r, H + r), H)][:, reflect_index(np.arange(-r, W + r), W)]


def tensor(e):
    """Binomial-smoothed structure tensor of the stage-1 sum (int64 exact)."""
    H, W = e.shape
    p = reflect_pad(e, 1)
    c = lambda dy, dx: p[1 + dy:1 + dy + H, 1 + dx:1 + dx + W]
    gx = (c(-1, 1) + 2 * c(0, 1) + c(1, 1)) - (c(-1, -1) + 2 * c(0, -1) + c(1, -1))
    gy = (c(1, -1) + 2 * c(1, 0) + c(1, 1)) - (c(-1, -1) + 2 * c(-1, 0) + c(-1, 1))
    binom = (1, 4, 6, 4, 1)
    out = []
    for prod in (gx * gx, gx * gy, gy * gy):
        q = reflect_pad(prod, 2)
        horiz = sum(b * q[:, k:k + W] for k, b in enumerate(binom))
        out.append(sum(b * horiz[k:k + H] for k, b in enumerate(binom)))
    return out


def class_parts(e):
    """Angle bin, strength measure, coherence measure, level of each pixel."""
    jxx, jxy, jyy = tensor(e)
    a = (jxx - jyy).astype(np.float64)
    b = (2 * jxy).astype(np.float64)
    t = (jxx + jyy).astype(np.float64)
    q0 = (a > 0) & (b >= 0)
    q1 = (a <= 0) & (b > 0)
    q2 = (a < 0) & (b <= 0)
    quad = np.where(q0, 0, np.where(q1, 1, np.where(q2, 2, 3)))
    quad = np.where((a == 0) & (b == 0), 0, quad)
    u = np.select([quad == 0, quad == 1, quad == 2], [a, b, -a], -b)
    v = np.select([quad == 0, quad == 1, quad == 2], [b, -a, -b], a)
    sub = np.where(v < TAN_PI_8 * u, 0, np.where(v < u, 1, np.where(v < TAN_3PI_8 * u, 2, 3)))
    angle = 4 * quad + sub
    num = a * a + b * b
    den = t * t
    coh = np.where(den > 0, num / np.where(den > 0, den, 1.0), 0.0)
    return angle, t, coh, e


def bin_of(x, edges):
    out = np.zeros(x.shape, dtype=np.int64)
    for edge in edges:
        out += x >= edge
    return out


def classify(parts, edges):
    angle, t, coh, e = parts
    s = bin_of(t, edges["strength"])
    c = bin_of(coh, edges["coherence"])
    lv = bin_of(e.astype(np.float64), edges["level"])
    return ((angle * 3 + s) * 3 + c) * 4 + lv


def features(h, e, ys, xs):
    """Rows of the 147 stage-2 inputs for the pixels (ys, xs)."""
    X = np.empty((len(ys), TAPS))
    hp = reflect_pad(h.astype(np.float64), HALF_WINDOW)
    ep = reflect_pad(e.astype(np.float64) / 4096.0, EST_HALF)
    k = 0
    for dy in range(-HALF_WINDOW, HALF_WINDOW + 1):
        for dx in range(-HALF_WINDOW, HALF_WINDOW + 1):
            X[:, k] = hp[ys + HALF_WINDOW + dy, xs + HALF_WINDOW + dx]
            k += 1
    for dy in range(-EST_HALF, EST_HALF + 1):
        for dx in range(-EST_HALF, EST_HALF + 1):
            X[:, k] = ep[ys + EST_HALF + dy, xs + EST_HALF + dx]
            k += 1
    X[:, k] = 1.0
    return X


# ---------------------------------------------------------------------------
# Training one kind
# ---------------------------------------------------------------------------

def augmented(grey):
    """The picture and three turns of it: more windows and edges of every
    orientation from the same pictures."""
    return [grey, grey[:, ::-1], grey.T, grey[::-1, ::-1]]


def halftone_by(grey, method, seed):
    """The 0/1 halftone of grey by one training method (seed: which
    blue-noise mask)."""
    if method in ("fs", "fss"):
        h = methods.error_diffusion(grey, methods.FLOYD_STEINBERG, serpentine=method == "fss")
    elif method.endswith("-serpentine"):
        h = methods.error_diffusion(grey, method[:-len("-serpentine")], serpentine=True)
    elif method in methods.KERNELS:
        h = methods.error_diffusion(grey, method)
    elif method == "bluenoise":
        h = methods.mask_dither(grey, methods.void_and_cluster(seed=seed))
    elif method in methods.IMAGEMAGICK or method in methods.NETPBM:
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "in.pgm")
            pgm.write_pgm(src, grey)
            h = methods.tool_method(src, method)
    else:
        h = halftone.halftone(grey, method)
    return (h > 0).astype(np.uint8)


def sample_methods(kind, index):
    """The methods that halftone the index-th picture turn for a kind."""
    always, rotating = KINDS[kind][:2]
    turn = [rotating[(ROTATING_PER_SAMPLE * index + k) % len(rotating)]
            for k in range(ROTATING_PER_SAMPLE)] if rotating else []
    return list(always) + turn


def halftone_job(job):
    grey, method, seed = job
    return halftone_by(grey, method, seed)


def training_jobs():
    """Processes that halftone at once (TRAIN_JOBS, default 1): the
    halftones are the same whatever the number."""
    return max(1, int(os.environ.get("TRAIN_JOBS", "1")))


def train_kind(kind, pictures):
    _, _, phases, sigma = KINDS[kind]
    taps = fallback_taps(sigma)
    jobs, owners = [], []   # a picture and its turns stay in one half
    index = 0
    for n, p in enumerate(pictures):
        for g in augmented(p["grey"]):
            g = np.ascontiguousarray(g)
            for m in sample_methods(kind, index):
                seed = BLUE_NOISE_SEEDS[index % len(BLUE_NOISE_SEEDS)]
                jobs.append((g, m, seed))
                owners.append((g, n % 2, m))
            index += 1
    with multiprocessing.Pool(training_jobs()) as pool:
        halftones = pool.map(halftone_job, jobs, chunksize=1)
    samples = [(h, g, half) for h, (g, half, _) in zip(halftones, owners)]
    del jobs, halftones
    used = sorted({m for _, _, m in owners})
    print("%s: %d halftones, %d pixels, by %s" % (kind, len(samples), sum(h.size for h, _, _ in samples),
                                                  ", ".join(used)), flush=True)
    size = phases * 65536
    counts = [np.zeros(size, dtype=np.int64) for _ in (0, 1)]
    sums = [np.zeros((size, 16)) for _ in (0, 1)]
    for h, o, half in samples:
        c, s = table_sums(h, o, phases)
        counts[half] += c
        sums[half] += s
    table = table_from_sums(counts[0] + counts[1], sums[0] + sums[1])
    halves = [table_from_sums(counts[k], sums[k]) for k in (0, 1)]
    del counts, sums
    print("%s: table of %d windows" % (kind, len(table[0])), flush=True)

    # Stage-1 estimates of each picture from the table of the other half;
    # the class edges are quantiles over every 7th pixel.
    ests = [stage1(h, halves[1 - s], phases, taps).astype(np.int32) for h, _, s in samples]
    picks = [[], [], []]
    for e in ests:
        _, t, coh, ev = class_parts(e.astype(np.int64))
        for k, a in enumerate((t, coh, ev)):
            picks[k].append(a.ravel()[::7].astype(np.float64))
    allt, allc, alle = (np.concatenate(p) for p in picks)
    edges = dict(strength=[float(np.quantile(allt, q, method="lower")) for q in (1 / 3, 2 / 3)],
                 coherence=[float(np.quantile(allc, q, method="lower")) for q in (1 / 3, 2 / 3)],
                 level=[float(np.quantile(alle, q, method="lower")) for q in (0.25, 0.5, 0.75)])
    del picks, allt, allc, alle
    classes = [classify(class_parts(e.astype(np.int64)), edges).astype(np.uint16) for e in ests]

    # Each pixel is kept with a probability that leaves about PER_CLASS_CAP
    # pixels of each class, drawn with a fixed seed.
    total = np.zeros(CLASSES, dtype=np.int64)
    for c in classes:
        total += np.bincount(c.ravel(), minlength=CLASSES)
    keep = np.minimum(1.0, PER_CLASS_CAP / np.maximum(total, 1))
    rng = np.random.default_rng(12)

    # Normal equations of each half, so that the ridge can be chosen by
    # fitting one half and scoring the other.
    xtx = np.zeros((2, CLASSES, TAPS, TAPS))
    xty = np.zeros((2, CLASSES, TAPS))
    yty = np.zeros((2, CLASSES))
    counts = np.zeros((2, CLASSES), dtype=np.int64)
    for i, (h, o, half) in enumerate(samples):
        cl = classes[i].ravel()
        pix = np.nonzero(rng.random(cl.size) < keep[cl])[0]
        if len(pix) == 0:
            continue
        ys, xs = pix // h.shape[1], pix % h.shape[1]
        X = features(h, ests[i], ys, xs)
        y = o[ys, xs].astype(np.float64)
        c = cl[pix]
        srt = np.argsort(c, kind="stable")
        X, y, c = X[srt], y[srt], c[srt]
        bounds = np.searchsorted(c, np.arange(CLASSES + 1))
        for k in range(CLASSES):
            a, b = bounds[k], bounds[k + 1]
            if b > a:
                xtx[half, k] += X[a:b].T @ X[a:b]
                xty[half, k] += X[a:b].T @ y[a:b]
                yty[half, k] += y[a:b] @ y[a:b]
                counts[half, k] += b - a
    print("%s: %d stage-2 samples" % (kind, int(counts.sum())), flush=True)
    centre = 121 + 12

    def solve(a, b, n, ridge):
        if n < MIN_CLASS_SAMPLES:
            w = np.zeros(TAPS)
            w[centre] = 1.0
            return w
        return np.linalg.solve(a + ridge * np.trace(a) / TAPS * np.eye(TAPS), b)

    best = None
    for ridge in RIDGES:
        sse = 0.0
        for fit in (0, 1):
            ev = 1 - fit
            for k in range(CLASSES):
                w = solve(xtx[fit, k], xty[fit, k], counts[fit, k], ridge)
                sse += yty[ev, k] - 2.0 * w @ xty[ev, k] + w @ xtx[ev, k] @ w
        rmse = np.sqrt(sse / max(1, counts.sum()))
        print("%s: ridge %g, cross-validated error %.4f" % (kind, ridge, rmse), flush=True)
        if best is None or rmse < best[1]:
            best = (ridge, rmse)
    ridge = best[0]
    weights = np.array([solve(xtx[0, k] + xtx[1, k], xty[0, k] + xty[1, k], counts[0, k] + counts[1, k], ridge)
                        for k in range(CLASSES)])
    total = counts.sum(axis=0)
    print("%s: ridge %g; %d classes fitted, %d kept the estimate" %
          (kind, ridge, int((total >= MIN_CLASS_SAMPLES).sum()), int((total < MIN_CLASS_SAMPLES).sum())),
          flush=True)
    return dict(kind=kind, phases=phases, taps=taps, table=table, edges=edges,
                weights=weights.astype(np.float32))


# ---------------------------------------------------------------------------
# Model files
# ---------------------------------------------------------------------------

def fnv1a64(data):
    h = 0xcbf29ce484222325
    for byte in data:
        h ^= byte
        h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def model_bytes(m):
    keys, values = m["table"]
    out = bytearray()
    out += MAGIC
    out += struct.pack("<IIII", VERSION, KIND_CODE[m["kind"]], m["phases"], len(keys))
    r = len(m["taps"]) // 2
    out += struct.pack("<I", r)
    out += struct.pack("<%di" % len(m["taps"]), *[int(t) for t in m["taps"]])
    e = m["edges"]
    out += struct.pack("<7d", *(e["strength"] + e["coherence"] + e["level"]))
    out += struct.pack("<II", CLASSES, TAPS)
    out += keys.astype("<u4").tobytes()
    out += values.astype("<u2").tobytes()
    out += m["weights"].astype("<f4").tobytes()
    out += struct.pack("<Q", fnv1a64(bytes(out)))
    return bytes(out)


def package_versions(scratch):
    """Package versions, from the names of the downloaded .deb files."""
    versions = {}
    for name in sorted(os.listdir(scratch)):
        if name.endswith(".deb"):
            parts = name[:-4].split("_")
            versions[parts[0]] = parts[1].replace("%3a", ":")
    return versions


def write_notice(path, pictures, versions):
    with open(path, "w") as f:
        f.write("# Pictures the models were trained on\n\n")
        f.write("The models in this folder were fitted by `dehalftone/train/train.py` on the\n")
        f.write("pictures below, all taken from Debian 12 packages (`apt-get download`),\n")
        f.write("decoded with ImageMagick, turned to grey with the BT.601 luma weights and\n")
        f.write("shrunk so that the long side is at most %d pixels. None of the five\n" % MAX_SIDE)
        f.write("evaluation pictures is among them: each picture was compared with all of\n")
        f.write("them (the largest thumbnail correlation is listed; a copy would be near 1).\n\n")
        f.write("| package | file | licence | credit | SHA-256 of the file | size used | max corr. |\n")
        f.write("|---|---|---|---|---|---|---|\n")
        for p in pictures:
            f.write("| %s | `/%s` | %s | %s | `%s` | %dx%d | %.3f |\n" % (
                p["package"], p["rel"], p["licence"], p["credit"], p["sha256"][:16],
                p["grey"].shape[1], p["grey"].shape[0], p["worst"]))
        f.write("\nPackage versions: %s.\n" % ", ".join(
            "%s %s" % (p, versions.get(p, "(unknown)")) for p in sorted({p["package"] for p in pictures})))
        f.write("\nThe licences are those the packages state: scikit-image's per-picture\n")
        f.write("statements in `skimage/data/_fetchers.py`, the MATE backgrounds'\n")
        f.write("`/usr/share/doc/mate-backgrounds/copyright`, and for the Plasma wallpapers\n")
        f.write("both what each one's `metadata.json` states (its author and LGPL-3) and\n")
        f.write("what Debian's `/usr/share/doc/plasma-workspace-wallpapers/copyright` states\n")
        f.write("for all its files (GPL-2+, the KDE Visual Design Group). Each picture is\n")
        f.write("credited to the person its package's copyright file or metadata names.\n")


def main(argv):
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    scratch, evaldir, outdir = argv[1:4]
    kinds = argv[4:] or list(KINDS)
    for k in kinds:
        if k not in KINDS:
            sys.stderr.write("unknown kind %s\n" % k)
            return 2
    pictures = load_pictures(scratch, evaldir)
    os.makedirs(outdir, exist_ok=True)
    write_notice(os.path.join(outdir, "NOTICE.md"), pictures, package_versions(scratch))
    for k in kinds:
        m = train_kind(k, pictures)
        data = model_bytes(m)
        with open(os.path.join(outdir, k + ".dhm"), "wb") as f:
            f.write(data)
        print("%s: wrote %d bytes" % (k, len(data)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
