#!/bin/sh
# Whole-program throughput of descreen and eddescreen on the benchmark
# pages, on one pinned core and on every CPU the process may use, as a
# markdown table (best and mean of the runs, in Mpx/s).
#
#   bench/targets.sh [BUILD] [CPU] [RUNS]
#
# BUILD is a build folder made with -DDESCREEN_BENCH=ON (default
# build-bench), CPU the core of the one-core runs (default 2), RUNS the
# timed runs of each command (default 10, after 2 warm-up runs). Needs
# hyperfine and python3. The pages and outputs go to a temporary folder
# that is removed at the end; each output file is overwritten run after
# run, as a user re-running a command would.
set -eu

build=${1:-build-bench}
cpu=${2:-2}
runs=${3:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for kind in fs bayer cluster; do
    for side in 2048 4096; do
        "$build/bench/make_halftone" "$kind" "$side" "$side" "$work/$kind$side.pgm"
    done
done

. "$(dirname "$0")/time_command.sh"

descreen="$build/descreen/descreen"
eddescreen="$build/eddescreen/eddescreen"
for side in 2048 4096; do
    for cores in one all; do
        pin=""
        [ "$cores" = one ] && pin="taskset -c $cpu"
        time_command "descreen 1 6 1" "$side" "$cores" $pin "$descreen" "$work/fs$side.pgm" "$work/o.pgm" 1 6 1
        time_command "descreen 0 10 2" "$side" "$cores" $pin "$descreen" "$work/bayer$side.pgm" "$work/o.pgm" 0 10 2
        time_command "descreen 0 15 3" "$side" "$cores" $pin "$descreen" "$work/cluster$side.pgm" "$work/o.pgm" 0 15 3
        time_command "eddescreen" "$side" "$cores" $pin "$eddescreen" "$work/fs$side.pgm" "$work/oe.pgm"
    done
done >"$work/lines.tsv"

python3 - "$work/lines.tsv" "$cpu" "$runs" <<'EOF'
import sys
rows = {}
for line in open(sys.argv[1]):
    label, side, cores, best, mean = line.rstrip("\n").split("\t")
    pixels = int(side) ** 2
    rows.setdefault(label, {})[(side, cores)] = (pixels / float(best) / 1e6, pixels / float(mean) / 1e6)
columns = [(s, c) for s in ("2048", "4096") for c in ("one", "all")]
print("Mpx/s, best / mean of %s runs; one core is `taskset -c %s`:" % (sys.argv[3], sys.argv[2]))
print()
print("| program | " + " | ".join("%s² %s" % (s, "one core" if c == "one" else "all cores") for s, c in columns) + " |")
print("|---" * (len(columns) + 1) + "|")
for label, cells in rows.items():
    print("| `%s` | " % label + " | ".join("%.0f / %.0f" % cells[k] for k in columns) + " |")
EOF
