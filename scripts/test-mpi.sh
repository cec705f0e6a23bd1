#!/usr/bin/env bash
# Builds pellanor-match for MPI jobs into build-mpi/ (-DPELLANOR_MPI=ON, Open
# MPI from Debian) and runs the whole test suite there, the tests under the
# real mpirun included.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh libopenmpi-dev openmpi-bin

cmake -S . -B build-mpi -DCMAKE_BUILD_TYPE=Release -DPELLANOR_MPI=ON >/dev/null
cmake --build build-mpi -j "$(nproc)"
ctest --test-dir build-mpi --output-on-failure -j "$(nproc)"
