#!/usr/bin/env python3
"""Scores a match file against ground-truth geometry.

    evaluate_matches.py LIST MATCHES DATA_DIR

LIST is the image list the matcher ran on, MATCHES the match file it wrote,
DATA_DIR a folder with either gt.json (its two images are images 0 and 1 of
the list) or pairs.json (which list pairs are true pairs and which gt.json
applies; every other pair shows different scenes, so all its matches are
wrong).

A match is right when its transfer error under a homography (b ~ H a) is below
3 px, or, for a fundamental matrix (b^T F a = 0), when the mean of its two
point-to-epipolar-line distances is below 2 px. Prints one line per pair.
"""

import json
import math
import os
import sys

H_THRESH = 3.0
F_THRESH = 2.0


def key_path(list_path, token):
    joined = os.path.join(os.path.dirname(list_path), token)
    dot = joined.rfind(".")
    return (joined[:dot] if dot >= 0 else joined) + ".key"


def read_positions(path):
    """(x, y) of every keypoint; the key file gives row before column."""
    with open(path) as f:
        values = f.read().split()
    count, dim = int(values[0]), int(values[1])
    pos = []
    at = 2
    for _ in range(count):
        row, col = float(values[at]), float(values[at + 1])
        pos.append((col, row))
        at += 4 + dim
    return pos


def read_matches(path):
    """{(i, j): [(first, second), ...]} in file order."""
    with open(path) as f:
        tokens = f.read().split()
    pairs = {}
    at = 0
    while at < len(tokens):
        i, j, m = int(tokens[at]), int(tokens[at + 1]), int(tokens[at + 2])
        at += 3
        pairs[(i, j)] = [(int(tokens[at + 2 * k]), int(tokens[at + 2 * k + 1])) for k in range(m)]
        at += 2 * m
    return pairs


def mat_vec(M, v):
    return [sum(M[r][c] * v[c] for c in range(3)) for r in range(3)]


def transpose(M):
    return [[M[c][r] for c in range(3)] for r in range(3)]


def transfer_error(H, a, b):
    p = mat_vec(H, [a[0], a[1], 1.0])
    if p[2] == 0:
        return math.inf
    return math.hypot(p[0] / p[2] - b[0], p[1] / p[2] - b[1])


def line_distance(line, p):
    norm = math.hypot(line[0], line[1])
    if norm == 0:
        return math.inf
    return abs(line[0] * p[0] + line[1] * p[1] + line[2]) / norm


def epipolar_error(F, a, b):
    in_b = mat_vec(F, [a[0], a[1], 1.0])
    in_a = mat_vec(transpose(F), [b[0], b[1], 1.0])
    return 0.5 * (line_distance(in_b, b) + line_distance(in_a, a))


def load_truth(data_dir):
    """{(i, j): (type, matrix, reverse, scene)} for the true pairs."""
    pairs_path = os.path.join(data_dir, "pairs.json")
    if os.path.exists(pairs_path):
        with open(pairs_path) as f:
            listing = json.load(f)
        truth = {}
        for p in listing["pairs"]:
            with open(os.path.join(data_dir, p["gt"])) as g:
                gt = json.load(g)
            truth[(p["i"], p["j"])] = (gt["type"], gt["matrix"], bool(p.get("reverse", False)), p.get("scene", ""))
        return truth
    with open(os.path.join(data_dir, "gt.json")) as g:
        gt = json.load(g)
    return {(0, 1): (gt["type"], gt["matrix"], False, os.path.basename(os.path.normpath(data_dir)))}


def count_right(truth_entry, positions_i, positions_j, matches):
    """How many of the matches (first, second) of a true pair are right."""
    kind, M, reverse, _ = truth_entry
    right = 0
    for first, second in matches:
        pa, pb = positions_i[first], positions_j[second]
        if reverse:
            pa, pb = pb, pa
        if kind == "H":
            right += transfer_error(M, pa, pb) < H_THRESH
        else:
            right += epipolar_error(M, pa, pb) < F_THRESH
    return right


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    list_path, match_path, data_dir = argv[1], argv[2], argv[3]
    with open(list_path) as f:
        tokens = f.read().split()
    keys = [key_path(list_path, t) for t in tokens]
    keys = [k for k in keys if os.path.exists(k)]  # the matcher skips missing ones too
    positions = [read_positions(k) for k in keys]
    matches = read_matches(match_path)
    truth = load_truth(data_dir)

    print("pair\tscene\tgt\tmatches\tright\tshare")
    for (i, j), ms in sorted(matches.items()):
        if (i, j) not in truth:
            print("[%d,%d]\tcross\t-\t%d\t0\t%s" % (i, j, len(ms), "0.00" if ms else "-"))
            continue
        kind, _, _, scene = truth[(i, j)]
        right = count_right(truth[(i, j)], positions[i], positions[j], ms)
        share = "%.2f" % (right / len(ms)) if ms else "-"
        print("[%d,%d]\t%s\t%s\t%d\t%d\t%s" % (i, j, scene, kind, len(ms), right, share))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
