"""Receivers of the encoder's network pushes on 127.0.0.1: the ffmpeg CLI listening for an RTSP
push (one checksum line per received frame), and nginx's rtmp module recording an RTMP push into a
file whose frames ffprobe counts."""
import contextlib
import pathlib
import subprocess
import time

from media_fixtures import free_port, nginx_rtmp, stop


def wait_listening(port, process, timeout=10.0):
    """Waits until a socket listens on the port, without connecting (a listening ffmpeg takes the first
    connection as its peer)."""
    deadline = time.monotonic() + timeout
    needle = f":{port:04X} "
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"peer exited with {process.returncode}")
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                if any(needle in line and line.split()[3] == "0A" for line in f):
                    return
        time.sleep(0.02)
    raise RuntimeError(f"nothing listens on port {port}")


def probe(path, entries="stream=codec_name,width,height,r_frame_rate,nb_read_frames"):
    """ffprobe's view of the first video stream: {entry: value} with frames counted."""
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", entries, "-of", "default=nw=1", str(path)],
                         check=True, capture_output=True, text=True).stdout
    return dict(line.split("=", 1) for line in out.split())


class RtspListener:
    """`ffmpeg -rtsp_flags listen` on a port, decoding what is pushed and writing one checksum line per
    received frame. start() may run again on the same port after stop() (a restarted peer)."""

    def __init__(self, directory):
        self.directory = pathlib.Path(directory)
        self.port = free_port()
        self.url = f"rtsp://127.0.0.1:{self.port}/live"
        self.process = None
        self.runs = 0

    def start(self):
        self.runs += 1
        self.log = self.directory / f"rtsp_frames_{self.runs}.txt"
        self.process = subprocess.Popen(
            ["ffmpeg", "-v", "error", "-rtsp_flags", "listen", "-i", self.url, "-f", "framecrc", "-y", str(self.log)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.port, self.process)
        return self

    def frames(self, timeout=10):
        """Frames received in the current run, once the pusher has ended it."""
        self.process.wait(timeout=timeout)
        return sum(1 for line in self.log.read_text().splitlines() if line.startswith("0,"))

    def stop(self):
        if self.process is not None:
            stop(self.process)


@contextlib.contextmanager
def rtmp_recorder(directory):
    """nginx's rtmp module recording every push to rtmp://127.0.0.1:<port>/live/<name> into
    <directory>/<name>.flv; yields (url of the application, directory)."""
    with nginx_rtmp(directory, record=True) as port:
        yield f"rtmp://127.0.0.1:{port}/live", pathlib.Path(directory)
