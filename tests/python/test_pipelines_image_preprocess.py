"""The image pre-processing pipeline on its own: batches, placements, refusals, stopping."""
import threading
import time

import numpy as np
import pytest

import kova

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
    pre = pipeline(1, kova.TQ_RESIZE_TPU_NEAREST, queue_in_size=1, queue_out_size=1)
    live = []
    for size in range(8, 32):
        packed = np.full((size, size + 4, 3), size, np.uint8)  # converted at its own size, then recycled
        assert pre.PushImage(0, size, kova.TQImage(handle, packed, size, size + 4, kova.FORMAT_BGR_PACKED)) == 0
        tensor, images, _, _, _ = pre.GetBatchData()
        assert np.all(tensor.asnumpy() == size)
        del tensor, images
        live.append(emu.counters(0)["live_allocations"])
    assert live[-1] <= live[7], live
    del pre
