#!/usr/bin/env python3
"""Scores pellanor-match's presets on folders of keypoints with ground truth.

    preset_eval.py PELLANOR_MATCH DATA_DIR [--threads N] [--presets a,b,c] [SET ...]

A preset of --presets may carry options after its name, e.g.
--presets "balanced --verify off,dense": groups alone at the demo settings
beside dense.

Runs PELLANOR_MATCH on the list of every set of DATA_DIR (a folder per set
with list.txt and gt.json or pairs.json, as tools/evaluate_matches.py reads
them) once per preset, and scores the match file as evaluate_matches.py does:
H pairs by transfer error below 3 px, F pairs by symmetric epipolar distance
below 2 px; every match of a cross-scene pair is wrong. Prints per set and
preset the matches, right matches, right share and wall time per pair, then
the figures pooled over all true pairs, the H pairs and the F pairs, and the
matches of the cross-scene pairs. Times are wall-clock times of whole runs
(reading the key files included) divided by the set's pair count.
"""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import evaluate_matches as ev  # noqa: E402


def score(list_path, match_path, data_dir):
    """[(pair, kind or None, matches, right)] per pair of the match file."""
    with open(list_path) as f:
        tokens = f.read().split()
    keys = [k for k in (ev.key_path(list_path, t) for t in tokens) if os.path.exists(k)]
    positions = [ev.read_positions(k) for k in keys]
    truth = ev.load_truth(data_dir)
    out = []
    for (i, j), ms in sorted(ev.read_matches(match_path).items()):
        if (i, j) not in truth:
            out.append(((i, j), None, len(ms), 0))
            continue
        kind = truth[(i, j)][0]
        right = ev.count_right(truth[(i, j)], positions[i], positions[j], ms)
        out.append(((i, j), kind, len(ms), right))
    return out


def share(right, matches):
    return "%.3f" % (right / matches) if matches else "-"


def main(argv):
    args = argv[1:]
    if len(args) < 2:
        sys.stderr.write(__doc__)
        return 2
    binary, data = args[0], args[1]
    threads, presets, sets = "1", ["precise", "balanced", "dense"], []
    k = 2
    while k < len(args):
        if args[k] == "--threads":
            threads, k = args[k + 1], k + 2
        elif args[k] == "--presets":
            presets, k = args[k + 1].split(","), k + 2
        else:
            sets.append(args[k])
            k += 1
    if not sets:
        sets = sorted(d for d in os.listdir(data) if os.path.exists(os.path.join(data, d, "list.txt")))

    pooled = {p: {"all": [0, 0, 0.0, 0], "H": [0, 0, 0.0, 0], "F": [0, 0, 0.0, 0], "cross": 0} for p in presets}
    print("| set | pair | gt | " + " | ".join("%s: matches, right, share, s/pair" % p for p in presets) + " |")
    print("|---|---|---|" + "---|" * len(presets))
    with tempfile.TemporaryDirectory() as tmp:
        for s in sets:
            d = os.path.join(data, s)
            lst = os.path.join(d, "list.txt")
            rows = {}
            for p in presets:
                out = os.path.join(tmp, "%s_%d.txt" % (s, presets.index(p)))
                t0 = time.monotonic()
                words = p.split()
                r = subprocess.run([binary, lst, out, "--preset", words[0], "--threads", threads] + words[1:],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                seconds = time.monotonic() - t0
                if r.returncode != 0:
                    sys.stderr.write(r.stderr)
                    return 1
                scored = score(lst, out, d)
                per_pair = seconds / max(1, len(scored))
                for pair, kind, m, right in scored:
                    rows.setdefault(pair, {"kind": kind})[p] = (m, right, per_pair)
                    if kind is None:
                        pooled[p]["cross"] += m
                        continue
                    for group in ("all", kind):
                        acc = pooled[p][group]
                        acc[0] += m
                        acc[1] += right
                        acc[2] += per_pair
                        acc[3] += 1
            for pair, row in sorted(rows.items()):
                cells = []
                for p in presets:
                    m, right, t = row[p]
                    cells.append("%d, %d, %s, %.2f" % (m, right, share(right, m) if row["kind"] else
                                                       ("0.000" if m else "-"), t))
                print("| %s | %d,%d | %s | %s |" % (s, pair[0], pair[1], row["kind"] or "cross", " | ".join(cells)))
    print()
    print("| pooled | " + " | ".join("%s: matches, right, share, s/pair" % p for p in presets) + " |")
    print("|---|" + "---|" * len(presets))
    for group, label in (("all", "all true pairs"), ("H", "H pairs"), ("F", "F pairs")):
        cells = []
        for p in presets:
            m, right, t, n = pooled[p][group]
            cells.append("%d, %d, %s, %.2f" % (m, right, share(right, m), t / max(1, n)))
        print("| %s | %s |" % (label, " | ".join(cells)))
    print("| cross-scene pairs (matches) | " + " | ".join(str(pooled[p]["cross"]) for p in presets) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
