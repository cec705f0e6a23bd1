#!/usr/bin/env bash
# Installs the Debian packages the build needs, and the ones named as
# arguments, if any are missing.
set -euo pipefail

packages=(cmake g++ make pkg-config liblapack-dev libblas-dev minpack-dev libboost-dev
          libgtest-dev libbenchmark-dev libstb-dev libsqlite3-dev libopencv-dev libexif-dev "$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get install -y --no-install-recommends "${missing[@]}" ||
  { $sudo apt-get update && $sudo apt-get install -y --no-install-recommends "${missing[@]}"; }
