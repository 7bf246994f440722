#!/usr/bin/env python3
"""Best time and spread of each benchmark over its repetitions.

Reads the JSON that a benchmark writes with --benchmark_format=json (or
--benchmark_out=FILE) and --benchmark_repetitions=N, and prints one line per
benchmark: the best real time, the rate at that time, and the range of the
times over the repetitions in percent of the best. The machine is shared, so
the best run is the fairest figure and the spread says how noisy it was.
"""
import json
import sys


def main(path):
    with open(path) as f:
        report = json.load(f)
    runs = {}
    for b in report["benchmarks"]:
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        runs.setdefault(b["run_name"], []).append(b)
    print("| benchmark | best | Mpx/s at best | spread |")
    print("|---|---|---|---|")
    for name, rs in runs.items():
        times = [r["real_time"] for r in rs]
        best = min(rs, key=lambda r: r["real_time"])
        spread = (max(times) - min(times)) / min(times) * 100
        rate = best.get("Mpx/s")
        rate_text = "%.0f" % rate if rate is not None else ""
        print("| `%s` | %.1f %s | %s | %.0f %% (%d runs) |"
              % (name.replace("/real_time", ""), best["real_time"], best["time_unit"], rate_text,
                 spread, len(rs)))
    errors = [b["name"] for b in report["benchmarks"] if b.get("error_occurred")]
    for name in errors:
        print("ERROR: %s: %s" % (name, "fast output differs or the run failed"), file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: summarise.py benchmark.json", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
