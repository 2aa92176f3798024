"""DeepSORT controllers fed with Tensor features, synchronous and asynchronous."""
import re

import numpy as np
import pytest

import kova
from test_tracking_scene import scene

BOX = (100, 100, 140, 180, 3, 0.9)
FAR = (500, 500, 540, 580, 3, 0.9)


def mapped(handle, values):
    """Owns device memory with its host mapping."""
    return kova.Tensor(handle, np.asarray(values, np.float32))


def host_only(handle, values):
    values = np.asarray(values, np.float32)
    tensor = kova.Tensor(handle, list(values.shape), kova.TQ_FLOAT32, True, False)
    tensor.update_data(values)
    return tensor


def scene_inputs(make_feature=None):
    """(detections, features) per frame of the generated scene; float rows without a maker."""
    return [([d for _, d, _ in dets], [make_feature(f) if make_feature else f for _, _, f in dets])
            for dets in scene()]


@pytest.mark.parametrize("make", [mapped, host_only])
def test_tensor_features_track_like_float_rows(no_device_leaks, handle, make):
    rows = kova.deepsort_tracker_controller(0.2, 100, 8)
    tensors = kova.deepsort_tracker_controller(0.2, 100, 8)
    expected = [rows.process(d, f) for d, f in scene_inputs()]
    got = [tensors.process(d, f) for d, f in scene_inputs(lambda f: make(handle, f))]
    assert got == expected
    assert {t[6] for frame in got for t in frame} >= {1, 2, 3, 4}


def refused_features(handle):
    """(features for the detections [BOX, FAR], refusal message)."""
    good = mapped(handle, [0.0, 1.0])
    return [
        ([mapped(handle, [1.0, 0.0])], "The number of detected objects must be equal to the number of features!"),
        ([kova.Tensor(handle, np.array([1, 0], np.int32)), good], "a feature tensor is not float32"),
        ([mapped(handle, [1.0]), good], "a feature tensor holds fewer than k_feature_dim values"),
        ([kova.Tensor(handle, np.array([1, 0], np.float32), False, True), good],
         "a feature tensor has no host memory to read"),
        ([kova.Tensor(handle, [2], kova.TQ_FLOAT32, False, False), good], "a feature tensor owns no memory"),
    ]


CASES = range(5)


@pytest.mark.parametrize("case", CASES)
def test_refused_tensor_frame_leaves_tracker_untouched(no_device_leaks, handle, case):
    tracker, reference = (kova.deepsort_tracker_controller(0.2, 10, 2) for _ in range(2))
    first = [BOX], [[1.0, 0.0]]
    assert tracker.process(*first) == reference.process(*first)
    features, message = refused_features(handle)[case]
    with pytest.raises(RuntimeError, match=re.escape(message)):
        tracker.process([BOX, FAR], features)
    # The refused frame neither moved nor counted: a moved box lands exactly where it does for
    # a controller that never saw that frame, and tentative tracks are still reported.
    moved = [(110, 104, 150, 184, 3, 0.9), FAR], [[1.0, 0.0], [0.0, 1.0]]
    out = tracker.process(moved[0], [mapped(handle, f) for f in moved[1]])
    assert out == reference.process(*moved)
    assert [t[6] for t in out] == [1, 2]


@pytest.mark.parametrize("make", [mapped, host_only])
def test_async_tensor_results_in_push_order(no_device_leaks, handle, make):
    rows = kova.deepsort_tracker_controller(0.2, 100, 8)
    expected = [rows.process(d, f) for d, f in scene_inputs()]
    tracker = kova.deepsort_tracker_controller_async(0.2, 100, 8)
    pushed = scene_inputs(lambda f: make(handle, f))
    assert [tracker.push_data(d, f) for d, f in pushed] == [0] * len(pushed)
    del pushed  # the controller queued copies of its own
    assert [tracker.get_result_npy() for _ in expected] == expected


@pytest.mark.parametrize("case", CASES)
def test_async_refuses_unusable_tensor_features_at_push(no_device_leaks, handle, case):
    tracker = kova.deepsort_tracker_controller_async(0.2, 10, 2)
    features, message = refused_features(handle)[case]
    with pytest.raises(RuntimeError, match=re.escape(message)):
        tracker.push_data([BOX, FAR], features)
    # Nothing was queued and the kind is still open: float rows are served from here on.
    assert tracker.push_data([BOX], [[1.0, 0.0]]) == 0
    assert [t[6] for t in tracker.get_result_npy()] == [1]


def test_async_refuses_float_rows_after_tensors_and_too_short_rows(handle):
    tracker = kova.deepsort_tracker_controller_async(0.2, 10, 2)
    assert tracker.push_data([BOX], [mapped(handle, [1.0, 0.0])]) == 0
    with pytest.raises(RuntimeError, match="feature kind differs from the first push"):
        tracker.push_data([BOX], [[1.0, 0.0]])
    with pytest.raises(RuntimeError, match="a feature row holds fewer than k_feature_dim values"):
        tracker.push_data([BOX], [[1.0]])
    assert [t[6] for t in tracker.get_result_npy()] == [1]


def test_async_destroyed_with_tensor_frames_queued_frees_them(no_device_leaks, handle):
    tracker = kova.deepsort_tracker_controller_async(0.2, 10, 2, queue_size=1)
    for _ in range(5):
        tracker.push_data([BOX], [mapped(handle, [1.0, 0.0])])
    del tracker


def test_async_processing_timer_prints_one_line_per_frame(capfd):
    tracker = kova.deepsort_tracker_controller_async(0.2, 10, 2)
    tracker.set_processing_timer(True)
    for _ in range(2):
        tracker.push_data([BOX], [[1.0, 0.0]])
        tracker.get_result_npy()
    lines = capfd.readouterr().out.splitlines()
    assert len(lines) == 2 and all(re.fullmatch(r"deepsort processing time: \S+ s", line) for line in lines)
