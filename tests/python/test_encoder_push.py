"""RTSP and RTMP pushes to local peers: frames counted at the peer, real-time pacing, the full-queue
policies, reconnecting after the peer restarts."""
import os
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import kova
from child_result import Channel
from encoder_helpers import F, bands, device_image
from media_fixtures import have_rtmp_peer, nginx_rtmp
from push_peers import RtspListener, probe, rtmp_recorder

# Every test here waits on a peer: a hang ends the run in two minutes rather than the default five.
pytestmark = pytest.mark.timeout(120)

W, H = 128, 96
# I and P frames only, so the receiving ffmpeg hands back every pushed frame.
LOW_DELAY = f"width={W}:height={H}:gop_preset=2:qp=30"


@pytest.fixture
def low_delay_encoder(monkeypatch):
    # One encoder thread and a fixed quantiser: every frame's packet leaves the encoder at once.
    monkeypatch.setenv("TQEMU_ENCODER_THREADS", "1")


@pytest.fixture
def listener(tmp_path):
    peer = RtspListener(tmp_path).start()
    yield peer
    peer.stop()


def frame_image():
    return device_image(kova.Handle(0), bands(W, H), F.FORMAT_YUV420P)


def test_rtsp_push_is_received_and_paced_in_real_time(emu, listener, low_delay_encoder):
    image = frame_image()
    encoder = kova.Encoder(listener.url, 0, "h264_tq_enc", "I420", f"{LOW_DELAY}:framerate=25", 20, 3)
    start = time.monotonic()
    assert [encoder.video_write(image) for _ in range(10)] == [0] * 10
    encoder.release()
    elapsed = time.monotonic() - start
    # The packet of the n-th frame leaves no earlier than n x 40 ms after the first one.
    assert elapsed >= 10 * 0.040
    assert listener.frames() == 10


@pytest.mark.skipif(not have_rtmp_peer(), reason="nginx with its rtmp module is not installed")
def test_rtmp_push_is_recorded_by_the_peer(emu, tmp_path, low_delay_encoder):
    image = frame_image()
    with rtmp_recorder(tmp_path / "nginx") as (url, directory):
        encoder = kova.Encoder(f"{url}/cam", 0, "h264_tq_enc", "NV12", f"{LOW_DELAY}:framerate=50", 20, 3)
        assert [encoder.video_write(image) for _ in range(8)] == [0] * 8
        encoder.release()
        time.sleep(0.3)  # the recorder closes its file when the publisher has gone
    info = probe(directory / "cam.flv")
    assert (info["codec_name"], info["width"], info["height"], info["nb_read_frames"]) == ("h264", "128", "96", "8")


# Framerate 4: the writer sleeps ~500 ms on the second frame, so the next writes meet a full queue
# (capacity 2: three frames wait). Frames at the peer: two sent, plus what the policy kept.
@pytest.mark.parametrize("policy, fourth_result, received", [
    (0, -1, 5),   # refused
    (1, 0, 5),    # the oldest queued frame dropped
    (2, 0, 3),    # all queued frames dropped
    (3, 0, 6),    # waits until the writer takes a frame
    (9, -4, 5),   # unknown policy
])
def test_full_queue_policies(emu, listener, low_delay_encoder, policy, fourth_result, received):
    image = frame_image()
    encoder = kova.Encoder(listener.url, 0, "h264_tq_enc", "I420", f"{LOW_DELAY}:framerate=4", 2, policy)
    assert encoder.video_write(image) == 0
    assert encoder.video_write(image) == 0
    time.sleep(0.15)  # the writer has taken both and waits for the second one's time
    assert [encoder.video_write(image) for _ in range(3)] == [0, 0, 0]
    start = time.monotonic()
    assert encoder.video_write(image) == fourth_result
    waited = time.monotonic() - start
    encoder.release()
    assert listener.frames() == received
    if policy == 3:
        assert waited >= 0.1
    else:
        assert waited < 0.1  # the other policies never block


def test_reconnect_after_the_peer_restarts(emu, listener, low_delay_encoder):
    image = frame_image()
    encoder = kova.Encoder(listener.url, 0, "h264_tq_enc", "I420", f"{LOW_DELAY}:framerate=25", 5, 3)
    assert [encoder.video_write(image) for _ in range(3)] == [0] * 3
    time.sleep(0.2)
    listener.stop()
    results = []
    for _ in range(100):
        results.append(encoder.video_write(image))
        if results[-1] == -3:
            break
        time.sleep(0.02)
    assert results[-1] == -3  # a packet write to the gone peer failed
    assert encoder.video_write(image) == -3
    listener.start()
    assert encoder.reconnect() == 0
    assert encoder.is_opened()
    assert [encoder.video_write(image) for _ in range(8)] == [0] * 8  # the failure does not stick
    encoder.release()
    assert listener.frames() == 8


def test_push_to_nobody_fails_and_reconnect_reports_it(emu, tmp_path):
    image = frame_image()
    listener = RtspListener(tmp_path)  # a free port with nothing listening
    with pytest.raises(RuntimeError, match="avformat_write_header failed."):
        kova.Encoder(listener.url, 0, "h264_tq_enc", "I420", LOW_DELAY)
    listener.start()
    encoder = kova.Encoder(listener.url, 0, "h264_tq_enc", "I420", LOW_DELAY)
    encoder.release()
    listener.process.wait(timeout=10)
    assert encoder.reconnect() < 0
    assert not encoder.is_opened()


def test_credentials_in_the_url_are_never_logged(tmp_path, run_python):
    listener = RtspListener(tmp_path)
    url = listener.url.replace("rtsp://", "rtsp://operator:s3cr3tword@")
    result = run_python(f"""
        import kova
        from child_result import report
        kova.set_loglevel(kova.TRACE)
        try:
            kova.Encoder({url!r}, 0, "h264_tq_enc", "I420", "width=64:height=48")
        except RuntimeError as e:
            report(str(e))
    """)
    assert "avformat_write_header failed." in result.report
    assert "s3cr3tword" not in result.stdout + result.stderr + result.report


def child_report(script, args, deadline, what):
    """What `script` reported (child_result.report) in a child interpreter. A call that hangs holding the
    interpreter lock would freeze this one, and no time-out of it could fire: the child has its own
    deadline, past which the test fails."""
    with tempfile.TemporaryDirectory() as directory:
        channel = Channel(directory)
        try:
            result = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True,
                                    text=True, env=channel.env(), timeout=deadline)
        except subprocess.TimeoutExpired:
            pytest.fail(f"{what} did not end within {deadline} s")
        reported = channel.read()
    assert reported is not None, f"{what} failed ({result.returncode}):\n{result.stdout}\n{result.stderr[-3000:]}"
    return reported


STALLED_OPEN = """
import socket, sys, time
import kova
from child_result import report
from lock_probe import longest_pause_during

result = {}
def open_encoder():
    try:
        kova.Encoder(url, 0, "h264_tq_enc", "I420", sys.argv[1])
        result["error"] = "none"
    except RuntimeError as e:
        result["error"] = str(e)

# A peer that accepts the connection (the kernel does, from the backlog) and never answers.
with socket.socket() as server:
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    url = f"rtsp://127.0.0.1:{server.getsockname()[1]}/live"
    start = time.monotonic()
    pause = longest_pause_during(open_encoder)
    report([time.monotonic() - start, pause, result["error"]])
"""


# Opening gives up on a peer that never answers after its deadline, and lets other Python threads run
# while it waits.
def test_opening_to_a_stalled_peer_ends_within_the_deadline_and_lets_python_run():
    seconds, pause, error = child_report(STALLED_OPEN, [LOW_DELAY], 60, "opening to a stalled peer")
    assert error == "avformat_write_header failed."
    assert seconds < 5 + 2.5
    assert pause < 2


STALLED_PUSH = """
import os, signal, sys, time
import numpy as np
import kova
from child_result import report
from lock_probe import longest_pause_during

url, peer = sys.argv[1], int(sys.argv[2])
handle = kova.Handle(0)
rng = np.random.default_rng(7)
w, h = 640, 480
# Noise at a fine quantiser: each frame is hundreds of kB, so the socket buffers fill within a second.
images = [kova.TQImage(handle, rng.integers(0, 256, (3, h, w), np.uint8), h, w, kova.Format.FORMAT_BGR_PLANAR)
          for _ in range(5)]
encoder = kova.Encoder(url, 0, "h264_tq_enc", "I420", f"width={w}:height={h}:framerate=50:qp=1:gop_preset=2", 8, 1)
for i in range(5):
    encoder.video_write(images[i])
time.sleep(0.5)
os.kill(peer, signal.SIGSTOP)
for i in range(120):
    encoder.video_write(images[i % 5])
    time.sleep(0.02)
start = time.monotonic()
pause = longest_pause_during(encoder.release)
report([time.monotonic() - start, pause])
"""


def push_to_stalled_peer(url, peer_pid):
    """(seconds release took, longest pause of another thread meanwhile) of a push to a paused receiver."""
    try:
        seconds, pause = child_report(STALLED_PUSH, [url, peer_pid], 60, "the push to a paused receiver")
    finally:
        os.kill(peer_pid, signal.SIGCONT)
    return seconds, pause


# A receiver that stops reading mid-stream (paused with SIGSTOP): release() gives up on what the peer
# does not take within the 5 s deadline (plus a margin for a loaded machine) and lets Python run.
@pytest.mark.parametrize("kind", ["rtsp", pytest.param("rtmp", marks=pytest.mark.skipif(
    not have_rtmp_peer(), reason="nginx with its rtmp module is not installed"))])
def test_release_to_a_paused_receiver_ends_within_the_deadline(tmp_path, kind):
    if kind == "rtsp":
        peer = RtspListener(tmp_path).start()
        try:
            seconds, pause = push_to_stalled_peer(peer.url, peer.process.pid)
        finally:
            peer.stop()
    else:
        with nginx_rtmp(tmp_path / "nginx") as port:
            nginx = int((tmp_path / "nginx" / "nginx.pid").read_text())
            seconds, pause = push_to_stalled_peer(f"rtmp://127.0.0.1:{port}/live/cam", nginx)
    assert seconds < 5 + 2.5
    assert pause < 2
