#!/usr/bin/env bash
# Runs pellanor-match on every set of a data folder (each with list.txt and
# gt.json or pairs.json) and scores the matches: one line per pair with its
# matches, right matches and right share, and the seconds of the run.
# Usage: bench/quality_sets.sh PELLANOR_MATCH DATA_DIR [pellanor-match options...]
set -euo pipefail
bin=$1
data=$2
shift 2
here=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
printf "set\tpair\tmatches\tright\tshare\tseconds\n"
for dir in "$data"/*/; do
  set_name=$(basename "$dir")
  [ -f "$dir/list.txt" ] || continue
  start=$(date +%s.%N)
  "$bin" "$dir/list.txt" "$out/$set_name.txt" --threads 1 "$@" > /dev/null 2> "$out/$set_name.err" || true
  secs=$(echo "$(date +%s.%N) - $start" | bc)
  python3 "$here/tools/evaluate_matches.py" "$dir/list.txt" "$out/$set_name.txt" "$dir" | tail -n +2 |
    while IFS=$'\t' read -r pair scene kind matches right share; do
      printf "%s\t%s\t%s\t%s\t%s\t%.2f\n" "$set_name" "$pair" "$matches" "$right" "$share" "$secs"
    done
  rm -f "$out/$set_name.txt.journal"
done
