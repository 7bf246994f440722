"""The Python module against the programs: the same bytes, any strides, the
programs' messages as exceptions, and the GIL released while it works."""

import os
import subprocess
import threading
import time

import numpy as np
import pytest

import descreen
from conftest import HALFTONES, PROGRAMS, SAMPLES, run_program, write_pgm

# (function and its keywords, the program and its arguments around IN and OUT)
CASES = [
    (descreen.dehalftone, {}, "dehalftone", ["IN", "OUT"]),
    (descreen.dehalftone, {"method": "classic"}, "dehalftone", ["--method", "classic", "IN", "OUT"]),
    (descreen.dehalftone, {"kind": "clustered", "threads": 3}, "dehalftone",
     ["--kind", "clustered", "--threads", "3", "IN", "OUT"]),
    (descreen.eddescreen, {}, "eddescreen", ["IN", "OUT"]),
    (descreen.descreen, {}, "descreen", ["IN", "OUT", 1, 6, 1]),
    (descreen.descreen, {"threshold": 0, "gain": 10, "kind": 2}, "descreen", ["IN", "OUT", 0, 10, 2]),
    (descreen.descreen, {"threshold": 0, "gain": 15, "kind": 3, "threads": 2}, "descreen", ["IN", "OUT", 0, 15, 3]),
]


def program_result(program, arguments, path, tmp_path):
    return run_program(program, [path if a == "IN" else a for a in arguments], tmp_path)


@pytest.mark.parametrize("name", HALFTONES)
@pytest.mark.parametrize("function,keywords,program,arguments", CASES)
def test_bytes_are_the_programs(sample, tmp_path, name, function, keywords, program, arguments):
    expected = program_result(program, arguments, os.path.join(SAMPLES, name), tmp_path)
    got = function(sample(name), **keywords)
    assert got.dtype == np.uint8 and got.flags.c_contiguous
    assert np.array_equal(got, expected)


def test_a_page_taller_than_the_leading_block_is_the_programs(sample, tmp_path):
    # 1536 rows: dehalftone detects on the first 1024 and streams the rest.
    tall = np.vstack([sample("camera_bayer8.pgm")] * 3)
    path = tmp_path / "tall.pgm"
    write_pgm(path, tall)
    assert np.array_equal(descreen.dehalftone(tall), run_program("dehalftone", [path, "OUT"], tmp_path))


@pytest.mark.parametrize("view", [
    lambda a: a[::-1],
    lambda a: a[:, ::-1],
    lambda a: a[::2, ::3],
    lambda a: np.asfortranarray(a),
    lambda a: a[7:300, 5:411],
])
@pytest.mark.parametrize("function", [descreen.dehalftone, descreen.eddescreen, descreen.descreen])
def test_any_strides_give_the_bytes_of_a_packed_copy(sample, view, function):
    a = view(sample("camera_fs.pgm"))
    assert np.array_equal(function(a), function(np.ascontiguousarray(a)))


def test_the_input_is_left_alone(sample):
    a = sample("camera_fs.pgm").copy()
    before = a.copy()
    descreen.dehalftone(a)
    descreen.descreen(a)
    assert np.array_equal(a, before)


@pytest.mark.parametrize("name,kind,period", [
    ("camera_fs.pgm", "error-diffusion", None),
    ("camera_bayer8.pgm", "dispersed", (8, 8)),
    ("camera_cluster8.pgm", "clustered", (8, 8)),
])
def test_analyse_finds_the_kind(sample, name, kind, period):
    found = descreen.analyse(sample(name))
    assert found["kind"] == kind
    assert found["period"] == period
    assert (found["phase"] is None) == (period is None)
    assert (found["angle"] is None) == (period is None)


ERRORS = [
    (lambda a: descreen.dehalftone(a, kind="halftone"), ValueError,
     "unknown kind 'halftone' (auto, error-diffusion, dispersed or clustered)"),
    (lambda a: descreen.dehalftone(a, method="deep"), ValueError, "unknown method 'deep' (learned or classic)"),
    (lambda a: descreen.dehalftone(a, threads=-1), ValueError, "--threads takes a whole number from 1 to 256, not '-1'"),
    (lambda a: descreen.eddescreen(a, threads=257), ValueError, "--threads takes a whole number from 1 to 256, not '257'"),
    (lambda a: descreen.dehalftone(a, models="/nonexistent"), RuntimeError,
     "no model for error-diffusion (looked for '/nonexistent/error-diffusion.dhm')"),
    (lambda a: descreen.descreen(a, gain=-1), ValueError, "Gain, -1, is not an integer greater than or equal to 0."),
    (lambda a: descreen.descreen(a, kind=4), ValueError, "Invalid halftoning method 4 specified."),
    (lambda a: descreen.descreen(a[:4]), ValueError,
     "Image of 4 rows and 512 columns is too small: at least 5 of each are needed."),
    (lambda a: descreen.eddescreen(a[:, :3]), ValueError,
     "Image width 3 is out of range: eddescreen takes 4 to 32761 columns."),
    (lambda a: descreen.dehalftone(a[:3], method="classic"), ValueError,
     "the classic error-diffusion filter takes 4 to 32761 columns and 4 to 32767 rows"),
    (lambda a: descreen.dehalftone(a[:0]), ValueError, "the array is empty"),
    (lambda a: descreen.analyse(a[0]), ValueError, "expected a 2-D array (rows, columns), not one of 1 dimensions"),
    (lambda a: descreen.eddescreen(a.astype(np.float32)), TypeError, "expected an array of uint8, not float32"),
]


@pytest.mark.parametrize("call,error,message", ERRORS)
def test_errors_raise_the_programs_messages(sample, call, error, message):
    with pytest.raises(error) as raised:
        call(sample("camera_fs.pgm"))
    assert str(raised.value) == message


def test_the_gil_is_released_while_working(sample):
    # Each call holds no GIL while it runs, so two calls from two threads
    # run at the same time: each starts before the other ends. A call that
    # kept the GIL would finish before the other thread could start its own.
    page = np.tile(sample("camera_fs.pgm"), (4, 4))
    spans = []

    def restore():
        start = time.monotonic()
        descreen.dehalftone(page, threads=1)
        spans.append((start, time.monotonic()))

    workers = [threading.Thread(target=restore) for _ in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    (a0, a1), (b0, b1) = spans
    assert a0 < b1 and b0 < a1


def test_docstrings_name_every_argument():
    for function, words in [(descreen.dehalftone, ["kind", "method", "threads"]),
                            (descreen.descreen, ["threshold", "gain", "kind"]),
                            (descreen.eddescreen, ["threads"]),
                            (descreen.analyse, ["kind", "period", "angle", "phase"]),
                            (descreen.restore_scan, ["linear", "threads", "return_screens"])]:
        assert all(w in function.__doc__ for w in words)


# ---- scans of printed pictures ----

def screened(picture, angles, period=6.0):
    """picture behind a screen at each angle (degrees, counter-clockwise as
    seen), one a channel: the light each lets through, 0.5 to 1."""
    y, x = np.mgrid[0:picture.shape[0], 0:picture.shape[1]].astype(np.float64)
    channels = []
    for i, angle in enumerate(angles):
        a = np.deg2rad(angle)
        u, w = x * np.cos(a) - y * np.sin(a), x * np.sin(a) + y * np.cos(a)
        light = 0.75 + 0.125 * (np.cos(2 * np.pi * u / period) + np.cos(2 * np.pi * w / period))
        level = [picture, 255 - picture // 2, picture // 2 + 64][i].astype(np.float64)
        channels.append(np.rint(level * light).astype(np.uint8))
    return channels[0] if len(angles) == 1 else np.dstack(channels)


def write_ppm(path, a):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (a.shape[1], a.shape[0]))
        f.write(np.ascontiguousarray(a).tobytes())


def command_scan_result(scan, arguments, tmp_path):
    """dehalftone's result for a grey or colour scan, as an array."""
    path, out = tmp_path / "scan.pnm", tmp_path / "out.pnm"
    (write_pgm if scan.ndim == 2 else write_ppm)(path, scan)
    subprocess.run([PROGRAMS["dehalftone"]] + arguments + [str(path), str(out)], check=True, capture_output=True)
    data = out.read_bytes()
    fields = data.split(maxsplit=4)
    shape = (int(fields[2]), int(fields[1])) + ((3,) if fields[0] == b"P6" else ())
    return np.frombuffer(fields[4], dtype=np.uint8, count=int(np.prod(shape))).reshape(shape)


@pytest.mark.parametrize("angles", [[45], [15, 75, 0]])
@pytest.mark.parametrize("linear", [False, True])
def test_a_scan_is_restored_as_the_command_restores_it(sample, tmp_path, angles, linear):
    scan = screened(sample("camera.pgm")[128:384, 128:384], angles)
    got, screens = descreen.restore_scan(scan, linear=linear, return_screens=True)
    assert got.shape == scan.shape and got.dtype == np.uint8
    assert np.array_equal(got, command_scan_result(scan, ["--linear"] if linear else [], tmp_path))
    assert len(screens) == len(angles)
    for found, angle in zip(screens, angles):
        period, found_angle = found[0]
        assert abs(period - 6.0) < 0.05 and abs(found_angle - angle) < 0.5


def test_a_scan_in_any_layout_gives_the_bytes_of_a_packed_copy(sample):
    colour = screened(sample("camera.pgm")[128:384, 128:384], [15, 75, 0])
    alpha = np.dstack([colour, np.arange(256, dtype=np.uint8)[None, :].repeat(256, axis=0)])
    for a in [colour[::-1], colour[:, ::2], np.asfortranarray(colour), np.moveaxis(np.moveaxis(colour, 2, 0).copy(), 0, 2)]:
        assert np.array_equal(descreen.restore_scan(a), descreen.restore_scan(np.ascontiguousarray(a)))
    restored = descreen.restore_scan(alpha)
    assert np.array_equal(restored[..., :3], descreen.restore_scan(colour))
    assert np.array_equal(restored[..., 3], alpha[..., 3])


def test_a_photo_passes_through_with_no_screen(sample):
    photo = sample("camera.pgm")
    got, screens = descreen.restore_scan(photo, return_screens=True)
    assert np.array_equal(got, photo) and screens == [[]]


@pytest.mark.parametrize("call,error,message", [
    (lambda a: descreen.restore_scan(np.dstack([a, a])), ValueError,
     "expected 3 or 4 channels (red, green, blue and alpha), not 2"),
    (lambda a: descreen.restore_scan(np.dstack([a, a, a]).astype(np.uint16)), TypeError,
     "expected an array of uint8, not uint16"),
    (lambda a: descreen.restore_scan(a, threads=300), ValueError,
     "--threads takes a whole number from 1 to 256, not '300'"),
    (lambda a: descreen.restore_scan(a[0]), ValueError, "expected a 2-D array (rows, columns), not one of 1 dimensions"),
])
def test_scan_errors_raise_messages(sample, call, error, message):
    with pytest.raises(error) as raised:
        call(sample("camera.pgm"))
    assert str(raised.value) == message
