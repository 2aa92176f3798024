"""The image pre-processing pipeline on its own: batches, placements, refusals, stopping."""
import threading
import time

import numpy as np
import pytest

import kova
from pipeline_outcomes import batch_tensor_failures, fetch_outcomes

UNIT = ((1.0, 0.0), (1.0, 0.0), (1.0, 0.0))


def gray_image(handle, height, width, value):
    planes = np.full((3, height, width), value, np.uint8)
    return kova.TQImage(handle, planes, height, width, kova.FORMAT_BGR_PLANAR, kova.DATA_TYPE_EXT_1N_BYTE)


def pipeline(batch, mode, size=(16, 16), **kwargs):
    pre = kova.ImagePreProcess(batch, mode, **kwargs)
    pre.SetResizeImageAtrr(size[0], size[1], False, kova.DATA_TYPE_EXT_FLOAT32)
    assert pre.SetConvertAtrr(UNIT) == 0
    return pre


@pytest.mark.parametrize("mode, align, expected", [
    (kova.TQ_RESIZE_TPU_LINEAR, 0, [0, 0, 16, 16]),
    (kova.TQ_PADDING_TPU_NEAREST, 1, [0, 4, 16, 8]),
    (kova.TQ_PADDING_VPP_NEAREST, 0, [0, 0, 16, 8]),
])
def test_batches_carry_tensor_images_indices_and_placements(emu, handle, mode, align, expected):
    pre = pipeline(4, mode)
    pre.SetPaddingAtrr(10, 20, 30, align)
    pushed = [gray_image(handle, 24, 48, 50 + i) for i in range(4)]
    for i, image in enumerate(pushed):
        assert pre.PushImage(3, 100 + i, image) == 0
        assert image.empty_check() == 0  # moved into the pipeline
    tensor, images, channels, indices, paddings = pre.GetBatchData()
    assert tensor.shape() == [4, 3, 16, 16]
    assert channels == [3] * 4 and indices == [100, 101, 102, 103]
    assert paddings == [expected] * 4
    assert [i.width() for i in images] == [48] * 4
    values = tensor.asnumpy()
    stx, sty, w, h = expected
    for slot in range(4):
        assert np.all(values[slot, :, sty:sty + h, stx:stx + w] == 50 + slot)
    if expected[3] < 16:
        band = values[0, :, :sty, :] if sty else values[0, :, h:, :]
        assert band[0].max() == band[0].min() == 10 and band[2].max() == 30  # blue, green, red planes
    del tensor, images


def test_queues_are_raised_to_the_batch_size_and_batch_sizes_are_checked(emu_settings):
    with pytest.raises(kova.KovaEngineError, match="not supported"):
        kova.ImagePreProcess(6, kova.TQ_RESIZE_VPP_NEAREST)
    with pytest.raises(TypeError):
        kova.ImagePreProcess(4, 0)
    pre = kova.ImagePreProcess(4, kova.TQ_RESIZE_VPP_NEAREST, queue_in_size=1, queue_out_size=1)
    with pytest.raises(kova.KovaEngineError, match="not supported"):
        pre.SetResizeImageAtrr(16, 16, False, kova.DATA_TYPE_EXT_4N_BYTE)


def test_wrong_retrieval_form_and_second_transform_are_refused(emu_settings):
    pre = pipeline(1, kova.TQ_RESIZE_TPU_NEAREST, use_mat_flag=True)
    with pytest.raises(kova.KovaEngineError, match="not supported"):
        pre.GetBatchData()
    assert pre.SetConvertAtrr(((2.0, 0.0), (2.0, 0.0), (2.0, 0.0))) == 1


def test_last_partial_batch_comes_after_exhausted(emu, handle):
    emu.set_fill_new_memory()  # the unused slots are zero because the pipeline clears them
    pre = pipeline(4, kova.TQ_RESIZE_TPU_NEAREST)
    for i in range(6):
        pre.PushImage(0, i, gray_image(handle, 8, 8, 9))
    first = pre.GetBatchData()
    assert first[3] == [0, 1, 2, 3]
    assert not pre.get_exhausted_flag()
    pre.exhausted()
    tensor, images, _, indices, _ = pre.GetBatchData()
    assert indices == [4, 5] and len(images) == 2
    values = tensor.asnumpy()
    assert np.all(values[:2] == 9) and not values[2:].any()
    assert pre.get_exhausted_flag()
    del first, tensor, images


def test_full_input_queue_refuses_and_keeps_the_image(emu_settings, handle):
    pre = pipeline(1, kova.TQ_RESIZE_TPU_NEAREST, queue_in_size=1, queue_out_size=1)
    accepted = 0
    image = gray_image(handle, 8, 8, 1)
    for _ in range(40):
        if pre.PushImage(0, accepted, image) == 2:
            break
        accepted += 1
        image = gray_image(handle, 8, 8, 1)
    else:
        pytest.fail("the input queue never filled without a consumer")
    assert image.width() == 8


def test_a_waiting_retrieval_wakes_for_the_last_partial_batch(emu_settings, handle):
    pre = pipeline(4, kova.TQ_RESIZE_TPU_NEAREST)
    pre.PushImage(0, 0, gray_image(handle, 8, 8, 1))
    results = []
    waiter = threading.Thread(target=lambda: results.append(pre.GetBatchData()))
    waiter.start()
    time.sleep(0.2)
    pre.exhausted()
    waiter.join(5)
    assert not waiter.is_alive() and results[0][3] == [0]


def source_image(handle, bgr, image_format):
    """The picture as a device image of `image_format` (packed BGR or NV12)."""
    import cv2

    height, width = bgr.shape[:2]
    if image_format == kova.FORMAT_BGR_PACKED:
        return kova.TQImage(handle, bgr, height, width, image_format)
    i420 = cv2.cvtColor(bgr, cv2.COLOR_BGR2YUV_I420).reshape(-1)
    luma = height * width
    uv = np.stack([i420[luma:luma + luma // 4], i420[luma + luma // 4:]], -1).reshape(-1)
    return kova.TQImage(handle, np.concatenate([i420[:luma], uv]), height, width, image_format)


@pytest.mark.parametrize("source_format", [kova.FORMAT_BGR_PACKED, kova.FORMAT_NV12])
@pytest.mark.parametrize("mode", [kova.TQ_PADDING_TPU_LINEAR, kova.TQ_RESIZE_TPU_LINEAR, kova.TQ_RESIZE_VPP_NEAREST])
def test_an_input_in_the_output_format_gives_the_tensor_of_a_converted_one(emu, handle, mode, source_format):
    bgr = np.random.default_rng(3).integers(0, 256, (24, 40, 3), np.uint8)
    # What the format stage makes of the source: pushed as it is, it needs no conversion.
    planar = kova.Tqcv(handle).convert_format(source_image(handle, bgr, source_format), kova.FORMAT_BGR_PLANAR)
    planar_pixels = planar.asnumpy().copy()
    pre = pipeline(1, mode)
    pre.SetPaddingAtrr(10, 20, 30, 1)
    assert pre.PushImage(0, 0, planar) == 0
    assert pre.PushImage(0, 1, source_image(handle, bgr, source_format)) == 0
    planar_tensor, planar_images, _, _, _ = pre.GetBatchData()
    source_tensor, source_images, _, _, _ = pre.GetBatchData()
    np.testing.assert_array_equal(planar_tensor.asnumpy(), source_tensor.asnumpy())
    # Each batch hands back the pushed image itself, untouched.
    assert [planar_images[0].format(), source_images[0].format()] == [kova.FORMAT_BGR_PLANAR, source_format]
    np.testing.assert_array_equal(planar_images[0].asnumpy(), planar_pixels)
    del planar_tensor, source_tensor, planar_images, source_images, pre


def test_images_kept_for_reuse_stay_bounded_over_many_input_sizes(emu, handle):
    before = emu.counters(0)["live_allocations"]
    pre = pipeline(1, kova.TQ_RESIZE_TPU_NEAREST, queue_in_size=1, queue_out_size=1)
    kept = []
    for size in range(8, 32):
        packed = np.full((size, size + 4, 3), size, np.uint8)  # converted at its own size, then recycled
        assert pre.PushImage(0, size, kova.TQImage(handle, packed, size, size + 4, kova.FORMAT_BGR_PACKED)) == 0
        tensor, images, _, _, _ = pre.GetBatchData()
        assert np.all(tensor.asnumpy() == size)
        del tensor, images
        kept.append(emu.counters(0)["live_allocations"] - before)
    # With the batch and the pushed images gone, only kept images are live: the pool fills up to its
    # bound, 2 x queue_out_size + 4 whatever their sizes, and stays there.
    assert max(kept) == kept[-1] == 6, kept
    del pre


# Codes of a refused push: an empty image, a data type and a format the format stage cannot convert,
# and any push once a failure ended the pipeline.
IMAGE_EMPTY, IMAGE_DTYPE, IMAGE_PIXFMT, PIPELINE_ENDED = 4003, 4005, 4006, 3011


@pytest.mark.parametrize("make_bad, code", [
    (lambda h: kova.TQImage(), IMAGE_EMPTY),
    (lambda h: kova.TQImage(h, 8, 8, kova.FORMAT_BGR_PLANAR, kova.DATA_TYPE_EXT_4N_BYTE), IMAGE_DTYPE),
    (lambda h: kova.TQImage(h, 8, 8, kova.FORMAT_COMPRESSED, kova.DATA_TYPE_EXT_1N_BYTE), IMAGE_PIXFMT),
], ids=["empty", "4N-byte", "compressed"])
def test_an_image_no_stage_can_convert_is_refused_at_the_push_and_the_others_go_on(emu, handle, make_bad, code):
    pre = pipeline(4, kova.TQ_RESIZE_TPU_NEAREST)
    for i in range(2):
        assert pre.PushImage(0, i, gray_image(handle, 8, 8, 10 + i)) == 0
    bad = make_bad(handle)
    assert pre.PushImage(0, 99, bad) == code
    assert bad.width() == (0 if code == IMAGE_EMPTY else 8)  # left with the caller
    for i in range(2, 5):
        assert pre.PushImage(0, i, gray_image(handle, 8, 8, 10 + i)) == 0
    pre.exhausted()
    batches = []
    while not pre.get_exhausted_flag():
        tensor, images, _, indices, _ = pre.GetBatchData()
        values = tensor.asnumpy()
        assert [int(values[slot].max()) for slot in range(len(indices))] == [10 + i for i in indices]
        batches.append(indices)
        del tensor, images
    assert batches == [[0, 1, 2, 3], [4]]


def fetch_batch(pre):
    """One fetch of gray_image(10 + index) pictures: the batch's image indices (each slot's values
    checked), or [] at the end."""
    tensor, images, _, indices, _ = pre.GetBatchData()
    if indices:
        values = tensor.asnumpy()
        assert [np.unique(values[slot]).tolist() for slot in range(len(indices))] == [[10 + i] for i in indices]
        assert len(images) == len(indices)
    return indices


# The resize and linear stages each failing on one image, first in the stream or after a batch.
@pytest.mark.parametrize("function", ["tqcv_image_resize", "tqcv_image_convert_to"])
@pytest.mark.parametrize("before, expected", [
    (0, ["failed", [1, 2, 3, 4], [5]]),
    (4, [[0, 1, 2, 3], "failed", [5, 6, 7, 8], [9]]),
])
def test_an_image_a_stage_fails_on_is_raised_once_in_its_place(emu, handle, function, before, expected):
    pre = pipeline(4, kova.TQ_RESIZE_TPU_NEAREST)
    images = [gray_image(handle, 8, 8, 10 + i) for i in range(before + 6)]
    outcomes = []
    for i in range(before):
        assert pre.PushImage(0, i, images[i]) == 0
    if before:
        outcomes.append(pre.GetBatchData()[3])
    emu.fail_next(function)
    for i in range(before, before + 6):
        assert pre.PushImage(0, i, images[i]) == 0
    pre.exhausted()
    assert outcomes + fetch_outcomes(lambda: fetch_batch(pre)) == expected
    assert pre.get_exhausted_flag()


# One batch tensor of pipeline(4, ...) at its default 16x16 float32 output.
BATCH_TENSOR_BYTES = 4 * 3 * 16 * 16 * 4


# Failures while the third batch's tensor is made (see batch_tensor_failures); only new batch tensors
# fill memory here.
@pytest.mark.parametrize("make_fail, raised, expected", batch_tensor_failures(BATCH_TENSOR_BYTES, first=8))
def test_a_batch_tensor_that_cannot_be_made_costs_its_images_and_the_pipeline_goes_on(emu, handle, make_fail, raised,
                                                                                       expected):
    pre = pipeline(4, kova.TQ_RESIZE_TPU_NEAREST)
    images = [gray_image(handle, 8, 8, 10 + i) for i in range(20)]
    for i in range(8):
        assert pre.PushImage(0, i, images[i]) == 0
    assert [fetch_batch(pre), fetch_batch(pre)] == [[0, 1, 2, 3], [4, 5, 6, 7]]
    make_fail(emu)
    for i in range(8, 12):
        assert pre.PushImage(0, i, images[i]) == 0
    failed = expected.count("failed")
    for _ in range(failed):
        with pytest.raises((RuntimeError, kova.KovaTQImageError), match=raised):
            pre.GetBatchData()
    emu.reset()
    for i in range(12, 20):
        assert pre.PushImage(0, i, images[i]) == 0
    pre.exhausted()
    assert ["failed"] * failed + fetch_outcomes(lambda: fetch_batch(pre)) == expected
    assert pre.get_exhausted_flag()
    del pre


# The last, partial batch fills its new tensor, then clears the slots it leaves unused: a clear that
# fails costs that batch alone, with one fetch raising for all its images, and the pipeline drains.
@pytest.mark.parametrize("partial", [1, 3])
def test_a_batch_whose_unused_slots_cannot_be_cleared_raises_once_for_all_its_images(emu, handle, partial):
    pre = pipeline(4, kova.TQ_RESIZE_TPU_NEAREST)
    for i in range(8):
        assert pre.PushImage(0, i, gray_image(handle, 8, 8, 10 + i)) == 0
    assert [fetch_batch(pre), fetch_batch(pre)] == [[0, 1, 2, 3], [4, 5, 6, 7]]
    emu.fail_at("tq_memset_device_ext", 2)
    for i in range(8, 8 + partial):
        assert pre.PushImage(0, i, gray_image(handle, 8, 8, 10 + i)) == 0
    pre.exhausted()
    with pytest.raises(kova.KovaDeviceError, match="^device memory copy failed$"):
        pre.GetBatchData()
    assert pre.get_exhausted_flag()
    assert fetch_batch(pre) == []
    del pre


def test_an_nv12_frame_the_letterbox_fails_on_is_raised_once_in_its_place(emu, handle):
    # NV12 frames are converted while they are letterboxed: a failure there is the frame's alone.
    bgr = np.random.default_rng(5).integers(0, 256, (24, 40, 3), np.uint8)
    pre = pipeline(1, kova.TQ_PADDING_TPU_LINEAR)
    pre.SetPaddingAtrr(10, 20, 30, 0)
    emu.fail_next("tqcv_image_vpp_yuv_resize_padding")
    for i in range(2):
        assert pre.PushImage(0, i, source_image(handle, bgr, kova.FORMAT_NV12)) == 0
    pre.exhausted()
    with pytest.raises(kova.KovaTQImageError):
        pre.GetBatchData()
    tensor, images, _, indices, _ = pre.GetBatchData()
    assert indices == [1] and images[0].format() == kova.FORMAT_NV12
    assert np.all(tensor.asnumpy()[0, 0, -4:] == 10)  # the padding below the picture, blue plane
    del tensor, images


def test_a_pipeline_that_cannot_run_refuses_later_pushes_and_raises_at_every_fetch(emu_settings, handle):
    pre = pipeline(1, kova.TQ_PADDING_TPU_NEAREST)  # a padding mode without SetPaddingAtrr
    assert pre.PushImage(0, 0, gray_image(handle, 8, 8, 1)) == 0
    for _ in range(3):
        with pytest.raises(RuntimeError, match="invalid status"):
            pre.GetBatchData()
    image = gray_image(handle, 8, 8, 1)
    assert pre.PushImage(0, 1, image) == PIPELINE_ENDED
    assert image.width() == 8


@pytest.mark.parametrize("pushed", [0, 4], ids=["nothing pushed", "after the last batch"])
def test_exhausted_wakes_a_waiting_fetch_with_the_end(emu_settings, handle, pushed):
    pre = pipeline(4, kova.TQ_RESIZE_TPU_NEAREST)
    for i in range(pushed):
        pre.PushImage(0, i, gray_image(handle, 8, 8, 1))
    if pushed:
        assert pre.GetBatchData()[3] == list(range(pushed))
    results = []
    waiter = threading.Thread(target=lambda: results.append(pre.GetBatchData()), daemon=True)
    waiter.start()
    time.sleep(0.2)
    pre.exhausted()
    waiter.join(5)
    assert not waiter.is_alive()
    tensor, images, channels, indices, paddings = results[0]
    assert tensor.shape() == [] and images == channels == indices == paddings == []
    assert pre.get_exhausted_flag()


def test_threads_fetching_from_one_pipeline_each_take_whole_batches(emu, handle):
    pre = pipeline(4, kova.TQ_RESIZE_TPU_NEAREST)
    fetched = []

    def fetch():
        while True:
            tensor, images, _, indices, _ = pre.GetBatchData()
            if not indices:
                return
            values = tensor.asnumpy()
            assert [int(values[slot].max()) for slot in range(len(indices))] == [10 + i for i in indices]
            assert len(images) == len(indices) == 4
            fetched.append(indices)
            del tensor, images

    fetchers = [threading.Thread(target=fetch, daemon=True) for _ in range(4)]
    for thread in fetchers:
        thread.start()
    for i in range(40):
        image = gray_image(handle, 8, 8, 10 + i)
        while pre.PushImage(0, i, image) == 2:
            time.sleep(0.001)
    pre.exhausted()
    for thread in fetchers:
        thread.join(20)
    assert not any(thread.is_alive() for thread in fetchers)
    assert sorted(i for batch in fetched for i in batch) == list(range(40))
    assert all(batch == sorted(batch) for batch in fetched)
