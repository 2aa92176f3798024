"""All three trackers over a generated scene of moving boxes with gaps and crossings."""
import numpy as np
import pytest

import kova

FRAMES = 60


def scene():
    """Per frame: list of (object index, detection tuple, feature). Objects 0 and 1 cross each
    other; object 2 is not detected in frames 20-22; object 3 enters at frame 30."""
    rng = np.random.default_rng(5)
    objects = [
        dict(start=(40.0, 200.0), velocity=(6.0, 0.0), size=(40, 80), first=0),
        dict(start=(400.0, 212.0), velocity=(-6.0, 0.0), size=(40, 80), first=0),
        dict(start=(100.0, 400.0), velocity=(3.0, -1.0), size=(60, 60), first=0, gap=range(20, 23)),
        dict(start=(600.0, 50.0), velocity=(-2.0, 2.0), size=(30, 70), first=30),
    ]
    features = np.eye(4, 8, dtype=np.float32)
    frames = []
    for f in range(FRAMES):
        dets = []
        for k, obj in enumerate(objects):
            if f < obj["first"] or f in obj.get("gap", ()):
                continue
            age = f - obj["first"]
            x = obj["start"][0] + obj["velocity"][0] * age + rng.normal(0, 0.5)
            y = obj["start"][1] + obj["velocity"][1] * age + rng.normal(0, 0.5)
            w, h = obj["size"]
            dets.append((k, (int(x), int(y), int(x + w), int(y + h), 0, 0.9), features[k].tolist()))
        frames.append(dets)
    return frames


def run(name, frames):
    if name == "sort":
        tracker = kova.sort_tracker_controller()
        step = lambda dets: tracker.process([d for _, d, _ in dets])
    elif name == "deepsort":
        tracker = kova.deepsort_tracker_controller(0.2, 100, 8)
        step = lambda dets: tracker.process([d for _, d, _ in dets], [feat for _, _, feat in dets])
    else:
        tracker = kova.bytetrack_tracker_controller()
        step = lambda dets: tracker.process([d for _, d, _ in dets])
    history = []
    for dets in frames:
        tracks = step(dets)
        # Each reported track belongs to the detection it overlaps most.
        assigned = {}
        for x1, y1, x2, y2, _, _, track_id in tracks:
            best, best_iou = None, 0.0
            for k, (a1, b1, a2, b2, _, _), _ in dets:
                iw = max(0, min(x2, a2) - max(x1, a1))
                ih = max(0, min(y2, b2) - max(y1, b1))
                inter = iw * ih
                iou = inter / ((x2 - x1) * (y2 - y1) + (a2 - a1) * (b2 - b1) - inter)
                if iou > best_iou:
                    best, best_iou = k, iou
            if best_iou > 0.5:
                assigned[best] = track_id
        history.append(assigned)
    return history


@pytest.mark.parametrize("name", ["sort", "deepsort", "bytetrack"])
def test_identity_continuity(name):
    history = run(name, scene())
    ids_of = {}
    for f, assigned in enumerate(history[5:], start=5):
        for k, track_id in assigned.items():
            ids_of.setdefault(k, []).append((f, track_id))
    # Every object is tracked, keeps one identity while detected (gaps and crossings included),
    # and no identity serves two objects.
    assert set(ids_of) == {0, 1, 2, 3}
    for k, seen in ids_of.items():
        assert len({track_id for _, track_id in seen}) == 1, (k, seen)
    owners = {}
    for k, seen in ids_of.items():
        owners.setdefault(seen[0][1], set()).add(k)
    assert all(len(v) == 1 for v in owners.values())
    # Tracked through the crossing (frames 28-32) and right after the gap.
    for k in (0, 1):
        assert all(f in {g for g, _ in ids_of[k]} for f in range(26, 36))
    assert 23 in {g for g, _ in ids_of[2]} or 24 in {g for g, _ in ids_of[2]}
