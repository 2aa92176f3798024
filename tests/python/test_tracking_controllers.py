import threading
import time

import numpy as np
import pytest

import kova

BOX = (100, 100, 140, 180, 3, 0.9)
FAR = (500, 500, 540, 580, 3, 0.9)


def sort_frames(frames, **kwargs):
    tracker = kova.sort_tracker_controller(**kwargs)
    return [tracker.process(f) for f in frames]


def test_sort_first_frames_report_tentative_tracks_in_order():
    first, second, third = sort_frames([[BOX, FAR], [BOX], [BOX]])
    assert first == [(100, 100, 140, 180, 3, 1.0, 1), (500, 500, 540, 580, 3, 1.0, 2)]
    # Frame 2: the far track died (tentative, missed); frame 3: track 1 is confirmed.
    assert [t[6] for t in second] == [1]
    assert [t[6] for t in third] == [1]


@pytest.mark.parametrize(
    "frames, reported",
    [
        # Tentative tracks are reported only in the first two frames.
        ([[BOX], [BOX, FAR], [BOX, FAR]], [1]),
        # A confirmed track missed once is still reported with its predicted box.
        ([[BOX], [BOX], [BOX], []], [1]),
        # Missed twice, it is not.
        ([[BOX], [BOX], [BOX], [], []], []),
    ],
)
def test_sort_reporting_rule(frames, reported):
    assert [t[6] for t in sort_frames(frames)[-1]] == reported


def test_sort_refuses_float_coordinates_and_accepts_numpy_ints():
    tracker = kova.sort_tracker_controller()
    with pytest.raises(TypeError):
        tracker.process([(10.5, 10, 50, 80, 1, 0.9)])
    x = np.int32(10)
    assert tracker.process([(x, x, np.int32(50), np.int32(80), 1, 1)])[0][:4] == (10, 10, 50, 80)


@pytest.mark.parametrize("make", [
    lambda: kova.sort_tracker_controller(),
    lambda: kova.bytetrack_tracker_controller(),
    lambda: kova.deepsort_tracker_controller(0.2, 10, 2),
])
def test_negative_edges_and_class_ids_keep_their_sign(make):
    tracker = make()
    det = [(-3, -7, 20, 13, -1, 0.95)]
    out = tracker.process(det, [[1.0, 0.0]]) if isinstance(tracker, kova.deepsort_tracker_controller) \
        else tracker.process(det)
    assert len(out) == 1
    assert out[0][:5] == (-3, -7, 20, 13, -1)


def test_bytetrack_scores_and_shared_identity_counter():
    a, b = kova.bytetrack_tracker_controller(), kova.bytetrack_tracker_controller()
    first = a.process([BOX, (300, 300, 340, 380, 0, 0.65), (600, 600, 640, 680, 0, 0.3)])
    assert len(first) == 1 and first[0][5] == pytest.approx(0.9)
    second = b.process([BOX])
    assert second[0][6] == first[0][6] + 1  # one process-wide sequence


def test_bytetrack_low_score_detection_keeps_identity():
    tracker = kova.bytetrack_tracker_controller()
    track_id = tracker.process([BOX])[0][6]
    out = tracker.process([(100, 100, 140, 180, 3, 0.4)])
    assert [(t[6], round(t[5], 4)) for t in out] == [(track_id, 0.4)]


def test_deepsort_defaults_and_refusals_leave_tracker_untouched():
    tracker = kova.deepsort_tracker_controller(0.2, 10, 2)
    assert tracker.process([BOX], [[1.0, 0.0]])[0][6] == 1
    with pytest.raises(RuntimeError, match="The number of detected objects must be equal to the number of features!"):
        tracker.process([BOX, FAR], [[1.0, 0.0]])
    with pytest.raises(RuntimeError, match="fewer than k_feature_dim"):
        tracker.process([BOX], [[1.0]])
    # The refused frames did not count: this is still the controller's second frame.
    out = tracker.process([BOX, FAR], [[1.0, 0.0], [0.0, 1.0]])
    assert [t[6] for t in out] == [1, 2]


@pytest.mark.parametrize("kwargs", [dict(nn_budget=0), dict(k_feature_dim=0)])
def test_deepsort_refuses_bad_construction(kwargs):
    args = dict(max_cosine_distance=0.2, nn_budget=10, k_feature_dim=2) | kwargs
    with pytest.raises(RuntimeError, match="invalid argument"):
        kova.deepsort_tracker_controller(**args)


def test_async_sort_results_in_push_order():
    tracker = kova.sort_tracker_controller_async()
    assert tracker.push_data([BOX, FAR]) == 0
    assert tracker.push_data([BOX]) == 0
    assert [t[6] for t in tracker.get_result_npy()] == [1, 2]
    assert [t[6] for t in tracker.get_result_npy()] == [1]


def test_async_sort_full_input_queue_refuses_at_once():
    tracker = kova.sort_tracker_controller_async(input_queue_size=2, result_queue_size=1)
    codes = [tracker.push_data([BOX]) for _ in range(10)]
    # The input queue takes the first two frames; at most four are ever held (one result, one frame
    # blocked in the worker, two queued), so the rest are refused.
    assert codes[:2] == [0, 0] and codes.count(0) <= 4
    # How far the started worker got meanwhile is up to the scheduler: push again, as a refused caller
    # may, until it holds all four.
    deadline = time.monotonic() + 30
    while codes.count(0) < 4:
        assert time.monotonic() < deadline, "the worker never took the queued frames"
        codes.append(tracker.push_data([BOX]))
    # Now nothing moves until a result is taken: every push is refused at once.
    assert [tracker.push_data([FAR]) for _ in range(5)] == [-2] * 5
    # Every accepted frame gives its own result: the one box, tracked as track 1 in each.
    assert [[t[6] for t in tracker.get_result_npy()] for _ in range(4)] == [[1]] * 4
    # The refused far frames never reached the tracker: in its fifth frame, track 1 is missed once
    # and still reported, and the far box is a new tentative track, not reported.
    assert tracker.push_data([FAR]) == 0
    assert [t[6] for t in tracker.get_result_npy()] == [1]


def test_async_sort_get_result_waits_for_a_push_from_another_thread():
    tracker = kova.sort_tracker_controller_async()
    pusher = threading.Timer(0.05, lambda: tracker.push_data([BOX]))
    pusher.start()
    assert tracker.get_result_npy()[0][6] == 1
    pusher.join()


@pytest.mark.parametrize("kwargs", [dict(input_queue_size=0), dict(result_queue_size=0)])
def test_async_sort_refuses_empty_queues(kwargs):
    with pytest.raises(RuntimeError, match="invalid argument"):
        kova.sort_tracker_controller_async(**kwargs)


def test_async_controller_destroyed_with_frames_queued_or_never_pushed():
    idle = kova.sort_tracker_controller_async()
    del idle
    busy = kova.sort_tracker_controller_async(result_queue_size=1)
    # Five frames wait while the worker is blocked on the full result queue; destruction discards them.
    assert [busy.push_data([BOX]) for _ in range(5)] == [0] * 5
    del busy
