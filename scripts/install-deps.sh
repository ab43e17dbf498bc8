#!/bin/sh
# Installs the Debian packages Pixelfund needs that are not there yet.
#   install-deps.sh          build and run
#   install-deps.sh test     also what the tests, benchmarks and fuzzers use
set -eu

RUN_PKGS="build-essential cmake ninja-build pkg-config
  libtsk-dev tcl8.6-dev tk8.6-dev libvips-dev libheif-dev libplist-dev
  libplist++-dev libssl-dev libblkid-dev libfontconfig-dev nlohmann-json3-dev util-linux libseccomp-dev
  libjpeg62-turbo-dev
  libgtest-dev libgmock-dev libbenchmark-dev"
TEST_PKGS="xvfb xauth x11-apps mtools dosfstools fdisk genisoimage imagemagick
  libheif-examples libvips-tools libjpeg-turbo-progs sleuthkit e2fsprogs ntfs-3g
  clang libclang-rt-14-dev tcllib fuse3 libfuse3-dev exfatprogs exfat-fuse"

pkgs=$RUN_PKGS
[ "${1:-}" = test ] && pkgs="$RUN_PKGS $TEST_PKGS"

missing=""
for p in $pkgs; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

echo "Installing:$missing"
if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
