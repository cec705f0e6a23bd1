#!/usr/bin/env bash
# Builds pellanor-match for MPI jobs into build-mpi/ (-DPELLANOR_MPI=ON, Open
# MPI from Debian) and runs the whole test suite there, the tests under the
# real mpirun included.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

missing=()
for p in libopenmpi-dev openmpi-bin; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y --no-install-recommends "${missing[@]}" ||
    { $sudo apt-get update && $sudo apt-get install -y --no-install-recommends "${missing[@]}"; }
fi

cmake -S . -B build-mpi -DCMAKE_BUILD_TYPE=Release -DPELLANOR_MPI=ON >/dev/null
cmake --build build-mpi -j "$(nproc)"
ctest --test-dir build-mpi --output-on-failure -j "$(nproc)"
