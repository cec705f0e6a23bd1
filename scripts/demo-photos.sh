#!/usr/bin/env bash
# From photos to matches: builds the tools, extracts SIFT keypoints from the
# bundled sample's JPEGs (copied into out/photos/, so that the sample's own
# key files stay as they are), matches every pair on every core and draws
# the matches: open out/photos_report/index.html in a browser.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
mkdir -p out/photos
cp data/sample/*.jpg out/photos/
./build/pellanor-extract out/photos
./build/pellanor-match out/photos/list.txt out/photos_matches.txt --verbose --log out/photos.log
./build/pellanor-report out/photos/list.txt out/photos_matches.txt out/photos_report --log out/photos.log
