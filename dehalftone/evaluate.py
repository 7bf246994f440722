#!/usr/bin/python3
"""Scores dehalftone on a corpus of originals and their halftones.

Usage: evaluate.py PROGRAM CORPUS [--phases]

CORPUS holds originals/<name>.pgm and halftones/<name>_<method>.pgm, as
scripts/make_corpus.sh makes it. For every halftone the script runs PROGRAM
with the learned and the classic method and prints PSNR and SSIM
(scripts/picture_quality.py), then the mean of each kind, and for
comparison the mean of the plain Gaussian blur at the sigma best over the
corpus. With --phases it also crops every halftone at the 64 phase
offsets, feeds each crop to PROGRAM -v on standard input and counts the
crops whose kind and phase were found right.

This is an evaluation, not a test: the models must never be fitted or
tuned on the pictures it scores.
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import pgm  # noqa: E402
from picture_quality import GAUSSIAN_SIGMAS, gaussian_blur, psnr, ssim  # noqa: E402

METHODS = ("fs", "fss", "bayer8", "cluster8")
KIND = {"fs": "error-diffusion", "fss": "error-diffusion", "bayer8": "dispersed", "cluster8": "clustered"}
# A screen's phase runs over its 8 x 8 cell.
PHASES = 8


def phases(program, path, method):
    pixels = pgm.read_pgm(path)
    h, w = pixels.shape
    right = 0
    for oy in range(PHASES):
        for ox in range(PHASES):
            crop = pixels[oy:oy + h - PHASES, ox:ox + w - PHASES]
            r = subprocess.run([program, "-v"], input=pgm.encode(crop), stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, check=True)
            err = r.stderr.decode()
            kind = re.search(r"kind: (\S+)", err).group(1)
            ok = kind == KIND[method]
            if ok and KIND[method] != "error-diffusion":
                ph = re.search(r"phase: (\d+) (\d+)", err)
                ok = ph is not None and (int(ph.group(1)), int(ph.group(2))) == (oy, ox)
            right += ok
    return right


def mean(pairs):
    return sum(p for p, _ in pairs) / len(pairs), sum(s for _, s in pairs) / len(pairs)


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    program, corpus = argv[1], argv[2]
    names = sorted(f[:-4] for f in os.listdir(os.path.join(corpus, "originals")) if f.endswith(".pgm"))
    scores = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name in names:
            original = pgm.read_pgm(os.path.join(corpus, "originals", name + ".pgm"))
            for m in METHODS:
                src = os.path.join(corpus, "halftones", "%s_%s.pgm" % (name, m))
                for how in ("learned", "classic"):
                    out = os.path.join(tmp, "out.pgm")
                    subprocess.run([program, "--method", how, src, out], check=True)
                    restored = pgm.read_pgm(out)
                    p, s = psnr(original, restored), ssim(original, restored)
                    scores.setdefault((m, how), []).append((p, s))
                    print("%-10s %-8s %-7s psnr %7.3f  ssim %.4f" % (name, m, how, p, s), flush=True)
                halftone = pgm.read_pgm(src)
                for sigma in GAUSSIAN_SIGMAS:
                    blurred = gaussian_blur(halftone, sigma)
                    scores.setdefault((m, sigma), []).append((psnr(original, blurred),
                                                              ssim(original, blurred)))
                if "--phases" in argv:
                    print("%-10s %-8s phases right: %d of 64" % (name, m, phases(program, src, m)), flush=True)
    print()
    print("mean over %d pictures:" % len(names))
    # The means at the precision the README gives them, so that they are
    # rounded once.
    for m in METHODS:
        for how in ("learned", "classic"):
            print("%-8s %-7s psnr %6.2f  ssim %.3f" % ((m, how) + mean(scores[(m, how)])))
        sigma = max(GAUSSIAN_SIGMAS, key=lambda g: mean(scores[(m, g)])[0])
        print("%-8s %-7s psnr %6.2f  ssim %.3f  (Gaussian blur, sigma %g, the best by PSNR)"
              % ((m, "blur") + mean(scores[(m, sigma)]) + (sigma,)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
