#!/bin/sh
# All three programs whole at 4096² on one core, on two and on every CPU
# the process may use: what a small machine gets against this one.
#
#   bench/cores.sh [BUILD] [CPUS] [RUNS]
#
# BUILD is a build folder made with -DDESCREEN_BENCH=ON (default
# build-bench), CPUS the two CPUs of the two-core runs (default 0,1; the
# one-core runs take the first), RUNS the timed runs of each command
# (default 6, after 2 warm-up runs). descreen and eddescreen take the
# synthetic pages; dehalftone takes the shipped 512² samples tiled 8 x 8,
# one of each kind its models know. Every output already exists, as when a
# command is run again. Needs hyperfine and python3. Prints a markdown
# table of Mpx/s, best / mean, with the load average before and after.
set -eu

build=${1:-build-bench}
pair=${2:-0,1}
runs=${3:-6}
one=${pair%%,*}
samples="$(dirname "$0")/../samples"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for kind in fs bayer cluster; do
    "$build/bench/make_halftone" "$kind" 4096 4096 "$work/$kind.pgm"
done
python3 - "$samples" "$work" <<'EOF'
import sys
folder, work = sys.argv[1], sys.argv[2]
for name in ("camera_fs", "camera_bayer8", "camera_cluster8"):
    data = open("%s/%s.pgm" % (folder, name), "rb").read()
    fields = data.split(maxsplit=4)
    width, height = int(fields[1]), int(fields[2])
    pixels = data[len(data) - width * height:]
    rows = [pixels[y * width:(y + 1) * width] * 8 for y in range(height)]
    with open("%s/tile_%s.pgm" % (work, name), "wb") as out:
        out.write(b"P5\n%d %d\n255\n" % (8 * width, 8 * height))
        for _ in range(8):
            out.write(b"".join(rows))
EOF
before=$(cut -d' ' -f1-3 /proc/loadavg)

. "$(dirname "$0")/time_command.sh"

descreen="$build/descreen/descreen"
eddescreen="$build/eddescreen/eddescreen"
dehalftone="$build/dehalftone/dehalftone"
for cores in one two all; do
    pin=""
    [ "$cores" = two ] && pin="taskset -c $pair"
    [ "$cores" = one ] && pin="taskset -c $one"
    time_command "descreen 1 6 1" 4096 "$cores" $pin "$descreen" "$work/fs.pgm" "$work/o.pgm" 1 6 1
    time_command "descreen 0 10 2" 4096 "$cores" $pin "$descreen" "$work/bayer.pgm" "$work/o.pgm" 0 10 2
    time_command "descreen 0 15 3" 4096 "$cores" $pin "$descreen" "$work/cluster.pgm" "$work/o.pgm" 0 15 3
    time_command "eddescreen" 4096 "$cores" $pin "$eddescreen" "$work/fs.pgm" "$work/o.pgm"
    for name in camera_fs camera_bayer8 camera_cluster8; do
        time_command "dehalftone, $name tiled" 4096 "$cores" $pin "$dehalftone" "$work/tile_$name.pgm" "$work/o.pgm"
    done
done >"$work/lines.tsv"

python3 - "$work/lines.tsv" "$runs" "$one" "$pair" "$before" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'EOF'
import sys
rows = {}
for line in open(sys.argv[1]):
    label, side, cores, best, mean = line.rstrip("\n").split("\t")
    pixels = int(side) ** 2
    rows.setdefault(label, {})[cores] = (pixels / float(best) / 1e6, pixels / float(mean) / 1e6)
print("4096², Mpx/s, best / mean of %s runs; one core `taskset -c %s`, two `taskset -c %s`; "
      "load average %s before and %s after:" % tuple(sys.argv[2:7]))
print()
print("| program | one core | two cores | all cores |")
print("|---|---|---|---|")
for label, cells in rows.items():
    print("| `%s` | " % label + " | ".join("%.0f / %.0f" % cells[c] for c in ("one", "two", "all")) + " |")
EOF
