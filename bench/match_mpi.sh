#!/usr/bin/env bash
# Times pellanor-match across MPI ranks on every image of a data folder (the
# images of each subfolder's list.txt, all in one list): ranks x threads =
# 2x1, 4x1, 2x4, 4x2 beside one process of 1, 2, 4 and 8 threads (a plain run
# without mpirun). Reports the wall time, the speed-up over one thread, the
# time of one process with as many threads in all over this one, the share
# of its time rank 0 spent writing and handing out work, the peak memory of
# rank 0 and of the other ranks, and whether each run wrote the same file as
# the one-thread run.
#
#   bench/match_mpi.sh DATA_DIR [pellanor-match binary of an MPI build] [more pellanor-match options]
#
# Ranks are not bound to cores (--bind-to none), as a one-process run is not.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 DATA_DIR [pellanor-match binary] [options]" >&2; exit 2; }
data=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
bin=$(realpath "${2:-build-mpi/pellanor-match}")
shift $(( $# >= 2 ? 2 : 1 ))
extra=("$@")
mpirun_opts=(--oversubscribe --bind-to none)
[ "$(id -u)" -ne 0 ] || mpirun_opts+=(--allow-run-as-root)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. bench/collection_list.sh
collection_list "$data" "$work"
echo "$(wc -l <"$work/list.txt") images; pellanor-match ${extra[*]}"

printf '%-13s %8s %9s %13s %12s %13s %13s  %s\n' ranks×threads wall_s speed-up vs_1_process rank0_share \
  rank0_memory other_memory same_file
base=""
declare -A one_process
for config in 1x1 1x2 1x4 1x8 2x1 4x1 2x4 4x2; do
  ranks=${config%x*}
  threads=${config#*x}
  out="$work/matches_$config.txt"
  err="$work/err_$config"
  cmd=("$bin" "$work/list.txt" "$out" --threads "$threads" "${extra[@]}")
  [ "$ranks" -eq 1 ] || cmd=(mpirun "${mpirun_opts[@]}" -np "$ranks" "${cmd[@]}")
  start=$(date +%s.%N)
  "${cmd[@]}" 2>"$err"
  wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
  [ -n "$base" ] || base=$wall
  [ "$ranks" -ne 1 ] || one_process[$threads]=$wall
  same_threads=${one_process[$((ranks * threads))]:-}
  share=$(sed -nE 's/.*rank 0 spent .* \(([0-9.]+) %\) writing.*/\1 %/p' "$err")
  peak=$(sed -nE 's/.*peak memory ([0-9.]+ [KMGT]iB); matches saved.*/\1/p' "$err")
  other=$(sed -nE 's/.*peak memory of the other ranks ([0-9.]+ [KMGT]iB).*/\1/p' "$err")
  same=yes
  cmp -s "$out" "$work/matches_1x1.txt" || same=NO
  printf '%-13s %8.1f %9.2f %13s %12s %13s %13s  %s\n' "$config" "$wall" \
    "$(awk -v a="$base" -v b="$wall" 'BEGIN { print a / b }')" \
    "$([ -z "$same_threads" ] || awk -v a="$same_threads" -v b="$wall" 'BEGIN { printf "%.2f", a / b }')" \
    "${share:--}" "$peak" "${other:--}" "$same"
done
grep -h "pairs (" "$work/err_1x1" | tail -n 1
