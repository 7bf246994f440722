#!/usr/bin/python3
"""How much of the screen a grey scan's restoration still holds, told from
the scan and the restoration alone (no original needed).

Usage: scan_residual.py BUILD picture.pgm...

For each picture and each of the screens below, scan_measure --simulate
writes a simulated scan and dehalftone's restoration of it. The residual is
the restoration's power at the bins where the scan peaks (more than
PEAK_CONTRAST times the median of its ring) within 0.8 to 1.1 of the screen
frequency, over the restoration's power from 0.15 to 0.6 of it: the screen
left in, against the picture's own detail below the screen. A smooth
picture with a strong mid-tone screen shows a large residual; its
restoration then falls below a plain blur. Needs python3-numpy.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pgm  # noqa: E402

SCREENS = [(4, 45), (5, 15), (6, 0), (7, 75), (8.5, 45)]
# A bin holds the screen where the scan's power there is this many times
# the median of its ring: the screen's peaks stand 1e4 or more above it.
PEAK_CONTRAST = 100


def residual(scan, restored, period):
    rows, columns = scan.shape
    fy = np.fft.fftfreq(rows)[:, None]
    fx = np.fft.fftfreq(columns)[None, :]
    r = np.sqrt(fx * fx + fy * fy) * period  # in units of the screen frequency
    power = lambda a: np.abs(np.fft.fft2(a - a.mean())) ** 2  # noqa: E731
    ps, pr = power(scan.astype(float)), power(restored.astype(float))
    ring = (r > 0.8) & (r < 1.1)
    peaks = ring & (ps > PEAK_CONTRAST * np.median(ps[ring]))
    return pr[peaks].sum() / pr[(r > 0.15) & (r < 0.6)].sum()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    measure = os.path.join(sys.argv[1], "dehalftone", "scan_measure")
    with tempfile.TemporaryDirectory() as work:
        scan_path, out_path = os.path.join(work, "scan.pgm"), os.path.join(work, "out.pgm")
        for picture in sys.argv[2:]:
            line = []
            for period, angle in SCREENS:
                subprocess.run([measure, "--simulate", str(period), str(angle), picture, scan_path, out_path],
                               check=True)
                value = residual(pgm.read_pgm(scan_path), pgm.read_pgm(out_path), period)
                line.append("%g/%g %.3f" % (period, angle, value))
            print(os.path.basename(picture), "  ".join(line))


if __name__ == "__main__":
    main()
