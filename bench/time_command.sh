# Sourced by the whole-program benchmark scripts, which set $runs (timed
# runs) and $work (their temporary folder).
#
#   time_command LABEL SIZE CORES COMMAND...
#
# Times COMMAND with hyperfine (no shell, 2 warm-up runs, $runs timed) and
# prints one line: label, size, cores, best and mean seconds, separated by
# tabs.
time_command() {
    label=$1
    side=$2
    cores=$3
    shift 3
    hyperfine -N -w 2 -r "$runs" --export-json "$work/run.json" "$*" >/dev/null 2>&1
    python3 - "$work/run.json" "$label" "$side" "$cores" <<'PYTHON'
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print("%s\t%s\t%s\t%.6f\t%.6f" % (sys.argv[2], sys.argv[3], sys.argv[4], min(r["times"]), r["mean"]))
PYTHON
}
