#!/usr/bin/env bash
# Side by side on one core: pellanor-match --threads 1 against COLMAP's CPU
# exhaustive matcher (with its geometric verification), whole processes, on
# the same key files, imported into COLMAP by its feature importer.
# DATA_DIR holds one folder per keypoint count (as tools/make_fixture_keys.sh
# makes them): A.jpg, B.jpg, A.key, B.key, list.txt and gt.json.
# Prints per size the medians of REPEAT runs, the ratio, the matches and, for
# Pellanor, the right share; then the growth exponents fitted over the sizes.
# Usage: bench/vs_colmap.sh DATA_DIR [PELLANOR_MATCH] [REPEAT] [CORE] [-- pellanor-match options]
set -euo pipefail
data=$1
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${2:-$here/build/pellanor-match}
repeat=${3:-3}
core=${4:-2}
shift $(( $# < 4 ? $# : 4 ))
[ "${1:-}" = "--" ] && shift
extra=("$@")
command -v colmap > /dev/null || { echo "colmap is not installed (apt-get install colmap)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# COLMAP's import text: "n 128", then "x y scale orientation d1 .. d128" per
# keypoint; COLMAP puts the first pixel's centre at (0.5, 0.5).
to_colmap_text() {
  awk 'NR == 1 {print $1, $2; next}
       {for (i = 1; i <= NF; i++) v[++n] = $i}
       n >= 132 {printf "%.6f %.6f %s %s", v[2] + 0.5, v[1] + 0.5, v[3], v[4];
                 for (i = 5; i <= 132; i++) printf " %s", v[i]; printf "\n"; n = 0}' "$1"
}

printf "%-6s %12s %12s %8s %10s %8s %10s %9s\n" keys pellanor_s colmap_s ratio p_matches p_right p_share c_verified
sizes=()
for dir in "$data"/*/; do
  n=$(basename "$dir")
  [ -f "$dir/list.txt" ] || continue
  sizes+=("$n")
done
IFS=$'\n' sizes=($(printf "%s\n" "${sizes[@]}" | sort -n)); unset IFS
fit_input=""
for n in "${sizes[@]}"; do
  dir="$data/$n"
  w="$work/$n"
  mkdir -p "$w/images" "$w/import"
  cp "$dir/A.jpg" "$dir/B.jpg" "$w/images/"
  to_colmap_text "$dir/A.key" > "$w/import/A.jpg.txt"
  to_colmap_text "$dir/B.key" > "$w/import/B.jpg.txt"
  colmap feature_importer --database_path "$w/base.db" --image_path "$w/images" --import_path "$w/import" \
    > "$w/import.log" 2>&1
  p_times=(); c_times=()
  for r in $(seq "$repeat"); do
    rm -f "$w/m.txt" "$w/m.txt.journal"
    t0=$(now)
    taskset -c "$core" "$bin" "$dir/list.txt" "$w/m.txt" --threads 1 ${extra[@]+"${extra[@]}"} > /dev/null 2>&1
    t1=$(now)
    p_times+=("$(echo "$t1 - $t0" | bc)")
    cp "$w/base.db" "$w/run.db"
    t0=$(now)
    taskset -c "$core" colmap exhaustive_matcher --database_path "$w/run.db" --SiftMatching.num_threads 1 \
      --SiftMatching.use_gpu 0 > "$w/colmap.log" 2>&1
    t1=$(now)
    c_times+=("$(echo "$t1 - $t0" | bc)")
  done
  p=$(printf "%s\n" "${p_times[@]}" | median)
  c=$(printf "%s\n" "${c_times[@]}" | median)
  score=$(python3 "$here/tools/evaluate_matches.py" "$dir/list.txt" "$w/m.txt" "$dir" | tail -n 1)
  pm=$(echo "$score" | cut -f4); pr=$(echo "$score" | cut -f5); ps=$(echo "$score" | cut -f6)
  cv=$(python3 -c "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); r=c.execute('select rows from two_view_geometries').fetchall(); print(r[0][0] if r else 0)" "$w/run.db")
  printf "%-6s %12.3f %12.3f %8.2f %10s %8s %10s %9s\n" "$n" "$p" "$c" "$(echo "$p / $c" | bc -l)" "$pm" "$pr" "$ps" "$cv"
  fit_input+="$n $p $c"$'\n'
done
# Least-squares slope of log(time) over log(keypoints).
printf "%s" "$fit_input" | awk '
  {x = log($1); sx += x; sxx += x * x; for (k = 2; k <= 3; k++) {y = log($k); sy[k] += y; sxy[k] += x * y}; n++}
  END {if (n < 2) exit; d = n * sxx - sx * sx;
       printf "growth exponent (time ~ keys^e): pellanor %.2f, colmap %.2f\n",
              (n * sxy[2] - sx * sy[2]) / d, (n * sxy[3] - sx * sy[3]) / d}'
