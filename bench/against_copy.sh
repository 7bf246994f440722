#!/bin/sh
# descreen and eddescreen whole against `cat in > out` of the same bytes:
# what writing the page while it is computed leaves of the gap between a
# program and a plain copy of its input to its output.
#
#   bench/against_copy.sh [BUILD] [RUNS] [CPUS]
#
# BUILD is a build folder made with -DDESCREEN_BENCH=ON (default
# build-bench), RUNS the timed runs of each command (default 15, after 2
# warm-up runs), CPUS the two CPUs of the two-core runs (default 0,1; the
# one-core runs take the first of them). The pages are the synthetic
# error-diffused page at 4096 x 4096 and an A4 page at 600 dpi (7016 rows
# of 4960 columns); every output already exists, as when a command is run
# again. Needs hyperfine and python3. Prints a markdown table of the best
# and mean times and the load average before and after, since on a shared
# machine the figures move with it.
set -eu

build=${1:-build-bench}
runs=${2:-15}
pair=${3:-0,1}
one=${pair%%,*}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/make_halftone" fs 4096 4096 "$work/square.pgm"
"$build/bench/make_halftone" fs 7016 4960 "$work/a4.pgm"
descreen="$build/descreen/descreen"
eddescreen="$build/eddescreen/eddescreen"
before=$(cut -d' ' -f1-3 /proc/loadavg)

. "$(dirname "$0")/time_command.sh"

for page in square a4; do
    for cores in all two one; do
        pin=""
        [ "$cores" = two ] && pin="taskset -c $pair"
        [ "$cores" = one ] && pin="taskset -c $one"
        time_command descreen "$page" "$cores" $pin "$descreen" "$work/$page.pgm" "$work/out.pgm" 1 6 1
        time_command eddescreen "$page" "$cores" $pin "$eddescreen" "$work/$page.pgm" "$work/oe.pgm"
        # hyperfine splits the command as a shell would: the copy is quoted whole.
        time_command cat "$page" "$cores" $pin sh -c "\"cat '$work/$page.pgm' > '$work/copy.pgm'\""
    done
done >"$work/lines.tsv"

python3 - "$work/lines.tsv" "$runs" "$before" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'EOF'
import sys
pixels = {"square": 4096 * 4096, "a4": 7016 * 4960}
cells = {}
for line in open(sys.argv[1]):
    label, page, cores, best, mean = line.rstrip("\n").split("\t")
    cells[(page, cores, label)] = (float(best), float(mean))
print("best / mean of %s runs, load average %s before and %s after:" % (sys.argv[2], sys.argv[3], sys.argv[4]))
print()
print("| page | cores | program | ms | Mpx/s | cat ms | program / cat (best) |")
print("|---|---|---|---|---|---|---|")
for page in ("square", "a4"):
    for cores in ("all", "two", "one"):
        c = cells[(page, cores, "cat")]
        for label, shown in (("descreen", "descreen 1 6 1"), ("eddescreen", "eddescreen")):
            d = cells[(page, cores, label)]
            print("| %s | %s | %s | %.1f / %.1f | %.0f / %.0f | %.1f / %.1f | %.2f |" % (
                "4096²" if page == "square" else "A4 600 dpi", cores, shown, d[0] * 1e3, d[1] * 1e3,
                pixels[page] / d[0] / 1e6, pixels[page] / d[1] / 1e6, c[0] * 1e3, c[1] * 1e3, d[0] / c[0]))
EOF
