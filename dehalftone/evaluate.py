#!/usr/bin/python3
"""Scores dehalftone on a corpus of originals and their halftones.

Usage: evaluate.py PROGRAM CORPUS [--phases]

CORPUS holds originals/<name>.pgm, halftones/<name>_<method>.pgm and
metrics.py. For every halftone the script runs PROGRAM with the learned
and the classic method and prints PSNR and SSIM (metrics.py), then the
mean of each kind. With --phases it also crops every halftone at the 64
phase offsets, feeds each crop to PROGRAM -v on standard input and counts
the crops whose kind and phase were found right.

This is an evaluation, not a test: the models must never be fitted or
tuned on the pictures it scores.
"""
import os
import re
import subprocess
import sys
import tempfile

METHODS = ("fs", "fss", "bayer8", "cluster8")
KIND = {"fs": "error-diffusion", "fss": "error-diffusion", "bayer8": "dispersed", "cluster8": "clustered"}


def metrics(corpus, ref, test):
    out = subprocess.run(["/usr/bin/python3", os.path.join(corpus, "metrics.py"), ref, test],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    vals = dict(kv.split("=") for kv in out.split() if "=" in kv)
    return float(vals["psnr"]), float(vals["ssim"])


def read_pgm(path):
    data = open(path, "rb").read()
    m = re.match(rb"P5\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    w, h = int(m.group(1)), int(m.group(2))
    return w, h, data[m.end():m.end() + w * h]


def phases(program, path, method):
    w, h, pix = read_pgm(path)
    right = 0
    for oy in range(8):
        for ox in range(8):
            cw, ch = w - 8, h - 8
            rows = b"".join(pix[(y + oy) * w + ox:(y + oy) * w + ox + cw] for y in range(ch))
            pgm = b"P5\n%d %d\n255\n" % (cw, ch) + rows
            r = subprocess.run([program, "-v"], input=pgm, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, check=True)
            err = r.stderr.decode()
            kind = re.search(r"kind: (\S+)", err).group(1)
            ok = kind == KIND[method]
            if ok and KIND[method] != "error-diffusion":
                ph = re.search(r"phase: (\d+) (\d+)", err)
                ok = ph is not None and (int(ph.group(1)), int(ph.group(2))) == (oy, ox)
            right += ok
    return right


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    program, corpus = argv[1], argv[2]
    names = sorted(f[:-4] for f in os.listdir(os.path.join(corpus, "originals")) if f.endswith(".pgm"))
    scores = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name in names:
            ref = os.path.join(corpus, "originals", name + ".pgm")
            for m in METHODS:
                src = os.path.join(corpus, "halftones", "%s_%s.pgm" % (name, m))
                for how in ("learned", "classic"):
                    out = os.path.join(tmp, "out.pgm")
                    subprocess.run([program, "--method", how, src, out], check=True)
                    p, s = metrics(corpus, ref, out)
                    scores.setdefault((m, how), []).append((p, s))
                    print("%-10s %-8s %-7s psnr %7.3f  ssim %.4f" % (name, m, how, p, s), flush=True)
                if "--phases" in argv:
                    print("%-10s %-8s phases right: %d of 64" % (name, m, phases(program, src, m)), flush=True)
    print()
    print("mean over %d pictures:" % len(names))
    for m in METHODS:
        for how in ("learned", "classic"):
            v = scores[(m, how)]
            print("%-8s %-7s psnr %7.3f  ssim %.4f" % (m, how, sum(p for p, _ in v) / len(v),
                                                      sum(s for _, s in v) / len(v)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
