#!/usr/bin/env bash
# Builds the tools and matches the bundled sample images on every core, then
# draws the matches: open out/report/index.html in a browser.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
mkdir -p out
# The default preset, dense: the classic demo settings (20 5 5 0.7 0.001 0.6 5000 13,
# no filter), each pair verified against its two-view geometry and its groups grown.
./build/pellanor-match data/sample/list.txt out/sample_matches.txt --verbose --log out/sample.log
./build/pellanor-report data/sample/list.txt out/sample_matches.txt out/report --log out/sample.log
