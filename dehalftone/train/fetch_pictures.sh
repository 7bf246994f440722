#!/usr/bin/env bash
# Fetches the packages whose pictures train dehalftone's models and unpacks
# them into SCRATCH/<package>/ (only their picture files are used; nothing
# in them is run).
#   fetch_pictures.sh SCRATCH
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 SCRATCH" >&2; exit 2; }
mkdir -p "$1"
cd "$1"
for p in python3-skimage mate-backgrounds plasma-workspace-wallpapers; do
  [ -d "$p" ] && continue
  apt-get download "$p"
  mkdir -p "$p"
  dpkg-deb -x "$p"_*.deb "$p"
done
