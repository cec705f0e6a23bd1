#!/usr/bin/env bash
# Whole-scene check, Pellanor against COLMAP, from the photos: SIFT features
# of the scene's images by COLMAP's feature extractor and by pellanor-extract
# (one COLMAP database each), each matched once by pellanor-match and once by
# COLMAP's CPU exhaustive matcher (each step timed by /usr/bin/time -v for
# wall time and peak memory), each reconstructed by `colmap mapper`; the
# largest model of each is measured by tools/evaluate_reconstruction.py and
# all are printed side by side.
#
# Usage: bench/sfm_check.sh SCENE_DIR [options] [-- pellanor-match options]
#   --pellanor PATH     pellanor-match binary (default build/pellanor-match of this repo)
#   --extractor PATH    pellanor-extract binary (default build/pellanor-extract)
#   --features LIST     feature sources, comma-separated: colmap, pellanor (default both)
#   --extract-args ARGS more options of pellanor-extract, one string (e.g. "--root-sift on")
#   --threads N         threads of both matchers and of the mapper (default 15)
#   --max-features N    SIFT features per image (default 8000)
#   --extract-threads N threads of COLMAP's feature extractor (default 1: with more,
#                       COLMAP numbers the images in the order they finish, and
#                       both matchers' results depend on that numbering;
#                       pellanor-extract numbers them by name and uses --threads)
#   --work DIR          keep the databases, logs and models in DIR (default: a
#                       temporary directory, removed at the end)
#
# SCENE_DIR holds images/ (its *.jpg are used), optionally camera.json
# ({"model", "params", "refine_intrinsics"}: one camera for every image, given
# to COLMAP's feature extractor and set into pellanor-extract's database) and
# cameras.json (true poses: image name -> {"R" world to camera, "C" centre}),
# which adds the pose errors after a similarity alignment of the camera
# centres.
#
# Mapper intrinsics: with a camera.json whose "refine_intrinsics" is false the
# calibration is taken as known and bundle adjustment keeps focal length,
# principal point and extra parameters fixed; otherwise COLMAP's defaults
# (focal length and extra parameters refined). --Mapper.min_model_size 3 keeps
# small partial models, which COLMAP would otherwise drop (below 80 % of a
# small collection), so a matcher that registers only part of the scene still
# shows how much.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
usage() { sed -n '10,24p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[ $# -ge 1 ] || usage
scene=$1
shift
bin=$here/build/pellanor-match
extractor=$here/build/pellanor-extract
features=colmap,pellanor
extract_args=""
threads=15
max_features=8000
extract_threads=1
keep=""
while [ $# -gt 0 ]; do
  case $1 in
    --pellanor) bin=$2; shift 2 ;;
    --extractor) extractor=$2; shift 2 ;;
    --features) features=$2; shift 2 ;;
    --extract-args) extract_args=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --max-features) max_features=$2; shift 2 ;;
    --extract-threads) extract_threads=$2; shift 2 ;;
    --work) keep=$2; shift 2 ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
extra=("$@")
[ -d "$scene/images" ] || { echo "no images/ in $scene" >&2; exit 1; }
command -v colmap > /dev/null || { echo "colmap is not installed (apt-get install colmap)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (apt-get install time)" >&2; exit 1; }
[ -x "$bin" ] || { echo "no pellanor-match at $bin" >&2; exit 1; }
IFS=, read -r -a sources <<< "$features"
for f in "${sources[@]}"; do
  case $f in
    colmap) ;;
    pellanor) [ -x "$extractor" ] || { echo "no pellanor-extract at $extractor" >&2; exit 1; } ;;
    *) echo "unknown feature source $f (colmap, pellanor)" >&2; exit 2 ;;
  esac
done
evaluate=$here/tools/evaluate_reconstruction.py

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  work=$(cd "$keep" && pwd)
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
images=$(cd "$scene/images" && pwd)

declare -A stat
timed() {  # timed KEY LOG command...: runs it under /usr/bin/time -v, log in LOG.log; wall and mem into stat[KEY.*]
  local key=$1 name=$2
  shift 2
  local status=0
  /usr/bin/time -v -o "$work/$name.time" "$@" > "$work/$name.log" 2>&1 || status=$?
  if [ $status -ne 0 ]; then
    echo "$name failed (exit $status); last lines of $work/$name.log:" >&2
    tail -n 20 "$work/$name.log" >&2
    return $status
  fi
  local wall mem
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' "$work/$name.time")
  mem=$(awk -F': ' '/Maximum resident set size/ {printf "%.0f", $2 / 1024}' "$work/$name.time")
  stat[$key.wall]=$wall
  stat[$key.mem]=$mem
}

# 1. Features, one database per source.
(cd "$images" && ls -1 -- *.jpg) > "$work/images.txt"
camera_args=()
refine_args=()
if [ -f "$scene/camera.json" ]; then
  read -r model params refine < <(python3 -c '
import json, sys
c = json.load(open(sys.argv[1]))
print(c["model"], ",".join(repr(float(p)) for p in c["params"]), int(bool(c.get("refine_intrinsics", True))))
' "$scene/camera.json")
  camera_args=(--ImageReader.single_camera 1 --ImageReader.camera_model "$model" --ImageReader.camera_params "$params")
  if [ "$refine" = 0 ]; then
    refine_args=(--Mapper.ba_refine_focal_length 0 --Mapper.ba_refine_principal_point 0
                 --Mapper.ba_refine_extra_params 0)
  fi
fi
for f in "${sources[@]}"; do
  rm -f "$work/features_$f.db"
  if [ "$f" = colmap ]; then
    timed "$f.extract" "extract_$f" colmap feature_extractor --database_path "$work/features_$f.db" \
      --image_path "$images" --image_list_path "$work/images.txt" --SiftExtraction.max_num_features "$max_features" \
      --SiftExtraction.use_gpu 0 --SiftExtraction.num_threads "$extract_threads" ${camera_args[@]+"${camera_args[@]}"}
  else
    mkdir -p "$work/pellanor_images"
    while read -r name; do ln -sf "$images/$name" "$work/pellanor_images/$name"; done < "$work/images.txt"
    # shellcheck disable=SC2086
    timed "$f.extract" "extract_$f" "$extractor" "$work/pellanor_images" --colmap-database "$work/features_$f.db" \
      --max-features "$max_features" --threads "$threads" $extract_args
    [ -f "$scene/camera.json" ] && python3 "$evaluate" set-camera "$work/features_$f.db" "$scene/camera.json"
  fi
  python3 "$evaluate" database "$work/features_$f.db" > "$work/features_$f.stats"
  stat[$f.keypoints_mean]=$(awk '$1 == "keypoints_mean" {print $2}' "$work/features_$f.stats")
done

# 2. Matching, 3. reconstruction and measures, per feature source and matcher.
runs=()
for f in "${sources[@]}"; do
  for m in pellanor colmap; do
    r=${f}_$m
    runs+=("$r")
    cp "$work/features_$f.db" "$work/$r.db"
    if [ $m = pellanor ]; then
      timed "$r.match" "match_$r" "$bin" --colmap-database "$work/$r.db" --threads "$threads" ${extra[@]+"${extra[@]}"}
    else
      timed "$r.match" "match_$r" colmap exhaustive_matcher --database_path "$work/$r.db" --SiftMatching.use_gpu 0 \
        --SiftMatching.num_threads "$threads"
    fi
    python3 "$evaluate" database "$work/$r.db" > "$work/$r.db.stats"
    rm -rf "$work/sparse_$r" "$work/txt_$r"
    mkdir -p "$work/sparse_$r" "$work/txt_$r"
    timed "$r.mapper" "mapper_$r" colmap mapper --database_path "$work/$r.db" --image_path "$images" \
      --output_path "$work/sparse_$r" --Mapper.num_threads "$threads" --Mapper.min_model_size 3 \
      ${refine_args[@]+"${refine_args[@]}"}
    models=()
    for d in "$work/sparse_$r"/*/; do
      [ -d "$d" ] || continue
      k=$(basename "$d")
      mkdir -p "$work/txt_$r/$k"
      colmap model_converter --input_path "$d" --output_path "$work/txt_$r/$k" --output_type TXT \
        >> "$work/convert_$r.log" 2>&1
      models+=("$work/txt_$r/$k")
    done
    gt=()
    [ -f "$scene/cameras.json" ] && gt=(--gt "$scene/cameras.json")
    python3 "$evaluate" model ${models[@]+"${models[@]}"} ${gt[@]+"${gt[@]}"} > "$work/$r.model.stats"
    while read -r key value; do stat[$r.$key]=$value; done < <(cat "$work/$r.db.stats" "$work/$r.model.stats")
    stat[$r.extract.wall]=${stat[$f.extract.wall]}
    stat[$r.extract.mem]=${stat[$f.extract.mem]}
    stat[$r.keypoints_mean]=${stat[$f.keypoints_mean]}
  done
done

# 4. Report: one column per features + matcher.
echo "scene $scene: $(grep -c . "$work/images.txt") images, ${stat[${runs[0]}.pairs]} pairs, threads $threads (COLMAP's extractor: $extract_threads)"
[ ${#camera_args[@]} -gt 0 ] && echo "camera: $model $params ($([ ${#refine_args[@]} -gt 0 ] && echo fixed || echo refined) in bundle adjustment)"
printf "%-34s" "features + matcher"
for r in "${runs[@]}"; do printf " %17s" "${r/_/ + }"; done
echo
row() {  # row LABEL KEY
  printf "%-34s" "$1"
  for r in "${runs[@]}"; do printf " %17s" "${stat[$r.$2]:-n/a}"; done
  echo
}
row "extraction wall time (s)" extract.wall
row "extraction peak memory (MiB)" extract.mem
row "keypoints per image" keypoints_mean
row "matching wall time (s)" match.wall
row "matching peak memory (MiB)" match.mem
row "pairs with raw matches" match_pairs
row "raw matches" raw_matches
row "verified pairs" verified_pairs
row "inlier matches (verified)" inlier_matches
row "mapper wall time (s)" mapper.wall
row "models" models
row "registered images (largest model)" registered
row "3-D points" points
row "mean track length" track_length_mean
row "mean reprojection error (px)" reprojection_error_mean
row "focal length after mapping (px)" focal
if [ -f "$scene/cameras.json" ]; then
  row "images aligned to truth" aligned
  row "median rotation error (deg)" rotation_error_median_deg
  row "max rotation error (deg)" rotation_error_max_deg
  row "median position error" position_error_median
  row "max position error" position_error_max
fi
[ -n "$keep" ] && echo "work files in $work"
exit 0
