#!/usr/bin/env python3
"""Reads a COLMAP database or reconstruction and prints its figures.

    evaluate_reconstruction.py database DB
    evaluate_reconstruction.py model TXT_MODEL_DIR... [--gt CAMERAS_JSON]
    evaluate_reconstruction.py set-camera DB CAMERA_JSON
    evaluate_reconstruction.py common-keypoints DB_A DB_B [RADIUS]
    evaluate_reconstruction.py self-test

database: one line "keypoints NAME N" per image, then "key value" lines:
  images, keypoints_mean, pairs (image pairs of the collection),
  match_pairs (pairs with raw matches), raw_matches, verified_pairs (pairs
  with a two-view geometry holding at least one inlier), inlier_matches (the
  sum of those inliers).

model: each argument is a model converted to text (cameras.txt, images.txt,
  points3D.txt); the one with the most registered images is read (ties: the
  most points). Prints "key value" lines: models, model (its directory),
  registered, points, track_length_mean, reprojection_error_mean (mean of
  the points' ERROR column, pixels), focal (first parameter of its first
  camera). With --gt (a JSON object mapping image
  names to {"R": world-to-camera 3x3, "C": centre}) the estimated camera
  centres are aligned to the true ones by a similarity (Horn's quaternion
  solution, scale as Umeyama's), and it adds: aligned (cameras used),
  scale, rotation_error_median_deg, rotation_error_max_deg,
  position_error_median, position_error_max (in the units of the true
  centres). The rotation error of image k is the angle of
  R_est_k R_align^T R_gt_k^T.

set-camera: puts every image of DB on one camera with the model and
  parameters of CAMERA_JSON ({"model", "params"}, as COLMAP takes them),
  flagged as a known focal length, as `colmap feature_extractor
  --ImageReader.single_camera 1 --ImageReader.camera_params` would have made
  it (the mapper then refines one camera for all the images, not one each).

common-keypoints: for the images the two databases share by name, the share
  of A's keypoints with a keypoint of B within RADIUS pixels (default 1.5;
  positions alone), and the same of B's; prints "common_a_in_b" and
  "common_b_in_a" (pooled over the images).

self-test: checks the alignment and error measures on synthetic cameras.

Standard library only.
"""

import json
import math
import os
import random
import sqlite3
import struct
import sys
import tempfile

# COLMAP packs an image pair into one id: id1 * 2^31 + id2, with id1 < id2.
PAIR_BASE = 2147483647


# ---------------------------------------------------------------------------
# Small 3-D algebra.

def mat_mul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]


def mat_t(a):
    return [[a[j][i] for j in range(3)] for i in range(3)]


def mat_vec(a, v):
    return [sum(a[i][k] * v[k] for k in range(3)) for i in range(3)]


def quat_to_mat(w, x, y, z):
    n = math.sqrt(w * w + x * x + y * y + z * z)
    w, x, y, z = w / n, x / n, y / n, z / n
    return [[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
            [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
            [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]]


def rotation_angle_deg(r):
    """Angle of a rotation matrix, stable near 0 and 180 degrees."""
    s = 0.5 * math.sqrt((r[2][1] - r[1][2]) ** 2 + (r[0][2] - r[2][0]) ** 2 + (r[1][0] - r[0][1]) ** 2)
    c = 0.5 * (r[0][0] + r[1][1] + r[2][2] - 1.0)
    return math.degrees(math.atan2(s, c))


def symmetric_eigen(a, sweeps=100):
    """Eigenvalues and eigenvectors (columns) of a small symmetric matrix (cyclic Jacobi)."""
    n = len(a)
    a = [row[:] for row in a]
    v = [[1.0 if i == j else 0.0 for j in range(n)] for i in range(n)]
    for _ in range(sweeps):
        off = sum(a[i][j] ** 2 for i in range(n) for j in range(n) if i != j)
        if off < 1e-30 * max(1e-300, sum(a[i][i] ** 2 for i in range(n))):
            break
        for p in range(n - 1):
            for q in range(p + 1, n):
                if a[p][q] == 0.0:
                    continue
                theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q])
                t = math.copysign(1.0, theta) / (abs(theta) + math.sqrt(theta * theta + 1.0))
                c = 1.0 / math.sqrt(t * t + 1.0)
                s = t * c
                for k in range(n):
                    akp, akq = a[k][p], a[k][q]
                    a[k][p], a[k][q] = c * akp - s * akq, s * akp + c * akq
                for k in range(n):
                    apk, aqk = a[p][k], a[q][k]
                    a[p][k], a[q][k] = c * apk - s * aqk, s * apk + c * aqk
                for k in range(n):
                    vkp, vkq = v[k][p], v[k][q]
                    v[k][p], v[k][q] = c * vkp - s * vkq, s * vkp + c * vkq
    return [a[i][i] for i in range(n)], v


def similarity(src, dst):
    """s, R, t minimising sum |dst_k - (s R src_k + t)|^2 (needs 3 non-collinear points)."""
    n = len(src)
    ms = [sum(p[i] for p in src) / n for i in range(3)]
    md = [sum(p[i] for p in dst) / n for i in range(3)]
    xs = [[p[i] - ms[i] for i in range(3)] for p in src]
    ys = [[p[i] - md[i] for i in range(3)] for p in dst]
    m = [[sum(x[a] * y[b] for x, y in zip(xs, ys)) for b in range(3)] for a in range(3)]
    (sxx, sxy, sxz), (syx, syy, syz), (szx, szy, szz) = m
    nmat = [[sxx + syy + szz, syz - szy, szx - sxz, sxy - syx],
            [syz - szy, sxx - syy - szz, sxy + syx, szx + sxz],
            [szx - sxz, sxy + syx, -sxx + syy - szz, syz + szy],
            [sxy - syx, szx + sxz, syz + szy, -sxx - syy + szz]]
    values, vectors = symmetric_eigen(nmat)
    best = max(range(4), key=lambda i: values[i])
    rot = quat_to_mat(*[vectors[k][best] for k in range(4)])
    spread = sum(x[0] ** 2 + x[1] ** 2 + x[2] ** 2 for x in xs)
    scale = sum(sum(y[i] * rx[i] for i in range(3)) for y, rx in zip(ys, (mat_vec(rot, x) for x in xs))) / spread
    rms = mat_vec(rot, ms)
    t = [md[i] - scale * rms[i] for i in range(3)]
    return scale, rot, t


def median(values):
    v = sorted(values)
    h = len(v) // 2
    return v[h] if len(v) % 2 else 0.5 * (v[h - 1] + v[h])


def pose_errors(est, gt):
    """est, gt: name -> (R world-to-camera, C). Aligns est onto gt; returns a dict of figures."""
    names = sorted(set(est) & set(gt))
    out = {"aligned": len(names)}
    if len(names) < 3:
        return out
    scale, rot, t = similarity([est[n][1] for n in names], [gt[n][1] for n in names])
    rot_t = mat_t(rot)
    rot_err, pos_err = [], []
    for n in names:
        r_est, c_est = est[n]
        r_gt, c_gt = gt[n]
        rot_err.append(rotation_angle_deg(mat_mul(mat_mul(r_est, rot_t), mat_t(r_gt))))
        moved = mat_vec(rot, c_est)
        pos_err.append(math.sqrt(sum((scale * moved[i] + t[i] - c_gt[i]) ** 2 for i in range(3))))
    out.update(scale=scale,
               rotation_error_median_deg=median(rot_err), rotation_error_max_deg=max(rot_err),
               position_error_median=median(pos_err), position_error_max=max(pos_err))
    return out


# ---------------------------------------------------------------------------
# COLMAP text models and databases.

def data_lines(path):
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                yield line


def read_images(model_dir):
    """name -> (R world-to-camera, centre) of the registered images."""
    poses = {}
    # A pose line has 10 fields; the line of 2-D points after it has a
    # multiple of 3 (or is blank).
    for line in data_lines(os.path.join(model_dir, "images.txt")):
        f = line.split()
        if len(f) != 10:
            continue
        qw, qx, qy, qz, tx, ty, tz = map(float, f[1:8])
        r = quat_to_mat(qw, qx, qy, qz)
        c = [-v for v in mat_vec(mat_t(r), [tx, ty, tz])]
        poses[f[9]] = (r, c)
    return poses


def read_points(model_dir):
    """(number of points, mean track length, mean reprojection error)."""
    count, track, error = 0, 0, 0.0
    for line in data_lines(os.path.join(model_dir, "points3D.txt")):
        f = line.split()
        count += 1
        error += float(f[7])
        track += (len(f) - 8) // 2
    if count == 0:
        return 0, 0.0, 0.0
    return count, track / count, error / count


def read_truth(path):
    with open(path) as f:
        data = json.load(f)
    return {name: (cam["R"], cam["C"]) for name, cam in data.items()}


def cmd_model(args):
    gt_path = None
    dirs = []
    it = iter(args)
    for a in it:
        if a == "--gt":
            gt_path = next(it)
        else:
            dirs.append(a)
    models = []
    for d in dirs:
        if os.path.isfile(os.path.join(d, "images.txt")):
            poses = read_images(d)
            points = read_points(d)
            models.append((len(poses), points[0], d, poses, points))
    print("models", len(models))
    if not models:
        print("registered", 0)
        print("points", 0)
        return
    registered, _, d, poses, (count, track, error) = max(models, key=lambda m: (m[0], m[1]))
    print("model", d)
    print("registered", registered)
    print("points", count)
    print("track_length_mean", "%.3f" % track)
    print("reprojection_error_mean", "%.4f" % error)
    cameras = [line.split() for line in data_lines(os.path.join(d, "cameras.txt"))]
    if cameras:
        print("focal", "%.2f" % float(cameras[0][4]))
    if gt_path:
        for k, v in pose_errors(poses, read_truth(gt_path)).items():
            print(k, v if isinstance(v, int) else "%.6g" % v)


def cmd_database(args):
    db = sqlite3.connect(args[0])
    names = dict(db.execute("SELECT image_id, name FROM images"))
    counts = dict(db.execute("SELECT image_id, rows FROM keypoints"))
    for image_id in sorted(names, key=lambda i: names[i]):
        print("keypoints", names[image_id], counts.get(image_id, 0))
    n = len(names)
    print("images", n)
    print("keypoints_mean", "%.1f" % (sum(counts.values()) / n if n else 0))
    print("pairs", n * (n - 1) // 2)
    raw = db.execute("SELECT COUNT(*), COALESCE(SUM(rows), 0) FROM matches WHERE rows > 0").fetchone()
    print("match_pairs", raw[0])
    print("raw_matches", raw[1])
    verified = db.execute(
        "SELECT COUNT(*), COALESCE(SUM(rows), 0) FROM two_view_geometries WHERE rows > 0").fetchone()
    print("verified_pairs", verified[0])
    print("inlier_matches", verified[1])


CAMERA_MODELS = {"SIMPLE_PINHOLE": (0, 3), "PINHOLE": (1, 4), "SIMPLE_RADIAL": (2, 4), "RADIAL": (3, 5),
                 "OPENCV": (4, 8)}


def set_single_camera(db, model, params):
    """Every image of db on its first camera, set to model and params; the other cameras removed."""
    first = db.execute("SELECT MIN(camera_id) FROM cameras").fetchone()[0]
    if first is None:
        return
    blob = struct.pack("<%dd" % len(params), *params)
    db.execute("UPDATE cameras SET model = ?, params = ?, prior_focal_length = 1 WHERE camera_id = ?",
               (model, blob, first))
    db.execute("UPDATE images SET camera_id = ?", (first,))
    db.execute("DELETE FROM cameras WHERE camera_id != ?", (first,))
    db.commit()


def cmd_set_camera(args):
    db = sqlite3.connect(args[0])
    with open(args[1]) as f:
        camera = json.load(f)
    model, count = CAMERA_MODELS[camera["model"]]
    params = [float(p) for p in camera["params"]]
    if len(params) != count:
        raise SystemExit("%s: %s takes %d parameters" % (args[1], camera["model"], count))
    set_single_camera(db, model, params)


def keypoint_positions(db, image_id):
    row = db.execute("SELECT rows, cols, data FROM keypoints WHERE image_id = ?", (image_id,)).fetchone()
    if not row or not row[0]:
        return []
    rows, cols, data = row
    values = struct.unpack("<%df" % (rows * cols), data)
    return [(values[k * cols], values[k * cols + 1]) for k in range(rows)]


def share_near(points, others, radius):
    grid = {}
    for x, y in others:
        grid.setdefault((int(x // radius), int(y // radius)), []).append((x, y))
    near = 0
    r2 = radius * radius
    for x, y in points:
        gx, gy = int(x // radius), int(y // radius)
        if any((x - ox) ** 2 + (y - oy) ** 2 <= r2
               for dx in (-1, 0, 1) for dy in (-1, 0, 1) for ox, oy in grid.get((gx + dx, gy + dy), ())):
            near += 1
    return near


def cmd_common_keypoints(args):
    a, b = sqlite3.connect(args[0]), sqlite3.connect(args[1])
    radius = float(args[2]) if len(args) > 2 else 1.5
    ids_b = dict((name, i) for i, name in b.execute("SELECT image_id, name FROM images"))
    totals = [0, 0, 0, 0]
    for image_id, name in a.execute("SELECT image_id, name FROM images ORDER BY name").fetchall():
        if name not in ids_b:
            continue
        pa, pb = keypoint_positions(a, image_id), keypoint_positions(b, ids_b[name])
        totals[0] += share_near(pa, pb, radius)
        totals[1] += len(pa)
        totals[2] += share_near(pb, pa, radius)
        totals[3] += len(pb)
    print("common_a_in_b", "%.3f" % (totals[0] / totals[1] if totals[1] else 0))
    print("common_b_in_a", "%.3f" % (totals[2] / totals[3] if totals[3] else 0))


def cmd_self_test():
    rng = random.Random(7)

    def random_rotation():
        q = [rng.gauss(0, 1) for _ in range(4)]
        return quat_to_mat(*q)

    truth = {}
    for k in range(8):
        truth["%d" % k] = (random_rotation(), [rng.uniform(-5, 5) for _ in range(3)])
    # The estimate lives in another frame: x_est = (R0 x_gt + t0) * s0, so
    # C_est = s0 (R0 C_gt + t0) and R_est = R_gt R0^T.
    s0, r0, t0 = 0.37, random_rotation(), [1.0, -2.0, 3.0]
    est = {}
    for n, (r, c) in truth.items():
        moved = mat_vec(r0, c)
        est[n] = (mat_mul(r, mat_t(r0)), [s0 * (moved[i] + t0[i]) for i in range(3)])
    exact = pose_errors(est, truth)
    assert abs(exact["scale"] - 1.0 / s0) < 1e-9, exact
    assert exact["rotation_error_max_deg"] < 1e-6 and exact["position_error_max"] < 1e-9, exact
    # Turn one camera by 5 degrees about its own axis: only its rotation error moves.
    r, c = est["3"]
    a = math.radians(5.0)
    turn = [[math.cos(a), -math.sin(a), 0.0], [math.sin(a), math.cos(a), 0.0], [0.0, 0.0, 1.0]]
    est["3"] = (mat_mul(turn, r), c)
    bent = pose_errors(est, truth)
    assert abs(bent["rotation_error_max_deg"] - 5.0) < 1e-6, bent
    assert bent["rotation_error_median_deg"] < 1e-6 and bent["position_error_max"] < 1e-9, bent
    # A reflected set of centres has no proper-rotation fit: the error shows.
    mirrored = {n: (r, [-c[0], c[1], c[2]]) for n, (r, c) in truth.items()}
    assert pose_errors(mirrored, truth)["position_error_median"] > 0.1
    # A database of a camera per image ends with the one camera given, shared by all.
    with tempfile.TemporaryDirectory() as folder:
        db = sqlite3.connect(os.path.join(folder, "db.db"))
        db.execute("CREATE TABLE cameras (camera_id INTEGER PRIMARY KEY, model INTEGER, width INTEGER, "
                   "height INTEGER, params BLOB, prior_focal_length INTEGER)")
        db.execute("CREATE TABLE images (image_id INTEGER PRIMARY KEY, name TEXT, camera_id INTEGER)")
        for k in (1, 2, 3):
            db.execute("INSERT INTO cameras VALUES (?, 2, 40, 30, ?, 0)", (k, struct.pack("<4d", 48, 20, 15, 0)))
            db.execute("INSERT INTO images VALUES (?, ?, ?)", (k, "%d.jpg" % k, k))
        set_single_camera(db, 0, [50.0, 20.0, 15.0])
        assert db.execute("SELECT camera_id, model, prior_focal_length FROM cameras").fetchall() == [(1, 0, 1)]
        assert struct.unpack("<3d", db.execute("SELECT params FROM cameras").fetchone()[0]) == (50, 20, 15)
        assert [c for (c,) in db.execute("SELECT camera_id FROM images")] == [1, 1, 1]
        db.close()
    print("self-test passed")


def main(argv):
    if len(argv) < 2 or argv[1] not in ("database", "model", "set-camera", "common-keypoints", "self-test"):
        sys.stderr.write(__doc__)
        return 2
    if argv[1] == "database":
        cmd_database(argv[2:])
    elif argv[1] == "model":
        cmd_model(argv[2:])
    elif argv[1] == "set-camera":
        cmd_set_camera(argv[2:])
    elif argv[1] == "common-keypoints":
        cmd_common_keypoints(argv[2:])
    else:
        cmd_self_test()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
