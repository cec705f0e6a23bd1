#!/usr/bin/env python3
"""Recall of chosen pairs against an exhaustive run.

    retrieval_recall.py LIST EXHAUSTIVE_MATCHES PAIR_FILE...

The strong pairs are those with at least 50 matches in the exhaustive match
file (and, apart, those with at least 200). For each pair file (as
pellanor-match --retrieve-only writes it) prints its pairs, their share of
all pairs, and the share of strong pairs it holds: of all of them, and of
the real ones alone, leaving out the pairs of an image with its own variants
(names NAME and NAME_vK, as tools/make_retrieval_collection.py writes them;
mixed_<set><X> counts as <set>_<X>, the image it copies).
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import evaluate_matches as ev  # noqa: E402


def base_of(name):
    name = os.path.splitext(name)[0]
    name = re.sub(r"_v\d+$", "", name)
    m = re.match(r"mixed_(.+)([AB])$", name)
    return "%s_%s" % (m.group(1), m.group(2)) if m else name


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__)
    with open(argv[1]) as f:
        names = f.read().split()
    index = {n: k for k, n in enumerate(names)}
    counts = {p: len(m) for p, m in ev.read_matches(argv[2]).items()}
    n = len(names)
    total = n * (n - 1) // 2

    def strong(at_least, real_only):
        return {p for p, m in counts.items() if m >= at_least and
                (not real_only or base_of(names[p[0]]) != base_of(names[p[1]]))}

    sets = {(t, r): strong(t, r) for t in (50, 200) for r in (False, True)}
    print("strong pairs: %d (>= 50 matches), %d (>= 200); real ones: %d and %d, of %d pairs"
          % (len(sets[(50, False)]), len(sets[(200, False)]), len(sets[(50, True)]), len(sets[(200, True)]), total))
    print("%-28s %7s %7s %8s %8s %9s %9s" % ("pairs", "count", "share", "r50", "r200", "real_r50", "real_r200"))
    for path in argv[3:]:
        chosen = set()
        with open(path) as f:
            for line in f:
                t = line.split()
                if len(t) == 2:
                    a, b = index[t[0]], index[t[1]]
                    chosen.add((min(a, b), max(a, b)))

        def recall(s):
            return 100.0 * len(s & chosen) / len(s) if s else float("nan")
        print("%-28s %7d %6.1f%% %7.1f%% %7.1f%% %8.1f%% %8.1f%%"
              % (os.path.basename(path), len(chosen), 100.0 * len(chosen) / total, recall(sets[(50, False)]),
                 recall(sets[(200, False)]), recall(sets[(50, True)]), recall(sets[(200, True)])))


if __name__ == "__main__":
    main(sys.argv)
