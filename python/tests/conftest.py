"""What the module's tests share: the programs, the samples and PGM bytes."""

import os
import subprocess

import numpy as np
import pytest

SAMPLES = os.environ["DESCREEN_SAMPLES_DIR"]
PROGRAMS = {
    "descreen": os.environ["DESCREEN_BIN"],
    "eddescreen": os.environ["EDDESCREEN_BIN"],
    "dehalftone": os.environ["DEHALFTONE_BIN"],
}
HALFTONES = ["camera_fs.pgm", "camera_bayer8.pgm", "camera_cluster8.pgm"]


def parse_pgm(data):
    """The samples of a binary PGM (P5) held in bytes."""
    fields = data.split(maxsplit=4)
    assert fields[0] == b"P5", data[:16]
    width, height = int(fields[1]), int(fields[2])
    pixels = fields[4]
    return np.frombuffer(pixels, dtype=np.uint8, count=width * height).reshape(height, width)


def read_pgm(path):
    with open(path, "rb") as f:
        return parse_pgm(f.read())


def write_pgm(path, a):
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (a.shape[1], a.shape[0]))
        f.write(np.ascontiguousarray(a).tobytes())


def run_program(name, arguments, tmp_path):
    """The program's result for arguments (the output named OUT), as an array."""
    out = tmp_path / "out.pgm"
    command = [PROGRAMS[name]] + [str(out) if a == "OUT" else str(a) for a in arguments]
    subprocess.run(command, check=True, capture_output=True)
    return read_pgm(out)


@pytest.fixture
def sample():
    return lambda name: read_pgm(os.path.join(SAMPLES, name))
