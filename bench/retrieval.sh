#!/usr/bin/env bash
# Pair choice by retrieval beside the exhaustive run, on one machine.
#
#   bench/retrieval.sh DATA_DIR SFM_DIR [pellanor-match binary]
#
# Builds a mixed collection of several scenes: every set of DATA_DIR (each a
# folder with list.txt and key files) with three jittered, cropped variants
# of each image (one for the full-resolution sets, entry*), and the image
# sets of SFM_DIR (SFM_DIR/*/images) with one variant each
# (tools/make_retrieval_collection.py says how a variant is made). Then:
#  - matches every pair (the reference: a strong pair has >= 50 matches);
#  - chooses the pairs with --retrieve K --retrieve-only for several K and
#    prints the recall of the strong pairs (>= 50 and >= 200 matches), of all
#    and of the real ones alone (pairs of an image with its own variants left
#    out), with the share of all pairs and the time;
#  - matches the pairs of --retrieve 20 and prints the time and peak memory
#    beside the exhaustive run's, and whether each pair's matches are those of
#    the exhaustive run.
# With COLMAP=1 it also runs COLMAP's own retrieval on the same keypoints
# (feature_importer, vocab_tree_builder with its defaults, 65536 words, and
# vocab_tree_retriever for the 20 most similar images of each) and prints its
# recall and times beside ours (a few minutes more).
# With RETRIEVAL_SIZES (e.g. 1000,3000,10000) it then times training,
# indexing and querying on synthetic collections of that many images of 2000
# keypoints (jittered copies of the collection's original images), each size
# in a process of its own, with its peak memory (build/pellanor_bench).
# Threads: every core unless THREADS is set.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 DATA_DIR SFM_DIR [pellanor-match binary]" >&2; exit 2; }
data=$(cd "$1" && pwd)
sfm=$(cd "$2" && pwd)
cd "$(dirname "$0")/.."
bin=$(realpath "${3:-build/pellanor-match}")
threads=()
[ -z "${THREADS:-}" ] || threads=(--threads "$THREADS")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sets=()
for d in "$data"/*/; do
  [ -f "$d/list.txt" ] || continue
  case $(basename "$d") in entry*) sets+=("${d%/}:1") ;; *) sets+=("${d%/}:3") ;; esac
done
for d in "$sfm"/*/images; do [ -f "$d/list.txt" ] && sets+=("$d:1"); done
python3 tools/make_retrieval_collection.py mix "$work/mix" "${sets[@]}"
list=$work/mix/list.txt
echo "$(wc -l <"$list") images; pellanor-match ${threads[*]}"

# timed NAME CMD...: runs CMD with its standard error in $work/NAME.err and
# the time -v report in $work/NAME.time.
timed() {
  local name=$1; shift
  /usr/bin/time -v -o "$work/$name.time" "$@" 2>"$work/$name.err" >/dev/null
}
wall() { awk -F': ' '/Elapsed/ { n = split($2, t, ":"); s = 0; for (k = 1; k <= n; k++) s = s * 60 + t[k]; print s }' "$1"; }
peak() { awk '/Maximum resident/ { printf "%.0f MiB", $NF / 1024 }' "$1"; }

timed exhaustive "$bin" "$list" "$work/exhaustive.txt" "${threads[@]}"
files=()
printf '\n%-6s %9s %14s\n' K time_s peak_memory
for k in 5 10 15 20 25 30 40; do
  timed "k$k" "$bin" "$list" "$work/pairs_k$k.txt" --retrieve "$k" --retrieve-only "${threads[@]}"
  printf '%-6s %9.1f %14s\n' "$k" "$(wall "$work/k$k.time")" "$(peak "$work/k$k.time")"
  files+=("$work/pairs_k$k.txt")
done
echo
python3 tools/retrieval_recall.py "$list" "$work/exhaustive.txt" "${files[@]}"

timed retrieve20 "$bin" "$list" "$work/retrieve20.txt" --retrieve 20 "${threads[@]}"
python3 - tools "$work/exhaustive.txt" "$work/retrieve20.txt" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import evaluate_matches as ev  # noqa: E402
full, chosen = ev.read_matches(sys.argv[2]), ev.read_matches(sys.argv[3])
same = sum(1 for p, m in chosen.items() if full.get(p) == m)
print("\nmatches of the --retrieve 20 run: %d of %d pairs as in the exhaustive run; %d of %d matches"
      % (same, len(chosen), sum(len(m) for m in chosen.values()), sum(len(m) for m in full.values())))
PY
printf '\n%-22s %9s %14s %8s\n' run time_s peak_memory ratio
e=$(wall "$work/exhaustive.time")
for r in exhaustive retrieve20; do
  t=$(wall "$work/$r.time")
  printf '%-22s %9.1f %14s %8.3f\n' "$r" "$t" "$(peak "$work/$r.time")" "$(awk -v a="$t" -v b="$e" 'BEGIN { print a / b }')"
done
grep -h "retrieval of\|vocabulary of" "$work/retrieve20.err" || true

if [ "${COLMAP:-0}" = 1 ]; then
  command -v colmap >/dev/null || { echo "colmap is not installed (apt-get install colmap)" >&2; exit 1; }
  c=$work/colmap
  mkdir -p "$c/images" "$c/import"
  while read -r name image; do
    ln -s "$image" "$c/images/$name"
    # COLMAP's text keypoints: x y (pixel centres at .5) scale orientation, then the descriptor.
    awk 'NR == 1 {print $1, $2; next}
         {for (i = 1; i <= NF; i++) v[++n] = $i}
         n >= 132 {printf "%.6f %.6f %s %s", v[2] + 0.5, v[1] + 0.5, v[3], v[4];
                   for (i = 5; i <= 132; i++) printf " %s", v[i]; printf "\n"; n = 0}' \
      "$work/mix/${name%.*}.key" >"$c/import/$name.txt"
  done <"$work/mix/sources.txt"
  colmap feature_importer --database_path "$c/db.db" --image_path "$c/images" --import_path "$c/import" \
    >"$c/import.log" 2>&1 || { echo "colmap feature_importer failed, see $c/import.log" >&2; exit 1; }
  timed colmap_builder colmap vocab_tree_builder --database_path "$c/db.db" --vocab_tree_path "$c/tree.bin"
  /usr/bin/time -v -o "$work/colmap_retriever.time" colmap vocab_tree_retriever --database_path "$c/db.db" \
    --vocab_tree_path "$c/tree.bin" --num_images 21 >"$c/retrieved.txt" 2>"$work/colmap_retriever.err"
  # The 20 most similar images of each, itself left out, as a pair file.
  python3 - "$c/retrieved.txt" "$work/colmap_k20.txt" <<'PY'
import re, sys
query, pairs, found = None, set(), {}
for line in open(sys.argv[1]):
    m = re.match(r"Querying for image (\S+) \[", line)
    if m:
        query = m.group(1); found[query] = 0; continue
    m = re.match(r"\s+image_id=\d+, image_name=(\S+), score", line)
    if m and query and m.group(1) != query and found[query] < 20:
        found[query] += 1; pairs.add(tuple(sorted((query, m.group(1)))))
open(sys.argv[2], "w").write("".join("%s %s\n" % p for p in sorted(pairs)))
PY
  echo
  python3 tools/retrieval_recall.py "$list" "$work/exhaustive.txt" "$work/pairs_k20.txt" "$work/colmap_k20.txt"
  printf '\n%-34s %9s %14s\n' "K = 20" time_s peak_memory
  printf '%-34s %9.1f %14s\n' "pellanor-match --retrieve-only" "$(wall "$work/k20.time")" "$(peak "$work/k20.time")"
  printf '%-34s %9.1f %14s\n' "colmap vocab_tree_builder" "$(wall "$work/colmap_builder.time")" \
    "$(peak "$work/colmap_builder.time")"
  printf '%-34s %9.1f %14s\n' "colmap vocab_tree_retriever" "$(wall "$work/colmap_retriever.time")" \
    "$(peak "$work/colmap_retriever.time")"
fi

if [ -n "${RETRIEVAL_SIZES:-}" ]; then
  bench_bin=$(dirname "$bin")/pellanor_bench
  mkdir -p "$work/originals"
  grep -v '_v[0-9]*\.jpg$' "$list" | while read -r name; do
    ln -s "$work/mix/${name%.*}.key" "$work/originals/${name%.*}.key"; echo "$name"
  done >"$work/originals/list.txt"
  printf '\n%-8s %8s %9s %14s %8s %9s %10s %9s %14s\n' images threads train_s index_query_s query_s total_s \
    total_cpu_s words peak_memory
  for n in ${RETRIEVAL_SIZES//,/ }; do
    PELLANOR_RETRIEVAL_BENCH_LIST=$work/originals/list.txt PELLANOR_RETRIEVAL_BENCH_IMAGES=$n \
      PELLANOR_RETRIEVAL_BENCH_THREADS=${THREADS:-$(nproc)} \
      /usr/bin/time -v -o "$work/s$n.time" "$bench_bin" --benchmark_filter=RetrievalSynthetic \
      --benchmark_format=csv >"$work/s$n.csv" 2>/dev/null
    awk -F, -v n="$n" -v peak="$(peak "$work/s$n.time")" '{ gsub(/"/, "") }
      NR == 1 { for (k = 1; k <= NF; k++) col[$k] = k; next }
      /RetrievalSynthetic/ { printf "%-8s %8d %9.1f %14.1f %8.1f %9.1f %10.1f %9d %14s\n", n, $col["threads"],
        $col["train_s"], $col["index_query_s"], $col["query_s"], $col["train_s"] + $col["index_query_s"],
        $col["train_cpu_s"] + $col["index_query_cpu_s"], $col["words"], peak }' "$work/s$n.csv"
  done
fi
