#!/usr/bin/env python3
"""Builds key-file collections for judging pair choice by image retrieval.

    make_retrieval_collection.py mix OUT_DIR SET_DIR[:V]... [--variants V] [--seed S]

Each SET_DIR holds a list.txt and the key files it names (Lowe's text
layout). `mix` writes every listed image of every set as it is, plus V
variants of each (V of SET_DIR:V, else --variants): a crop of 65-90 % of each side (positions shifted into the
crop's frame), 75 % of the keypoints inside it, positions moved by 0.7 px
(Gaussian), scales by 5 % and orientations by 0.05 rad, and every descriptor
value by 5 (Gaussian, kept within 0 to 255). A variant is thus another view
of its scene in a loose sense: the real pairs of different photographs stay
the hard part, and the report keeps them apart from the pairs of an image
with its own variants. OUT_DIR/list.txt lists the images (name.jpg, key
file name.key; no image files), OUT_DIR/sources.txt each name with the image
file it was made from (for tools that want the image, such as COLMAP's
feature importer).
"""
import os
import random
import sys


def read_key(path):
    with open(path) as f:
        tokens = f.read().split()
    n, length = int(tokens[0]), int(tokens[1])
    keys, at = [], 2
    for _ in range(n):
        row, col, scale, ori = (float(t) for t in tokens[at:at + 4])
        descr = [int(float(t)) for t in tokens[at + 4:at + 4 + length]]
        at += 4 + length
        keys.append((row, col, scale, ori, descr))
    return keys, length


def write_key(path, keys, length):
    out = ["%d %d\n" % (len(keys), length)]
    for row, col, scale, ori, descr in keys:
        out.append("%.2f %.2f %.2f %.3f\n" % (row, col, scale, ori))
        for s in range(0, length, 20):
            out.append(" " + " ".join(str(v) for v in descr[s:s + 20]) + "\n")
    with open(path, "w") as f:
        f.write("".join(out))


def jitter(rng, keys, keep, descr_noise=5.0):
    rows = [k[0] for k in keys] or [0]
    cols = [k[1] for k in keys] or [0]
    r0, r1, c0, c1 = min(rows), max(rows), min(cols), max(cols)
    fh, fw = rng.uniform(0.65, 0.9), rng.uniform(0.65, 0.9)
    h, w = (r1 - r0) * fh, (c1 - c0) * fw
    top = r0 + rng.uniform(0, (r1 - r0) - h)
    left = c0 + rng.uniform(0, (c1 - c0) - w)
    out = []
    for row, col, scale, ori, descr in keys:
        if not (top <= row <= top + h and left <= col <= left + w) or rng.random() > keep:
            continue
        d = [min(255, max(0, int(round(v + rng.gauss(0, descr_noise))))) for v in descr]
        out.append((row - top + rng.gauss(0, 0.7), col - left + rng.gauss(0, 0.7),
                    scale * (1 + rng.gauss(0, 0.05)), ori + rng.gauss(0, 0.05), d))
    return out


def set_images(set_dirs, default_variants=0):
    images = []
    for d in set_dirs:
        variants = default_variants
        if ":" in d:
            d, v = d.rsplit(":", 1)
            variants = int(v)
        scene = os.path.basename(os.path.normpath(d))
        if scene == "images":
            scene = os.path.basename(os.path.dirname(os.path.normpath(d)))
        with open(os.path.join(d, "list.txt")) as f:
            for name in f.read().split():
                key = os.path.join(d, os.path.splitext(name)[0] + ".key")
                if os.path.exists(key):
                    images.append((scene, os.path.splitext(name)[0], key, variants, os.path.join(d, name)))
    return images


def main(argv):
    args = [a for a in argv[1:]]
    opts = {"--variants": "2", "--seed": "1"}
    for o in list(opts):
        if o in args:
            k = args.index(o)
            opts[o] = args[k + 1]
            del args[k:k + 2]
    mode, out_dir = args[0], args[1]
    rng = random.Random(int(opts["--seed"]))
    os.makedirs(out_dir, exist_ok=True)
    names, sources = [], []
    if mode == "mix":
        for scene, base, key, variants, image in set_images(args[2:], int(opts["--variants"])):
            keys, length = read_key(key)
            name = "%s_%s" % (scene, base)
            write_key(os.path.join(out_dir, name + ".key"), keys, length)
            names.append(name)
            sources.append((name, image))
            for v in range(variants):
                vname = "%s_v%d" % (name, v + 1)
                write_key(os.path.join(out_dir, vname + ".key"), jitter(rng, keys, 0.75), length)
                names.append(vname)
                sources.append((vname, image))
    else:
        sys.exit("usage: see the module's text")
    with open(os.path.join(out_dir, "list.txt"), "w") as f:
        f.write("".join(n + ".jpg\n" for n in names))
    with open(os.path.join(out_dir, "sources.txt"), "w") as f:
        f.write("".join("%s.jpg %s\n" % (n, os.path.abspath(i)) for n, i in sources))


if __name__ == "__main__":
    main(sys.argv)
