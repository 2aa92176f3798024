"""numpy references of the detection post-processors, written from their documented maths
(float32 where the library computes in single precision, float64 where in double)."""
import numpy as np

f32 = np.float32
OFFSET = 7680


def sigmoid(x):
    x = np.asarray(x, np.float32)
    return (f32(1) / (f32(1) + np.exp(-x))).astype(np.float32)


def first_positive_max(values):
    """First value strictly above all earlier ones and above 0: (index, value); (0, 0) when none is positive."""
    best, cls = f32(0), 0
    for k, v in enumerate(values):
        if v > best:
            best, cls = v, k
    return cls, best


def rect(c, score, x1, y1, x2, y2, w, h):
    return dict(class_id=int(c), score=f32(score), x1=f32(x1), y1=f32(y1), x2=f32(x2), y2=f32(y2),
                width=f32(w), height=f32(h))


def box_near_edges(c, s, cx, cy, w, h, offset):
    x1 = f32(np.float64(cx) - np.float64(w) * 0.5 + offset)
    y1 = f32(np.float64(cy) - np.float64(h) * 0.5 + offset)
    return rect(c, s, x1, y1, x1 + f32(w), y1 + f32(h), w, h)


def box_from_centre(c, s, cx, cy, w, h, offset):
    hw, hh = np.float64(w) * 0.5, np.float64(h) * 0.5
    return rect(c, s, np.float64(cx) - hw + offset, np.float64(cy) - hh + offset, np.float64(cx) + hw + offset,
                np.float64(cy) + hh + offset, w, h)


def iou(a, b):
    """Overlap of two records from x1, y1, width, height (float32)."""
    def overlap(s1, l1, s2, l2):
        return min(f32(s1 + l1), f32(s2 + l2)) - max(s1, s2)
    ow = overlap(a["x1"], a["width"], b["x1"], b["width"])
    oh = overlap(a["y1"], a["height"], b["y1"], b["height"])
    inter = f32(0) if ow < 0 or oh < 0 else f32(ow * oh)
    union = f32(a["width"] * a["height"] + b["width"] * b["height"] - inter)
    return f32(inter / union) if union != 0 else f32(np.nan)


def greedy_nms(records, threshold):
    """Kept records in descending score order; a record goes when its IoU with a kept one exceeds the threshold."""
    ordered = sorted(records, key=lambda r: -r["score"])
    kept = []
    for r in ordered:
        if all(not (iou(r, k) > threshold) for k in kept):
            kept.append(r)
    return kept


def remove_offset(r):
    off = f32(r["class_id"] * OFFSET)
    return dict(r, x1=r["x1"] - off, y1=r["y1"] - off, x2=r["x2"] - off, y2=r["y2"] - off)


def clip_near(v, size):
    """A near edge: 0 unless above 0 (NaN too), and never past the picture's last pixel."""
    return min(v, f32(size - 1)) if v > 0 else f32(0)


def clip_far(v, size):
    """A far edge: the last pixel unless below the size, and never before the picture's first pixel."""
    return max(v, f32(0)) if v < size else f32(size - 1)


def map_corners(r, ost_w, ost_h, sx, sy, pw, ph):
    rw, rh = f32(ost_w) / f32(pw), f32(ost_h) / f32(ph)
    x1 = f32((r["x1"] - f32(sx)) * rw)
    y1 = f32((r["y1"] - f32(sy)) * rh)
    x2 = f32((r["x2"] - f32(sx)) * rw)
    y2 = f32((r["y2"] - f32(sy)) * rh)
    x1, y1 = clip_near(x1, ost_w), clip_near(y1, ost_h)
    x2, y2 = clip_far(x2, ost_w), clip_far(y2, ost_h)
    return rect(r["class_id"], r["score"], x1, y1, x2, y2, x2 - x1, y2 - y1)


def map_sized(r, ost_w, ost_h, sx, sy, pw, ph):
    """YOLOX: far edges from the unclipped near edge plus the scaled size, then clipped."""
    rw, rh = f32(ost_w) / f32(pw), f32(ost_h) / f32(ph)
    x1 = f32((r["x1"] - f32(sx)) * rw)
    y1 = f32((r["y1"] - f32(sy)) * rh)
    x2 = f32(x1 + f32(rw * r["width"]))
    y2 = f32(y1 + f32(rh * r["height"]))
    x1, y1 = clip_near(x1, ost_w), clip_near(y1, ost_h)
    x2, y2 = clip_far(x2, ost_w), clip_far(y2, ost_h)
    return rect(r["class_id"], r["score"], x1, y1, x2, y2, f32(rw * r["width"]), f32(rh * r["height"]))


def yolox_grid(nw, nh):
    cells = []
    for s in (8, 16, 32):
        for y in range(nh // s):
            for x in range(nw // s):
                cells.append((x, y, s))
    return cells


def yolox_candidates(rows, threshold, nw, nh):
    grid = yolox_grid(nw, nh)
    out = []
    for i, r in enumerate(rows.astype(np.float32)):
        cls, best = first_positive_max(r[5:])
        score = f32(r[4] * best)
        if not score > threshold:
            continue
        gx, gy, s = grid[i]
        xc = f32((f32(gx) + r[0]) * f32(s))
        yc = f32((f32(gy) + r[1]) * f32(s))
        w = f32(f32(s) * np.exp(r[2]))
        h = f32(f32(s) * np.exp(r[3]))
        out.append(box_from_centre(cls, score, xc, yc, w, h, 0.0))
    return out


def yolov8_candidates(boxes, threshold, multiclass):
    """boxes: [n, 4 + classes] box-major."""
    out = []
    for r in boxes.astype(np.float32):
        cx, cy, w, h = r[:4]
        picks = ([(k, s) for k, s in enumerate(r[4:]) if s >= threshold] if multiclass
                 else [first_positive_max(r[4:])])
        for k, s in picks:
            if s >= threshold:
                off = f32(k * OFFSET)
                x1 = f32((cx - w * f32(0.5)) + off)
                y1 = f32(off + (cy - h * f32(0.5)))
                out.append(rect(k, s, x1, y1, x1 + w, y1 + h, w, h))
    return out


def thr_of(thr, c):
    return f32(thr[c] if c < len(thr) else thr[0])


def yolov5_row_candidates(rows, thr, multiclass, class_offset=True):
    m = min(thr)
    out = []
    for r in rows.astype(np.float32):
        obj = r[4]
        if obj < f32(m):
            continue
        cls = r[5:]
        if multiclass:
            for c, p in enumerate(cls):
                s = f32(obj * p)
                if s > thr_of(thr, c):
                    out.append(box_near_edges(c, s, *r[:4], c * OFFSET if class_offset else 0))
        else:
            c = int(np.argmax(cls))
            s = np.float64(obj) * np.float64(cls[c])
            if s > np.float64(thr_of(thr, c)):
                out.append(box_near_edges(c, f32(s), *r[:4], c * OFFSET if class_offset else 0))
    return out


def cell_box(t, gx, gy, h, w, anchor, nw, nh):
    sx, sy = f32(2) * sigmoid(t[0]), f32(2) * sigmoid(t[1])
    sw, sh = np.float64(f32(2) * sigmoid(t[2])), np.float64(f32(2) * sigmoid(t[3]))
    cx = f32((np.float64(sx) - 0.5 + gx) / w * nw)
    cy = f32((np.float64(sy) - 0.5 + gy) / h * nh)
    return cx, cy, f32(anchor[0] * (sw * sw)), f32(anchor[1] * (sh * sh))


def ordered_heads(heads):
    """Heads (one image each, [A, h, w, F]) ordered by grid width, largest first, ties in given order."""
    return sorted(heads, key=lambda a: -a.shape[2])


def yolov5_head_candidates(heads, anchors, thr, multiclass, nw, nh, logit_space, class_offset=True):
    """heads: one image's [A, h, w, F] arrays. logit_space: the CPU-optimised kind."""
    m = f32(min(thr))
    logit_min = -np.log(f32(1) / m - f32(1)) if logit_space else None
    out = []
    for k, head in enumerate(ordered_heads(heads)):
        A, h, w, F = head.shape
        for a in range(A):
            for c in range(h * w):
                t = head[a, c // w, c % w].astype(np.float32)
                if logit_space:
                    if not t[4] > logit_min:
                        continue
                else:
                    if not sigmoid(t[4]) > m:
                        continue
                cx, cy, bw, bh = cell_box(t, c % w, c // w, h, w, anchors[k][a], nw, nh)
                obj = sigmoid(t[4])
                logits = t[5:]
                if logit_space:
                    if multiclass:
                        for j, lj in enumerate(logits):
                            with np.errstate(all="ignore"):
                                bound = -np.log(f32(obj / thr_of(thr, j) - f32(1)))
                            if lj > bound:
                                out.append(box_from_centre(j, f32(obj * sigmoid(lj)), cx, cy, bw, bh, j * OFFSET))
                    else:
                        j = int(np.argmax(logits))
                        with np.errstate(all="ignore"):
                            bound = -np.log(np.float64(obj) / np.float64(f32(thr[0])) - 1.0)
                        if np.float64(logits[j]) > bound:
                            out.append(box_from_centre(j, f32(obj * sigmoid(logits[j])), cx, cy, bw, bh, 0.0))
                else:
                    prob = sigmoid(logits)
                    off = lambda j: j * OFFSET if class_offset else 0
                    if multiclass:
                        for j, p in enumerate(prob):
                            s = f32(obj * p)
                            if s > thr_of(thr, j):
                                out.append(box_near_edges(j, s, cx, cy, bw, bh, off(j)))
                    else:
                        j = int(np.argmax(prob))
                        s = np.float64(obj) * np.float64(prob[j])
                        if s > np.float64(thr_of(thr, j)):
                            out.append(box_near_edges(j, f32(s), cx, cy, bw, bh, off(j)))
    return out


def run_async_reference(candidates, nms, offset, mapper, ost_w, ost_h, pad):
    kept = greedy_nms(candidates, nms)
    if offset:
        kept = [remove_offset(r) for r in kept]
    return [mapper(r, ost_w, ost_h, *pad) for r in kept]


def as_tuple_rect(r):
    return (r.class_id(), r.score(), r.x1(), r.y1(), r.x2(), r.y2(), r.width(), r.height())


def assert_same_records(got, expected, tol=1e-3):
    """Same kept set in the same order; coordinates within tol, scores within 1e-6."""
    assert len(got) == len(expected), (got, expected)
    for g, e in zip(got, expected):
        assert g.class_id() == e["class_id"]
        assert abs(g.score() - float(e["score"])) <= 1e-6
        for key in ("x1", "y1", "x2", "y2", "width", "height"):
            assert abs(getattr(g, key)() - float(e[key])) <= tol, (key, g, e)


def scaling(ost_w, ost_h, nw, nh, keep_aspect, halve_after_scale=False):
    rw, rh = f32(nw) / f32(ost_w), f32(nh) / f32(ost_h)
    if not keep_aspect:
        return rw, rh, 0, 0
    r = min(rw, rh)
    pad = ((lambda n, o: int(f32((f32(n) - f32(o) * r) * f32(0.5)))) if halve_after_scale
           else (lambda n, o: int((n - int(f32(o) * r)) / 2)))
    return (r, r, 0, pad(nh, ost_h)) if rw < rh else (r, r, pad(nw, ost_w), 0)


def sync_candidate(c, score, cx, cy, bw, bh):
    """Near edges clipped at 0 with the class offset; far edges stay where the box ends."""
    off = f32(c * OFFSET)
    x1 = f32(f32(cx - f32(0.5) * bw) + off)
    y1 = f32(f32(cy - f32(0.5) * bh) + off)
    x2, y2 = f32(x1 + bw), f32(y1 + bh)
    cx1, cy1 = max(f32(0), x1), max(f32(0), y1)
    return rect(c, score, cx1, cy1, x2, y2, x2 - cx1, y2 - cy1)


def nms_ascending(boxes, threshold, eps, corner_areas=False):
    boxes = sorted(boxes, key=lambda b: b["score"])
    area = [f32((b["x2"] - b["x1"]) * (b["y2"] - b["y1"])) if corner_areas else f32(b["width"] * b["height"])
            for b in boxes]
    alive = [True] * len(boxes)
    for i in range(len(boxes) - 1, 0, -1):
        if not alive[i]:
            continue
        a = boxes[i]
        for j in range(i):
            if not alive[j]:
                continue
            b = boxes[j]
            iw = max(f32(0), f32(min(a["x2"], b["x2"]) - max(a["x1"], b["x1"]) + f32(eps)))
            ih = max(f32(0), f32(min(a["y2"], b["y2"]) - max(a["y1"], b["y1"]) + f32(eps)))
            inter = f32(iw * ih)
            if f32(inter / f32(area[i] + area[j] - inter)) > threshold:
                alive[j] = False
    return [b for b, keep in zip(boxes, alive) if keep]


def sync_yolov5(heads, anchors, thr, nms, ost_w, ost_h, nw, nh, keep_aspect, multiclass):
    """One image of the synchronous CPU-optimised YOLOv5 post-processor; heads in slot order, [A, h, w, F]."""
    rw, rh, px, py = scaling(ost_w, ost_h, nw, nh, keep_aspect)
    m = f32(min(thr))
    logit_min = -np.log(f32(1) / m - f32(1))
    cands = []
    for k, head in enumerate(heads):
        A, h, w, _ = head.shape
        for a in range(A):
            for c in range(h * w):
                t = head[a, c // w, c % w].astype(np.float32)
                if not t[4] > logit_min:
                    continue
                cx, cy, bw, bh = cell_box(t, c % w, c // w, h, w, anchors[k][a], nw, nh)
                obj = sigmoid(t[4])
                classes = range(len(t) - 5) if multiclass else [first_positive_max(t[5:])[0]]
                for j in classes:
                    with np.errstate(all="ignore"):
                        bound = -np.log(f32(obj / thr_of(thr, j) - f32(1)))
                    if t[5 + j] > bound:
                        cands.append(sync_candidate(j, f32(obj * sigmoid(t[5 + j])), cx, cy, bw, bh))
    out = []
    for b in nms_ascending(cands, nms, 0.00001):
        off = f32(b["class_id"] * OFFSET)
        x1 = max(f32(0), f32(f32(b["x1"] - off - f32(px)) / rw))
        y1 = max(f32(0), f32(f32(b["y1"] - off - f32(py)) / rh))
        x2 = min(f32(ost_w), f32(f32(b["x2"] - off - f32(px)) / rw))
        y2 = min(f32(ost_h), f32(f32(b["y2"] - off - f32(py)) / rh))
        out.append(rect(b["class_id"], b["score"], x1, y1, x2, y2, x2 - x1, y2 - y1))
    return out
