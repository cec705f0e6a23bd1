#!/usr/bin/env bash
# Times pellanor-match on every image of a data folder (the images of each
# subfolder's list.txt, all in one list) with 1, 2, 4 and 8 threads and with
# the default of every core; reports the speed-up over one thread, the peak
# memory, and whether every run wrote the same file as the one-thread run.
#
#   bench/match_threads.sh DATA_DIR [pellanor-match binary] [more pellanor-match options]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 DATA_DIR [pellanor-match binary] [options]" >&2; exit 2; }
data=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
bin=$(realpath "${2:-build/pellanor-match}")
shift $(( $# >= 2 ? 2 : 1 ))
extra=("$@")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. bench/collection_list.sh
collection_list "$data" "$work"
echo "$(wc -l <"$work/list.txt") images; pellanor-match ${extra[*]}"

printf '%-9s %8s %9s %11s %12s  %s\n' threads wall_s speed-up per_thread peak_memory same_file
base=""
for t in 1 2 4 8 all; do
  args=()
  [ "$t" = all ] || args=(--threads "$t")
  out="$work/matches_$t.txt"
  start=$(date +%s.%N)
  "$bin" "$work/list.txt" "$out" "${args[@]}" "${extra[@]}" 2>"$work/err_$t"
  wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
  n=$(sed -nE '1s/.* ([0-9]+) threads?,.*/\1/p' "$work/err_$t")
  peak=$(sed -nE 's/.*peak memory ([0-9.]+ [KMGT]iB).*/\1/p' "$work/err_$t" | tail -n 1)
  [ -n "$base" ] || base=$wall
  same=yes
  cmp -s "$out" "$work/matches_1.txt" || same=NO
  speedup=$(awk -v a="$base" -v b="$wall" 'BEGIN { print a / b }')
  printf '%-9s %8.1f %9.2f %11.2f %12s  %s\n' "$t ($n)" "$wall" "$speedup" \
    "$(awk -v s="$speedup" -v n="$n" 'BEGIN { print s / n }')" "$peak" "$same"
done
grep -h "pairs (" "$work/err_1" | tail -n 1
