"""1080p H.264 encoding: Encoder.video_write into an MP4 file against PyAV encoding the same I420
frames with libx264 into an MP4 file, same speed preset, frame threads, bit rate, GOP and constant
frame-rate input. Both sides' x264 settings, as x264 writes them into the stream, must match."""
import os
import pathlib
import re
import tempfile

import av
import numpy as np

import kova
from runner import report, timeit_pair

W, H, FRAMES, RATE = 1920, 1080, 48, 25
PRESET, THREADS = "veryfast", 4


def i420_frames(count):
    """Distinct I420 pictures: a gradient with a moving box, so every frame has motion to code."""
    ys, xs = np.mgrid[0:H, 0:W]
    base = ((xs + ys) // 8 % 256).astype(np.uint8)
    frames = []
    for i in range(count):
        y = base.copy()
        y[200:400, 100 + 20 * i:300 + 20 * i] = 235
        u = np.full((H // 2, W // 2), 100 + i % 50, np.uint8)
        v = np.full((H // 2, W // 2), 150, np.uint8)
        frames.append((y, u, v))
    return frames


def main():
    os.environ["TQEMU_ENCODER_PRESET"] = PRESET
    os.environ["TQEMU_ENCODER_THREADS"] = str(THREADS)
    frames = i420_frames(FRAMES)
    handle = kova.Handle(0)
    images = [kova.TQImage(handle, np.concatenate([p.reshape(-1) for p in f]), H, W, kova.FORMAT_YUV420P)
              for f in frames]
    out_dir = pathlib.Path(tempfile.mkdtemp())

    def with_kova():
        encoder = kova.Encoder(str(out_dir / "kova.mp4"), handle, "h264_tq_enc", "I420",
                               f"width={W}:height={H}:framerate={RATE}:bitrate=2000:gop=32", 8, 3)
        for image in images:
            assert encoder.video_write(image) == 0
        encoder.release()

    def with_pyav():
        with av.open(str(out_dir / "pyav.mp4"), "w") as container:
            stream = container.add_stream("libx264", rate=RATE, options={"preset": PRESET, "x264-params": "force-cfr=1"})
            stream.width, stream.height, stream.pix_fmt = W, H, "yuv420p"
            stream.bit_rate = 2_000_000
            stream.codec_context.bit_rate_tolerance = 2_000_000
            stream.codec_context.gop_size = 32
            # Frame threads, as the emulated encoder's x264 runs (PyAV's default is slice threads).
            stream.thread_type = "FRAME"
            stream.thread_count = THREADS
            for i, (y, u, v) in enumerate(frames):
                frame = av.VideoFrame.from_ndarray(np.concatenate([y, u.reshape(-1, W), v.reshape(-1, W)]),
                                                   format="yuv420p")
                frame.pts = i
                container.mux(stream.encode(frame))
            container.mux(stream.encode(None))

    value, reference = timeit_pair(with_kova, with_pyav, repeat=5)
    kova_core, kova_options = x264_settings(out_dir / "kova.mp4")
    pyav_core, pyav_options = x264_settings(out_dir / "pyav.mp4")
    assert kova_options == pyav_options, f"x264 settings differ:\n kova: {kova_options}\n PyAV: {pyav_options}"
    print(f"kova: Debian's libx264 (core {kova_core}) in the emulated encoder; reference: PyAV {av.__version__} "
          f"with its own libx264 (core {pyav_core}); both with: {kova_options}")
    report(f"Encoder.video_write 1080p H.264 {PRESET} {THREADS} frame threads", FRAMES / value, "frames/s",
           FRAMES / reference, "ratio >= 0.9")


def x264_settings(path):
    """The x264 core version and option string that x264 writes into the stream it encodes."""
    found = re.search(rb"x264 - core (\d+).*? - options: ([^\x00]*)", pathlib.Path(path).read_bytes(), re.S)
    assert found, f"{path}: no x264 settings in the stream"
    return found.group(1).decode(), found.group(2).decode()


if __name__ == "__main__":
    main()
