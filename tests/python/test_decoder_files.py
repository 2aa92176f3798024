"""kova.Decoder on generated files, the Debian sample video and still pictures."""
import cv2
import numpy as np
import pytest

import kova
from decoder_helpers import EOF_STATUS, assert_colour, count_frames, read_all, reference_pictures
from media_fixtures import probe_frame_count, probe_size

VTEST = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"

# (container, codec, pixel format, size): every container and chroma layout, sizes off the macroblock
# grid (the encoders round odd sizes down to even), the hardware and the host path.
FILE_CASES = [
    ("mp4", "h264", "yuv420p", (64, 48)),
    ("mkv", "h264", "yuv422p", (64, 48)),
    ("flv", "h264", "yuv420p", (48, 32)),
    ("ts", "h264", "yuv444p", (66, 50)),
    ("mp4", "h265", "yuv420p", (64, 48)),
    ("mkv", "h265", "yuv422p", (66, 50)),
    ("ts", "h265", "yuv444p", (70, 46)),
    ("h264", "h264", "yuv420p", (64, 48)),
    ("avi", "mpeg4", "yuv420p", (66, 50)),
]


# Compressed device frames (the default) for every case, plain NV12 device frames for two.
@pytest.mark.parametrize("container,codec,pix_fmt,size,compressed",
                         [case + (True,) for case in FILE_CASES] + [FILE_CASES[0] + (False,), FILE_CASES[6] + (False,)])
def test_every_frame_of_a_file_is_read_then_the_end(make_clip, handle, container, codec, pix_fmt, size, compressed):
    clip = make_clip(container=container, codec=codec, pix_fmt=pix_fmt, size=size, frames=7)
    w, h = probe_size(clip)
    decoder = kova.Decoder(str(clip), compressed)
    assert decoder.is_opened()
    assert decoder.get_frame_shape() == [1, 3, h, w]
    pictures, status = read_all(decoder, handle)
    assert status == EOF_STATUS and decoder.is_eof()
    assert len(pictures) == probe_frame_count(clip)
    assert all(p.shape == (h, w, 3) for p in pictures)
    assert decoder.read(handle, kova.TQImage()) == EOF_STATUS


# (colour, expected BGR): one matrix (BT.601 limited range) everywhere.
COLOURS = [("0xFF0000", (0, 0, 255)), ("0x00FF00", (0, 255, 0)), ("0x0000FF", (255, 0, 0)),
           ("0x808080", (128, 128, 128))]
# Hardware path (H.264/H.265 in device memory) and host path (software codecs), full range included.
COLOUR_SOURCES = [("mp4", "h264", "yuv420p"), ("mkv", "h265", "yuv444p"), ("mp4", "h264", "yuvj420p"),
                  ("avi", "mpeg4", "yuv420p"), ("avi", "mjpeg", "yuvj422p")]


@pytest.mark.parametrize("container,codec,pix_fmt", COLOUR_SOURCES)
@pytest.mark.parametrize("colour,bgr", COLOURS)
def test_solid_colours_keep_their_value(make_clip, handle, container, codec, pix_fmt, colour, bgr):
    clip = make_clip(container=container, codec=codec, pix_fmt=pix_fmt, size=(32, 32), frames=2, color=colour)
    pictures, _ = read_all(kova.Decoder(str(clip)), handle)
    assert len(pictures) == 2
    for picture in pictures:
        assert_colour(picture, bgr)


# Textured, moving pictures that reference each other, on and off the 64-byte row grid and the
# macroblock grid; read into a new image each time, or into one image handed back on every read.
@pytest.mark.parametrize("codec,size", [("h264", (64, 48)), ("h264", (66, 50)), ("h264", (128, 72)),
                                        ("h265", (64, 48))])
@pytest.mark.parametrize("compressed", [True, False])
@pytest.mark.parametrize("reuse", [False, True])
def test_frames_equal_the_reference_decode_byte_for_byte(make_clip, handle, codec, size, compressed, reuse):
    clip = make_clip(codec=codec, size=size, frames=12, gop=5)
    expected = reference_pictures(clip)
    decoder = kova.Decoder(str(clip), compressed)
    if reuse:
        image = kova.TQImage()
        pictures = []
        while decoder.read(handle, image) == 0:
            pictures.append(image.asmat())
    else:
        pictures, _ = read_all(decoder, handle)
    assert decoder.is_eof() and len(pictures) == len(expected) == 12
    for index, (got, want) in enumerate(zip(pictures, expected)):
        assert np.array_equal(got, want), f"frame {index} differs in {np.count_nonzero(got != want)} bytes"


def test_1080p_frames_are_cut_from_the_coded_1088_rows(make_clip, handle):
    clip = make_clip(codec="h264", size=(1920, 1080), frames=2, color="0x0000FF")
    decoder = kova.Decoder(str(clip))
    assert decoder.get_frame_shape() == [1, 3, 1080, 1920]
    image = decoder.read(handle)
    assert (image.width(), image.height(), image.format()) == (1920, 1080, kova.FORMAT_BGR_PLANAR)
    assert_colour(image.asmat(), (255, 0, 0))


# The device path converts into the caller's image directly; host frames go through the facade's resize.
@pytest.mark.parametrize("container,codec", [("mp4", "h264"), ("avi", "mpeg4")])
def test_a_caller_image_of_another_size_receives_the_frame_resized(make_clip, handle, container, codec):
    clip = make_clip(container=container, codec=codec, size=(128, 96), frames=2, color="0x00FF00")
    image = kova.TQImage(handle, 48, 64, kova.FORMAT_BGR_PLANAR, kova.DATA_TYPE_EXT_1N_BYTE)
    assert kova.Decoder(str(clip)).read(handle, image) == 0
    assert (image.width(), image.height()) == (64, 48)
    assert_colour(image.asmat(), (0, 255, 0))


def test_the_debian_sample_video_takes_the_host_path(handle):
    decoder = kova.Decoder(VTEST)
    first = decoder.read(handle)
    assert (first.width(), first.height(), first.format()) == (768, 576, kova.FORMAT_YUV420P)
    count, status = count_frames(decoder, handle)
    assert status == EOF_STATUS
    assert count + 1 == probe_frame_count(VTEST)


def test_queries_of_a_stream(make_clip, handle):
    clip = make_clip(codec="h264", frames=5, rate=25)
    decoder = kova.Decoder(str(clip))
    assert decoder.get_fps() == pytest.approx(25.0)
    decoder.read(handle)
    pts, dts = decoder.get_pts_dts()
    assert pts >= 0 and dts <= pts


def test_reconnect_starts_the_file_again_and_release_closes_it(make_clip, handle):
    clip = make_clip(codec="h264", frames=5)
    decoder = kova.Decoder(str(clip))
    assert len(read_all(decoder, handle)[0]) == 5
    assert decoder.reconnect() == 0
    assert not decoder.is_eof()
    assert len(read_all(decoder, handle)[0]) == 5
    decoder.release()
    assert not decoder.is_opened()
    assert decoder.read(handle, kova.TQImage()) == 5003
    assert decoder.reconnect() == 1
    assert decoder.get_fps() == -1


@pytest.mark.parametrize("path", ["/nonexistent/clip.mp4", "/dev/video97"])
def test_inputs_that_cannot_be_opened_raise(path):
    with pytest.raises(RuntimeError, match="Failed to open input file"):
        kova.Decoder(path)


def test_a_handle_of_another_device_is_refused(make_clip, emu):
    emu.set_device_count(2)
    decoder = kova.Decoder(str(make_clip(codec="h264", frames=3)))
    assert decoder.read(kova.Handle(1), kova.TQImage()) == 1004
    assert decoder.read(kova.Handle(0), kova.TQImage()) == 0


def test_a_hung_decoder_raises(make_clip, handle, emu):
    decoder = kova.Decoder(str(make_clip(codec="h264", frames=3)))
    emu.fail_next("tqcodec_decoder_receive_frame")
    with pytest.raises(RuntimeError, match="VPU is hung. VPU requires a reset!"):
        decoder.read(handle)


# One device allocation that fails for a moment costs the pictures it hit, not the rest of the clip.
@pytest.mark.parametrize("compressed, size, frames, gop, kept", [
    (False, (64, 48), 20, 5, 15),  # decoded straight into device memory: the failed key picture's group
    (True, (66, 50), 6, None, 5),  # laid out in device memory when received, while the decoder drains
])
def test_a_moment_without_device_memory_costs_only_the_pictures_it_hit(make_clip, handle, emu, compressed, size,
                                                                        frames, gop, kept):
    decoder = kova.Decoder(str(make_clip(codec="h264", size=size, frames=frames, gop=gop)), compressed)
    emu.fail_next("tq_malloc_device_byte")
    count, status = count_frames(decoder, handle, limit=2 * frames)
    assert status == EOF_STATUS
    assert count == kept


# Pictures that fail one after the other while the codec drains each cost only themselves. More
# frame threads than the clip has packets hold every picture back until the end of input is sent,
# and the compressed layout of an off-grid size takes its device memory as each picture is received.
@pytest.mark.parametrize("failures", [1, 2, 3])
def test_pictures_failing_in_a_row_while_draining_skip_only_themselves(make_clip, handle, emu, monkeypatch,
                                                                        failures):
    frames = 8
    monkeypatch.setenv("TQEMU_CODEC_THREADS", str(2 * frames))
    decoder = kova.Decoder(str(make_clip(codec="h264", size=(66, 50), frames=frames)), True)
    emu.fail_next("tq_malloc_device_byte", failures)
    count, status = count_frames(decoder, handle, limit=2 * frames)
    assert status == EOF_STATUS
    assert count == frames - failures


def test_read_without_a_frame_raises_the_decoder_error(make_clip, handle):
    decoder = kova.Decoder(str(make_clip(codec="h264", frames=1)))
    decoder.read(handle)
    with pytest.raises(kova.KovaDecoderError, match="Failed to get one decoded image"):
        decoder.read(handle)


def test_read_into_a_bare_descriptor_frees_it_with_the_descriptor(make_clip, handle, emu):
    decoder = kova.Decoder(str(make_clip(codec="h264", frames=2, color="0xFF0000")))
    descriptor = kova.TQImage().data()
    assert decoder.read_(handle, descriptor) == 0
    assert (descriptor.width(), descriptor.height()) == (64, 48)
    assert_colour(kova.TQImage(descriptor).asmat(), (0, 0, 255))
    del descriptor, decoder


def test_still_pictures_are_decoded_on_every_read(sample_image, handle):
    path = str(sample_image("dog.jpg"))
    decoder = kova.Decoder(path)
    assert decoder.is_opened()
    assert decoder.get_frame_shape() == [1, 3, 0, 0]
    assert decoder.get_fps() == -1
    first, second = decoder.read(handle), decoder.read(handle)
    assert not decoder.is_eof()
    reference = cv2.imread(path)
    assert (first.height(), first.width()) == reference.shape[:2]
    assert np.abs(first.asmat().astype(int) - reference).mean() < 2
    assert (first.asmat() == second.asmat()).all()
    smaller = kova.TQImage(handle, 60, 80, kova.FORMAT_BGR_PLANAR, kova.DATA_TYPE_EXT_1N_BYTE)
    assert decoder.read(handle, smaller) == 0
    assert (smaller.width(), smaller.height()) == (80, 60)


def test_a_missing_still_picture_opens_but_cannot_be_read(handle):
    decoder = kova.Decoder("/nonexistent/picture.png")
    assert decoder.is_opened()
    assert decoder.read(handle, kova.TQImage()) == 5003


def test_an_empty_frame_and_the_channel_states():
    frame = kova.Frame()
    assert (frame.get_width(), frame.get_height()) == (0, 0)
    assert [int(s) for s in (kova.NONE, kova.OPENED, kova.CLOSED, kova.STATUS_MAX)] == [-1, 0, 1, 2]


# Four Python threads on one decoder (reads release the interpreter lock): the reads take turns, so
# every frame comes out exactly once; with the other calls mixed in, nothing crashes.
@pytest.mark.parametrize("calls", [["read"], ["read", "read_", "reconnect", "release", "dump", "queries"]])
def test_four_threads_on_one_decoder(make_clip, run_python, calls):
    clip = make_clip(codec="h264", size=(64, 48), frames=60, rate=25, gop=5)
    result = run_python(f"""
        import random, threading
        import kova
        from child_result import report
        handle = kova.Handle(0)
        decoder = kova.Decoder({str(clip)!r})
        decoder.enable_dump(2)
        frames = []

        def work(seed):
            rng = random.Random(seed)
            image = kova.TQImage()
            for _ in range(200):
                call = rng.choice({calls!r})
                if call == "read":
                    if decoder.read(handle, image) == 0:
                        frames.append(image.width())
                        image = kova.TQImage()
                elif call == "read_":
                    decoder.read_(handle)
                elif call == "reconnect":
                    try:
                        decoder.reconnect()
                    except kova.KovaDecoderError:
                        pass
                elif call == "release":
                    decoder.release()
                elif call == "dump":
                    decoder.dump(1, 0, "/dev/null")
                else:
                    decoder.get_fps(), decoder.get_frame_shape(), decoder.get_pts_dts(), decoder.is_eof()

        threads = [threading.Thread(target=work, args=(seed,)) for seed in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        report([len(frames), sorted(set(frames))])
    """)
    if calls == ["read"]:
        assert result.report == [60, [64]]
