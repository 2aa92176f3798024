"""Frame preparation by chip generation: the first generation converts on the tensor unit and resizes
only towards I420; the newer ones convert size and format in one VPP pass."""
import pytest

import kova
from encoder_helpers import F, assert_bands, bands, decoded_frames, device_image
from push_peers import probe

W, H = 128, 96


def encode(tmp_path, handle, pix_fmt, picture_size, fmt, frames=2):
    """video_write results and, when all succeeded, the decoded frames."""
    path = tmp_path / "out.mkv"
    encoder = kova.Encoder(str(path), 0, "h264_tq_enc", pix_fmt, f"width={W}:height={H}", 5, 3)
    image = device_image(handle, bands(*picture_size), fmt)
    results = [encoder.video_write(image) for _ in range(frames)]
    encoder.release()
    return results, decoded_frames(path) if all(r == 0 for r in results) else []


@pytest.mark.parametrize("generation", ["TQ7310X", "TQ7350", "TQ7310"])
@pytest.mark.parametrize("pix_fmt, fmt", [("I420", F.FORMAT_BGR_PLANAR), ("NV12", F.FORMAT_BGR_PACKED),
                                          ("I420", F.FORMAT_NV12), ("NV12", F.FORMAT_YUV420P)])
def test_same_size_converts_on_every_generation(tmp_path, handle, emu, generation, pix_fmt, fmt):
    emu.set_generation(0, generation)
    results, frames = encode(tmp_path, handle, pix_fmt, (W, H), fmt)
    assert results == [0, 0]
    assert len(frames) == 2
    for frame in frames:
        assert_bands(frame)


@pytest.mark.parametrize("fmt", [F.FORMAT_BGR_PLANAR, F.FORMAT_RGB_PLANAR, F.FORMAT_BGR_PACKED, F.FORMAT_YUV420P])
def test_first_generation_resizes_towards_i420(tmp_path, handle, emu, fmt):
    emu.set_generation(0, "TQ7310")
    # RGB planar input: the bands read with red and blue exchanged.
    picture = bands(2 * W, 2 * H)
    if fmt == F.FORMAT_RGB_PLANAR:
        picture = picture[:, :, ::-1].copy()
        fmt_bytes = picture.transpose(2, 0, 1).copy()
        image = kova.TQImage(handle, fmt_bytes, 2 * H, 2 * W, fmt)
    else:
        image = device_image(handle, picture, fmt)
    path = tmp_path / "out.mp4"
    encoder = kova.Encoder(str(path), 0, "h264_tq_enc", "I420", f"width={W}:height={H}", 5, 3)
    assert encoder.video_write(image) == 0
    encoder.release()
    (frame,) = decoded_frames(path)
    assert_bands(frame)


def test_first_generation_resizes_gray_towards_i420(tmp_path, handle, emu):
    emu.set_generation(0, "TQ7310")
    grey_bands = [(v, v, v) for v in (30, 90, 160, 220)]
    image = device_image(handle, bands(2 * W, 2 * H, grey_bands), F.FORMAT_GRAY)
    path = tmp_path / "out.mp4"
    encoder = kova.Encoder(str(path), 0, "h264_tq_enc", "I420", f"width={W}:height={H}", 5, 3)
    assert encoder.video_write(image) == 0
    encoder.release()
    (frame,) = decoded_frames(path)
    assert_bands(frame, grey_bands)


@pytest.mark.parametrize("pix_fmt, fmt", [("NV12", F.FORMAT_BGR_PLANAR), ("I420", F.FORMAT_NV12)])
def test_first_generation_refuses_other_size_changes(tmp_path, handle, emu, pix_fmt, fmt):
    emu.set_generation(0, "TQ7310")
    results, _ = encode(tmp_path, handle, pix_fmt, (2 * W, 2 * H), fmt, frames=1)
    assert results == [9]


def test_unknown_chip_is_refused(tmp_path, handle, emu):
    emu.set_chip_id(0, 0x1234)
    results, _ = encode(tmp_path, handle, "I420", (W, H), F.FORMAT_BGR_PLANAR, frames=1)
    assert results == [9]


def test_image_without_device_memory_is_refused(tmp_path, emu):
    encoder = kova.Encoder(str(tmp_path / "out.mp4"), 0, "h264_tq_enc", "I420", f"width={W}:height={H}")
    assert encoder.video_write(kova.TQImage()) == 4
    encoder.release()


# A failing device call is returned as its code and leaves no device memory behind (checked by `emu`).
@pytest.mark.parametrize("generation, function", [
    ("TQ7310X", "tq_image_create"),
    ("TQ7310X", "tq_image_alloc_dev_mem_heap_mask"),
    ("TQ7310X", "tqcv_image_vpp_convert"),
    ("TQ7310", "tqcv_image_storage_convert"),
    ("TQ7310X", "tq_image_get_format_info"),
])
def test_failed_device_call_returns_its_code(tmp_path, handle, emu, generation, function):
    emu.set_generation(0, generation)
    image = device_image(handle, bands(W, H))
    encoder = kova.Encoder(str(tmp_path / "out.mp4"), 0, "h264_tq_enc", "I420", f"width={W}:height={H}")
    emu.fail_next(function)
    assert encoder.video_write(image) == 7  # the emulator's injected-failure status
    assert encoder.video_write(image) == 0
    encoder.release()
    assert probe(tmp_path / "out.mp4")["nb_read_frames"] == "1"
