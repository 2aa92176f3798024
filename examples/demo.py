"""The main job: the whole video road on the emulated device.

Several video channels (files or rtsp:// URLs) are decoded by MultiDecoder, letterboxed and batched
into YOLOX-nano by EngineImagePreProcess, decoded and suppressed by algo_yolox_post, tracked by one
ByteTrack controller per channel, annotated with Tqcv and written by Encoder as one H.264 MP4 per
channel. Channels are spread over the emulated TPUs; each TPU runs its own decoder, pipeline and
post-processor.
"""
import argparse
import importlib.util
import os
import pathlib
import shutil
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
MODELS_DIR = pathlib.Path(os.environ.get("KOVA_MODELS_DIR", REPO.parent / "shared" / "models"))
VTEST = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"
INPUT_SIZE = 416
# Device memory that decoded frames of file channels may hold on one TPU; longer files are paced instead.
QUEUE_BUDGET_BYTES = 3 << 30
LIVE_QUEUE = 16
COCO = ("person bicycle car motorcycle airplane bus train truck boat traffic-light fire-hydrant stop-sign "
        "parking-meter bench bird cat dog horse sheep cow elephant bear zebra giraffe backpack umbrella handbag "
        "tie suitcase frisbee skis snowboard sports-ball kite baseball-bat baseball-glove skateboard surfboard "
        "tennis-racket bottle wine-glass cup fork knife spoon bowl banana apple sandwich orange broccoli carrot "
        "hot-dog pizza donut cake chair couch potted-plant bed dining-table toilet tv laptop mouse remote keyboard "
        "cell-phone microwave oven toaster sink refrigerator book clock vase scissors teddy-bear hair-drier "
        "toothbrush").split()


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("inputs", nargs="*", default=[VTEST],
                        help="video files or rtsp:// URLs; repeated in turn to fill the channels (default: vtest.avi)")
    parser.add_argument("--channels", type=int, default=2, help="number of channels (default 2)")
    parser.add_argument("--tpus", type=int, default=2, help="number of emulated TPUs (default 2)")
    parser.add_argument("--output", default="demo_output", help="output directory (default demo_output)")
    parser.add_argument("--conf", type=float, default=0.4, help="detection threshold (default 0.4)")
    parser.add_argument("--nms", type=float, default=0.45, help="NMS threshold (default 0.45)")
    args = parser.parse_args(argv)
    if args.channels < 1 or args.tpus < 1:
        parser.error("--channels and --tpus must be at least 1")
    return args


def shown(url):
    """The input as it may be printed: credentials of a URL never reach the console."""
    scheme, sep, rest = url.partition("://")
    if sep and "@" in rest.split("/", 1)[0]:
        return f"{scheme}://***@{rest.split('@', 1)[1]}"
    return url


def load_packer():
    spec = importlib.util.spec_from_file_location("tqmodel_pack", REPO / "platform" / "tools" / "tqmodel_pack.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def pack_yolox(path):
    """YOLOX-nano as a tqmodel: float32 images [1, 3, 416, 416] in, output [1, 3549, 85] out."""
    packer = load_packer()
    network = packer.network("yolox_nano", [packer.tensor("images")], [packer.tensor("output")],
                             [packer.stage([[1, 3, INPUT_SIZE, INPUT_SIZE]], [[1, 3549, 85]])],
                             packer.onnx_program(MODELS_DIR / "yolox_nano.onnx"))
    path.write_bytes(packer.pack([network]))


def colour(track_id):
    return ((37 * track_id) % 200 + 55, (17 * track_id) % 200 + 55, (97 * track_id) % 200 + 55)


class Stats:
    """Per stage, shared by the worker threads: busy seconds and frames of the stages a drain thread runs
    itself, and the time span of the stages that run on the library's own threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.busy = {}
        self.frames = {}
        self.spans = {}
        self.detections = 0
        self.track_ids = set()

    def add(self, stage, seconds, frames=1):
        with self.lock:
            self.busy[stage] = self.busy.get(stage, 0.0) + seconds
            self.frames[stage] = self.frames.get(stage, 0) + frames

    def span(self, stage, start, end, frames):
        with self.lock:
            first, last, count = self.spans.get(stage, (start, end, 0))
            self.spans[stage] = (min(first, start), max(last, end), count + frames)

    def rates(self):
        """(stage, frames/s) in road order."""
        for stage in ("decode", "pre-process + inference", "post-process", "track", "draw + encode"):
            first, last, count = self.spans.get(stage, (0.0, 0.0, 0))
            if last > first and count:
                yield stage, count / (last - first)
            elif self.busy.get(stage, 0.0) > 0 and self.frames.get(stage):
                yield stage, self.frames[stage] / self.busy[stage]


class Channel:
    def __init__(self, index, source, device):
        self.index = index
        self.source = source
        self.device = device
        self.live = "://" in source and not source.startswith("file:")
        self.expected = None
        self.decoded = 0
        self.written = 0
        self.dropped = 0
        self.ended_early = False  # its decoder stopped before the end of its input
        self.sheet = []
        self.sheet_frames = set()
        self.video = None
        self.encoder = None
        self.tracker = None
        self.decoder_index = None


def frame_count(path):
    """Frames of a file and the bytes of one decoded frame, or (None, 0) when unknown."""
    import cv2
    capture = cv2.VideoCapture(path)
    count = int(capture.get(cv2.CAP_PROP_FRAME_COUNT)) if capture.isOpened() else 0
    size = int(capture.get(cv2.CAP_PROP_FRAME_WIDTH) * capture.get(cv2.CAP_PROP_FRAME_HEIGHT) * 3)
    capture.release()
    return (count, size) if count > 0 and size > 0 else (None, 0)


class Device:
    """One emulated TPU: its multi-channel decoder, pre-processing and inference pipeline and
    post-processor, fed by one thread and drained by another."""

    def __init__(self, kova, tpu, channels, model, args, stats, abort):
        self.kova = kova
        self.abort = abort
        self.tpu = tpu
        self.channels = channels
        self.args = args
        self.stats = stats
        self.error = None
        files = [c for c in channels if not c.live]
        frame_bytes = 0
        for channel in files:
            channel.expected, size = frame_count(channel.source)
            frame_bytes = max(frame_bytes, size)
        for channel in channels:
            # Three annotated frames per channel for the contact sheet, spread over the input.
            length = channel.expected or 300
            channel.sheet_frames = {length // 4, length // 2, 3 * length // 4}
        # File channels lose no frame: every channel's queue holds its whole file when that fits the
        # budget; otherwise files are paced to the decoder's real-time step.
        whole = max([c.expected + 1 for c in files if c.expected] or [0])
        fits = bool(files) and all(c.expected for c in files) and whole * frame_bytes * len(channels) <= QUEUE_BUDGET_BYTES
        queue = whole if fits else LIVE_QUEUE
        self.decoder = kova.MultiDecoder(queue, tpu, 0)
        if files and not fits:
            self.decoder.set_local_flag(True)
        self.pipeline = kova.EngineImagePreProcess(str(model), tpu)
        self.pipeline.InitImagePreProcess(kova.TQ_PADDING_TPU_LINEAR, False, 8, 8)
        self.pipeline.SetPaddingAtrr(114, 114, 114, 0)
        self.pipeline.SetConvertAtrr(((1.0, 0.0), (1.0, 0.0), (1.0, 0.0)))
        self.post = kova.algo_yolox_post([1, 3549, 85], INPUT_SIZE, INPUT_SIZE)
        self.tqcv = kova.Tqcv(kova.Handle(tpu))
        for channel in channels:
            channel.decoder_index = self.decoder.add_channel(channel.source, 0, -1 if channel.live else 0)
            fps = self.decoder.get_channel_fps(channel.decoder_index)
            shape = self.decoder.get_frame_shape(channel.decoder_index)
            channel.fps = fps if fps > 0 else 25.0
            channel.video = pathlib.Path(args.output) / f"channel{channel.index}.mp4"
            params = f"width={shape[3]}:height={shape[2]}:framerate={max(1, round(channel.fps))}:bitrate=2000"
            channel.encoder = kova.Encoder(str(channel.video), tpu, "h264_tq_enc", "I420", params, 16, 3)
            channel.tracker = kova.bytetrack_tracker_controller(frame_rate=max(1, round(channel.fps)))
        self.first_push = None
        self.decode_end = None
        self.feeder = threading.Thread(target=self.guarded, args=(self.feed,), name=f"feed-{tpu}")
        self.drainer = threading.Thread(target=self.guarded, args=(self.drain,), name=f"drain-{tpu}")

    def start(self):
        self.feeder.start()
        self.drainer.start()

    def join(self):
        self.feeder.join()
        self.drainer.join()

    def watch(self, started):
        """Notes when every channel of this TPU has been decoded to its end."""
        if self.decode_end is None and all(
                self.decoder.get_channel_status(c.decoder_index) == self.kova.CLOSED for c in self.channels):
            self.decode_end = time.perf_counter()
            self.stats.span("decode", started, self.decode_end, sum(c.expected or 0 for c in self.channels))

    def guarded(self, body):
        try:
            body()
        except BaseException as error:  # reported by the main thread
            self.error = error
            self.abort.set()
            self.pipeline.exhausted()

    def feed(self):
        """Reads every channel in turn and pushes its frames, in order, into the pipeline."""
        try:
            self.push_frames()
        finally:
            self.pipeline.exhausted()

    def push_frames(self):
        open_channels = list(self.channels)
        frame = self.kova.TQImage()
        while open_channels and not self.abort.is_set():
            for channel in list(open_channels):
                status = self.decoder.read(channel.decoder_index, frame, 1)
                if status == -1:
                    channel.dropped = self.decoder.get_drop_num(channel.decoder_index)
                    channel.ended_early = not self.decoder.is_channel_eof(channel.decoder_index)
                    open_channels.remove(channel)
                    continue
                if status != 0:
                    continue
                if self.first_push is None:
                    self.first_push = time.perf_counter()
                while self.pipeline.PushImage(channel.index, channel.decoded, frame) == 2:
                    if self.abort.wait(0.002):
                        return
                channel.decoded += 1

    def drain(self):
        """Fetches inference results, post-processes, tracks, draws and encodes them. The
        post-processor works on the next batch while the last one is drawn."""
        by_index = {c.index: c for c in self.channels}
        waiting = {}
        while True:
            outputs, images, channel_ids, image_ids, paddings = self.pipeline.GetBatchData(True)
            if not channel_ids:
                break
            self.stats.span("pre-process + inference", self.first_push, time.perf_counter(), len(channel_ids))
            start = time.perf_counter()
            widths = [image.width() for image in images]
            heights = [image.height() for image in images]
            while self.post.push_data(channel_ids, image_ids, outputs[0], [self.args.conf] * len(images),
                                      [self.args.nms] * len(images), widths, heights, paddings) != 0:
                time.sleep(0.002)
            self.stats.add("post-process", time.perf_counter() - start, 0)
            for channel_id, image_id, image in zip(channel_ids, image_ids, images):
                waiting[(channel_id, image_id)] = image
            while len(waiting) > 1:
                self.finish(by_index, waiting)
        while waiting:
            self.finish(by_index, waiting)

    def finish(self, by_index, waiting):
        start = time.perf_counter()
        detections, channel_id, image_id = self.post.get_result_npy()
        self.stats.add("post-process", time.perf_counter() - start)
        channel = by_index[channel_id]
        image = waiting.pop((channel_id, image_id))
        start = time.perf_counter()
        tracks = channel.tracker.process(detections)
        self.stats.add("track", time.perf_counter() - start)
        start = time.perf_counter()
        # Text and boxes are drawn on a YUV picture, the form the encoder takes anyway.
        picture = self.tqcv.convert_format(image, self.kova.FORMAT_YUV420P)
        for x1, y1, x2, y2, class_id, score, track_id in tracks:
            box_colour = colour(track_id)
            drawn = self.tqcv.rectangle(picture, x1, y1, max(1, x2 - x1), max(1, y2 - y1), box_colour, 2)
            drawn = drawn or self.tqcv.putText(picture, f"{COCO[class_id]} #{track_id}", x1, max(12, y1 - 4),
                                               box_colour, 0.5, 1)
            if drawn != 0:
                raise RuntimeError(f"channel {channel.index}: drawing on the frame failed ({drawn})")
        if channel.written in channel.sheet_frames:
            channel.sheet.append(self.tqcv.convert_format(picture, self.kova.FORMAT_BGR_PLANAR).asmat())
        status = channel.encoder.video_write(picture)
        if status != 0:
            raise RuntimeError(f"channel {channel.index}: writing the video failed ({status})")
        channel.written += 1
        self.stats.add("draw + encode", time.perf_counter() - start)
        with self.stats.lock:
            self.stats.detections += len(detections)
            self.stats.track_ids.update((channel_id, t[6]) for t in tracks)


def progress(devices, channels, done_event, started):
    """One status line, rewritten in place while it changes (every few seconds when not on a terminal)."""
    interactive = sys.stderr.isatty()
    shown_line, shown_at = None, 0.0
    while not done_event.wait(0.1):
        for device in devices:
            device.watch(started)
        written = sum(c.written for c in channels)
        expected = sum(c.expected or 0 for c in channels)
        elapsed = time.perf_counter() - started
        rate = written / elapsed if elapsed > 0 else 0.0
        if expected:
            filled = int(30 * min(written, expected) / expected)
            bar = "#" * filled + "-" * (30 - filled)
            line = f"\r[{bar}] {written}/{expected} frames  {rate:6.1f} frames/s"
        else:
            line = f"\r{written} frames  {rate:6.1f} frames/s"
        now = time.perf_counter()
        if line != shown_line and (interactive or now - shown_at >= 5.0):
            sys.stderr.write(line if interactive else line[1:] + "\n")
            sys.stderr.flush()
            shown_line, shown_at = line, now
    if interactive:
        sys.stderr.write("\n")


def contact_sheet(channels, path):
    import cv2
    import numpy as np
    tiles = []
    for channel in channels:
        for mat in channel.sheet:
            tile = cv2.resize(mat, (320, int(320 * mat.shape[0] / mat.shape[1])))
            cv2.putText(tile, f"channel {channel.index}", (6, 18), cv2.FONT_HERSHEY_SIMPLEX, 0.5, (255, 255, 255), 1)
            tiles.append(tile)
    if not tiles:
        return None
    height = max(t.shape[0] for t in tiles)
    tiles = [cv2.copyMakeBorder(t, 0, height - t.shape[0], 0, 0, cv2.BORDER_CONSTANT) for t in tiles]
    columns = 3
    while len(tiles) % columns:
        tiles.append(np.zeros_like(tiles[0]))
    rows = [np.hstack(tiles[i:i + columns]) for i in range(0, len(tiles), columns)]
    cv2.imwrite(str(path), np.vstack(rows))
    return path


def quiet_ffmpeg():
    """FFmpeg's own info lines (encoder statistics) would break the progress bar: warnings and errors only."""
    import ctypes
    import ctypes.util
    name = ctypes.util.find_library("avutil")
    if name:
        ctypes.CDLL(name).av_log_set_level(24)


def main(argv=None):
    args = parse_args(argv)
    # The emulated device count is read when the device library loads.
    os.environ["TQEMU_DEVICES"] = str(max(args.tpus, int(os.environ.get("TQEMU_DEVICES", "1"))))
    import kova
    kova.set_loglevel(kova.WARN)
    quiet_ffmpeg()
    output = pathlib.Path(args.output)
    output.mkdir(parents=True, exist_ok=True)
    sources = [args.inputs[i % len(args.inputs)] for i in range(args.channels)]
    channels = [Channel(i, source, i % args.tpus) for i, source in enumerate(sources)]
    print(f"kova {kova.__version__}: {args.channels} channel(s) on {args.tpus} emulated TPU(s)")
    for channel in channels:
        print(f"  channel {channel.index}: {shown(channel.source)} -> TPU {channel.device}")

    stats = Stats()
    abort = threading.Event()
    with tempfile.TemporaryDirectory() as tmp:
        model = pathlib.Path(tmp) / "yolox_nano.tqmodel"
        pack_yolox(model)
        devices = [Device(kova, tpu, [c for c in channels if c.device == tpu], model, args, stats, abort)
                   for tpu in range(args.tpus) if any(c.device == tpu for c in channels)]
    started = time.perf_counter()
    done = threading.Event()
    bar = threading.Thread(target=progress, args=(devices, channels, done, started))
    bar.start()
    try:
        for device in devices:
            device.start()
        for device in devices:
            device.join()
    except KeyboardInterrupt:
        abort.set()
        for device in devices:
            device.pipeline.exhausted()
            device.join()
        raise
    finally:
        done.set()
        bar.join()
    wall = time.perf_counter() - started
    for device in devices:
        for channel in device.channels:
            channel.encoder.release()
    errors = [device.error for device in devices if device.error is not None]
    if errors:
        raise errors[0]

    frames = sum(c.written for c in channels)
    print(f"{frames} frames in {wall:.1f} s, {stats.detections} detections, {len(stats.track_ids)} tracks")
    for stage, rate in stats.rates():
        print(f"  {stage:<24} {rate:8.1f} frames/s")
    print(f"  {'end to end':<24} {frames / wall:8.1f} frames/s")
    lost = False
    for channel in channels:
        note = ""
        if channel.expected is not None and channel.written != channel.expected:
            note = f"  ({channel.expected - channel.written} frame(s) lost)"
            lost = True
        if channel.dropped:
            note += f"  ({channel.dropped} frame(s) dropped by the decoder)"
        if channel.ended_early:
            note += "  (ended before the end of its input)"
            lost = True
        print(f"  channel {channel.index}: {channel.written} frames at {channel.fps:g} fps -> {channel.video}{note}")
    sheet = contact_sheet(channels, output / "contact_sheet.png")
    if sheet is not None:
        print(f"  contact sheet: {sheet}")
    return 1 if lost else 0


if __name__ == "__main__":
    sys.exit(main())
