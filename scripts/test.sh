#!/usr/bin/env bash
# Builds everything, installs the packages only the tests need, and runs the
# whole test suite, then the checks beyond it: the suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz targets over their
# seed corpora, the suite with a second LAPACK, and the suite of the MPI build
# (its tests under the real mpirun).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
bash scripts/test-deps.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
bash scripts/ci-extra.sh
bash scripts/test-mpi.sh
