#!/usr/bin/env bash
# Feature extraction side by side: pellanor-extract and COLMAP's CPU
# extractor (`colmap feature_extractor --SiftExtraction.use_gpu 0`) on the
# same images with the same thread count and feature limit, each into a new
# COLMAP database, alternating, under /usr/bin/time -v: images per second
# (median of the rounds), peak memory, keypoints per image, and the share of
# each one's keypoints that the other also found (within 1.5 px).
#
# Usage: bench/extract_vs_colmap.sh IMAGE_DIR [options]
#   --extractor PATH   pellanor-extract binary (default build/pellanor-extract of this repo)
#   --threads N        threads of both (default: every core, nproc)
#   --max-features N   features per image of both (default 8000)
#   --rounds N         runs of each, alternating (default 3)
#   --work DIR         keep the databases and logs in DIR (default: a temporary
#                      directory, removed at the end)
#   -- ARGS            more options of pellanor-extract
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
usage() { sed -n '10,17p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[ $# -ge 1 ] || usage
images=$(cd "$1" && pwd)
shift
extractor=$here/build/pellanor-extract
threads=$(nproc)
max_features=8000
rounds=3
keep=""
while [ $# -gt 0 ]; do
  case $1 in
    --extractor) extractor=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --max-features) max_features=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --work) keep=$2; shift 2 ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
extra=("$@")
command -v colmap > /dev/null || { echo "colmap is not installed (apt-get install colmap)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (apt-get install time)" >&2; exit 1; }
[ -x "$extractor" ] || { echo "no pellanor-extract at $extractor" >&2; exit 1; }
evaluate=$here/tools/evaluate_reconstruction.py
if [ -n "$keep" ]; then
  mkdir -p "$keep"
  work=$(cd "$keep" && pwd)
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
(cd "$images" && ls -1 | grep -iE '\.(jpe?g|png|tiff?|bmp)$') > "$work/images.txt"
n=$(grep -c . "$work/images.txt")

run() {  # run TOOL ROUND: one extraction under /usr/bin/time; prints "seconds peak_kib"
  local tool=$1 round=$2 db=$work/$1_$2.db
  rm -f "$db"
  if [ "$tool" = pellanor ]; then
    /usr/bin/time -v -o "$work/$tool.$round.time" "$extractor" "$images" --colmap-database "$db" \
      --threads "$threads" --max-features "$max_features" ${extra[@]+"${extra[@]}"} > "$work/$tool.$round.log" 2>&1
  else
    /usr/bin/time -v -o "$work/$tool.$round.time" colmap feature_extractor --database_path "$db" \
      --image_path "$images" --image_list_path "$work/images.txt" --SiftExtraction.use_gpu 0 \
      --SiftExtraction.num_threads "$threads" --SiftExtraction.max_num_features "$max_features" \
      > "$work/$tool.$round.log" 2>&1
  fi || { echo "$tool failed; last lines of $work/$tool.$round.log:" >&2; tail -n 20 "$work/$tool.$round.log" >&2; exit 1; }
  awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; w = s}
              /Maximum resident set size/ {m = $2} END {print w, m}' "$work/$tool.$round.time"
}

declare -A times mem
for ((r = 1; r <= rounds; r++)); do
  for tool in pellanor colmap; do
    read -r t m < <(run $tool $r)
    times[$tool]="${times[$tool]:-} $t"
    [ "${mem[$tool]:-0}" -lt "$m" ] && mem[$tool]=$m
  done
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
tp=$(echo "${times[pellanor]}" | median)
tc=$(echo "${times[colmap]}" | median)
kp=$(python3 "$evaluate" database "$work/pellanor_1.db" | awk '$1 == "keypoints_mean" {print $2}')
kc=$(python3 "$evaluate" database "$work/colmap_1.db" | awk '$1 == "keypoints_mean" {print $2}')
read -r common_c common_p < <(python3 "$evaluate" common-keypoints "$work/colmap_1.db" "$work/pellanor_1.db" |
                              awk '{v[$1] = $2} END {print v["common_a_in_b"], v["common_b_in_a"]}')

echo "images $images: $n images, $threads threads, at most $max_features features, median of $rounds runs each"
printf "%-36s %14s %14s\n" "" pellanor-extract "COLMAP (CPU)"
printf "%-36s %14s %14s\n" "wall time (s)" "$tp" "$tc"
printf "%-36s %14.2f %14.2f\n" "images per second" "$(echo "$n / $tp" | bc -l)" "$(echo "$n / $tc" | bc -l)"
printf "%-36s %14.0f %14.0f\n" "peak memory (MiB)" "$(echo "${mem[pellanor]} / 1024" | bc -l)" "$(echo "${mem[colmap]} / 1024" | bc -l)"
printf "%-36s %14s %14s\n" "keypoints per image" "$kp" "$kc"
printf "%-36s %14s %14s\n" "found by the other too (1.5 px)" "$common_p" "$common_c"
printf "speed ratio (COLMAP time / pellanor-extract time): %.2f\n" "$(echo "$tc / $tp" | bc -l)"
[ -n "$keep" ] && echo "work files in $work"
exit 0
