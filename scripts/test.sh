#!/usr/bin/env bash
# Builds everything, installs the packages only the tests need, and runs the
# whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
bash scripts/test-deps.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
