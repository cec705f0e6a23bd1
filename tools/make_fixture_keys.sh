#!/usr/bin/env bash
# Makes the keypoint fixtures of the speed comparison: one real pair (a
# building, two views) enlarged twice, with 1000, 2000, 4000 and 8000 SIFT
# keypoints per image, each size in OUT/<N>/ with A.key, B.key, the enlarged
# A.jpg and B.jpg, list.txt and gt.json (the ground truth moved to the
# enlarged pixels). Nothing of it is committed.
# Usage: tools/make_fixture_keys.sh MAKE_KEYS_BIN DATA_DIR OUT [SET] [SIZES...]
# (MAKE_KEYS_BIN: build/src/growth/make_keys; DATA_DIR: the shared data folder)
set -euo pipefail
bin=$1
data=$2
out=$3
set_name=${4:-Brussels}
shift $(( $# < 4 ? $# : 4 ))
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1000 2000 4000 8000)
factor=2
src="$data/$set_name"
for n in "${sizes[@]}"; do
  dir="$out/$n"
  mkdir -p "$dir"
  for im in A B; do
    "$bin" "$src/$im.jpg" "$dir/$im.key" --features "$n" --resize $factor --contrast 0.015 --image "$dir/$im.jpg"
  done
  printf "A.jpg\nB.jpg\n" > "$dir/list.txt"
  python3 - "$src/gt.json" "$dir/gt.json" $factor <<'PY'
import json, sys
gt = json.load(open(sys.argv[1]))
f = float(sys.argv[3])
# A pixel centre u of the original lands on f u + (f - 1) / 2 after resizing.
o = (f - 1) / 2
S = [[f, 0, o], [0, f, o], [0, 0, 1]]
Si = [[1 / f, 0, -o / f], [0, 1 / f, -o / f], [0, 0, 1]]
def mul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]
def tr(a):
    return [list(r) for r in zip(*a)]
M = gt["matrix"]
M = mul(mul(S, M), Si) if gt["type"] == "H" else mul(mul(tr(Si), M), Si)
gt["matrix"] = M
gt["image_size"] = [[int(round(w * f)), int(round(h * f))] for w, h in gt["image_size"]]
json.dump(gt, open(sys.argv[2], "w"), indent=1)
PY
  echo "$dir: $(head -n 1 "$dir/A.key" | cut -d' ' -f1) and $(head -n 1 "$dir/B.key" | cut -d' ' -f1) keypoints"
done
