#!/usr/bin/env bash
# Side by side on one core: pellanor-match --threads 1 against COLMAP's CPU
# exhaustive matcher (with its geometric verification), whole processes, on
# the same key files, imported into COLMAP by its feature importer.
#
# Usage: bench/vs_colmap.sh [--repeat N] [--core C] [--bin PATH] [--budget S] DIR... [-- pellanor-match options]
#   DIR         a pair folder (list.txt naming A.jpg and B.jpg, A.key, B.key,
#               A.jpg, B.jpg, gt.json), or a folder whose subfolders are pair
#               folders (as tools/make_fixture_keys.sh makes them); any number
#   --repeat N  runs per folder, medians reported (default 3)
#   --core C    the core both programs are pinned to (default 2)
#   --bin PATH  the pellanor-match to run (default build/pellanor-match)
#   --budget S  a folder whose first run took more than S seconds (either
#               program) gets no further runs (default: no limit)
# The older form bench/vs_colmap.sh DATA_DIR [PELLANOR_MATCH] [REPEAT] [CORE]
# [-- options] still works.
#
# Prints one line per folder, in the order of the keypoint count of A.key
# (the label is the folder's name): the runs, the median wall times and their
# ratio, the peak memory (largest maximum resident set over the runs, MiB) of
# both and its ratio, Pellanor's matches, right matches and right share, and
# COLMAP's verified inlier matches (its database's two_view_geometries), right
# matches and right share, scored as tools/evaluate_matches.py scores them
# against the folder's gt.json. Then the growth exponents of time and memory
# fitted over the keypoint counts of A.key.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$here/build/pellanor-match
repeat=3
core=2
budget=""
dirs=()
while [ $# -gt 0 ]; do
  case $1 in
    --repeat) repeat=$2; shift 2 ;;
    --core) core=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --budget) budget=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "unknown option $1 (pellanor-match options go after --)" >&2; exit 2 ;;
    *) dirs+=("$1"); shift ;;
  esac
done
extra=("$@")
# The older positional form: DATA_DIR PELLANOR_MATCH [REPEAT] [CORE].
if [ ${#dirs[@]} -ge 2 ] && [ ! -d "${dirs[1]}" ] && [ -f "${dirs[1]}" ]; then
  bin=${dirs[1]}
  [ ${#dirs[@]} -ge 3 ] && repeat=${dirs[2]}
  [ ${#dirs[@]} -ge 4 ] && core=${dirs[3]}
  dirs=("${dirs[0]}")
fi
[ ${#dirs[@]} -gt 0 ] || { sed -n '6,16p' "$0" >&2; exit 2; }
command -v colmap > /dev/null || { echo "colmap is not installed (apt-get install colmap)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (apt-get install time)" >&2; exit 1; }
[ -x "$bin" ] || { echo "$bin: no such program" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

is_pair() {
  local f
  for f in list.txt A.key B.key A.jpg B.jpg gt.json; do [ -f "$1/$f" ] || return 1; done
}
# "count<TAB>label<TAB>path" per pair folder.
folders=""
for d in "${dirs[@]}"; do
  d=${d%/}
  if is_pair "$d"; then
    found=("$d")
  else
    found=()
    for s in "$d"/*/; do is_pair "${s%/}" && found+=("${s%/}"); done
    [ ${#found[@]} -gt 0 ] || { echo "$d: neither a pair folder nor a folder of them" >&2; exit 1; }
  fi
  for f in "${found[@]}"; do
    folders+="$(head -n 1 "$f/A.key" | awk '{print $1}')"$'\t'"$(basename "$f")"$'\t'"$f"$'\n'
  done
done
folders=$(printf "%s" "$folders" | sort -t $'\t' -k1,1n -k2,2)

now() { date +%s.%N; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# Maximum resident set in KiB, the last line /usr/bin/time -f %M wrote.
peak_kib() { tail -n 1 "$1"; }

# COLMAP's import text: "n 128", then "x y scale orientation d1 .. d128" per
# keypoint; COLMAP puts the first pixel's centre at (0.5, 0.5).
to_colmap_text() {
  awk 'NR == 1 {print $1, $2; next}
       {for (i = 1; i <= NF; i++) v[++n] = $i}
       n >= 132 {printf "%.6f %.6f %s %s", v[2] + 0.5, v[1] + 0.5, v[3], v[4];
                 for (i = 5; i <= 132; i++) printf " %s", v[i]; printf "\n"; n = 0}' "$1"
}

# Scores Pellanor's match file and COLMAP's verified matches alike; prints
# "p_matches p_right p_share c_verified c_right c_share".
score() {
  python3 - "$here/tools" "$@" <<'PY'
import sqlite3
import sys
from array import array

sys.path.insert(0, sys.argv[1])
import evaluate_matches as ev  # noqa: E402

list_path, match_path, db_path, data_dir = sys.argv[2:6]
with open(list_path) as f:
    order = f.read().split()
positions = [ev.read_positions(ev.key_path(list_path, t)) for t in order]
truth = ev.load_truth(data_dir)


def counts(pairs):
    """(matches, right) over {(i, j): [(first, second)]}, i and j list positions."""
    total = right = 0
    for (i, j), ms in pairs.items():
        total += len(ms)
        if (i, j) in truth:
            right += ev.count_right(truth[(i, j)], positions[i], positions[j], ms)
    return total, right


def colmap_pairs(path):
    """COLMAP's verified inlier matches: pair_id = id1 * 2147483647 + id2 with
    id1 < id2, data rows x 2 uint32 keypoint indices (the key-file order, which
    the importer keeps); images put in list order by their names."""
    db = sqlite3.connect(path)
    at = {image_id: order.index(name) for image_id, name in db.execute("select image_id, name from images")}
    pairs = {}
    for pair_id, rows, cols, data in db.execute("select pair_id, rows, cols, data from two_view_geometries"):
        id2 = pair_id % 2147483647
        id1 = (pair_id - id2) // 2147483647
        idx = array("I")
        if rows and data:
            idx.frombytes(data)
            if sys.byteorder != "little":
                idx.byteswap()
        ms = [(idx[cols * r], idx[cols * r + 1]) for r in range(rows or 0)]
        i, j = at[id1], at[id2]
        if i > j:
            i, j, ms = j, i, [(b, a) for a, b in ms]
        pairs[(i, j)] = ms
    return pairs


def share(right, total):
    return "%.3f" % (right / total) if total else "-"


pm, pr = counts(ev.read_matches(match_path))
cm, cr = counts(colmap_pairs(db_path))
print(pm, pr, share(pr, pm), cm, cr, share(cr, cm))
PY
}

printf "%-10s %6s %4s %11s %10s %6s %8s %8s %7s %9s %8s %7s %10s %8s %7s\n" set keys runs pellanor_s colmap_s ratio \
  p_MiB c_MiB m_ratio p_matches p_right p_share c_verified c_right c_share
fit_input=""
k=0
while IFS=$'\t' read -r count label dir <&3; do
  k=$((k + 1))
  w="$work/$k"
  mkdir -p "$w/images" "$w/import"
  cp "$dir/A.jpg" "$dir/B.jpg" "$w/images/"
  to_colmap_text "$dir/A.key" > "$w/import/A.jpg.txt"
  to_colmap_text "$dir/B.key" > "$w/import/B.jpg.txt"
  colmap feature_importer --database_path "$w/base.db" --image_path "$w/images" --import_path "$w/import" \
    > "$w/import.log" 2>&1 || { echo "$dir: colmap feature_importer failed, see:" >&2; tail "$w/import.log" >&2; exit 1; }
  p_times=(); c_times=(); p_kib=0; c_kib=0; runs=0
  for r in $(seq "$repeat"); do
    rm -f "$w/m.txt" "$w/m.txt.journal"
    t0=$(now)
    /usr/bin/time -f %M -o "$w/p.mem" taskset -c "$core" "$bin" "$dir/list.txt" "$w/m.txt" --threads 1 \
      ${extra[@]+"${extra[@]}"} > /dev/null 2> "$w/p.log" \
      || { echo "$dir: pellanor-match failed, see:" >&2; tail "$w/p.log" >&2; exit 1; }
    t1=$(now)
    p_times+=("$(echo "$t1 - $t0" | bc)")
    cp "$w/base.db" "$w/run.db"
    t0=$(now)
    /usr/bin/time -f %M -o "$w/c.mem" taskset -c "$core" colmap exhaustive_matcher --database_path "$w/run.db" \
      --SiftMatching.num_threads 1 --SiftMatching.use_gpu 0 > "$w/colmap.log" 2>&1 \
      || { echo "$dir: colmap exhaustive_matcher failed, see:" >&2; tail "$w/colmap.log" >&2; exit 1; }
    t1=$(now)
    c_times+=("$(echo "$t1 - $t0" | bc)")
    p_kib=$(( $(peak_kib "$w/p.mem") > p_kib ? $(peak_kib "$w/p.mem") : p_kib ))
    c_kib=$(( $(peak_kib "$w/c.mem") > c_kib ? $(peak_kib "$w/c.mem") : c_kib ))
    runs=$r
    if [ -n "$budget" ] && [ "$r" = 1 ] && [ "$(echo "${p_times[0]} > $budget || ${c_times[0]} > $budget" | bc)" = 1 ]; then
      break
    fi
  done
  p=$(printf "%s\n" "${p_times[@]}" | median)
  c=$(printf "%s\n" "${c_times[@]}" | median)
  read -r pm pr ps cv cr cs < <(score "$dir/list.txt" "$w/m.txt" "$w/run.db" "$dir")
  pmib=$(echo "$p_kib / 1024" | bc -l); cmib=$(echo "$c_kib / 1024" | bc -l)
  printf "%-10s %6s %4s %11.3f %10.3f %6.2f %8.1f %8.1f %7.2f %9s %8s %7s %10s %8s %7s\n" "$label" "$count" "$runs" \
    "$p" "$c" "$(echo "$p / $c" | bc -l)" "$pmib" "$cmib" "$(echo "$pmib / $cmib" | bc -l)" \
    "$pm" "$pr" "$ps" "$cv" "$cr" "$cs"
  fit_input+="$count $p $c $pmib $cmib"$'\n'
done 3<<< "$folders"
# Least-squares slopes of log(time) and log(memory) over log(keypoints).
printf "%s" "$fit_input" | awk '
  {x = log($1); sx += x; sxx += x * x; for (k = 2; k <= 5; k++) {y = log($k); sy[k] += y; sxy[k] += x * y}; n++}
  END {d = n * sxx - sx * sx; if (n < 2 || d <= 1e-12) exit;
       for (k = 2; k <= 5; k++) e[k] = (n * sxy[k] - sx * sy[k]) / d;
       printf "growth exponent (time ~ keys^e): pellanor %.2f, colmap %.2f\n", e[2], e[3];
       printf "growth exponent (peak memory ~ keys^e): pellanor %.2f, colmap %.2f\n", e[4], e[5]}'
