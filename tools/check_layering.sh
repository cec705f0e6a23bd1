#!/usr/bin/env bash
# Checks the module layering: every source sits in a module folder of src/,
# and no source includes a header of a module that its own may not use.
# Prints each offence and exits 1 if there is any.
#
#   tools/check_layering.sh [PROJECT_DIR]
set -u
cd "${1:-$(dirname "$0")/..}/src" || exit 2
shopt -s nullglob

# module folder, and the headers (a regex on the include path) its files may include
declare -A may_include=(
  [ostrel]='^ostrel/[a-z_0-9]+\.h$'
  [ostrel/sfm]='^ostrel/([a-z_0-9]+|sfm/[a-z_0-9]+)\.h$'
  [io]='^(ostrel/sfm/feature\.h|io/[a-z_0-9]+\.h)$'
  [colmap]='^(io|colmap)/[a-z_0-9]+\.h$'
  [report]='^(io|report)/[a-z_0-9]+\.h$'
  [matcher]='^(ostrel|ostrel/sfm|io|matcher)/[a-z_0-9]+\.h$'
  # Growth and verification sit on the geometry and the shared types, not on the matcher's internals.
  [growth]='^(ostrel/[a-z_0-9]+|ostrel/sfm/[a-z_0-9]+|io/match_types|io/descriptor_neighbours|growth/[a-z_0-9]+)\.h$'
  # Retrieval sits on the file formats alone; the collection tool uses it.
  [retrieval]='^(io|retrieval)/[a-z_0-9]+\.h$'
  [classic]='^(ostrel|ostrel/sfm|io|matcher|classic)/[a-z_0-9]+\.h$'
  # One pair knows nothing of collections; the collection tool uses everything below it.
  [collection]='^(ostrel|ostrel/sfm|io|matcher|growth|colmap|retrieval|collection)/[a-z_0-9]+\.h$|^report/image_size\.h$'
  # The extractor writes the file formats and COLMAP databases; of the collection
  # tool it takes only its run support: what the machine offers, the interrupts
  # and the progress line's durations.
  [extract]='^(ostrel/message_sink|io/[a-z_0-9]+|colmap/[a-z_0-9]+|collection/(system_resources|interrupts|progress_display)|extract/[a-z_0-9]+)\.h$'
)

status=0
for f in *.h *.cpp; do
  echo "src/$f: outside every module folder"
  status=1
done
for module in "${!may_include[@]}"; do
  allowed=${may_include[$module]}
  for f in "$module"/*.h "$module"/*.cpp; do
    while IFS= read -r inc; do
      if ! [[ $inc =~ $allowed ]]; then
        echo "$module: $f includes \"$inc\""
        status=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f")
  done
done
for d in */ */*/; do
  d=${d%/}
  [ -n "${may_include[$d]+set}" ] || { compgen -G "$d/*.[hc]*" >/dev/null && { echo "src/$d: a folder with sources but no layering rule"; status=1; }; }
done
[ $status -eq 0 ] && echo "module layering holds"
exit $status
