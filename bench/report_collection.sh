#!/usr/bin/env bash
# Times pellanor-report on a synthetic collection of N images (default 1000):
# every image has 2000 keypoints (8-value descriptors, so that the report's
# own work shows rather than the reading of descriptors), each is verified
# with the next 10 images of a ring (F, E and H in turn, 50 to 400 matches of
# which a fifth grown), and every other pair was refused, as pellanor-match
# writes them: a block per pair in the match file, a verdict and a summary
# line per pair in the log. Reports wall time, peak memory and output size
# with the log and without it, and, when chromium is installed, the time
# headless Chromium takes to load, draw and screenshot the index page. A
# second pellanor-report binary (an earlier build) is timed beside it on the
# same files.
#
#   bench/report_collection.sh [N] [pellanor-report binary] [other pellanor-report]
set -euo pipefail
n=${1:-1000}
cd "$(dirname "$0")/.."
bin=$(realpath "${2:-build/pellanor-report}")
other=${3:+$(realpath "$3")}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$n" "$work" <<'EOF'
import random, sys
n, work = int(sys.argv[1]), sys.argv[2]
rng = random.Random(1)
kp = 2000
with open(f"{work}/list.txt", "w") as lst:
    for i in range(n):
        lst.write(f"img{i:04d}.jpg\n")
        with open(f"{work}/img{i:04d}.key", "w") as f:
            f.write(f"{kp} 8\n")
            for k in range(kp):
                f.write(f"{rng.uniform(0, 2000):.2f} {rng.uniform(0, 3000):.2f} 2.0 0.5\n 1 2 3 4 5 6 7 8\n")
models = ["a fundamental matrix", "an essential matrix", "a homography"]
with open(f"{work}/matches.txt", "w") as m, open(f"{work}/run.log", "w") as log:
    for i in range(n):
        for j in range(i + 1, n):
            ring = min(j - i, n - (j - i))
            if ring <= 10:
                total = rng.randint(50, 400)
                grown = total // 5
                group = total - grown
                m.write(f"{i} {j}\n{total}\n")
                m.writelines(f"{rng.randrange(kp)} {rng.randrange(kp)}\n" for _ in range(total))
                log.write(f"Pair verification: verified by {models[(i + j) % 3]}: {group} of {group + 3} "
                          f"group matches agree, {grown} grown\n[{i},{j}] {total} matches in 4 groups\n\n")
            else:
                g = rng.randrange(15)
                m.write(f"{i} {j}\n0\n")
                log.write(f"Pair verification: refused: only {g} group matches (fewer than 15)\n"
                          f"[{i},{j}] 0 matches in 1 groups\n\n")
EOF
echo "$n images, $(( n * (n - 1) / 2 )) pairs; match file $(du -h "$work/matches.txt" | cut -f1), log $(du -h "$work/run.log" | cut -f1)"

# run NAME BINARY [options]: wall time, peak memory, output size and files.
run() {
  local name=$1 b=$2
  shift 2
  rm -rf "$work/out"
  /usr/bin/time -f '%e %M' -o "$work/time" "$b" "$work/list.txt" "$work/matches.txt" "$work/out" "$@" \
    >"$work/stdout" 2>"$work/stderr" || { echo "$name failed:"; tail -3 "$work/stderr"; return; }
  read -r wall kib <"$work/time"
  printf '%-28s %7s s %8s MiB  index %9s  all %8s  %6s files\n' "$name" "$wall" "$((kib / 1024))" \
    "$(du -h "$work/out/index.html" | cut -f1)" "$(du -sh "$work/out" | cut -f1)" "$(ls "$work/out" | wc -l)"
}

run "this build, --log" "$bin" --log "$work/run.log"
if command -v chromium >/dev/null 2>&1; then
  sandbox=()
  [ "$(id -u)" -ne 0 ] || sandbox=(--no-sandbox)
  start=$(date +%s.%N)
  chromium --headless "${sandbox[@]}" --disable-gpu --hide-scrollbars --force-device-scale-factor=1 \
    --user-data-dir="$work/profile" --window-size=1200,1400 --screenshot="$work/shot.png" \
    "file://$work/out/index.html" >/dev/null 2>&1 || true
  wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
  [ -s "$work/shot.png" ] && echo "chromium: index loaded, drawn and screenshot in $wall s" ||
    echo "chromium could not take a screenshot"
fi
run "this build, no log" "$bin"
[ -z "$other" ] || run "other build" "$other"
