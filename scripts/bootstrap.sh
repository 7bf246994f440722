#!/usr/bin/env bash
# Installs the Debian packages that one command of this project needs, and
# nothing more:
#   scripts/bootstrap.sh programs   compiler, CMake, the programs' libraries
#   scripts/bootstrap.sh test       the above, GoogleTest and the page linter
#   scripts/bootstrap.sh fuzz       the tests' packages, clang and its fuzzer runtime
#   scripts/bootstrap.sh ci         what .ci/run needs
#   scripts/bootstrap.sh quality    what scripts/quality.sh needs
# Packages already installed are left alone; as a normal user apt-get is
# run through sudo.
set -euo pipefail

# One line per command: add a package to the line of the command that needs it.
programs_packages=(g++ cmake make pkgconf libhwy-dev libpng-dev libtiff-dev libjpeg62-turbo-dev)
test_packages=("${programs_packages[@]}" libgtest-dev mandoc groff-base python3-numpy imagemagick netpbm parallel python3-dev python3-pybind11 pybind11-dev python3-pytest python3-distributed)
fuzz_packages=("${test_packages[@]}" clang libclang-rt-14-dev)
ci_packages=("${fuzz_packages[@]}")
# The quality corpus's pictures come from packages that scripts/make_corpus.sh
# only downloads and unpacks (apt-get download), so they are not listed.
quality_packages=("${programs_packages[@]}" python3-numpy imagemagick netpbm)

case "${1:-}" in
  programs) wanted=("${programs_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  fuzz) wanted=("${fuzz_packages[@]}") ;;
  ci) wanted=("${ci_packages[@]}") ;;
  quality) wanted=("${quality_packages[@]}") ;;
  *)
    echo "Usage: $0 programs|test|fuzz|ci|quality" >&2
    exit 2
    ;;
esac

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "Not a Debian-like system: please make sure these are installed: ${wanted[*]}" >&2
  exit 0
fi

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo="sudo"; else
    echo "Please install ${missing[*]} (as root: apt-get install ${missing[*]})." >&2
    exit 1
  fi
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
