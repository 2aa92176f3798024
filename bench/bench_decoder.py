"""Decoding a 1080p H.264 file to numpy BGR pictures: kova.Decoder.read into BGR planar device images
followed by TQImage.asmat, against cv2.VideoCapture.read (FFmpeg backend, "threads" capture option) and PyAV's
to_ndarray(format="bgr24") (thread_type AUTO, frame and slice threads), all on the same file with the same
decoder thread count and the colour conversions' workers (kova's image unit, OpenCV) held to it, in one run. Also kova's Decoder.read alone (pictures
left on the device). Each side reads into its own fresh arrays, as a caller keeping every frame would; kova
reads into one TQImage handed back on every read. Figures are frames per second (higher is better), the median
of rounds in which the sides alternate, with the spread over the rounds and the load average beside them.

kova decodes with the system's libavcodec, the wheels with newer builds of their own. Decoding alone, pictures
dropped as they come and nothing converted, shows what the libavcodec build is worth by itself: the native
driver kova_bench_decode_raw (from the build tree runner.build_dir() finds) runs FFmpeg's own H.264 decoder
on the system's libavcodec fed from the calling thread as PyAV feeds it, and kova's hardware decoder (the
system's libavcodec fed from a thread of its own, decoding into device memory), against PyAV's decode on its
bundled libavcodec, with the same thread count."""
import ctypes
import ctypes.util
import os
import pathlib
import re
import statistics
import subprocess
import tempfile
import time

THREADS = 4
FRAMES = 240
ROUNDS = 7
os.environ["TQEMU_CODEC_THREADS"] = str(THREADS)
os.environ["OPENCV_FFMPEG_CAPTURE_OPTIONS"] = f"threads;{THREADS}"
# kova's colour conversions run on the image unit's workers, OpenCV's on its own: both held to the same budget.
os.environ["TQEMU_IMAGE_THREADS"] = str(THREADS)
os.environ["OPENCV_FOR_THREADS_NUM"] = str(THREADS)

import av  # noqa: E402
import cv2  # noqa: E402

import kova  # noqa: E402
from runner import build_dir, report  # noqa: E402

RAW_DRIVER = build_dir() / "bench" / "native" / "kova_bench_decode_raw"


def make_clip(directory):
    path = pathlib.Path(directory) / "bench_1080p.mp4"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25",
                    "-frames:v", str(FRAMES), "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                    "-g", "50", str(path)], check=True)
    return str(path)


def kova_fps(path, to_host=True):
    handle = kova.Handle(0)
    decoder = kova.Decoder(path)
    image = kova.TQImage()
    frames = 0
    start = time.perf_counter()
    while decoder.read(handle, image) == 0:
        if to_host:
            image.asmat()
        frames += 1
    return frames / (time.perf_counter() - start), frames


def kova_device_fps(path):
    return kova_fps(path, to_host=False)


def opencv_fps(path):
    capture = cv2.VideoCapture(path, cv2.CAP_FFMPEG)
    frames = 0
    start = time.perf_counter()
    while capture.read()[0]:
        frames += 1
    return frames / (time.perf_counter() - start), frames


def pyav_decode(path, convert):
    frames = 0
    start = time.perf_counter()
    with av.open(path) as container:
        stream = container.streams.video[0]
        stream.thread_type = "AUTO"
        stream.thread_count = THREADS
        for frame in container.decode(stream):
            if convert:
                frame.to_ndarray(format="bgr24")
            frames += 1
    return frames / (time.perf_counter() - start), frames


def pyav_fps(path):
    return pyav_decode(path, convert=True)


def pyav_raw_fps(path):
    """PyAV decoding alone: the pictures are not converted."""
    return pyav_decode(path, convert=False)


def system_raw(path, mode):
    out = subprocess.run([str(RAW_DRIVER), path, str(THREADS), mode], check=True, capture_output=True, text=True)
    frames, fps = out.stdout.split()
    return float(fps), int(frames)


def system_raw_fps(path):
    """FFmpeg's own decoder on the system's libavcodec, into its own buffers."""
    return system_raw(path, "software")


def device_raw_fps(path):
    """kova's hardware decoder: the system's libavcodec decoding into device memory, as Decoder.read gets it."""
    return system_raw(path, "device")


def once(fn, path):
    fps, frames = fn(path)
    assert frames == FRAMES, (fn.__name__, frames)
    return fps


def codec_versions():
    """The libavcodec each side decodes with: kova the system's, the wheels their own bundled builds."""
    system = ctypes.CDLL(ctypes.util.find_library("avcodec")).avcodec_version()
    ours = f"{system >> 16}.{(system >> 8) & 255}.{system & 255}"
    bundled_cv = re.search(r"avcodec:\s*YES \(([^)]*)\)", cv2.getBuildInformation())
    return (f"libavcodec: kova {ours} (system), cv2 {bundled_cv.group(1) if bundled_cv else '?'} (bundled), "
            f"PyAV {'.'.join(map(str, av.library_versions['libavcodec']))} (bundled)")


def spread(samples):
    return f"median of {len(samples)}, spread {min(samples):.0f}-{max(samples):.0f}"


def main():
    cv2.setNumThreads(THREADS)
    with tempfile.TemporaryDirectory() as directory:
        path = make_clip(directory)
        # Alternate the sides so machine load drifts over all of them alike.
        sides = {kova_fps: [], opencv_fps: [], pyav_fps: [], kova_device_fps: [], system_raw_fps: [],
                 device_raw_fps: [], pyav_raw_fps: []}
        for _ in range(ROUNDS):
            for fn, samples in sides.items():
                samples.append(once(fn, path))
    ours, opencv, pyav, on_device, system, device, pyav_raw = sides.values()
    value, reference_cv, reference_av = (statistics.median(s) for s in (ours, opencv, pyav))
    print(f"References: cv2.VideoCapture (FFmpeg backend, capture option threads;{THREADS}) and PyAV "
          f"to_ndarray(bgr24) (thread_type AUTO, thread_count {THREADS}); kova: TQEMU_CODEC_THREADS={THREADS}, "
          f"image unit workers TQEMU_IMAGE_THREADS={THREADS}; OpenCV workers {THREADS}")
    print(codec_versions())
    print(f"load average {os.getloadavg()[0]:.1f}; kova {spread(ours)}, cv2 {spread(opencv)}, PyAV {spread(pyav)}, "
          f"kova on the device {spread(on_device)}")
    name = f"Decoder.read + asmat 1080p H.264 -> numpy BGR ({THREADS} threads)"
    report(f"{name}, vs cv2.VideoCapture", value, "fps", reference_cv)
    report(f"{name}, vs PyAV bgr24", value, "fps", reference_av)
    report(f"{name}, vs the faster", value, "fps", max(reference_cv, reference_av), "ratio >= 1.0")
    report(f"Decoder.read 1080p H.264 -> BGR planar on the device ({THREADS} threads), vs the faster",
           statistics.median(on_device), "fps", max(reference_cv, reference_av))
    print(f"decoding alone: system libavcodec {spread(system)}, kova's hardware decoder {spread(device)}, "
          f"PyAV {spread(pyav_raw)}")
    report(f"Decoding alone, system libavcodec ({THREADS} threads), vs PyAV's bundled one",
           statistics.median(system), "fps", statistics.median(pyav_raw))
    report(f"Decoding alone into device memory (hardware decoder, {THREADS} threads), vs the system libavcodec",
           statistics.median(device), "fps", statistics.median(system))

if __name__ == "__main__":
    main()
