#!/usr/bin/env bash
# Builds the fuzz targets (clang's libFuzzer, with AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs them.
#
#   fuzz/run.sh TARGET SECONDS   fuzz one target for SECONDS; TARGET is key_file,
#                                image_list, match_file, run_log, journal, pair_file,
#                                colmap_blobs, colmap_database or vocabulary_file. New
#                                inputs collect in build-fuzz/corpus/TARGET (the seeds
#                                in fuzz/corpus/ are only read); a crash is saved as
#                                build-fuzz/artifacts/TARGET-crash-<sha1>.
#   fuzz/run.sh replay           run every target once over each file of its seed
#                                corpus (a few seconds); fails on any finding.
#
# PELLANOR_FUZZ_BUILD names another build folder; extra arguments after
# SECONDS go to libFuzzer (e.g. -jobs=2 -workers=2).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${PELLANOR_FUZZ_BUILD:-build-fuzz}
targets=(key_file image_list match_file run_log journal pair_file colmap_blobs colmap_database vocabulary_file)

usage() { sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
[ $# -ge 1 ] || usage

if ! command -v clang++ >/dev/null 2>&1; then
  echo "Installing clang"
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y --no-install-recommends clang ||
    { $sudo apt-get update && $sudo apt-get install -y --no-install-recommends clang; }
fi
bash scripts/deps.sh

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPELLANOR_FUZZ=ON \
    -DPELLANOR_TESTS=OFF -DPELLANOR_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g" \
    >/dev/null
fi
jobs=${PELLANOR_FUZZ_BUILD_JOBS:-2}
# The journal, pair-file and database targets write a file per input: on a
# memory file system when there is one.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

case "$1" in
  replay)
    cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}" >/dev/null
    for t in "${targets[@]}"; do
      files=(fuzz/corpus/"$t"/*)
      "$build/fuzz/fuzz_$t" -rss_limit_mb=2048 -timeout=10 "${files[@]}" >"$build/replay-$t.log" 2>&1 ||
        { cat "$build/replay-$t.log"; echo "fuzz replay: $t FAILED"; exit 1; }
      echo "fuzz replay: $t, ${#files[@]} inputs, no finding"
    done
    ;;
  key_file | image_list | match_file | run_log | journal | pair_file | colmap_blobs | colmap_database | vocabulary_file)
    [ $# -ge 2 ] || usage
    t=$1 seconds=$2
    shift 2
    cmake --build "$build" -j "$jobs" --target "fuzz_$t" >/dev/null
    mkdir -p "$build/corpus/$t" "$build/artifacts"
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 -timeout=10 \
      -artifact_prefix="$build/artifacts/$t-" "$@" "$build/corpus/$t" "fuzz/corpus/$t"
    ;;
  *) usage ;;
esac
