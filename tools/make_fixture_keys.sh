#!/usr/bin/env bash
# Makes the keypoint fixtures of the speed comparison: one real pair of the
# shared data (default Brussels, a building, two views), enlarged FACTOR
# times, with SIFT keypoints per image for each size (default 1000, 2000,
# 4000 and 8000), each size in OUT/<N>/ with A.key, B.key, the (enlarged)
# A.jpg and B.jpg, list.txt and gt.json (the ground truth moved to the
# enlarged pixels). Nothing of it is committed.
# Usage: tools/make_fixture_keys.sh [--factor F] [--contrast C] MAKE_KEYS_BIN DATA_DIR OUT [SET] [SIZES...]
# (MAKE_KEYS_BIN: build/src/growth/make_keys; DATA_DIR: the shared data folder)
#   --factor F    enlargement (default 2); 1 keeps the images as they are
#   --contrast C  SIFT contrast threshold (default 0.015); lower finds more
# The detector keeps the N strongest keypoints it finds; where it finds fewer
# the size gets fewer and a warning says so. Enlarging does not make many
# more: Brussels at factor 2 and 0.015 gives about 19,000, not 32,000. For
# 16000 and 32000 the full-resolution entry pair (3072 x 2048) at factor 1
# and contrast 0.004 has them (about 45,000 found per image):
#   tools/make_fixture_keys.sh --factor 1 --contrast 0.004 build/src/growth/make_keys DATA_DIR OUT entry16k 16000 32000
set -euo pipefail
factor=2
contrast=0.015
while [ $# -gt 0 ]; do
  case $1 in
    --factor) factor=$2; shift 2 ;;
    --contrast) contrast=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 3 ] || { sed -n '2,17p' "$0" >&2; exit 2; }
bin=$1
data=$2
out=$3
set_name=${4:-Brussels}
shift $(( $# < 4 ? $# : 4 ))
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1000 2000 4000 8000)
src="$data/$set_name"
same_size=$(awk -v f="$factor" 'BEGIN {print (f == 1) ? 1 : 0}')
for n in "${sizes[@]}"; do
  dir="$out/$n"
  mkdir -p "$dir"
  for im in A B; do
    if [ "$same_size" = 1 ]; then
      cat "$src/$im.jpg" > "$dir/$im.jpg"
      "$bin" "$src/$im.jpg" "$dir/$im.key" --features "$n" --contrast "$contrast"
    else
      "$bin" "$src/$im.jpg" "$dir/$im.key" --features "$n" --resize "$factor" --contrast "$contrast" --image "$dir/$im.jpg"
    fi
  done
  printf "A.jpg\nB.jpg\n" > "$dir/list.txt"
  python3 - "$src/gt.json" "$dir/gt.json" "$factor" <<'PY'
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
if "calib" in gt:  # focal length, principal point
    fl, cx, cy = gt["calib"]
    gt["calib"] = [fl * f, cx * f + o, cy * f + o]
json.dump(gt, open(sys.argv[2], "w"), indent=1)
PY
  na=$(head -n 1 "$dir/A.key" | cut -d' ' -f1)
  nb=$(head -n 1 "$dir/B.key" | cut -d' ' -f1)
  echo "$dir: $na and $nb keypoints"
  if [ "$na" -lt "$n" ] || [ "$nb" -lt "$n" ]; then
    echo "warning: $dir has fewer than $n keypoints; a larger --factor or a lower --contrast finds more" >&2
  fi
done
