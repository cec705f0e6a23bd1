#!/usr/bin/env bash
# Builds the matcher and runs it on the bundled sample images, then draws the
# matches: open out/report/index.html in a browser.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
mkdir -p out
./build/pellanor data/sample/list.txt out/sample_matches.txt 20 5 5 0.7 0.001 0.6 5000 13 0 0 0 0 3
./build/pellanor-report data/sample/list.txt out/sample_matches.txt out/report
