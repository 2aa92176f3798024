"""The engine pre-processing pipeline: decoded channels into YOLOX-nano, batching, draining, errors."""
import subprocess

import numpy as np
import pytest

import kova
from engine_models import net, write_model, yolox_network
from pipeline_outcomes import batch_tensor_failures, fetch_outcomes

SIZE = 416
UNIT = ((1.0, 0.0), (1.0, 0.0), (1.0, 0.0))


def identity_model(tmp_path, batch=1, dtype="float32", scale=1.0, size=SIZE, out_scale=None):
    shape = [batch, 3, size, size]
    out_scale = scale if out_scale is None else out_scale
    return write_model(tmp_path / f"identity{batch}_{dtype}.tqmodel",
                       net("identity", "identity", inputs=(("x", dtype, scale),), outputs=(("y", dtype, out_scale),),
                           stages=(([shape], [shape]),)))


def picture_image(handle, picture):
    import cv2
    mat = cv2.imread(str(picture))
    return kova.TQImage(handle, np.ascontiguousarray(mat.transpose(2, 0, 1)), mat.shape[0], mat.shape[1],
                        kova.FORMAT_BGR_PLANAR, kova.DATA_TYPE_EXT_1N_BYTE)


def drain(pipeline):
    """Every result until the pipeline reports it is drained: (outputs by name, images, channels,
    indices, paddings) with the output tensors read back and released."""
    results = []
    while not pipeline.get_exhausted_flag():
        named, images, channels, indices, paddings = pipeline.GetBatchData()
        if not channels:
            break
        outputs = {}
        for entry in named:
            outputs[entry.get_name()] = entry.get_data().asnumpy().copy()
            kova.ReleaseTensorPtr(entry)
        results.append((outputs, images, channels, indices, paddings))
    return results


@pytest.fixture
def dog_clips(tmp_path_factory, sample_image):
    """dog.jpg as short H.264 and H.265 clips, so frames take the hardware decoder's device path."""
    directory = tmp_path_factory.mktemp("dog")
    clips = []
    for codec, encoder in (("h264", "libx264"), ("h265", "libx265")):
        path = directory / f"dog_{codec}.mp4"
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-loop", "1", "-i", str(sample_image("dog.jpg")),
                        "-frames:v", "3", "-r", "10", "-c:v", encoder, "-pix_fmt", "yuv420p",
                        "-preset", "ultrafast"] + (["-x265-params", "log-level=error"] if codec == "h265" else [])
                       + [str(path)], check=True)
        clips.append(path)
    return clips * 2


def run_road(model, clips, use_tpu_padding=True):
    """Four channels decoded by MultiDecoder and pushed, in turn, into the pipeline; all results."""
    decoder = kova.MultiDecoder(16, 0, 0)
    channels = [decoder.add_channel(str(clip), 0, 0) for clip in clips]
    pipeline = kova.EngineImagePreProcess(model, 0)
    pipeline.InitImagePreProcess(kova.TQ_PADDING_TPU_LINEAR if use_tpu_padding else kova.TQ_RESIZE_TPU_LINEAR,
                                 False, 64, 64)
    pipeline.SetPaddingAtrr(114, 114, 114, 0)
    assert pipeline.SetConvertAtrr(UNIT) == 0
    pushed = {c: 0 for c in channels}
    image = kova.TQImage()
    open_channels = list(channels)
    while open_channels:
        for channel in list(open_channels):
            status = decoder.read(channel, image, 1)
            if status == -1:
                open_channels.remove(channel)
            elif status == 0:
                assert pipeline.PushImage(channel, pushed[channel], image) == 0
                pushed[channel] += 1
    pipeline.exhausted()
    return pushed, drain(pipeline)


def test_four_channels_reach_yolox_once_in_order_with_boxes_mapped_back(emu_settings, tmp_path, yolox_onnx,
                                                                        dog_clips):
    model = write_model(tmp_path / "yolox.tqmodel", yolox_network(yolox_onnx))
    pushed, results = run_road(model, dog_clips)
    seen = {}
    for outputs, images, channels, indices, paddings in results:
        assert list(outputs) == ["output"] and outputs["output"].shape == (1, 3549, 85)
        for channel, index, padding, image in zip(channels, indices, paddings, images):
            seen.setdefault(channel, []).append(index)
            assert padding == [0, 0, 416, 312]
            assert (image.width(), image.height()) == (768, 576)
    assert seen == {c: list(range(n)) for c, n in pushed.items()}
    assert all(n == 3 for n in pushed.values())

    post = kova.algo_yolox_post([1, 3549, 85], SIZE, SIZE)
    for outputs, images, channels, indices, paddings in results:
        post.push_npy(channels[0], indices[0], outputs["output"], 0.5, 0.45, 768, 576, *paddings[0])
        boxes, _, _ = post.get_result_npy()
        # dog.jpg: the dog, the bicycle and the truck, in the picture's own coordinates.
        dog = [b for b in boxes if b[4] == 16]
        assert {b[4] for b in boxes} >= {1, 16}
        x1, y1, x2, y2 = dog[0][:4]
        assert abs(x1 - 130) < 30 and abs(y1 - 220) < 30 and abs(x2 - 315) < 30 and abs(y2 - 540) < 30


def test_results_equal_the_engine_on_the_same_pre_processed_frames(emu_settings, tmp_path, yolox_onnx, dog_clips):
    clips = dog_clips[:2]
    _, pre_processed = run_road(identity_model(tmp_path), clips)
    _, inferred = run_road(write_model(tmp_path / "yolox.tqmodel", yolox_network(yolox_onnx)), clips)
    engine = kova.Engine(write_model(tmp_path / "yolox_sys.tqmodel", yolox_network(yolox_onnx)), 0, kova.SYSIO)
    assert len(pre_processed) == len(inferred) == 6
    for (frames, _, c1, i1, _), (outputs, _, c2, i2, _) in zip(pre_processed, inferred):
        assert (c1, i1) == (c2, i2)
        expected = engine.process("yolox_nano", {"images": frames["y"]})["output"]
        np.testing.assert_allclose(outputs["output"], expected, rtol=1e-4, atol=1e-3)
        # The letterbox: the picture in the top 312 rows, the padding colour below.
        assert np.all(frames["y"][0, :, 312:, :] == 114)
        assert frames["y"][0, :, :312, :].std() > 10


def test_partial_last_batch_is_delivered_and_drains_the_pipeline(emu, tmp_path, handle, sample_image):
    pipeline = kova.EngineImagePreProcess(identity_model(tmp_path, batch=4, size=32), 0)
    pipeline.InitImagePreProcess(kova.TQ_RESIZE_TPU_NEAREST, False, 8, 8)
    pipeline.SetConvertAtrr(UNIT)
    for index in range(6):
        assert pipeline.PushImage(7, index, picture_image(handle, sample_image("dog.jpg"))) == 0
    assert not pipeline.get_exhausted_flag()
    pipeline.exhausted()
    results = drain(pipeline)
    assert [r[3] for r in results] == [[0, 1, 2, 3], [4, 5]]
    assert [r[2] for r in results] == [[7] * 4, [7] * 2]
    last = results[1][0]["y"]
    assert last[:2].std() > 10 and not last[2:].any()
    assert pipeline.get_exhausted_flag()
    # A fetch after the drain returns an empty result instead of waiting forever.
    assert pipeline.GetBatchData()[2] == []
    del results, pipeline


def test_a_partial_batch_in_a_reused_tensor_leaves_the_other_slots_zero(emu, tmp_path, handle):
    pipeline = kova.EngineImagePreProcess(identity_model(tmp_path, batch=4, size=32), 0)
    pipeline.InitImagePreProcess(kova.TQ_RESIZE_TPU_NEAREST, False, 8, 8)
    pipeline.SetConvertAtrr(UNIT)
    outputs = []
    # The second batch starts after the first one's inference, so it fills the first one's tensor again.
    for first, count, value in ((0, 4, 200), (4, 1, 50)):
        for index in range(first, first + count):
            pixels = np.full((3, 32, 32), value, np.uint8)
            assert pipeline.PushImage(0, index, kova.TQImage(handle, pixels, 32, 32, kova.FORMAT_BGR_PLANAR)) == 0
        if count < 4:
            pipeline.exhausted()
        named, images, _, _, _ = pipeline.GetBatchData()
        outputs.append(named[0].get_data().asnumpy().copy())
        kova.ReleaseTensorPtr(named[0])
        del images
    assert np.all(outputs[0] == 200)
    assert np.all(outputs[1][0] == 50) and not outputs[1][1:].any()
    del pipeline


def test_uint8_network_gets_unsigned_pixels_and_int8_network_scaled_ones(emu_settings, tmp_path, handle,
                                                                         sample_image):
    # int8: the transform (alpha 0.5) is scaled by the input scale 0.5, so the network, which reads its
    # input through that scale, sees pixel / 2; the output (scale 2) carries it back unchanged.
    for dtype, scale, alpha, check in (("uint8", 1.0, 1.0, lambda y: y.max() > 127),
                                       ("int8", 0.5, 0.5, lambda y: 100 < y.max() <= 128)):
        model = identity_model(tmp_path, dtype=dtype, scale=scale, size=32, out_scale=2.0 if dtype == "int8" else 1.0)
        pipeline = kova.EngineImagePreProcess(model, 0)
        pipeline.InitImagePreProcess(kova.TQ_RESIZE_TPU_NEAREST)
        pipeline.SetConvertAtrr(((alpha, 0.0), (alpha, 0.0), (alpha, 0.0)))
        pipeline.PushImage(0, 0, picture_image(handle, sample_image("dog.jpg")))
        pipeline.exhausted()
        outputs, _, _, _, _ = pipeline.GetBatchData_Npy()
        assert outputs["y"].min() >= 0 and check(outputs["y"]), dtype


def test_refusals_before_initialisation_and_of_the_wrong_fetch_form(emu_settings, tmp_path, handle):
    pipeline = kova.EngineImagePreProcess(identity_model(tmp_path, size=32), 0)
    image = kova.TQImage(handle, 8, 8, kova.FORMAT_BGR_PLANAR, kova.DATA_TYPE_EXT_1N_BYTE)
    assert pipeline.PushImage(0, 0, image) == 1
    assert pipeline.SetPaddingAtrr() == 1
    assert pipeline.SetConvertAtrr(UNIT) == 1
    for call in (pipeline.exhausted, pipeline.get_exhausted_flag):
        with pytest.raises(RuntimeError, match="invalid status"):
            call()
    pipeline.InitImagePreProcess(kova.TQ_RESIZE_TPU_NEAREST)
    assert pipeline.SetConvertAtrr(UNIT) == 0
    assert pipeline.SetConvertAtrr(((2.0, 0.0), (2.0, 0.0), (2.0, 0.0))) == 1
    with pytest.raises(kova.KovaEngineError, match="not supported"):
        pipeline.GetBatchData_Npy2()
    assert (pipeline.get_input_width(), pipeline.get_input_height()) == (32, 32)
    assert pipeline.get_graph_name() == "identity" and pipeline.get_output_names() == ["y"]


def test_second_initialisation_replaces_a_running_pipeline(emu_settings, tmp_path, handle, sample_image):
    pipeline = kova.EngineImagePreProcess(identity_model(tmp_path, size=32), 0)
    for _ in range(2):
        pipeline.InitImagePreProcess(kova.TQ_RESIZE_TPU_NEAREST)
        pipeline.SetConvertAtrr(UNIT)
        pipeline.PushImage(0, 0, picture_image(handle, sample_image("dog.jpg")))
    pipeline.exhausted()
    results = drain(pipeline)
    assert len(results) == 1 and results[0][3] == [0]


def gray_image(handle, value, size=8):
    planes = np.full((3, size, size), value, np.uint8)
    return kova.TQImage(handle, planes, size, size, kova.FORMAT_BGR_PLANAR, kova.DATA_TYPE_EXT_1N_BYTE)


def started_pipeline(tmp_path, batch=4, mode=kova.TQ_RESIZE_TPU_NEAREST):
    pipeline = kova.EngineImagePreProcess(identity_model(tmp_path, batch=batch, size=32), 0)
    pipeline.InitImagePreProcess(mode)
    pipeline.SetConvertAtrr(UNIT)
    return pipeline


def fetch_one(pipeline, form):
    """One fetch of gray_image(10 + index) pictures: the batch's image indices, each slot's values
    checked (unused slots zero), or [] at the end."""
    outputs, images, _, indices, _ = getattr(pipeline, form)()
    if form == "GetBatchData":
        named, outputs = outputs, {}
        for entry in named:
            outputs[entry.get_name()] = entry.get_data().asnumpy().copy()
            kova.ReleaseTensorPtr(entry)
    if indices:
        y = outputs["y"]
        assert [np.unique(y[slot]).tolist() for slot in range(len(y))] == \
            [[10 + i] for i in indices] + [[0]] * (len(y) - len(indices))
        assert len(images) == len(indices)
    return indices


# Each fetch form: the image the linear stage fails on raises once in its place, the others arrive
# in order with their own pixels, and nothing of the failed one is left on the device.
@pytest.mark.parametrize("form", ["GetBatchData", "GetBatchData_Npy"])
def test_an_image_a_stage_fails_on_is_raised_in_its_place_and_the_others_go_on(emu, tmp_path, handle, form):
    pipeline = started_pipeline(tmp_path)
    images = [gray_image(handle, 10 + i) for i in range(6)]
    emu.fail_next("tqcv_image_convert_to")
    for i, image in enumerate(images):
        assert pipeline.PushImage(0, i, image) == 0
    pipeline.exhausted()
    assert fetch_outcomes(lambda: fetch_one(pipeline, form)) == ["failed", [1, 2, 3, 4], [5]]
    assert pipeline.get_exhausted_flag()
    del pipeline


def push_and_fetch(pipeline, images, indices, form="GetBatchData_Npy"):
    for i in indices:
        assert pipeline.PushImage(0, i, images[i]) == 0
    return fetch_one(pipeline, form)


# One batch tensor of started_pipeline: 4 x 3 x 32 x 32 float32.
BATCH_TENSOR_BYTES = 4 * 3 * 32 * 32 * 4


# After two good batches and two the network fails on (a failed batch takes its tensor with it, so
# none is left to reuse), failures while the next batch tensor is made (see batch_tensor_failures):
# each costs the images that met it; the pipeline goes on with the right values.
@pytest.mark.parametrize("make_fail, raised, expected", batch_tensor_failures(BATCH_TENSOR_BYTES, first=16))
def test_a_batch_tensor_that_cannot_be_made_costs_its_images_and_the_pipeline_goes_on(emu, tmp_path, handle,
                                                                                       make_fail, raised, expected):
    pipeline = started_pipeline(tmp_path)
    images = [gray_image(handle, 10 + i) for i in range(28)]
    assert push_and_fetch(pipeline, images, range(0, 4)) == [0, 1, 2, 3]
    assert push_and_fetch(pipeline, images, range(4, 8)) == [4, 5, 6, 7]
    emu.fail_next("tqrt_launch_tensor_ex", 2)
    for first in (8, 12):
        with pytest.raises(kova.KovaEngineError):
            push_and_fetch(pipeline, images, range(first, first + 4))
    make_fail(emu)
    for i in range(16, 20):
        assert pipeline.PushImage(0, i, images[i]) == 0
    failed = expected.count("failed")
    for _ in range(failed):
        with pytest.raises((RuntimeError, kova.KovaTQImageError), match=raised):
            fetch_one(pipeline, "GetBatchData_Npy")
    emu.reset()
    for i in range(20, 28):
        assert pipeline.PushImage(0, i, images[i]) == 0
    pipeline.exhausted()
    assert ["failed"] * failed + fetch_outcomes(lambda: fetch_one(pipeline, "GetBatchData_Npy")) == expected
    assert pipeline.get_exhausted_flag()
    del pipeline


# The last, partial batch fills a tensor recycled from the batches before and clears its unused
# slots; a clear that fails costs that batch alone, in each fetch form: one fetch raises for all its
# images and the pipeline still drains to its end.
@pytest.mark.parametrize("form", ["GetBatchData", "GetBatchData_Npy", "GetBatchData_Npy2"])
def test_a_batch_whose_unused_slots_cannot_be_cleared_raises_once_for_all_its_images(emu, tmp_path, handle, form):
    pipeline = kova.EngineImagePreProcess(identity_model(tmp_path, batch=4, size=32), 0,
                                          use_mat_output=form == "GetBatchData_Npy2")
    pipeline.InitImagePreProcess(kova.TQ_RESIZE_TPU_NEAREST)
    pipeline.SetConvertAtrr(UNIT)
    images = [gray_image(handle, 10 + i) for i in range(10)]
    assert push_and_fetch(pipeline, images, range(0, 4), form) == [0, 1, 2, 3]
    assert push_and_fetch(pipeline, images, range(4, 8), form) == [4, 5, 6, 7]
    emu.fail_next("tq_memset_device_ext")
    for i in (8, 9):
        assert pipeline.PushImage(0, i, images[i]) == 0
    pipeline.exhausted()
    with pytest.raises(kova.KovaDeviceError, match="^device memory copy failed$"):
        fetch_one(pipeline, form)
    assert pipeline.get_exhausted_flag()
    assert fetch_one(pipeline, form) == []
    del pipeline


@pytest.mark.parametrize("pipeline_first", [False, True], ids=["records released first", "pipeline deleted first"])
def test_tensor_form_records_own_their_outputs_until_released(emu, tmp_path, handle, pipeline_first):
    # A batch fetched before exhausted(), the ones fetched after it (the last one partial) and the
    # empty fetch once drained: each record holds its own output tensor, which ReleaseTensorPtr
    # frees, also after the pipeline is gone.
    pipeline = started_pipeline(tmp_path)
    for i in range(4):
        assert pipeline.PushImage(0, i, gray_image(handle, i)) == 0
    batches = [pipeline.GetBatchData()]
    for i in range(4, 10):
        assert pipeline.PushImage(0, i, gray_image(handle, i)) == 0
    pipeline.exhausted()
    while not pipeline.get_exhausted_flag():
        batches.append(pipeline.GetBatchData())
    assert pipeline.GetBatchData()[0] == []
    assert [indices for _, _, _, indices, _ in batches] == [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9]]
    records = [record for named, _, _, _, _ in batches for record in named]
    assert len(records) == 3
    del batches
    if pipeline_first:
        del pipeline
    for record in records:
        live = emu.counters()["live_allocations"]
        kova.ReleaseTensorPtr(record)
        assert emu.counters()["live_allocations"] == live - 1


def test_a_pipeline_that_cannot_run_refuses_later_pushes_and_raises_at_every_fetch(emu_settings, tmp_path, handle):
    pipeline = started_pipeline(tmp_path, batch=1, mode=kova.TQ_PADDING_TPU_LINEAR)  # without SetPaddingAtrr
    assert pipeline.PushImage(0, 0, gray_image(handle, 1)) == 0
    for fetch in (pipeline.GetBatchData, pipeline.GetBatchData, pipeline.GetBatchData_Npy):
        with pytest.raises(RuntimeError, match="invalid status"):
            fetch()
    image = gray_image(handle, 1)
    assert pipeline.PushImage(0, 1, image) == 3011
    assert image.width() == 8


@pytest.mark.parametrize("pushed", [0, 4], ids=["nothing pushed", "after the last batch"])
def test_exhausted_wakes_a_waiting_fetch_at_once(emu_settings, tmp_path, handle, pushed):
    import threading
    import time

    pipeline = started_pipeline(tmp_path)
    for i in range(pushed):
        pipeline.PushImage(0, i, gray_image(handle, 1))
    if pushed:
        outputs, _, _, indices, _ = pipeline.GetBatchData_Npy()
        assert indices == [0, 1, 2, 3]
    results = []
    waiter = threading.Thread(target=lambda: results.append(pipeline.GetBatchData()), daemon=True)
    waiter.start()
    time.sleep(0.2)
    start = time.monotonic()
    pipeline.exhausted()
    waiter.join(5)
    assert not waiter.is_alive() and time.monotonic() - start < 0.5
    assert results[0][2] == [] and pipeline.get_exhausted_flag()
