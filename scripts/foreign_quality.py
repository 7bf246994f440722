#!/usr/bin/python3
"""dehalftone against the best Gaussian blur on halftones made the ways
people make them (dehalftone/train/methods.py).

Usage: foreign_quality.py DEHALFTONE ORIGINAL.pgm... [--methods M,M,...] [--crop N] [--each]

For every original and method: the halftone, dehalftone's result and the
kind it reports (-v), and a Gaussian blur of the halftone at every sigma
of a sweep; one line per method with PSNR (dB) of dehalftone, of the best
blur and its sigma, and SSIM of both, averaged over the originals. --crop N takes the
centre N x N of each original first. --each prints a line per original
and method instead (a mean can hide a picture far below its blur), and
at the end how many lines are below the best blur - 0.2 dB and how many
at +0.5 dB or more.
"""
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "dehalftone", "train"))
import halftone  # noqa: E402
import methods  # noqa: E402
import quality  # noqa: E402  (beside this file: the scores and the blur)

psnr = quality.psnr

SIGMAS = [0.6 + 0.1 * k for k in range(15)] + [2.2 + 0.2 * k for k in range(10)] + [4.5, 5.0, 6.0, 7.0]


def best_blur(ref, h):
    """(PSNR, sigma, SSIM) of the Gaussian blur of h that scores best by PSNR."""
    best = (-1.0, 0.0)
    for s in SIGMAS:
        best = max(best, (quality.psnr(ref, quality.gaussian_blur(h, s)), s))
    return best[0], best[1], quality.ssim(ref, quality.gaussian_blur(h, best[1]))


def restore(program, h, args=()):
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "h.pgm"), os.path.join(tmp, "r.pgm")
        halftone.write_pgm(src, h)
        r = subprocess.run([program, "-v", *args, src, dst], stderr=subprocess.PIPE, text=True, check=True)
        return halftone.read_pgm(dst), r.stderr


def kind_of(report):
    m = re.search(r"kind: ([^(\n]*)", report)
    return m.group(1).strip() if m else "?"


def method_of(report):
    m = re.search(r"method: ([^\n]*)", report)
    return m.group(1).strip() if m else "?"


def centre(a, n):
    if not n or min(a.shape) <= n:
        return a
    y0, x0 = (a.shape[0] - n) // 2, (a.shape[1] - n) // 2
    return a[y0:y0 + n, x0:x0 + n]


def measured(program, method, path, crop):
    """The original, dehalftone's result and report, and the best blur, for
    one picture halftoned by one method."""
    with tempfile.TemporaryDirectory() as tmp:
        img = centre(halftone.read_pgm(path), crop)
        src = os.path.join(tmp, "o.pgm")
        halftone.write_pgm(src, img)
        h = methods.make(method, src, img)
    out, rep = restore(program, h)
    return img, out, rep, best_blur(img, h)


def each_line(program, chosen, originals, crop):
    below = gain = count = 0
    for m in chosen:
        for path in originals:
            img, out, rep, (b, s, bssim) = measured(program, m, path, crop)
            ours = psnr(img, out)
            print("| %s | %s | %s | %s | %.2f, %.3f | %.2f (%.1f), %.3f | %+.2f |" % (
                m, os.path.basename(path), kind_of(rep), method_of(rep), ours, quality.ssim(img, out), b, s, bssim,
                ours - b))
            sys.stdout.flush()
            count += 1
            below += ours - b < -0.2
            gain += ours - b >= 0.5
    print()
    print("%d of %d lines are below the best blur - 0.2 dB, %d at +0.5 dB or more"
          % (below, count, gain))
    return 0


def main(argv):
    program, rest = argv[1], argv[2:]
    chosen, crop, each = methods.all_methods(), 0, False
    originals = []
    i = 0
    while i < len(rest):
        if rest[i] == "--methods":
            chosen = rest[i + 1].split(",")
            i += 2
        elif rest[i] == "--crop":
            crop = int(rest[i + 1])
            i += 2
        elif rest[i] == "--each":
            each = True
            i += 1
        else:
            originals.append(rest[i])
            i += 1
    print("| halftone | %skind found | method used | dehalftone PSNR dB, SSIM | best blur PSNR dB (sigma), SSIM "
          "| difference dB |" % ("picture | " if each else ""))
    print("|---|%s---|---|---:|---:|---:|" % ("---|" if each else ""))
    if each:
        return each_line(program, chosen, originals, crop)
    for m in chosen:
        ours, blurs, sig, kinds, used, ss, bs = [], [], [], set(), set(), [], []
        for path in originals:
            img, out, rep, (b, s, bssim) = measured(program, m, path, crop)
            ours.append(psnr(img, out))
            ss.append(quality.ssim(img, out))
            bs.append(bssim)
            blurs.append(b)
            sig.append(s)
            kinds.add(kind_of(rep))
            used.add(method_of(rep))
        a, b = float(np.mean(ours)), float(np.mean(blurs))
        print("| %s | %s | %s | %.2f, %.3f | %.2f (%.1f), %.3f | %+.2f |" % (
            m, "; ".join(sorted(kinds)), "; ".join(sorted(used)), a, float(np.mean(ss)), b, float(np.mean(sig)),
            float(np.mean(bs)), a - b))
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
