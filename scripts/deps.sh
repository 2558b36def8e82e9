#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs; quiet and quick when they
# are all present already.
set -euo pipefail

packages=(cmake make g++ clang pkg-config binutils
          libopencv-dev libeigen3-dev libcminpack-dev
          libgtest-dev libgmock-dev libbenchmark-dev
          opencv-data python-matplotlib-data nlohmann-json3-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
