#!/bin/sh
# dehalftone on many small files: one run per file against one
# --output-dir run over all of them, best of RUNS wall-clock times each.
#
#   bench/batch.sh [BUILD] [FILES] [SIDE] [RUNS]
#
# BUILD is a build folder (default build), FILES the number of files
# (default 100), SIDE their width and height (default 256), RUNS the timed
# repetitions (default 5). The files are tiles cut from the three shipped
# halftones in turn, so that every kind is among them. Needs python3.
set -eu

build=${1:-build}
files=${2:-100}
side=${3:-256}
runs=${4:-5}
program="$build/dehalftone/dehalftone"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/in" "$work/one" "$work/batch"

python3 - "$(dirname "$0")/../samples" "$work/in" "$files" "$side" <<'PY'
import sys
samples, out, files, side = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
def pgm(name):
    data = open(samples + "/" + name, "rb").read()
    magic, size, maxval, pixels = data.split(b"\n", 3)
    width, height = map(int, size.split())
    return width, height, pixels
pages = [pgm(n) for n in ("camera_fs.pgm", "camera_bayer8.pgm", "camera_cluster8.pgm")]
for i in range(files):
    width, height, pixels = pages[i % 3]
    spots = (width - side + 1) * (height - side + 1)
    spot = (i // 3 * 7919) % spots
    x0, y0 = spot % (width - side + 1), spot // (width - side + 1)
    rows = b"".join(pixels[(y0 + y) * width + x0:(y0 + y) * width + x0 + side] for y in range(side))
    open("%s/f%04d.pgm" % (out, i), "wb").write(b"P5\n%d %d\n255\n" % (side, side) + rows)
PY

now() { date +%s.%N; }
best() {  # the least of the numbers on standard input
    sort -g | head -n 1
}
one_by_one() {
    for f in "$work"/in/*.pgm; do "$program" "$f" "$work/one/${f##*/}"; done
}
i=0
: >"$work/t1"
: >"$work/t2"
while [ "$i" -lt "$runs" ]; do
    t0=$(now); one_by_one; t1=$(now)
    "$program" --output-dir "$work/batch" "$work"/in/*.pgm; t2=$(now)
    awk "BEGIN { print $t1 - $t0 }" >>"$work/t1"
    awk "BEGIN { print $t2 - $t1 }" >>"$work/t2"
    i=$((i + 1))
done
diff -r "$work/one" "$work/batch" >/dev/null || { echo "the batch's outputs differ from the single runs'" >&2; exit 1; }
single=$(best <"$work/t1")
batch=$(best <"$work/t2")
printf '%d files of %dx%d, best of %d: %d runs %.3f s, one --output-dir run %.3f s, %.1fx faster\n' \
    "$files" "$side" "$side" "$runs" "$files" "$single" "$batch" "$(awk "BEGIN { print $single / $batch }")"
