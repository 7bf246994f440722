#!/usr/bin/python3
"""Independent reference for eddescreen, written with numpy from the
arithmetic alone (no code shared with the C++ program).

It works on the whole image at once: the halftone is padded by mirroring
(about the edge pixel, without repeating it), the masked sums and the filter
sum are taken over shifted views, and every floating-point step is made in
the precision the program uses, in the same order. numpy's float32 and
float64 operations are IEEE single and double with correct rounding, and
astype(float32) rounds to nearest; astype(int32) truncates toward zero.

A development aid only; the tests do not need numpy.

    reference_eddescreen.py in.pgm out.pgm       PGM in, PGM out
    reference_eddescreen.py in.raw out.raw W H   raw bytes of W x H
    reference_eddescreen.py --fnv in.pgm         print the 64-bit FNV-1a
                                                 of the output bytes
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from pgm import encode, read_pgm, write_pgm  # noqa: E402

f32 = np.float32
f64 = np.float64

F2X = [[19, 32, 0, -32, -19],
       [55, 92, 0, -92, -55],
       [72, 120, 0, -120, -72],
       [55, 92, 0, -92, -55],
       [19, 32, 0, -32, -19]]
F2Y = [[19, 55, 72, 55, 19],
       [32, 92, 120, 92, 32],
       [0, 0, 0, 0, 0],
       [-32, -92, -120, -92, -32],
       [-19, -55, -71, -55, -19]]
F3X = [[12, 27, 25, 0, -25, -27, -12],
       [30, 68, 64, 0, -64, -68, -30],
       [45, 103, 96, 0, -96, -103, -45],
       [54, 124, 114, 0, -114, -124, -54],
       [45, 103, 96, 0, -96, -103, -45],
       [30, 68, 64, 0, -64, -68, -30],
       [12, 27, 25, 0, -25, -27, -12]]
F3Y = [list(col) for col in zip(*F3X)]  # the transpose

FILTSCALE = f32(2.0 ** -32)
FILTSCALE2 = f32(255.0 * 2.0 ** -24)


def masked_sum(padded, mask, h, w):
    """Sum of the mask entries over the set pixels; the mask is centred."""
    k = len(mask)
    off = 3 - k // 2
    total = np.zeros((h, w), np.int64)
    for i in range(k):
        for j in range(k):
            total += mask[i][j] * padded[off + i:off + i + h, off + j:off + j + w]
    return total


def parameter(measure):
    """Filter shape parameter from a gradient measure (float32 array)."""
    x = np.abs(measure)
    xd = x.astype(f64)
    y = np.where(xd <= 0.001, 98.87505 * xd + 0.027, 9.6742 * xd + 0.116165).astype(f32)
    x3 = (xd * 0.3333333333).astype(f32)
    for _ in range(2):
        q = x3 / (y * y)  # float32 product and quotient
        y = (0.66666666 * y.astype(f64) + q.astype(f64)).astype(f32)
    cube_root_path = (3.33 - 5.7 * y.astype(f64)).astype(f32)
    result = np.where(xd > 0.0141909899, f32(1.95), cube_root_path)
    return np.where(measure == 0, f32(3.33), result).astype(f32)


def second(c1):
    d = c1.astype(f64)
    return (((0.4630577 * d - 2.426115) * d + 4.659894) * d - 3.611679).astype(f32)


def taps(c1, c2):
    s = (c2 + f32(2.0)).astype(f32)
    end = ((s - c1) * f32(1024.0)).astype(np.int32).astype(np.int64)
    mid = (c2 * f32(1024.0)).astype(np.int32).astype(np.int64)
    inner = (c1 * f32(1024.0)).astype(np.int32).astype(np.int64)
    four = np.full(c1.shape, 4096, np.int64)
    return [end, mid, inner, four, inner, mid, end]


def eddescreen(image):
    h, w = image.shape
    padded = np.pad((image != 0).astype(np.int64), 3, mode='reflect')

    t2x = masked_sum(padded, F2X, h, w)
    t2y = masked_sum(padded, F2Y, h, w)
    t3x = masked_sum(padded, F3X, h, w)
    t3y = masked_sum(padded, F3Y, h, w)

    xcomp = ((t2x.astype(f32) * t3x.astype(f32)) * t3x.astype(f32)) * FILTSCALE
    ycomp = ((t2y.astype(f32) * t3y.astype(f32)) * t3y.astype(f32)) * FILTSCALE
    cx1, cy1 = parameter(xcomp.astype(f32)), parameter(ycomp.astype(f32))
    cx2, cy2 = second(cx1), second(cy1)
    fx, fy = taps(cx1, cx2), taps(cy1, cy2)

    out = np.zeros((h, w), np.int64)
    for i in range(7):
        outrow = np.zeros((h, w), np.int64)
        for j in range(7):
            outrow += fx[j] * padded[i:i + h, j:j + w]
        out += fy[i] * outrow

    out2 = (FILTSCALE2 * out.astype(f32)) / ((cx2 + f32(2.0)) * (cy2 + f32(2.0)))
    out2 = (out2.astype(f32).astype(f64) + 0.5).astype(f32)
    out2 = np.where(out2 < 0, f32(0), np.where(out2 > 255, f32(255), out2))
    return out2.astype(np.int32).astype(np.uint8)


def fnv1a(data):
    h = 14695981039346656037
    for b in data:
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


def main(argv):
    if len(argv) == 3 and argv[1] == '--fnv':
        print('0x%016x' % fnv1a(encode(eddescreen(read_pgm(argv[2])))))
    elif len(argv) == 3:
        write_pgm(argv[2], eddescreen(read_pgm(argv[1])))
    elif len(argv) == 5:
        w, h = int(argv[3]), int(argv[4])
        image = np.frombuffer(open(argv[1], 'rb').read(w * h), np.uint8).reshape(h, w)
        open(argv[2], 'wb').write(eddescreen(image).tobytes())
    else:
        raise SystemExit(__doc__)


if __name__ == '__main__':
    main(sys.argv)
