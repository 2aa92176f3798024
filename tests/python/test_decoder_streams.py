"""kova.Decoder pulling RTSP (GStreamer server) and RTMP (nginx) streams on 127.0.0.1."""
import pytest

import kova
from decoder_helpers import EOF_STATUS, assert_colour, read_all

PASSWORD = "s3cret-pass"


@pytest.fixture(scope="module")
def stream_clip(make_clip):
    return make_clip(codec="h264", size=(64, 48), frames=30, color="0xFF0000", gop=10)


def test_an_rtsp_stream_is_read_to_its_end(rtsp_peer, stream_clip, handle):
    decoder = kova.Decoder(rtsp_peer(stream_clip))
    assert decoder.get_frame_shape() == [1, 3, 48, 64]
    pictures, status = read_all(decoder, handle, limit=200)
    assert len(pictures) >= 25
    assert status in (EOF_STATUS, 5006)
    assert_colour(pictures[-1], (0, 0, 255))


def test_an_rtsp_stream_with_credentials_never_shows_the_password(rtsp_peer, stream_clip, run_python):
    url = rtsp_peer(stream_clip, user="viewer", password=PASSWORD)
    with_credentials = url.replace("rtsp://", f"rtsp://viewer:{PASSWORD}@")
    result = run_python(f"""
        import kova
        from child_result import report
        kova.set_loglevel(kova.TRACE)
        decoder = kova.Decoder({with_credentials!r})
        handle = kova.Handle(0)
        assert decoder.read(handle).width() == 64
        try:
            kova.Decoder({url!r})
        except RuntimeError as error:
            report(str(error))
        """)
    shown = result.stdout + result.stderr + str(result.report)
    assert result.report.startswith("Failed to open input file")
    assert "***@127.0.0.1" in shown
    assert PASSWORD not in shown


def test_an_rtmp_stream_is_pulled_from_nginx(rtmp_peer, make_clip, handle):
    clip = make_clip(container="flv", codec="h264", size=(64, 48), frames=50, color="0x00FF00", gop=10)
    decoder = kova.Decoder(rtmp_peer(clip))
    for _ in range(10):
        image = decoder.read(handle)
        assert (image.width(), image.height()) == (64, 48)
    assert_colour(image.asmat(), (0, 255, 0))


def test_reopening_a_stream_that_is_gone_raises_and_leaves_the_decoder_closed(stream_clip, handle):
    from media_fixtures import rtsp_server

    with rtsp_server(stream_clip) as url:
        decoder = kova.Decoder(url)
        assert decoder.read(handle, kova.TQImage()) == 0
    with pytest.raises(kova.KovaDecoderError, match="Failed to open input file"):
        decoder.reconnect()
    assert decoder.read(handle, kova.TQImage()) == 5003
    assert decoder.reconnect() == 1


# Every constructor overload opens its input without the interpreter lock.
@pytest.mark.timeout(60)
@pytest.mark.parametrize("more", [(), (False,), (False, 0)], ids=["path", "compressed", "tpu_id"])
def test_opening_a_silent_peer_fails_at_its_timeout_while_python_runs(monkeypatch, more):
    import socket
    import time

    from lock_probe import longest_pause_during

    timeout = 1.5
    monkeypatch.setenv("KOVA_DECODER_stimeout", str(int(timeout * 1e6)))  # microseconds
    with socket.create_server(("127.0.0.1", 0)) as silent:  # accepts, never answers
        url = f"rtsp://127.0.0.1:{silent.getsockname()[1]}/cam"
        errors = []

        def open_decoder():
            try:
                kova.Decoder(url, *more)
            except RuntimeError as error:
                errors.append(str(error))

        start = time.monotonic()
        pause = longest_pause_during(open_decoder)
    assert errors == ["Failed to open input file"]
    assert 0.9 * timeout < time.monotonic() - start < 10  # it did wait for the peer
    assert pause < timeout * 2 / 3  # the open waited without the interpreter lock
