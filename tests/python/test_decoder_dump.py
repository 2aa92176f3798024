"""Stream dumps of kova.Decoder: the cached packets around an event, written unchanged."""
import subprocess

import pytest

import kova
from decoder_helpers import read_all
from media_fixtures import probe_frame_count, probe_packets


@pytest.fixture(scope="module")
def gop_clip(make_clip):
    """4 s of H.264 at 25 fps with a key frame every 10 frames."""
    return make_clip(codec="h264", size=(64, 48), frames=100, rate=25, gop=10)


def dump_during_read(clip, handle, path, enable_seconds=2, pre=1, post=1, read_before=60):
    decoder = kova.Decoder(str(clip))
    decoder.enable_dump(enable_seconds)
    for _ in range(read_before):
        decoder.read(handle)
    assert decoder.dump(pre, post, str(path)) == 0
    read_all(decoder, handle)
    del decoder  # joins the writer


def is_contiguous_run(part, whole):
    return any(whole[i:i + len(part)] == part for i in range(len(whole) - len(part) + 1))


# (source container, dump file): packets are written unchanged into containers and raw streams.
@pytest.mark.parametrize("source,suffix", [("mp4", ".mp4"), ("mp4", ".mkv"), ("mp4", ".flv"), ("h264", ".h264")])
def test_a_muxed_dump_is_an_unbroken_run_of_source_packets_from_a_key_frame(make_clip, handle, tmp_path, source,
                                                                            suffix):
    clip = make_clip(container=source, codec="h264", size=(64, 48), frames=100, rate=25, gop=10)
    out = tmp_path / f"event{suffix}"
    dump_during_read(clip, handle, out)
    packets = probe_packets(out)
    assert packets[0][1], "the dump starts at a key packet"
    assert 25 <= len(packets) <= 50
    assert is_contiguous_run([size for size, _ in packets], [size for size, _ in probe_packets(clip)])


def test_packets_without_time_stamps_get_the_frame_rate(make_clip, handle, tmp_path):
    clip = make_clip(container="h264", codec="h264", size=(64, 48), frames=100, rate=25, gop=10)
    out = tmp_path / "event.mkv"
    dump_during_read(clip, handle, out)
    out_text = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                               "-of", "csv=p=0", str(out)], check=True, capture_output=True, text=True).stdout
    times = sorted(float(t) for t in out_text.split())
    assert len(times) >= 25
    assert all(b - a == pytest.approx(0.04, abs=0.002) for a, b in zip(times, times[1:]))


def test_a_raw_dump_is_an_annex_b_stream(gop_clip, handle, tmp_path):
    out = tmp_path / "event.h264"
    dump_during_read(gop_clip, handle, out)
    assert out.read_bytes()[:4] == b"\x00\x00\x00\x01"
    assert 25 <= probe_frame_count(out) <= 50


# Dumped at the end of the clip, or once 1 s more was decoded after a request in mid-stream.
@pytest.mark.parametrize("read_before,post", [(None, 0), (30, 1)])
def test_the_dump_holds_exactly_the_last_cached_packets_read(make_clip, handle, tmp_path, read_before, post):
    # Every frame a key frame: nothing is cut before the first key packet, so the count is exact.
    clip = make_clip(codec="h264", size=(64, 48), frames=100, rate=25, gop=1)
    decoder = kova.Decoder(str(clip))
    decoder.enable_dump(2)
    if read_before is None:
        read_all(decoder, handle)
    else:
        for _ in range(read_before):
            decoder.read(handle)
    out = tmp_path / "event.mp4"
    assert decoder.dump(2 - post, post, str(out)) == 0
    read_all(decoder, handle)
    del decoder
    source = [size for size, _ in probe_packets(clip)]
    dumped = [size for size, _ in probe_packets(out)]
    if read_before is None:
        assert dumped == source[-50:]
    else:
        assert len(dumped) == 50
        ends = [i + 50 for i in range(len(source) - 49) if source[i:i + 50] == dumped]
        # The cache as it stood when the frame count reached the request's end.
        assert len(ends) == 1 and read_before + 25 <= ends[0] < len(source)


# (pre, post) seconds at 25 fps with 2 s cached: longer than the cache, negative, or so long that
# fps x seconds leaves 32 bits.
@pytest.mark.parametrize("pre,post", [(2, 1), (100000000, 0), (0, 100000000), (2**31 - 1, 2**31 - 1), (-1, 0),
                                      (0, -1), (-1, 2), (3, -2)])
def test_requests_the_cache_cannot_hold_are_refused(gop_clip, tmp_path, pre, post):
    decoder = kova.Decoder(str(gop_clip))
    decoder.enable_dump(2)
    assert decoder.dump(pre, post, str(tmp_path / "refused.mp4")) == -1
    assert decoder.dump(1, 1, str(tmp_path / "ok.mp4")) == 0


def test_a_name_no_muxer_knows_writes_nothing(gop_clip, handle, tmp_path):
    out = tmp_path / "event.unknownext"
    dump_during_read(gop_clip, handle, out)
    assert not out.exists()


def test_other_codecs_are_not_cached(make_clip, handle, tmp_path):
    clip = make_clip(container="avi", codec="mpeg4", frames=60)
    out = tmp_path / "event.mp4"
    dump_during_read(clip, handle, out, read_before=30)
    assert not out.exists()


def test_release_while_a_dump_waits_drops_it(gop_clip, handle, tmp_path):
    decoder = kova.Decoder(str(gop_clip))
    decoder.enable_dump(2)
    decoder.read(handle)
    assert decoder.dump(1, 1, str(tmp_path / "never.mp4")) == 0
    decoder.release()
    del decoder
    assert not (tmp_path / "never.mp4").exists()
