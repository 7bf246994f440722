#!/usr/bin/python3
"""Measures how well each program and setting restores each kind of halftone.

    quality.py --descreen BIN --eddescreen BIN [--dehalftone BIN]
               --samples DIR --out DIR [--corpus DIR] [--update FILE ...]
               [--images DIR]

Every program and setting, and two plain low-pass filters for comparison
(a Gaussian blur and a box filter, each at its best size), restores the
halftones of each kind; PSNR and SSIM against the original are taken for
each. The pictures are the shipped sample (samples/camera.pgm and its three
halftones) and, with --corpus, every picture of a corpus folder that holds
originals/NAME.pgm and halftones/NAME_KIND.pgm. The best settings are
chosen by mean PSNR over the largest set measured.

A second table shows what test halftones made with ImageMagick's convert
look like to the programs: the mean grey they keep and how well they are
restored. A third shows what a screen coarser than the filters are made
for does, and how halving the halftone first helps.

Writes to --out: quality.md (the tables as Markdown), quality.roff (the same
for the manual pages), test_halftones.md and .roff, coarse_screen.md and
.roff, and one picture per
kind, guide_KIND.png: a crop of the camera sample as halftone, Gaussian
blur and recommended restoration. --update rewrites the part of each named
file between the lines holding "quality:begin" and "quality:end" (and
"test-halftones:..." and "coarse-screen:...") with the Markdown or roff
text, chosen by the file's suffix; --images copies the pictures into that
folder.

Needs Debian's /usr/bin/python3 with python3-numpy and ImageMagick
(convert-im6.q16); PSNR, SSIM and the Gaussian blur are those of
picture_quality.py, and the standard library writes the PNG files. Every
figure is computed here: rerun to check one.
"""
import argparse
import concurrent.futures
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pgm import read_pgm, write_pgm  # noqa: E402
from picture_quality import (GAUSSIAN_SIGMAS, gaussian_blur, psnr, separable, ssim,  # noqa: E402
                             to_bytes, white)

# ImageMagick 6 under the name that no other package takes over.
CONVERT = "convert-im6.q16"

KINDS = [
    ("fs", "error diffusion (Floyd-Steinberg)", 1),
    ("bayer8", "dispersed dither (8x8 Bayer)", 2),
    ("cluster8", "clustered-dot dither (8x8, 45 degree screen)", 3),
]
TYPE_NAMES = {1: "error diffusion", 2: "dispersed dither", 3: "clustered dither"}

# descreen's settings tried for every halftone type.
THRESHOLDS = [0, 1, 2, 4, 10]
GAINS = [0, 3, 6, 10, 15, 20, 30]
SUGGESTED = (1, 6)  # the start the README used to suggest for every type
# The box filter's sides tried (the Gaussian's sigmas: GAUSSIAN_SIGMAS).
BOXES = [2, 3, 4, 5, 6, 7, 8, 9, 10, 11]

# The crop of the camera picture shown per kind: rows, columns, then the
# enlargement (each pixel drawn as a square) so that single dots show.
CROP = (slice(64, 192), slice(176, 304))
ZOOM = 2


# ---------------------------------------------------------------------------
# Files
# ---------------------------------------------------------------------------

def write_png(path, image):
    """An 8-bit greyscale PNG; the same pixels give the same bytes."""
    def chunk(tag, body):
        return (struct.pack(">I", len(body)) + tag + body
                + struct.pack(">I", zlib.crc32(tag + body) & 0xffffffff))
    height, width = image.shape
    rows = b"".join(b"\0" + image[r].tobytes() for r in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 9)))
        f.write(chunk(b"IEND", b""))


# ---------------------------------------------------------------------------
# Restorations
# ---------------------------------------------------------------------------

def box_filter(halftone, side):
    return to_bytes(separable(white(halftone), np.full(side, 1.0 / side), (side - 1) // 2))


def run_program(argv, out_path):
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), done.returncode,
                                                  done.stderr.decode(errors="replace")))
    return read_pgm(out_path)


# ---------------------------------------------------------------------------
# The measurement
# ---------------------------------------------------------------------------

def picture_sets(samples, corpus):
    """[(set name, [(picture, original path, {kind: halftone path})])]."""
    sets = [("camera sample", [(
        "camera", os.path.join(samples, "camera.pgm"),
        {k: os.path.join(samples, "camera_%s.pgm" % k) for k, _, _ in KINDS})])]
    if corpus:
        names = sorted(f[:-4] for f in os.listdir(os.path.join(corpus, "originals"))
                       if f.endswith(".pgm"))
        pictures = [(n, os.path.join(corpus, "originals", n + ".pgm"),
                     {k: os.path.join(corpus, "halftones", "%s_%s.pgm" % (n, k))
                      for k, _, _ in KINDS}) for n in names]
        sets.append(("%d corpus pictures" % len(pictures), pictures))
    return sets


def methods(with_dehalftone):
    """Every restoration tried: (key, description)."""
    if with_dehalftone:
        yield ("dehalftone",), "dehalftone"
    yield ("eddescreen",), "eddescreen"
    for kind_type in (1, 2, 3):
        for t in THRESHOLDS:
            for g in GAINS:
                yield ("descreen", t, g, kind_type), "descreen %d %d %d" % (t, g, kind_type)
    for s in GAUSSIAN_SIGMAS:
        yield ("gauss", s), "Gaussian blur, sigma %g" % s
    for b in BOXES:
        yield ("box", b), "%dx%d box filter" % (b, b)


def restore(key, halftone_path, halftone, tmp, args):
    out = os.path.join(tmp, "out_%s.pgm" % "_".join(str(k) for k in key))
    if key[0] == "eddescreen":
        return run_program([args.eddescreen, halftone_path, out], out)
    if key[0] == "dehalftone":
        return run_program([args.dehalftone, halftone_path, out], out)
    if key[0] == "descreen":
        _, t, g, kind_type = key
        return run_program([args.descreen, halftone_path, out, str(t), str(g), str(kind_type)], out)
    if key[0] == "gauss":
        return gaussian_blur(halftone, key[1])
    return box_filter(halftone, key[1])


def measure_picture(original_path, halftone_path, keep, args):
    """{method key: (psnr, ssim, restored image or None)} for one halftone;
    the restorations are kept only when `keep` is set."""
    original = read_pgm(original_path)
    halftone = read_pgm(halftone_path)
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        for key, _ in methods(bool(args.dehalftone)):
            restored = restore(key, halftone_path, halftone, tmp, args)
            results[key] = (psnr(original, restored), ssim(original, restored),
                            restored if keep else None)
    return results


def measure(sets, args):
    """{(set index, kind): {key: (mean psnr, mean ssim)}} and the camera
    restorations {kind: {key: image}} for the pictures."""
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for si, (_, pictures) in enumerate(sets):
            for name, original, halftones in pictures:
                for kind, _, _ in KINDS:
                    jobs[(si, kind, name)] = pool.submit(
                        measure_picture, original, halftones[kind], si == 0, args)
        done = {k: f.result() for k, f in jobs.items()}
    means = {}
    for si, (_, pictures) in enumerate(sets):
        for kind, _, _ in KINDS:
            per_picture = [done[(si, kind, name)] for name, _, _ in pictures]
            means[(si, kind)] = {
                key: (float(np.mean([p[key][0] for p in per_picture])),
                      float(np.mean([p[key][1] for p in per_picture])))
                for key, _ in methods(bool(args.dehalftone))}
    camera = {kind: {key: v[2] for key, v in done[(0, kind, "camera")].items()}
              for kind, _, _ in KINDS}
    return means, camera


def best(scores, keys, measure=0):
    """The key of the highest mean PSNR (measure 0) or SSIM (measure 1)."""
    return max(keys, key=lambda k: scores[k][measure])


def rows_for_kind(scores, kind_type, with_dehalftone):
    """The rows of one kind's table, each (label, short label, key), the key
    of the recommended restoration and that of the best Gaussian blur. Each
    program's best setting is the one of highest PSNR; the recommendation
    is the one of these with the highest SSIM, which sees a leftover screen
    pattern that PSNR averages away."""
    keys = [k for k, _ in methods(with_dehalftone)]
    rows = [("eddescreen", "eddescreen", ("eddescreen",))]
    program_keys = [("eddescreen",)]
    if with_dehalftone:
        rows.insert(0, ("dehalftone (kind found by itself)", "dehalftone", ("dehalftone",)))
        program_keys.append(("dehalftone",))
    for t in (1, 2, 3):
        grid = [k for k in keys if k[0] == "descreen" and k[3] == t]
        b = best(scores, grid)
        program_keys.append(b)
        suggested = ("descreen",) + SUGGESTED + (t,)
        no_detail = best(scores, [k for k in grid if k[2] == 0])
        label = "descreen type %d (%s)" % (t, TYPE_NAMES[t])
        if t == kind_type:
            rows.append(("%s, gain 0 (no sharpening)" % label,
                         "descreen %d %d %d (gain 0)" % no_detail[1:], no_detail))
        rows.append(("%s, threshold %d, gain %d" % ((label,) + SUGGESTED),
                     "descreen %d %d %d" % suggested[1:], suggested))
        if b != suggested:
            rows.append(("%s, threshold %d, gain %d (best)" % (label, b[1], b[2]),
                         "descreen %d %d %d (best)" % b[1:], b))
    g = best(scores, [k for k in keys if k[0] == "gauss"])
    rows.append(("Gaussian blur, sigma %g (best)" % g[1], "Gaussian, sigma %g" % g[1], g))
    x = best(scores, [k for k in keys if k[0] == "box"])
    rows.append(("%dx%d box filter (best)" % (x[1], x[1]), "%dx%d box" % (x[1], x[1]), x))
    return rows, best(scores, program_keys, measure=1), g


def command_for(key, halftone="halftone.pgm"):
    if key[0] in ("eddescreen", "dehalftone"):
        return "%s %s restored.pgm" % (key[0], halftone)
    return "descreen %s restored.pgm %d %d %d" % ((halftone,) + key[1:])


def crop_picture(camera, kind_path, kind, recommended, gaussian):
    halftone = read_pgm(kind_path)
    panels = [halftone, camera[kind][gaussian], camera[kind][recommended]]
    panels = [np.where(p != 0, 255, 0).astype(np.uint8) if i == 0 else p
              for i, p in enumerate(panels)]
    crops = [np.kron(p[CROP], np.ones((ZOOM, ZOOM), dtype=np.uint8)) for p in panels]
    gap = np.full((crops[0].shape[0], 8), 255, dtype=np.uint8)
    return np.hstack([crops[0], gap, crops[1], gap, crops[2]])


# ---------------------------------------------------------------------------
# Test halftones made with ImageMagick
# ---------------------------------------------------------------------------

# (label, options that make the halftone, key of the restoration, whether
# the restoration is brought back from linear light to the usual gamma).
MAGICK_CASES = [
    ("-monochrome", ["-monochrome"], ("eddescreen",), False),
    ("-dither FloydSteinberg -remap pattern:gray50",
     ["-dither", "FloydSteinberg", "-remap", "pattern:gray50"], ("eddescreen",), False),
    ("-colorspace RGB -dither FloydSteinberg -remap pattern:gray50",
     ["-colorspace", "RGB", "-dither", "FloydSteinberg", "-remap", "pattern:gray50"],
     ("eddescreen",), False),
    ("the same",
     ["-colorspace", "RGB", "-dither", "FloydSteinberg", "-remap", "pattern:gray50"],
     ("eddescreen",), True),
    ("-ordered-dither o8x8", ["-ordered-dither", "o8x8"], ("descreen", 0, 10, 2), False),
    ("-ordered-dither h8x8a", ["-ordered-dither", "h8x8a"], ("descreen", 0, 15, 3), False),
]


def magick_rows(original_path, args):
    """[(label, mean of original, mean of halftone, restoration command,
    psnr, ssim)] for the camera sample, and ImageMagick's version line."""
    version = subprocess.run([CONVERT, "-version"], capture_output=True, text=True,
                             check=True).stdout.split("\n")[0]
    original = read_pgm(original_path)
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for label, options, key, back_to_gamma in MAGICK_CASES:
            half = os.path.join(tmp, "half.pgm")
            subprocess.run([CONVERT, original_path] + options + [half], check=True)
            halftone = read_pgm(half)
            restored = restore(key, half, halftone, tmp, args)
            if back_to_gamma:
                linear = os.path.join(tmp, "linear.pgm")
                encoded = os.path.join(tmp, "encoded.pgm")
                write_pgm(linear, restored)
                subprocess.run([CONVERT, linear, "-set", "colorspace", "RGB",
                                "-colorspace", "sRGB", encoded], check=True)
                restored = read_pgm(encoded)
            command = command_for(key)
            if back_to_gamma:
                command += ", then convert restored.pgm -set colorspace RGB -colorspace sRGB"
            rows.append((label, float(original.mean()), float(np.mean(halftone != 0) * 255.0),
                         command, psnr(original, restored), ssim(original, restored)))
    return rows, version


def magick_tables(rows, version):
    tool = " ".join(version.split()[1:3])  # "Version: ImageMagick 6.9.11-60 Q16 ..."
    md = ["Measured on `samples/camera.pgm` with %s (`convert samples/camera.pgm OPTIONS "
          "halftone.pgm`); the mean is that of the original (%.1f) and, for a halftone, 255 "
          "times its share of white pixels:" % (tool, rows[0][1]), "",
          "| ImageMagick options | mean | restored with | PSNR dB | SSIM |",
          "|---|---:|---|---:|---:|"]
    roff = [".PP", "Measured on the camera sample (mean %.1f)" % rows[0][1],
            ("with %s; mean of a halftone: 255 times its share of white:" % tool).replace("-", "\\-"),
            ".PP", ".EX"]
    for label, _, mean, command, p, q in rows:
        restored_with = ", then ".join("`%s`" % part for part in command.split(", then "))
        md.append("| %s | %.1f | %s | %.2f | %.3f |" % (label if label == "the same" else "`%s`" % label, mean, restored_with, p, q))
        roff.append(label.replace("-", "\\-"))
        roff.append(("    mean %.1f, %.2f dB / %.3f restored with" % (mean, p, q)).replace("-", "\\-"))
        for part in command.split(", then "):
            roff.append(("      %s" % part).replace("-", "\\-"))
    roff.append(".EE")
    return "\n".join(md) + "\n", "\n".join(roff) + "\n"


# ---------------------------------------------------------------------------
# A coarser screen
# ---------------------------------------------------------------------------

HALVE = ["-filter", "box", "-resize", "50%", "-threshold", "50%"]


def coarse_rows(samples, args):
    """[(label, psnr, ssim)] for the camera's clustered-dot halftone enlarged
    2 times, a 16-pixel screen on a 1024x1024 picture, scored against the
    original enlarged the same way."""
    enlarge = lambda a: np.kron(a, np.ones((2, 2), dtype=np.uint8))
    original = enlarge(read_pgm(os.path.join(samples, "camera.pgm")))
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        big = os.path.join(tmp, "big.pgm")
        write_pgm(big, enlarge(read_pgm(os.path.join(samples, "camera_cluster8.pgm"))))
        direct = restore(("descreen", 0, 15, 3), big, None, tmp, args)
        rows.append(("descreen big.pgm restored.pgm 0 15 3", psnr(original, direct),
                     ssim(original, direct)))
        halftone = read_pgm(big)
        g = max(GAUSSIAN_SIGMAS + [5.0, 6.0], key=lambda s: psnr(original, gaussian_blur(halftone, s)))
        blurred = gaussian_blur(halftone, g)
        rows.append(("Gaussian blur, sigma %g (best)" % g, psnr(original, blurred),
                     ssim(original, blurred)))
        small = os.path.join(tmp, "small.pgm")
        subprocess.run([CONVERT, big] + HALVE + [small], check=True)
        halved = enlarge(restore(("descreen", 0, 15, 3), small, None, tmp, args))
        rows.append(("convert big.pgm %s half.pgm, then descreen half.pgm restored.pgm 0 15 3"
                     % " ".join(HALVE), psnr(original, halved), ssim(original, halved)))
        if args.dehalftone:
            found = restore(("dehalftone",), big, None, tmp, args)
            rows.append(("dehalftone big.pgm restored.pgm", psnr(original, found),
                         ssim(original, found)))
    return rows


def coarse_tables(rows):
    md = ["Measured on `samples/camera_cluster8.pgm` enlarged 2 times (a 16-pixel screen "
          "on a 1024 × 1024 picture) against `samples/camera.pgm` enlarged the same way; "
          "the halved restoration is enlarged back for the comparison:", "",
          "| restoration | PSNR dB | SSIM |", "|---|---:|---:|"]
    roff = [".PP", "Measured on the camera's clustered\\-dot halftone enlarged 2 times",
            "(a 16\\-pixel screen), against the original enlarged the same way:", ".PP", ".EX"]
    for label, p, q in rows:
        if label.startswith(("descreen", "convert", "dehalftone")):
            label = ", then ".join("`%s`" % part for part in label.split(", then "))
        md.append("| %s | %.2f | %.3f |" % (label, p, q))
        roff.append("%.2f dB / %.3f" % (p, q))
        for part in label.split(", then "):
            roff.append(("  %s" % part).replace("-", "\\-"))
    roff.append(".EE")
    return "\n".join(md) + "\n", "\n".join(roff) + "\n"


# ---------------------------------------------------------------------------
# Output
# ---------------------------------------------------------------------------

def tables(sets, means, choices):
    """The Markdown and roff texts of every kind's table."""
    md = []
    roff = []
    main = len(sets) - 1
    set_names = [name for name, _ in sets]
    for kind, title, kind_type in KINDS:
        rows, recommended, gaussian = choices[kind]
        md.append("### %s%s\n" % (title[0].upper(), title[1:]))
        head = "| program and setting |" + "".join(
            " PSNR dB, %s | SSIM, %s |" % (n, n) for n in set_names)
        md.append(head)
        md.append("|---|" + "---:|---:|" * len(sets))
        roff.append(".SS %s%s" % (title[0].upper(), title[1:]))
        roff.append("Mean PSNR in dB / mean SSIM, %s;" % " and ".join(set_names))
        roff.append("descreen's settings as threshold, gain, halfType:")
        roff.append(".PP")
        roff.append(".EX")
        width = max(len(short) for _, short, _ in rows)
        for label, short, key in rows:
            cells = [means[(si, kind)][key] for si in range(len(sets))]
            mark = "**" if key == recommended else ""
            md.append("| %s%s%s |" % (mark, label, mark) + "".join(
                " %s%.2f%s | %s%.3f%s |" % (mark, p, mark, mark, s, mark) for p, s in cells))
            line = "%-*s  %s" % (width, short, "  ".join("%5.2f / %.3f" % (p, s) for p, s in cells))
            roff.append(line.replace("-", "\\-"))
        roff.append(".EE")
        md.append("")
        md.append("Recommended (in bold: the best program setting by SSIM over the %s): `%s`."
                  % (set_names[main], command_for(recommended)))
        md.append("")
        md.append("![%s: halftone, Gaussian blur, recommended restoration](docs/images/guide_%s.png)"
                  % (title, kind))
        md.append("")
        md.append("*Crop of `samples/camera_%s.pgm`, enlarged %d times. Left: the halftone. "
                  "Middle: the best Gaussian blur (sigma %g). Right: `%s`.*"
                  % (kind, ZOOM, gaussian[1], command_for(recommended,
                                                          "samples/camera_%s.pgm" % kind)))
        md.append("")
        roff.append(".PP")
        roff.append("Recommended (the best program setting by SSIM over the %s):"
                    % set_names[main])
        roff.append(".PP")
        roff.append(".EX")
        roff.append(command_for(recommended).replace("-", "\\-"))
        roff.append(".EE")
    return "\n".join(md).rstrip("\n") + "\n", "\n".join(roff) + "\n"


def update_between_markers(path, marker, text):
    """Replaces the lines between those holding MARKER:begin and MARKER:end."""
    with open(path) as f:
        lines = f.read().split("\n")
    begin = next(i for i, l in enumerate(lines) if marker + ":begin" in l)
    end = next(i for i, l in enumerate(lines) if marker + ":end" in l)
    if end < begin:
        raise ValueError("%s: %s:end before %s:begin" % (path, marker, marker))
    new = lines[:begin + 1] + text.rstrip("\n").split("\n") + lines[end:]
    with open(path, "w") as f:
        f.write("\n".join(new))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--descreen", required=True)
    parser.add_argument("--eddescreen", required=True)
    parser.add_argument("--dehalftone")
    parser.add_argument("--samples", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--corpus")
    parser.add_argument("--update", nargs="*", default=[])
    parser.add_argument("--images")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = parser.parse_args(argv[1:])

    sets = picture_sets(args.samples, args.corpus)
    for _, pictures in sets:
        for _, original, halftones in pictures:
            for path in [original] + list(halftones.values()):
                if not os.path.isfile(path):
                    sys.stderr.write("quality.py: missing %s\n" % path)
                    return 1
    means, camera = measure(sets, args)
    main_set = len(sets) - 1
    choices = {kind: rows_for_kind(means[(main_set, kind)], kind_type, bool(args.dehalftone))
               for kind, _, kind_type in KINDS}

    os.makedirs(args.out, exist_ok=True)
    md, roff = tables(sets, means, choices)
    with open(os.path.join(args.out, "quality.md"), "w") as f:
        f.write(md)
    with open(os.path.join(args.out, "quality.roff"), "w") as f:
        f.write(roff)
    for kind, _, _ in KINDS:
        _, recommended, gaussian = choices[kind]
        picture = crop_picture(camera, sets[0][1][0][2][kind], kind, recommended, gaussian)
        path = os.path.join(args.out, "guide_%s.png" % kind)
        write_png(path, picture)
        if args.images:
            shutil.copy(path, os.path.join(args.images, "guide_%s.png" % kind))
    magick_md, magick_roff = magick_tables(*magick_rows(sets[0][1][0][1], args))
    with open(os.path.join(args.out, "test_halftones.md"), "w") as f:
        f.write(magick_md)
    with open(os.path.join(args.out, "test_halftones.roff"), "w") as f:
        f.write(magick_roff)
    coarse_md, coarse_roff = coarse_tables(coarse_rows(args.samples, args))
    with open(os.path.join(args.out, "coarse_screen.md"), "w") as f:
        f.write(coarse_md)
    with open(os.path.join(args.out, "coarse_screen.roff"), "w") as f:
        f.write(coarse_roff)
    for path in args.update:
        is_roff = path.endswith((".1", ".1.in"))
        update_between_markers(path, "quality", roff if is_roff else md)
        update_between_markers(path, "test-halftones", magick_roff if is_roff else magick_md)
        if path.endswith(("README.md", "descreen.1.in")) and not path.endswith("eddescreen.1.in"):
            update_between_markers(path, "coarse-screen", coarse_roff if is_roff else coarse_md)
    sys.stdout.write(md + "\n" + magick_md + "\n" + coarse_md)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
