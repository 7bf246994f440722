#!/bin/sh
# The GNU parallel recipes of the README, run on this machine: the lines
# between its parallel-recipe markers, with the list of machines after -S
# replaced by ':' (this one). Every result must hold the bytes of a single
# run of dehalftone on its file, under the name a batch gives it.
#
#   parallel_recipes.sh DEHALFTONE README DATA_DIR SAMPLES_DIR
set -eu

program=$1
readme=$2
data=$3
samples=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/scans" "$work/single"
ln -s "$program" "$work/bin/dehalftone"
PATH="$work/bin:$PATH"
export PATH

for f in "$data/camera_crop.pgm" "$data/camera_crop_1bit.png" "$data/camera_crop_g4.tif" \
    "$samples/camera_bayer8.pgm" "$samples/camera_cluster8.pgm"; do
    cp "$f" "$work/scans/"
done
# Another name than the PGM's: both results would be camera_crop.pgm.
cp "$data/camera_crop.pbm" "$work/scans/crop.pbm"
for f in "$work"/scans/*; do
    name=${f##*/}
    case "$name" in *.pbm) name=${name%.pbm}.pgm ;; esac
    dehalftone "$f" "$work/single/$name"
done

sed -n '/<!-- parallel-recipe:begin -->/,/<!-- parallel-recipe:end -->/p' "$readme" |
    grep '^find ' | sed 's/ -S [^ ]* / -S : /' >"$work/recipes"
[ "$(wc -l <"$work/recipes")" -eq 2 ] || { echo "the README's recipes were not found" >&2; exit 1; }

status=0
while read -r recipe; do
    rm -rf "$work/restored"
    echo "$recipe"
    (cd "$work" && sh -c "$recipe") </dev/null
    # --trc on this machine alone has nothing to copy: parallel says so.
    if ! diff -r "$work/single" "$work/restored"; then
        echo "FAILED: $recipe" >&2
        status=1
    fi
done <"$work/recipes"
exit $status
