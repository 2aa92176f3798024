"""Video files written by the encoder: codec, size, frame rate and frame count as ffprobe sees them,
colours as a decoder sees them, and the refusals of construction."""
import subprocess

import pytest

import kova
from encoder_helpers import F, assert_bands, bands, decoded_frames, device_image
from push_peers import probe

W, H = 128, 96


def write_clip(path, handle, codec, pix_fmt, frames, params=f"width={W}:height={H}:framerate=25",
               picture_size=(W, H), fmt=F.FORMAT_BGR_PLANAR):
    encoder = kova.Encoder(str(path), 0, codec, pix_fmt, params, 5, 3)
    image = device_image(handle, bands(*picture_size), fmt)
    results = [encoder.video_write(image) for _ in range(frames)]
    encoder.release()
    assert results == [0] * frames
    return path


@pytest.mark.parametrize("codec, pix_fmt, container, probed_codec", [
    ("h264_tq_enc", "I420", "mp4", "h264"),
    ("h264_tq_enc", "NV12", "mkv", "h264"),
    ("hevc_tq_enc", "I420", "mkv", "hevc"),
    ("hevc_tq_enc", "NV12", "mp4", "hevc"),
])
def test_file_holds_every_frame_in_the_encoders_format(tmp_path, handle, emu, codec, pix_fmt, container,
                                                       probed_codec):
    path = write_clip(tmp_path / f"out.{container}", handle, codec, pix_fmt, 12,
                      params=f"width={W}:height={H}:framerate=15")
    info = probe(path)
    assert info == {"codec_name": probed_codec, "width": str(W), "height": str(H), "r_frame_rate": "15/1",
                    "nb_read_frames": "12"}
    frames = decoded_frames(path)
    assert len(frames) == 12
    for frame in frames:
        assert_bands(frame)


@pytest.mark.parametrize("fmt", [F.FORMAT_BGR_PLANAR, F.FORMAT_BGR_PACKED, F.FORMAT_YUV420P, F.FORMAT_NV12])
def test_input_formats_and_sizes_are_converted_to_the_encoders(tmp_path, handle, emu, fmt):
    # Another size and format than the encoder's: one VPP pass converts both.
    path = write_clip(tmp_path / "out.mp4", handle, "h264_tq_enc", "I420", 3, picture_size=(256, 192), fmt=fmt)
    assert probe(path)["nb_read_frames"] == "3"
    for frame in decoded_frames(path):
        assert_bands(frame)


# The H.264 stream carries the encoder's settings as text: rate control by bit rate unless qp is set,
# the GOP size and the B-frames of the GOP preset.
@pytest.mark.parametrize("params, settings", [
    ("bitrate=500", [b"rc=abr", b"bitrate=500", b"keyint=32"]),
    ("qp=30:gop=10", [b"rc=cqp", b"qp=30", b"keyint=10"]),
    ("gop_preset=2", [b"bframes=0"]),
    ("gop_preset=1", [b"keyint=1"]),
])
def test_parameters_reach_the_encoder(tmp_path, handle, emu, params, settings):
    path = write_clip(tmp_path / "out.mp4", handle, "h264_tq_enc", "I420", 2,
                      params=f"width={W}:height={H}:{params}")
    data = path.read_bytes()
    for setting in settings:
        assert setting + b" " in data


def test_odd_width_uses_padded_pitch(tmp_path, handle, emu):
    path = write_clip(tmp_path / "out.mkv", handle, "h264_tq_enc", "NV12", 2, params="width=118:height=96",
                      picture_size=(118, 96))
    info = probe(path)
    assert (info["width"], info["height"]) == ("118", "96")
    for frame in decoded_frames(path):
        assert_bands(frame)


def test_handle_form_uses_the_handles_device(tmp_path, handle, emu):
    encoder = kova.Encoder(str(tmp_path / "out.mp4"), handle, "h264_tq_enc", "I420", f"width={W}:height={H}")
    assert encoder.is_opened()
    assert encoder.video_write(device_image(handle, bands(W, H))) == 0
    encoder.release()
    assert not encoder.is_opened()
    assert probe(tmp_path / "out.mp4")["nb_read_frames"] == "1"


def test_collecting_an_open_encoder_finishes_its_file(tmp_path, handle, emu):
    encoder = kova.Encoder(str(tmp_path / "out.mp4"), 0, "h264_tq_enc", "I420", f"width={W}:height={H}", 5, 3)
    image = device_image(handle, bands(W, H))
    assert [encoder.video_write(image) for _ in range(4)] == [0] * 4
    del encoder  # the destructor releases: queued frames, flush and trailer are written
    assert probe(tmp_path / "out.mp4")["nb_read_frames"] == "4"


def test_release_writes_what_is_queued(tmp_path, handle, emu):
    # A deep queue filled faster than the writer encodes: release encodes the rest instead of dropping it.
    encoder = kova.Encoder(str(tmp_path / "out.mkv"), 0, "hevc_tq_enc", "I420", f"width={W}:height={H}", 40, 0)
    image = device_image(handle, bands(W, H))
    assert [encoder.video_write(image) for _ in range(30)] == [0] * 30
    encoder.release()
    assert probe(tmp_path / "out.mkv")["nb_read_frames"] == "30"


@pytest.mark.parametrize("path, codec, pix_fmt, params, message", [
    ("udp://127.0.0.1:5000", "h264_tq_enc", "I420", "", "Not support tcp/udp stream yet."),
    ("tcp://127.0.0.1:5000", "h264_tq_enc", "I420", "", "Not support tcp/udp stream yet."),
    ("http://127.0.0.1:5000/x.mp4", "h264_tq_enc", "I420", "", "Not support output protocol: http"),
    ("pipe:1", "h264_tq_enc", "I420", "", "Not support output protocol: pipe"),
    ("{dir}/out.mp4", "libx264", "I420", "", "Failed to find encoder."),
    ("{dir}/out.mp4", "h264_tq_enc", "RGB", "", "Not support encode pix format."),
    ("{dir}/out.mp4", "h264_tq_enc", "I420", "width=abc", "stoi"),
    ("{dir}/out.mp4", "h264_tq_enc", "I420", "width", "key=value"),
    ("{dir}/out.mp4", "h264_tq_enc", "I420", "width=0", "Invalid encoder size"),
    ("{dir}/out.mp4", "h264_tq_enc", "I420", "width=8192:height=8192", "Invalid encoder size"),
    ("{dir}/no/such/dir/out.mp4", "h264_tq_enc", "I420", "", "avio_open2 failed."),
    ("{dir}/out.unknownext", "h264_tq_enc", "I420", "", "Failed to alloc output context."),
])
def test_construction_refusals(tmp_path, emu, path, codec, pix_fmt, params, message):
    contexts = emu.counters()["open_contexts"]
    with pytest.raises(RuntimeError, match=message.replace(".", r"\.")):
        kova.Encoder(path.format(dir=tmp_path), 0, codec, pix_fmt, params)
    assert emu.counters()["open_contexts"] == contexts  # the device context went with the failure


def test_negative_queue_capacity_is_refused(tmp_path):
    with pytest.raises(RuntimeError, match="cache_buffer_length"):
        kova.Encoder(str(tmp_path / "out.mp4"), 0, "h264_tq_enc", "I420", "", -1)


def test_missing_device_fails_construction(tmp_path, emu):
    with pytest.raises(RuntimeError, match="Encoder tq_dev_request fail, device_id: 3"):
        kova.Encoder(str(tmp_path / "out.mp4"), 3, "h264_tq_enc", "I420", "")


def test_writes_after_release_are_refused_and_second_release_warns(tmp_path, handle, emu, run_python):
    encoder = kova.Encoder(str(tmp_path / "out.mp4"), 0, "h264_tq_enc", "I420", f"width={W}:height={H}")
    encoder.release()
    with pytest.raises(RuntimeError, match="Encoder is not opened."):
        encoder.video_write(device_image(handle, bands(W, H)))
    shown = run_python(f"""
        import kova
        e = kova.Encoder({str(tmp_path / 'again.mp4')!r}, 0, "h264_tq_enc", "I420", "width={W}:height={H}")
        e.release()
        e.release()
    """).stdout
    assert shown.count("kova.Encoder: encoder is likely double-released.") == 1
    assert shown.count("kova.Encoder: released encoder completed.") == 2


def frame_times(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time",
                          "-of", "csv=p=0", str(path)], check=True, capture_output=True, text=True).stdout
    return [float(line.split(",")[0]) for line in out.split()]


# The stamps count frames from 0, in a new output after reconnect() as well.
@pytest.mark.parametrize("container, frames_before_reconnect", [("mp4", None), ("mkv", None), ("mp4", 4)])
def test_frame_i_is_stamped_i_over_the_frame_rate(tmp_path, handle, emu, container, frames_before_reconnect):
    path = tmp_path / f"out.{container}"
    encoder = kova.Encoder(str(path), 0, "h264_tq_enc", "I420", f"width={W}:height={H}:framerate=20", 5, 3)
    image = device_image(handle, bands(W, H))
    if frames_before_reconnect is not None:
        assert [encoder.video_write(image) for _ in range(frames_before_reconnect)] == [0] * frames_before_reconnect
        assert encoder.reconnect() == 0
    assert [encoder.video_write(image) for _ in range(10)] == [0] * 10
    encoder.release()
    assert frame_times(path) == pytest.approx([i / 20 for i in range(10)], abs=1e-3)


def test_concurrent_writes_release_and_reconnect_never_crash(tmp_path, run_python):
    # release and reconnect let other Python threads run while they close the output.
    run_python(f"""
        import random, threading
        import numpy as np
        import kova
        handle = kova.Handle(0)
        image = kova.TQImage(handle, np.zeros((3, 48, 64), np.uint8), 48, 64, kova.Format.FORMAT_BGR_PLANAR)
        encoder = kova.Encoder({str(tmp_path / "out.mp4")!r}, 0, "h264_tq_enc", "I420", "width=64:height=48", 3, 3)

        def work(seed):
            rng = random.Random(seed)
            for _ in range(60):
                call = rng.choice(["write"] * 6 + ["release", "reconnect"])
                try:
                    if call == "write":
                        encoder.video_write(image)
                    elif call == "release":
                        encoder.release()
                    else:
                        encoder.reconnect()
                except RuntimeError:
                    pass  # a write to a released encoder

        threads = [threading.Thread(target=work, args=(seed,)) for seed in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        encoder.release()
    """)
