"""Test media and local stream peers: clips generated with the ffmpeg CLI, an RTSP server
(GStreamer, run under Debian's /usr/bin/python3) and an RTMP server (nginx with its rtmp module),
all on 127.0.0.1. conftest.py exposes them as fixtures."""
import contextlib
import functools
import json
import os
import pathlib
import shutil
import socket
import subprocess
import time

PEERS_DIR = pathlib.Path(__file__).parent / "peers"
SYSTEM_PYTHON = "/usr/bin/python3"
NGINX = "/usr/sbin/nginx"
RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"


class ClipMaker:
    """Generates small clips once per session, keyed by their parameters."""

    def __init__(self, directory):
        self.directory = pathlib.Path(directory)
        self._made = {}

    def __call__(self, container="mp4", codec="h264", size=(64, 48), frames=10, rate=25, pix_fmt="yuv420p",
                 color=None, gop=None):
        key = (container, codec, size, frames, rate, pix_fmt, color, gop)
        if key in self._made:
            return self._made[key]
        name = f"clip{len(self._made)}_{codec}_{pix_fmt}_{size[0]}x{size[1]}.{container}"
        path = self.directory / name
        w, h = size
        source = (f"color=c={color}:s={w}x{h}:r={rate}" if color else f"testsrc2=s={w}x{h}:r={rate}")
        encoder = {"h264": "libx264", "h265": "libx265", "mpeg4": "mpeg4", "mjpeg": "mjpeg"}[codec]
        cmd = ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v", str(frames),
               "-c:v", encoder, "-pix_fmt", pix_fmt]
        if codec == "h264":
            cmd += ["-preset", "ultrafast"]
        if codec == "h265":
            cmd += ["-preset", "ultrafast", "-x265-params", "log-level=error"]
        if gop:
            cmd += ["-g", str(gop)]
            if codec == "h265":
                cmd[-1:] = [str(gop), "-x265-params", f"log-level=error:keyint={gop}:min-keyint={gop}"]
        if container == "h264" or container == "h265":
            cmd += ["-f", "h264" if container == "h264" else "hevc"]
        cmd.append(str(path))
        subprocess.run(cmd, check=True)
        self._made[key] = path
        return path


@functools.lru_cache(maxsize=None)
def probe_frame_count(path):
    """Decoded video frames of the file, as ffprobe counts them."""
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", str(path)],
                         check=True, capture_output=True, text=True).stdout
    return int(out.split()[0].split(",")[0])


@functools.lru_cache(maxsize=None)
def probe_size(path):
    """(width, height) of the file's video stream."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                          "-of", "csv=p=0", str(path)], check=True, capture_output=True, text=True).stdout
    w, h = out.split()[0].split(",")[:2]
    return int(w), int(h)


def probe_packets(path):
    """(size, is_key) of every video packet of the file, in file order."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_packets",
                          "-show_entries", "packet=size,flags", "-of", "json", str(path)],
                         check=True, capture_output=True, text=True).stdout
    return [(int(p["size"]), "K" in p["flags"]) for p in json.loads(out)["packets"]]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"peer exited with {process.returncode}")
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return
        time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@contextlib.contextmanager
def rtsp_server(clip, codec="h264", user=None, password=None):
    """Serves `clip` at rtsp://127.0.0.1:<port>/stream (with basic authentication when a user is
    given); yields the URL without credentials."""
    cmd = [SYSTEM_PYTHON, str(PEERS_DIR / "rtsp_server.py"), str(clip), "--codec", codec]
    if user:
        cmd += ["--user", user, "--password", password]
    process = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = process.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError("the RTSP server did not start")
        port = int(line.split()[1])
        wait_for_port(port, process)
        yield f"rtsp://127.0.0.1:{port}/stream"
    finally:
        stop(process)
        process.stdout.close()


NGINX_CONF = """
load_module {module};
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 64; }}
rtmp {{
    server {{
        listen 127.0.0.1:{port};
        application live {{ live on; {record} }}
    }}
}}
"""


@contextlib.contextmanager
def nginx_rtmp(directory, record=False):
    """nginx's rtmp module on a free port with the application "live" (recording every stream into
    <directory>/<name>.flv when asked); yields the port."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    port = free_port()
    conf = directory / "nginx.conf"
    recording = f"record all; record_path {directory}; record_unique off;" if record else "record off;"
    conf.write_text(NGINX_CONF.format(module=RTMP_MODULE, dir=directory, port=port, record=recording))
    nginx = subprocess.Popen([NGINX, "-p", str(directory), "-c", str(conf), "-e", str(directory / "error.log")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port, nginx)
        yield port
    finally:
        stop(nginx)


@contextlib.contextmanager
def rtmp_server(clip, directory):
    """nginx's rtmp module on a free port, with `clip` (FLV-compatible H.264) pushed in a loop by the
    ffmpeg CLI; yields the URL to pull."""
    with nginx_rtmp(directory) as port:
        url = f"rtmp://127.0.0.1:{port}/live/stream"
        pusher = subprocess.Popen(["ffmpeg", "-v", "error", "-stream_loop", "-1", "-i", str(clip),
                                   "-c", "copy", "-f", "flv", url],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
            yield url
        finally:
            stop(pusher)


def have_rtmp_peer():
    return os.path.exists(NGINX) and os.path.exists(RTMP_MODULE) and shutil.which("ffmpeg") is not None
