#!/usr/bin/env bash
# Checks the module layering: no source includes a header of a module above
# its own. Prints each offending include and exits 1 if there is any.
#
#   tools/check_layering.sh [PROJECT_DIR]
set -u
cd "${1:-$(dirname "$0")/..}/src" || exit 2

# module name, its files, and the project headers they may include (regex on the include path)
status=0
check() {
  local module=$1 allowed=$2; shift 2
  local f inc
  for f in "$@"; do
    [ -f "$f" ] || continue
    while IFS= read -r inc; do
      if ! [[ $inc =~ $allowed ]]; then
        echo "$module: $f includes \"$inc\""
        status=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f")
  done
}

shopt -s nullglob
dynamics='^ostrel/[a-z_0-9]+\.h$'
geometry='^ostrel/([a-z_0-9]+|sfm/[a-z_0-9]+)\.h$'
io='^(ostrel/sfm/feature\.h|match_types\.h|descriptor_neighbours\.h|file_streams\.h|input_files\.h|match_file\.h|output_file\.h)$'
check dynamics "$dynamics" ostrel/*.h ostrel/*.cpp
check geometry "$geometry|^sfm_internal\.h$|^lapack\.h$" ostrel/sfm/*.h ostrel/sfm/*.cpp
check io "$io" match_types.h descriptor_neighbours.h file_streams.* input_files.* match_file.* output_file.*
# Growth and verification sit on the geometry and the shared types, not on the matcher's internals.
check growth "$geometry|^match_types\.h$|^descriptor_neighbours\.h$|^growth/[a-z_0-9]+\.h$" growth/*
# The report uses the file formats and its own headers, never the matcher.
report_own="^($(cd report && ls *.h | sed 's/\./\\./' | paste -sd'|'))\$"
check report "$io|$report_own" report/*
# The COLMAP database module likewise: the file formats and its own headers.
colmap_own="^($(cd colmap && ls *.h | sed 's/\./\\./' | paste -sd'|'))\$"
check colmap "$io|$colmap_own" colmap/*
[ $status -eq 0 ] && echo "module layering holds"
exit $status
