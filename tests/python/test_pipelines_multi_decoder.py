"""The multi-channel decoder: frames of every channel once and in order, skipping, dropping, loops,
closing, unknown indices."""
import shutil
import time

import cv2
import numpy as np
import pytest

import kova
from decoder_helpers import read_channel

FRAMES = 10


def reference_frames(path):
    capture = cv2.VideoCapture(str(path))
    frames = []
    ok, frame = capture.read()
    while ok:
        frames.append(frame.astype(np.int16))
        ok, frame = capture.read()
    return frames


def nearest(frame, references):
    return int(np.argmin([np.abs(frame.astype(np.int16) - r).mean() for r in references]))


def wait_closed(decoder, channel, seconds=20):
    deadline = time.monotonic() + seconds
    while decoder.get_channel_status(channel) != kova.CLOSED:
        assert time.monotonic() < deadline, "the channel did not close"
        time.sleep(0.01)


@pytest.fixture
def clips(make_clip):
    """Two H.264 and two H.265 clips (the hardware decoder's device-frame path), 10 frames each, far enough
    apart in time to tell apart."""
    return [make_clip("mp4", codec, (96, 64), FRAMES, 2, "yuv420p") for codec in ("h264", "h265")] * 2


def test_every_frame_of_four_channels_arrives_once_in_order(emu, clips):
    decoder = kova.MultiDecoder(32, 0, 0)
    channels = [decoder.add_channel(str(clip), 0, 0) for clip in clips]
    assert channels == [0, 1, 2, 3]
    for channel, clip in zip(channels, clips):
        frames = read_channel(decoder, channel)
        references = reference_frames(clip)
        assert len(frames) == len(references) == FRAMES
        assert [nearest(f, references) for f in frames] == list(range(FRAMES))
        assert decoder.get_channel_status(channel) == kova.CLOSED
        assert decoder.is_channel_eof(channel)
        assert decoder.get_drop_num(channel) == 0
    assert decoder.get_frame_shape(0) == [1, 3, 64, 96]
    assert decoder.get_channel_fps(0) == pytest.approx(2.0)
    del decoder


def test_indices_count_up_and_are_never_reused(emu, clips, tmp_path):
    decoder = kova.MultiDecoder(4)
    with pytest.raises(RuntimeError, match="open"):
        decoder.add_channel(str(tmp_path / "missing.mp4"))
    assert [decoder.add_channel(str(clips[0])) for _ in range(3)] == [0, 1, 2]
    assert decoder.del_channel(1) == 0
    assert decoder.add_channel(str(clips[0])) == 3
    assert decoder.del_channel(1) == 1


def test_unknown_channel_gives_each_operation_its_failure_value(emu):
    decoder = kova.MultiDecoder(queue_size=4)
    for query in (decoder.get_channel_status, decoder.is_channel_eof):
        with pytest.raises(IndexError):
            query(99)
    assert decoder.get_channel_fps(99) == 1.0
    assert decoder.get_frame_shape(99) == []
    assert decoder.clear_queue(99) == 1
    assert decoder.reconnect(99) == 1
    assert decoder.get_drop_num(99) == 0
    assert decoder.read(99, kova.TQImage()) == -1
    assert decoder.read(99).width() == 0


def test_skip_count_keeps_one_frame_in_three(emu, clips):
    decoder = kova.MultiDecoder(32)
    channel = decoder.add_channel(str(clips[0]), 2, 0)
    frames = read_channel(decoder, channel)
    references = reference_frames(clips[0])
    assert [nearest(f, references) for f in frames] == [2, 5, 8]


# The drop count goes back to 0 by reset_drop_num and by reconnect alike.
@pytest.mark.parametrize("mode, kept", [(0, [0, 1]), (1, [FRAMES - 2, FRAMES - 1])])
@pytest.mark.parametrize("reset", [lambda d, c: d.reset_drop_num(c), lambda d, c: d.reconnect(c)],
                         ids=["reset_drop_num", "reconnect"])
def test_full_queue_drops_the_new_or_the_oldest_frame(emu, clips, mode, kept, reset):
    decoder = kova.MultiDecoder(2, 0, mode)
    channel = decoder.add_channel(str(clips[0]), 0, 0)
    wait_closed(decoder, channel)
    assert decoder.get_drop_num(channel) == FRAMES - 2
    frames = read_channel(decoder, channel)
    assert [nearest(f, reference_frames(clips[0])) for f in frames] == kept
    assert reset(decoder, channel) in (None, 0)
    assert decoder.get_drop_num(channel) == 0


def test_clear_queue_releases_every_queued_frame(emu, clips):
    decoder = kova.MultiDecoder(4)
    channel = decoder.add_channel(str(clips[0]), 0, 0)
    wait_closed(decoder, channel)
    assert decoder.clear_queue(channel) == 0
    assert decoder.read(channel, kova.TQImage(), 0) == 1
    assert read_channel(decoder, channel) == []


def test_loop_count_plays_the_file_again_then_closes(emu, clips):
    decoder = kova.MultiDecoder(64)
    channel = decoder.add_channel(str(clips[1]), 0, 1)
    wait_closed(decoder, channel)
    assert decoder.is_channel_eof(channel)
    image = kova.TQImage()
    count = 0
    while decoder.read(channel, image, 0) == 0:
        count += 1
    assert count == 2 * FRAMES
    start = time.monotonic()
    assert decoder.read(channel, image, 1) == -1
    assert time.monotonic() - start < 1.0


def test_a_channel_whose_file_disappears_closes_while_the_others_run(emu, clips, tmp_path):
    doomed = tmp_path / "doomed.mp4"
    shutil.copy(clips[0], doomed)
    decoder = kova.MultiDecoder(64)
    lost = decoder.add_channel(str(doomed), 0, -1)
    kept = decoder.add_channel(str(clips[1]), 0, 2)
    doomed.unlink()
    wait_closed(decoder, lost)
    assert len(read_channel(decoder, kept)) == 3 * FRAMES
    # Frames decoded before the file went away stay readable.
    assert len(read_channel(decoder, lost)) >= FRAMES


def test_blocking_read_waits_at_most_the_read_timeout(emu, make_clip):
    live_like = make_clip("mp4", "h264", (64, 48), 250, 25, "yuv420p")
    decoder = kova.MultiDecoder(1)
    decoder.set_local_flag(True)
    decoder.set_read_timeout(1)
    channel = decoder.add_channel(str(live_like), 0, 0)
    image = kova.TQImage()
    assert decoder.read(channel, image, 1) == 0
    assert decoder.clear_queue(channel) == 0
    # Paced to 39 ms per frame: the next frame comes well within the one-second wait.
    start = time.monotonic()
    assert decoder.read(channel, image, 1) == 0
    assert time.monotonic() - start < 1.0
    assert image.width() == 64
    assert decoder.del_channel(channel) == 0


def test_bare_descriptor_read_hands_out_the_frame(emu, clips):
    decoder = kova.MultiDecoder(32)
    channel = decoder.add_channel(str(clips[0]), 0, 0)
    wait_closed(decoder, channel)
    descriptor = decoder.read_(channel)
    assert (descriptor.width(), descriptor.height()) == (96, 64)
    kova.TQImage(descriptor)  # takes the descriptor over, so the test leaves nothing behind
    assert decoder.read_(99).width() == 0


def test_an_rtsp_channel_is_read_to_its_end_without_showing_credentials(rtsp_peer, make_clip, run_python):
    clip = make_clip(codec="h264", size=(64, 48), frames=30, color="0x00FF00", gop=10)
    url = rtsp_peer(clip, user="viewer", password="s3cret-pass")
    with_credentials = url.replace("rtsp://", "rtsp://viewer:s3cret-pass@")
    result = run_python(f"""
        import kova
        from child_result import report
        kova.set_loglevel(kova.TRACE)
        decoder = kova.MultiDecoder(64)
        channel = decoder.add_channel({with_credentials!r}, 0, 0)
        image = kova.TQImage()
        frames = 0
        while decoder.read(channel, image, 1) != -1:
            frames += 1
        report([frames, str(decoder.get_channel_status(channel))])
        """)
    shown = result.stdout + result.stderr
    frames, status = result.report
    assert frames >= 25 and status == "DecoderStatus.CLOSED"
    assert "s3cret-pass" not in shown and "***@127.0.0.1" in shown


def test_threads_reading_one_channel_into_one_image_take_turns(emu, clips):
    import threading

    decoder = kova.MultiDecoder(64)
    channel = decoder.add_channel(str(clips[0]), 0, 3)
    shared = kova.TQImage()
    counts = []

    def reader():
        frames = 0
        while (status := decoder.read(channel, shared, 1)) != -1:
            frames += status == 0
        counts.append(frames)

    readers = [threading.Thread(target=reader, daemon=True) for _ in range(4)]
    for thread in readers:
        thread.start()
    for thread in readers:
        thread.join(30)
    assert sum(counts) == 4 * FRAMES and len(counts) == 4
    assert (shared.width(), shared.height()) == (96, 64)
    del shared, decoder
