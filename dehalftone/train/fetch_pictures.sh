#!/usr/bin/env bash
# Fetches Debian packages that hold pictures and unpacks them into
# SCRATCH/<package>/ (only their picture files are used; nothing in them is
# run). Without PACKAGE arguments: the packages whose pictures train
# dehalftone's models; scripts/make_corpus.sh names those of the quality
# corpus.
#   fetch_pictures.sh SCRATCH [PACKAGE ...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 SCRATCH [PACKAGE ...]" >&2; exit 2; }
mkdir -p "$1"
cd "$1"
shift
packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(python3-skimage mate-backgrounds plasma-workspace-wallpapers)
for p in "${packages[@]}"; do
  [ -d "$p" ] && continue
  apt-get download "$p"
  mkdir -p "$p"
  dpkg-deb -x "$p"_*.deb "$p"
done
