"""The asynchronous frame shared by the six post-processors: queues, ownership, mapping back, dumps."""
import gc
import threading

import numpy as np
import pytest

import kova

BOXES = 100


def yolov5_rows(boxes):
    """A decoded YOLOv5 output [1, BOXES, 85] holding the given (cx, cy, w, h, class, score) rows."""
    out = np.zeros((1, BOXES, 85), np.float32)
    for i, (cx, cy, w, h, cls, score) in enumerate(boxes):
        out[0, i, :5] = [cx, cy, w, h, 1.0]
        out[0, i, 5 + cls] = score
    return out


def named(array):
    return kova.CreateTensorPTRWithName("output", kova.Handle(0), array, True, True)


def push(post, batch, images, array, ost=(640, 640), pad=(0, 0, 640, 640), thr=0.5):
    return post.push_data(list(range(batch)), images, named(array), [thr] * batch, [0.45] * batch,
                          [ost[0]] * batch, [ost[1]] * batch, [list(pad)] * batch)


def test_results_come_in_push_order_and_empty_images_are_reported():
    post = kova.algo_yolov5_post_1output([2, BOXES, 85])
    first = np.concatenate([yolov5_rows([(100, 100, 20, 20, 1, 0.9)]), yolov5_rows([])])
    second = np.concatenate([yolov5_rows([]), yolov5_rows([(50, 60, 10, 10, 2, 0.8)])])
    assert push(post, 2, [0, 1], first) == 0
    assert push(post, 2, [2, 3], second) == 0
    results = [post.get_result_npy() for _ in range(4)]
    assert [r[2] for r in results] == [0, 1, 2, 3]
    assert [r[1] for r in results] == [0, 1, 0, 1]
    assert [len(r[0]) for r in results] == [1, 0, 0, 1]
    assert results[0][0][0] == (90, 90, 110, 110, 1, pytest.approx(0.9))


def test_letterbox_mapping_and_clipping():
    post = kova.algo_yolov5_post_1output([1, BOXES, 85])
    out = yolov5_rows([(480, 410, 320, 180, 0, 0.9),      # x 320..640, y 320..500
                       (60, 200, 40, 20, 3, 0.8),          # inside the left padding band (start x 100)
                       (300, 150, 40, 40, 5, 0.7)])        # starts in the top padding band
    assert push(post, 1, [0], out, ost=(1920, 1080), pad=(100, 140, 440, 360)) == 0
    records, _, _ = post.get_result()
    rw, rh = np.float32(1920) / np.float32(440), np.float32(1080) / np.float32(360)
    big, band, top = records
    assert (big.x1(), big.y1(), big.x2(), big.y2()) == pytest.approx(((320 - 100) * rw, (320 - 140) * rh, 1919, 1079))
    assert (big.width(), big.height()) == pytest.approx((big.x2() - big.x1(), big.y2() - big.y1()))
    # a box wholly in the padding is clamped into the picture, never inverted
    assert (band.x1(), band.x2(), band.width()) == (0, 0, 0)
    assert top.y1() == 0 and top.y2() == pytest.approx((170 - 140) * rh)


def test_push_takes_the_tensor_only_on_success():
    post = kova.algo_yolov5_post_1output([1, BOXES, 85])
    pair = named(yolov5_rows([]))
    args = ([0], [0], pair, [0.5], [0.45], [640], [640])
    assert post.push_data(*args, [[0, 0, 640]]) == 50004     # padding entry with 3 values
    assert pair.get_data().shape() == [1, BOXES, 85]        # still the caller's
    assert post.push_data(*args, [[0, 0, 640, 640]]) == 0
    with pytest.raises(kova.KovaTensorError):
        pair.get_data()                                     # owned and deleted by the post-processor
    assert post.get_result()[0] == []


def test_batch_check_comes_before_the_shape_check():
    post = kova.algo_yolov5_post_1output([1, BOXES, 85])
    assert push(post, 1, [0], np.zeros((1, BOXES, 84), np.float32)) == 50005
    assert push(post, 1, [0], np.zeros((2, BOXES, 85), np.float32)) == 50004
    assert post.push_npy(0, 0, np.zeros((1, BOXES, 85), np.float32), 0.5, 0.5, 10, 10, 0, 0, 10, 10) == 0
    two = kova.algo_yolov5_post_1output([2, BOXES, 85])
    assert two.push_npy(0, 0, np.zeros((2, BOXES, 85), np.float32), 0.5, 0.5, 10, 10, 0, 0, 10, 10) == 50004


@pytest.mark.parametrize("layout", [np.ascontiguousarray, np.asfortranarray, lambda a: a.astype(np.float64)])
def test_push_npy_takes_any_layout_and_copies_the_values_at_push(layout):
    post = kova.algo_yolov5_post_1output([1, BOXES, 85])
    array = layout(yolov5_rows([(100, 100, 20, 20, 1, 0.9)]))
    assert post.push_npy(0, 0, array, 0.5, 0.45, 640, 640, 0, 0, 640, 640) == 0
    array[...] = 0                                          # the caller reuses its array at once
    assert post.get_result_npy()[0] == [(90, 90, 110, 110, 1, pytest.approx(0.9))]


def test_host_memory_is_required():
    post = kova.algo_yolov5_post_1output([1, BOXES, 85])
    device_only = kova.CreateTensorPTRWithName("output", kova.Handle(0), yolov5_rows([]))
    assert post.push_data([0], [0], device_only, [0.5], [0.45], [640], [640], [[0, 0, 640, 640]]) == 50005
    kova.ReleaseTensorPtr(device_only)


def test_queue_bound_zero_refuses_everything():
    post = kova.algo_yolov5_post_1output([1, BOXES, 85], max_queue_size=0)
    assert push(post, 1, [0], yolov5_rows([])) == 50001


@pytest.mark.parametrize("thresholds, status", [([[0.3, 0.5, 0.7]], 50005), ([[]], 50004), ([[0.5] * 80], 0)])
def test_threshold_lists_are_checked_at_push(thresholds, status):
    post = kova.algo_yolov5_post_1output([1, BOXES, 85])
    assert post.push_data([0], [0], named(yolov5_rows([])), thresholds, [0.45], [640], [640],
                          [[0, 0, 640, 640]]) == status


def test_destroying_with_queued_batches_frees_them(emu_settings):
    gc.collect()
    before = emu_settings.counters()["live_allocations"]
    post = kova.algo_yolox_post([1, 3549, 85], 416, 416)
    for i in range(5):
        assert post.push_npy(0, i, np.zeros((1, 3549, 85), np.float32), 0.5, 0.5, 10, 10, 0, 0, 10, 10) == 0
    del post
    gc.collect()
    assert emu_settings.counters()["live_allocations"] == before


def test_destroying_an_unused_post_processor_returns():
    done = threading.Event()

    def make_and_drop():
        post = kova.algo_yolov5_post_3output([[1, 3, 20, 20, 85]] * 3)
        del post
        gc.collect()
        done.set()

    thread = threading.Thread(target=make_and_drop, daemon=True)
    thread.start()
    assert done.wait(10), "destroying a post-processor whose worker never started did not return"
    thread.join()


@pytest.mark.parametrize("make", [
    lambda: kova.algo_yolox_post([1, 3549, 85], 416, 416),
    lambda: kova.algo_yolov5_post_1output([1, 3549, 85]),
    lambda: kova.algo_yolov8_post_1output_async([1, 84, 3549]),
    lambda: kova.algo_yolov8_post_cpu_opt_1output_async([1, 3549, 84]),
])
@pytest.mark.parametrize("shape", [(0,), (1, 0, 85), (0, 3549, 85)])
def test_push_npy_refuses_empty_outputs(make, shape):
    post = make()
    assert post.push_npy(0, 0, np.zeros(shape, np.float32), 0.5, 0.5, 10, 10, 0, 0, 10, 10) == 50005


@pytest.mark.parametrize("flag, files", [(True, 1), (False, 0)])
def test_dump_follows_the_switch(tmp_path, monkeypatch, flag, files):
    monkeypatch.chdir(tmp_path)
    kova.set_dump_io_flag(flag)
    try:
        post = kova.algo_yolox_post([1, 3549, 85], 416, 416)
        post.push_npy(0, 0, np.zeros((1, 3549, 85), np.float32), 0.5, 0.5, 10, 10, 0, 0, 10, 10)
        post.get_result()
    finally:
        kova.set_dump_io_flag(False)
    dumps = list(tmp_path.glob("zodezud_yolox_post_*.dat"))
    assert len(dumps) == files
    if files:
        assert dumps[0].name[len("zodezud_yolox_post_"):-4].isdigit()
        lines = dumps[0].read_text().splitlines()
        assert len(lines[0].split()) == 3549  # second dimension per line
