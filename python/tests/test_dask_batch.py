"""examples/dask_batch.py on a local cluster: the command's bytes for every
file, and a failing file named without stopping the rest."""

import os
import shutil
import subprocess
import sys

from conftest import HALFTONES, PROGRAMS, SAMPLES

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "dask_batch.py")


def test_a_folder_restored_on_a_local_cluster_is_the_commands(tmp_path):
    in_dir, out_dir, expected_dir = tmp_path / "in", tmp_path / "out", tmp_path / "expected"
    in_dir.mkdir()
    expected_dir.mkdir()
    for name in HALFTONES:
        shutil.copy(os.path.join(SAMPLES, name), in_dir / name)
        subprocess.run([PROGRAMS["dehalftone"], in_dir / name, expected_dir / name], check=True)
    (in_dir / "broken.pgm").write_bytes(b"P5\n4 4\n255\n")

    run = subprocess.run([sys.executable, SCRIPT, in_dir, out_dir, "--workers", "2"],
                         capture_output=True, text=True)
    assert run.returncode == 1
    assert "dask_batch: broken.pgm: " in run.stderr and "ends before its last pixel" in run.stderr
    for name in HALFTONES:
        assert (out_dir / name).read_bytes() == (expected_dir / name).read_bytes()
    assert sorted(os.listdir(out_dir)) == sorted(HALFTONES)
