#!/bin/bash
# Installs the Debian packages the project builds, runs and tests with.
# Safe to run again: apt-get skips what is installed.
set -euo pipefail
packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libglib2.0-dev libasound2-dev libunwind-dev libjpeg-dev libopenh264-dev
  libsigc++-2.0-dev libxml2-dev libfreetype-dev libpng-dev zlib1g-dev libyuv-dev fonts-dejavu-core
  clang-14 libclang-rt-14-dev
  ffmpeg mediainfo sox alsa-utils libjpeg-turbo-progs tshark dosfstools
  iproute2 util-linux valgrind python3 python3-nmea2
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  # tshark asks whether non-root users may capture; the answer is no.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections || true
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
