#!/usr/bin/python3
"""Independent reference of the inverse halftoning pipeline in numpy float32.

A development aid for checking the C++ engine bit for bit; the tests do not
depend on it. It follows the engine's arithmetic literally but shares no
code or structure with it: whole-array operations instead of loops, numpy's
reflect padding instead of index reflection, sorting instead of selection.

    reference_pipeline.py HALFTONE.pgm TYPE THRESHOLD GAIN [OUT.pgm]

prints the 64-bit FNV-1a hash of the output bytes (as 0x%016x) and writes
the output as a binary PGM when OUT.pgm is given.
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from pgm import read_pgm, write_pgm  # noqa: E402

F = np.float32

H1 = [11, 135, 808, 2359, 3372, 2359, 808, 135, 11]
H2 = [44, 540, 2420, 3991, 2420, 540, 44]
H3 = [1, 103, 2075, 5641, 2075, 103, 1]
HD = [103, 419, 1138, 2074, 2533, 2074, 1138, 419, 103]
HC = [583, 903, 1234, 1488, 1584, 1488, 1234, 903, 583]
HD2 = [1, 44, 540, 2420, 3989, 2420, 540, 44, 1]
HD3 = [0, 1, 103, 2075, 5641, 2075, 103, 1, 0]
NORM = F(100000000.0)


def shifted(padded, radius, offset, axis, size):
    """The view of a padded array whose element [.., i, ..] is the source
    element at i + offset along axis."""
    start = radius + offset
    if axis == 0:
        return padded[start:start + size, :]
    return padded[:, start:start + size]


def folded(taps, centre, sample):
    """Centre product, then the sample pairs from the outermost inward."""
    radius = len(taps) // 2
    total = F(taps[radius]) * centre
    for k in range(radius):
        d = radius - k
        total = total + F(taps[k]) * (sample(-d) + sample(d))
    return total


def reflect_pad(a, radius, axis):
    widths = [(0, 0), (0, 0)]
    widths[axis] = (radius, radius)
    return np.pad(a, widths, mode="reflect")


def grey_pass(a, taps, axis):
    radius = len(taps) // 2
    padded = reflect_pad(a, radius, axis)
    size = a.shape[axis]
    return folded(taps, a, lambda d: shifted(padded, radius, d, axis, size))


def divide_and_round(total):
    quotient = total / NORM
    assert quotient.dtype == np.float32
    widened = quotient.astype(np.float64) + 0.5
    return widened.astype(np.int32).astype(np.float32)  # truncates toward zero


def grey_lowpass(a, taps):
    return divide_and_round(grey_pass(grey_pass(a, taps, 1), taps, 0))


def binary_lowpass(a, taps):
    padded = reflect_pad(a, 4, 1)
    n = a.shape[1]
    count = np.zeros(a.shape, dtype=np.float32)
    for k in range(9):
        present = shifted(padded, 4, k - 4, 1, n) != 0
        count = count + np.where(present, F(taps[k]), F(0.0))
    rows = count * F(255.0)
    return divide_and_round(grey_pass(rows, taps, 0))


def grey_median(a, radius):
    m, n = a.shape
    padded = np.pad(a, radius, mode="reflect")
    windows = [padded[radius + di:radius + di + m, radius + dj:radius + dj + n]
               for di in range(-radius, radius + 1) for dj in range(-radius, radius + 1)]
    stack = np.sort(np.stack(windows), axis=0)
    return stack[len(windows) // 2].astype(np.float32)


def binary_median(a):
    m, n = a.shape
    padded = np.pad((a != 0).astype(np.int32), 2, mode="constant")
    count = sum(padded[2 + di:2 + di + m, 2 + dj:2 + dj + n]
                for di in range(-2, 3) for dj in range(-2, 3))
    return np.where(count >= 13, F(1.0), F(0.0))


def inverse_halftone(halftone, kind, threshold, gain):
    x = halftone.astype(np.float32)
    if kind == 1:
        y0 = binary_lowpass(x, H1)
        y1 = grey_median(y0, 1)
        y2 = grey_lowpass(y1, H2)
        z = grey_lowpass(y2, H3)
    elif kind in (2, 3):
        y0 = binary_lowpass(x, HD if kind == 2 else HC)
        y1 = grey_median(y0, 2)
        y2 = grey_lowpass(y1, HD2)
        z = grey_lowpass(y2, HD3)
    else:
        raise ValueError("type must be 1, 2 or 3")

    pixel = y2 - z
    edge = ((pixel > F(threshold)) | (pixel < F(-threshold))).astype(np.float32)
    hie = pixel * (edge * binary_median(edge))

    value = (F(gain) * hie + y1) + F(0.5)
    assert value.dtype == np.float32
    wide = value.astype(np.float64)
    out = np.where(wide < 0.0, 0, np.where(wide > 255.0, 255, np.trunc(value)))
    return out.astype(np.uint8)


def fnv1a64(data):
    h = 14695981039346656037
    for b in data:
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


def main(argv):
    if len(argv) not in (5, 6):
        sys.exit(__doc__)
    halftone = read_pgm(argv[1])
    out = inverse_halftone(halftone, int(argv[2]), int(argv[3]), int(argv[4]))
    print("0x%016x" % fnv1a64(out.tobytes()))
    if len(argv) == 6:
        write_pgm(argv[5], out)


if __name__ == "__main__":
    main(sys.argv)
