"""kova.Decoder_RawStream on elementary streams held in memory."""
import itertools

import av
import pytest

import kova
from decoder_helpers import assert_colour


@pytest.fixture(scope="module")
def annex_b(make_clip):
    """(bytes of a 6-frame H.264 Annex-B stream, its access units)."""
    path = make_clip(container="h264", codec="h264", size=(64, 48), frames=6, color="0x0000FF")
    with av.open(str(path)) as container:
        units = [bytes(p) for p in container.demux(video=0) if p.size > 0]
    return path.read_bytes(), units


def drain_parsing(decoder, data, first_continue=False):
    """Frames of the parsing mode until it reports -1."""
    images = []
    continue_frame = first_continue
    for _ in range(100):
        image = kova.TQImage()
        if decoder.read(data, image, continue_frame) != 0:
            return images
        images.append(image)
        continue_frame = True
    raise AssertionError("parsing never ended")


@pytest.mark.parametrize("name", ["h264", "H264_tq", "avc", "AVC"])
def test_a_whole_stream_in_one_buffer_gives_every_frame(annex_b, name):
    data, _ = annex_b
    images = drain_parsing(kova.Decoder_RawStream(0, name), data)
    assert len(images) == 6
    assert all((i.width(), i.height(), i.format()) == (64, 48, kova.FORMAT_NV12) for i in images)
    assert_colour(images[0].asmat(), (255, 0, 0))


def test_a_growing_buffer_resumes_where_parsing_stopped(make_clip):
    path = make_clip(container="h264", codec="h264", size=(64, 48), frames=40)
    data = path.read_bytes()
    with av.open(str(path)) as container:
        ends = list(itertools.accumulate(p.size for p in container.demux(video=0) if p.size > 0))
    assert ends[-1] == len(data)
    decoder = kova.Decoder_RawStream(0, "h264")
    # Received so far: all but the last few access units, then one more unit per call.
    grown = [decoder.read(data[:end], kova.TQImage(), i > 0) for i, end in enumerate(ends[-5:-1])]
    assert grown == [0, 0, 0, 0]
    assert len(drain_parsing(decoder, data, first_continue=True)) == 36


def test_a_new_stream_starts_over(annex_b):
    data, _ = annex_b
    decoder = kova.Decoder_RawStream(0, "h264")
    assert len(drain_parsing(decoder, data)) == 6
    assert decoder.read(data, kova.TQImage(), True) == -1
    assert len(drain_parsing(decoder, data)) == 6


def test_packet_mode_then_flush(annex_b):
    _, units = annex_b
    decoder = kova.Decoder_RawStream(0, "h264")
    results = [decoder.read_single_frame(unit, kova.TQImage(), i > 0, False) for i, unit in enumerate(units)]
    assert set(results) <= {0, 1}
    frames = results.count(0)
    for _ in range(20):
        image = kova.TQImage()
        ret = decoder.read_single_frame(b"", image, True, True)
        if ret != 0:
            assert ret < 0
            break
        assert image.width() == 64
        frames += 1
    assert frames == 6


def test_packet_mode_needs_more_data_for_a_parameter_set_alone(annex_b):
    _, units = annex_b
    first = units[0]
    slice_start = first.find(b"\x00\x00\x01\x65")
    decoder = kova.Decoder_RawStream(0, "h264")
    assert decoder.read_single_frame(first[:slice_start], kova.TQImage(), False, False) == 1


def test_read_into_a_bare_descriptor(annex_b):
    data, _ = annex_b
    descriptor = kova.TQImage().data()
    assert kova.Decoder_RawStream(0, "HEVC").read_(b"\x00", descriptor, False) == -1
    assert kova.Decoder_RawStream(0, "h264").read_(data, descriptor, False) == 0
    assert (descriptor.width(), descriptor.height(), descriptor.format()) == (64, 48, kova.FORMAT_NV12)


def test_reads_after_release_are_refused(annex_b):
    data, units = annex_b
    decoder = kova.Decoder_RawStream(0, "h264")
    decoder.release()
    assert decoder.read(data, kova.TQImage(), False) == -1
    assert decoder.read_single_frame(units[0], kova.TQImage(), False, False) == -1


@pytest.mark.parametrize("name", ["Hevc", "mjpeg", ""])
def test_unknown_format_names_are_refused(name):
    with pytest.raises(RuntimeError, match="Unsupported decoder format"):
        kova.Decoder_RawStream(0, name)


def test_only_bytes_are_accepted(annex_b):
    with pytest.raises(TypeError):
        kova.Decoder_RawStream(0, "h264").read("text", kova.TQImage(), False)
