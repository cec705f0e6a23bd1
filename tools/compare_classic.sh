#!/usr/bin/env bash
# Runs two builds of the classic program on every image list below DATA_DIR,
# with and without the epipolar filter, and compares their console output
# (iidyn timings blanked), standard error, exit status and match files.
#
#   tools/compare_classic.sh OLD_PELLANOR NEW_PELLANOR DATA_DIR [DATA_DIR ...]
#
# Prints one line per run and exits 1 if any differs.
set -u
old=$(realpath "$1") new=$(realpath "$2"); shift 2
T=$(mktemp -d); trap 'rm -rf "$T"' EXIT
demo="20 5 5 0.7 0.001 0.6 5000 13"
status=0
run() {  # bin list args... -> fingerprint of everything the run leaves
  local bin=$1 list=$2; shift 2
  rm -rf "$T/run"; mkdir "$T/run"
  (cd "$T/run" && "$bin" "$list" m.txt "$@" >out 2>err; echo "rc=$?" >rc)
  sed -E 's/convergence time: [^ ]+ sec\./convergence time: T sec./' "$T/run/out" >"$T/run/out.blank"
  cat "$T/run/rc" "$T/run/out.blank" "$T/run/err" "$T/run/m.txt" 2>/dev/null | md5sum | cut -c1-32
}
for dir in "$@"; do
  while IFS= read -r list; do
    list=$(realpath "$list")
    for mode in plain filter; do
      if [ $mode = plain ]; then args="$demo 0 0 0 0 3"; else args="$demo 1 921.6 384 288 3"; fi
      # shellcheck disable=SC2086
      a=$(run "$old" "$list" $args); b=$(run "$new" "$list" $args)
      if [ "$a" = "$b" ]; then echo "same    $mode $list"; else echo "DIFFERS $mode $list"; status=1; fi
    done
  done < <(find "$(realpath "$dir")" -name list.txt | sort)
done
exit $status
