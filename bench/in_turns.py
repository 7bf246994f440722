#!/usr/bin/env python3
"""Runs commands in turns and prints each one's best and median wall time.

    bench/in_turns.py RUNS 'command one' 'command two' ...

Each round runs every command once, one after the other, so that a change
in the machine's load falls on all of them alike; the first round warms the
caches and is not counted. A command's output goes to /dev/null; one that
fails stops the run.
"""
import shlex
import statistics
import subprocess
import sys
import time


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    runs = int(sys.argv[1])
    commands = sys.argv[2:]
    times = [[] for _ in commands]
    for round_ in range(runs + 1):
        for i, command in enumerate(commands):
            start = time.perf_counter()
            subprocess.run(shlex.split(command), check=True, stdout=subprocess.DEVNULL)
            if round_ > 0:
                times[i].append((time.perf_counter() - start) * 1e3)
    for command, t in zip(commands, times):
        print(f"best {min(t):8.1f} ms  median {statistics.median(t):8.1f} ms  {command}")


if __name__ == "__main__":
    main()
