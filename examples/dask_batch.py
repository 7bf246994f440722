#!/usr/bin/env python3
"""Restores every binary PGM (P5) halftone of a folder on a Dask cluster.

    examples/dask_batch.py IN_DIR OUT_DIR [--scheduler ADDRESS] [--workers N] [--threads N]

Each IN_DIR/NAME.pgm is restored with dehalftone's automatic method through
the Python module `descreen` and written to OUT_DIR/NAME.pgm, the bytes
`dehalftone IN_DIR/NAME.pgm OUT_DIR/NAME.pgm` writes. Without --scheduler a
local cluster of N worker processes (default: one per processor) is started;
with it, the files go to that scheduler's workers, which must reach both
folders by the same paths and import `descreen`. Each file is one task,
restored on --threads threads (default 1: the cluster spreads the files). A
file that fails is named with its error on standard error and the rest go
on; the exit status is 1 if any failed.
"""

import argparse
import os
import sys


def read_pgm(path):
    """The samples of a binary PGM with a maximum of at most 255."""
    import numpy as np

    with open(path, "rb") as f:
        data = f.read()
    fields, at = [], 2
    if data[:2] != b"P5":
        raise ValueError(f"{path}: not a binary PGM (P5)")
    while len(fields) < 3:
        while at < len(data) and data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        start = at
        while at < len(data) and data[at:at + 1].isdigit():
            at += 1
        if at == start:
            raise ValueError(f"{path}: a PGM header holds a width, a height and a maximum")
        fields.append(int(data[start:at]))
    width, height, maximum = fields
    if not 1 <= maximum <= 255:
        raise ValueError(f"{path}: maximum value {maximum} (1 to 255 are read)")
    pixels = data[at + 1:at + 1 + width * height]
    if len(pixels) < width * height:
        raise ValueError(f"{path} ends before its last pixel")
    return np.frombuffer(pixels, dtype=np.uint8).reshape(height, width)


def restore_file(source, target, threads):
    """One task: restores source into target, replaced whole or not at all."""
    import descreen

    restored = descreen.dehalftone(read_pgm(source), threads=threads)
    partial = f"{target}.part-{os.getpid()}"
    with open(partial, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (restored.shape[1], restored.shape[0]))
        f.write(restored.tobytes())
    os.replace(partial, target)
    return target


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("in_dir")
    parser.add_argument("out_dir")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--workers", type=int, default=os.cpu_count(), help="local worker processes")
    parser.add_argument("--threads", type=int, default=1, help="threads each file is restored on")
    args = parser.parse_args()

    from dask.distributed import Client, LocalCluster, as_completed

    names = sorted(n for n in os.listdir(args.in_dir) if n.endswith(".pgm"))
    os.makedirs(args.out_dir, exist_ok=True)
    cluster = None
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    # The client is closed before its local cluster: the other way round it
    # would try to reconnect and log the refused connection as an error.
    with client:
        tasks = {client.submit(restore_file, os.path.join(args.in_dir, n), os.path.join(args.out_dir, n),
                               args.threads, pure=False): n for n in names}
        failed = 0
        for task in as_completed(tasks):
            try:
                task.result()
            except Exception as error:  # each file's failure is reported, and the rest go on
                failed += 1
                print(f"dask_batch: {tasks[task]}: {error}", file=sys.stderr)
    if cluster is not None:
        cluster.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
