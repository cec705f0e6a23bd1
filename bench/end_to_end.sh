#!/usr/bin/env bash
# Times whole command-line runs on the bundled sample and reports their peak memory.
# Usage: bench/end_to_end.sh [pellanor binary] [extra runs' arguments 3..15]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/pellanor}
shift || true
args=("$@")
[ ${#args[@]} -eq 0 ] && args=(20 10 5 0.7 0.01 0.6 5000 13 0 0 0 0 3)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

if [ -x /usr/bin/time ]; then
  /usr/bin/time -f "wall %e s, user %U s, peak RSS %M KiB" \
    "$bin" data/sample/list.txt "$out/matches.txt" "${args[@]}" > "$out/log" 2> "$out/time"
  tail -n 1 "$out/time"
else
  start=$(date +%s.%N)
  "$bin" data/sample/list.txt "$out/matches.txt" "${args[@]}" > "$out/log"
  echo "wall $(echo "$(date +%s.%N) - $start" | bc) s (install the Debian package 'time' for peak memory)"
fi
grep -E '^\[[0-9]+,[0-9]+\] [0-9]+ matches in' "$out/log"
