#!/usr/bin/env python3
"""The speed-up of examples/dask_batch.py's work on a local Dask cluster.

    bench/dask_batch.py [--build BUILD] [--files N] [--side S] [--workers 1,4] [--runs R]

A local cluster of worker processes takes seconds to start (each worker is
a new Python that imports Dask, NumPy and the module), which a run of the
example pays every time and which says nothing about how the restoration
itself spreads. For each worker count this starts the cluster, warms every
worker (imports `descreen` and restores one file of each kind, so that each
model it uses is loaded), then times restoring the folder through the
example's own task, best of R runs. It then times the whole example command,
cluster start included, best of R runs too. Every run's outputs must be the
bytes of the first one's.

The files are N halftones of S x S (default 64 of 512 x 512) cut from the
three shipped halftones in turn, so that every kind is among them. BUILD is
the build folder holding the Python module (default build).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
EXAMPLE = os.path.join(ROOT, "examples", "dask_batch.py")
SAMPLES = ("camera_fs.pgm", "camera_bayer8.pgm", "camera_cluster8.pgm")


def make_inputs(folder, files, side):
    """files halftones of side x side, cut from the samples in turn."""
    pages = []
    for name in SAMPLES:
        with open(os.path.join(ROOT, "samples", name), "rb") as f:
            _, size, _, pixels = f.read().split(b"\n", 3)
        width, height = map(int, size.split())
        if side > min(width, height):
            sys.exit(f"dask_batch: --side at most {min(width, height)} (the samples' size)")
        pages.append((width, height, pixels))
    for i in range(files):
        width, height, pixels = pages[i % len(pages)]
        spots = (width - side + 1) * (height - side + 1)
        spot = (i // len(pages) * 7919) % spots
        x0, y0 = spot % (width - side + 1), spot // (width - side + 1)
        rows = b"".join(pixels[(y0 + y) * width + x0:(y0 + y) * width + x0 + side] for y in range(side))
        with open(os.path.join(folder, "f%04d.pgm" % i), "wb") as f:
            f.write(b"P5\n%d %d\n255\n" % (side, side) + rows)


def warm(paths):
    """On a worker: the module imported and every kind's model loaded."""
    import dask_batch
    import descreen

    for path in paths:
        descreen.dehalftone(dask_batch.read_pgm(path), threads=1)
    return os.getpid()


def same_files(a, b):
    names = sorted(os.listdir(a))
    if names != sorted(os.listdir(b)):
        return False
    for name in names:
        with open(os.path.join(a, name), "rb") as f, open(os.path.join(b, name), "rb") as g:
            if f.read() != g.read():
                return False
    return True


def time_work(workers, in_dir, out_dir, runs, reference):
    """Seconds to start and warm the cluster, and the best of runs over the folder."""
    import dask_batch
    from dask.distributed import Client, LocalCluster

    names = sorted(os.listdir(in_dir))
    kinds = [os.path.join(in_dir, n) for n in names[:len(SAMPLES)]]
    start = time.perf_counter()
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        client.wait_for_workers(workers)
        client.run(warm, kinds)  # once on every worker
        ready = time.perf_counter() - start
        best = None
        for _ in range(runs):
            shutil.rmtree(out_dir, ignore_errors=True)
            os.makedirs(out_dir)
            t = time.perf_counter()
            client.gather(client.map(dask_batch.restore_file, [os.path.join(in_dir, n) for n in names],
                                     [os.path.join(out_dir, n) for n in names], [1] * len(names),
                                     pure=False))
            took = time.perf_counter() - t
            best = took if best is None else min(best, took)
            check(out_dir, reference)
    return ready, best


def time_command(workers, in_dir, out_dir, runs, reference, env):
    """The best of runs of the whole example command, cluster start included."""
    best = None
    for _ in range(runs):
        shutil.rmtree(out_dir, ignore_errors=True)
        t = time.perf_counter()
        subprocess.run([sys.executable, EXAMPLE, in_dir, out_dir, "--workers", str(workers)], env=env,
                       check=True)
        took = time.perf_counter() - t
        best = took if best is None else min(best, took)
        check(out_dir, reference)
    return best


def check(out_dir, reference):
    if not os.path.isdir(reference):
        shutil.copytree(out_dir, reference)
    elif not same_files(out_dir, reference):
        sys.exit("dask_batch: a run's outputs differ from the first run's")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--files", type=int, default=64)
    parser.add_argument("--side", type=int, default=512)
    parser.add_argument("--workers", default="1,4", help="worker counts, comma-separated")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    counts = [int(n) for n in args.workers.split(",")]

    # The workers are new processes: they find the module and the example's
    # task through PYTHONPATH, as the parent does.
    paths = [os.path.abspath(os.path.join(args.build, "python")), os.path.dirname(EXAMPLE)]
    os.environ["PYTHONPATH"] = os.pathsep.join(paths + [p for p in [os.environ.get("PYTHONPATH")] if p])
    sys.path[:0] = paths

    work = tempfile.mkdtemp(prefix="dask_batch.")
    try:
        in_dir, out_dir, reference = (os.path.join(work, n) for n in ("in", "out", "reference"))
        os.makedirs(in_dir)
        make_inputs(in_dir, args.files, args.side)
        print(f"{args.files} files of {args.side}x{args.side}, best of {args.runs}, load average "
              f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
        work_times, command_times = {}, {}
        for n in counts:
            ready, best = time_work(n, in_dir, out_dir, args.runs, reference)
            work_times[n] = best
            print(f"{n} worker(s): cluster started and warmed in {ready:.2f} s; the folder in {best:.2f} s")
        for n in counts:
            command_times[n] = time_command(n, in_dir, out_dir, args.runs, reference, os.environ.copy())
            print(f"{n} worker(s): the whole example command in {command_times[n]:.2f} s")
        base = counts[0]
        for n in counts[1:]:
            print(f"{n} workers against {base}: the work {work_times[base] / work_times[n]:.2f}x faster, "
                  f"the whole command {command_times[base] / command_times[n]:.2f}x")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
