#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (as root), only
# when one is missing, so a prepared machine starts at once. It takes no
# option or argument: anything but --help is refused (status 2).
set -euo pipefail
usage() { echo "usage: deps.sh   (installs the Debian packages the build and the tests need; no options)"; }
if [ $# -gt 0 ]; then
  if [ $# = 1 ] && { [ "$1" = --help ] || [ "$1" = -h ]; }; then usage; exit 0; fi
  echo "deps.sh: unknown option or argument '$1'" >&2
  usage >&2
  exit 2
fi
. "$(dirname "$0")/common.sh"
xelo_need_root deps.sh "the Debian packages it installs (apt-get)"
pkgs=(g++ clang libclang-rt-14-dev cmake ninja-build libgtest-dev libgmock-dev googletest libbenchmark-dev python3 util-linux python3-scipy gfortran python3-numpy python3-cvxopt octave g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386 rt-tests iproute2 nftables vde2 r-cran-quadprog)
# Debian's wine32, which runs the 32-bit Windows DLLs' tests, is an i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
