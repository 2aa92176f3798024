"""Random calls over mutated media, run by the fuzz smoke test in a child process (a crash or a hang
then fails the test, not the test run). Usage: python3 -m fuzz_calls <plan.json>.

Reports (child_result) before each case {"case": "<n> <kind> <path>", "violations": [<text>, ...]}, a
violation being a success reported on an input that must be refused (or a success that delivered
nothing), and at the end the same with "leaks" (the device counters' change over the run) added.
Prints "DONE" with the count of images delivered."""
import gc
import json
import pathlib
import random
import sys
import time

import numpy as np

import emu
import kova
from child_result import report

F = kova.Format
UNIT = ((1.0, 0.0), (1.0, 0.0), (1.0, 0.0))
# Sizes a caller may ask for: refused (< 1), odd, ordinary, larger than any input here.
SIZES = [-3, 0, 1, 7, 16, 64, 1920]
FORMATS = [F.FORMAT_BGR_PLANAR, F.FORMAT_RGB_PLANAR, F.FORMAT_BGR_PACKED, F.FORMAT_YUV420P, F.FORMAT_NV12,
           F.FORMAT_GRAY]


class Run:
    def __init__(self, plan):
        self.plan = plan
        self.rng = random.Random(plan["seed"])
        self.handle = kova.Handle(0)
        self.ops = kova.Tqcv(self.handle)
        self.work = pathlib.Path(plan["work"])
        self.pool = []  # decoded frames that later cases use as inputs
        self.violations = []
        self.successes = 0

    def violation(self, text):
        self.violations.append(text)

    def delivered(self, image, what, size=None):
        """A call that reported success must hand back a real image (of the asked size)."""
        try:
            shape = (image.width(), image.height())
            picture = image.asnumpy() if image.empty_check() else None
        except Exception as error:  # noqa: BLE001  (any failure here means nothing was delivered)
            self.violation(f"{what}: success without a readable image ({error})")
            return False
        if picture is None or min(shape) < 1 or (size is not None and shape != size):
            self.violation(f"{what}: success with image {shape}, asked {size}")
            return False
        self.successes += 1
        return True

    def keep(self, image):
        if len(self.pool) < 12 and image.format() == F.FORMAT_BGR_PLANAR:
            self.pool.append(image)

    def picture(self):
        """A decoded frame, a small made-up picture, or an empty image."""
        choice = self.rng.random()
        if self.pool and choice < 0.6:
            return self.rng.choice(self.pool)
        if choice < 0.9:
            h, w = self.rng.choice([(2, 2), (5, 9), (48, 64)])
            planes = np.full((3, h, w), self.rng.randrange(256), np.uint8)
            return kova.TQImage(self.handle, planes, h, w, F.FORMAT_BGR_PLANAR)
        return kova.TQImage()

    # Single-stream decoding -------------------------------------------------------------------

    def decoder(self, path):
        try:
            decoder = kova.Decoder(path)
        except RuntimeError:
            return
        image = kova.TQImage()
        for _ in range(self.rng.randint(2, 14)):
            action = self.rng.choice(["read", "read", "read", "read_new", "dump", "enable", "queries",
                                      "reconnect"])
            if action == "read":
                if decoder.read(self.handle, image) == 0 and self.delivered(image, "Decoder.read"):
                    self.keep(image)
                    image = kova.TQImage()
            elif action == "read_new":
                try:
                    self.delivered(decoder.read(self.handle), "Decoder.read()")
                except kova.KovaDecoderError:
                    pass
            elif action == "dump":
                pre = self.rng.choice([-1, 0, 1, 3, 100000000])
                post = self.rng.choice([-2, 0, 1, 2**31 - 1])
                result = decoder.dump(pre, post, str(self.work / f"dump{self.rng.randrange(4)}.mp4"))
                if result == 0 and (pre < 0 or post < 0 or pre + post > 10):
                    self.violation(f"Decoder.dump({pre}, {post}) accepted")
            elif action == "enable":
                decoder.enable_dump(self.rng.choice([-1, 0, 1, 2, 5]))
            elif action == "queries":
                for query in (decoder.get_fps, decoder.get_frame_shape, decoder.get_pts_dts, decoder.is_eof):
                    query()
            else:
                try:
                    decoder.reconnect()
                except kova.KovaDecoderError:
                    pass
        if self.rng.random() < 0.5:
            decoder.release()

    def raw_stream(self, path):
        data = pathlib.Path(path).read_bytes()
        decoder = kova.Decoder_RawStream(0, self.rng.choice(["h264", "h265"]))
        image = kova.TQImage()
        if self.rng.random() < 0.5:
            for end in sorted(self.rng.sample(range(1, len(data) + 1), min(4, len(data)))):
                if decoder.read(data[:end], image, True) == 0 and self.delivered(image, "Decoder_RawStream.read"):
                    image = kova.TQImage()
        else:
            cut = sorted(self.rng.sample(range(len(data) + 1), min(6, len(data) + 1)))
            for begin, end in zip([0] + cut, cut + [len(data)]):
                if decoder.read_single_frame(data[begin:end], image, True, False) == 0:
                    if self.delivered(image, "Decoder_RawStream.read_single_frame"):
                        image = kova.TQImage()
            while decoder.read_single_frame(b"", image, True, True) == 0 and self.delivered(image, "flush"):
                image = kova.TQImage()
        decoder.release()

    def multi_decoder(self, path):
        decoder = kova.MultiDecoder(4, 0, 0)
        try:
            channel = decoder.add_channel(path, self.rng.choice([0, 1]), 0)
        except RuntimeError:
            return
        image = kova.TQImage()
        for _ in range(self.rng.randint(1, 8)):
            status = decoder.read(channel, image, 1)
            if status == -1:
                break
            if status == 0 and self.delivered(image, "MultiDecoder.read"):
                image = kova.TQImage()
        decoder.get_drop_num(channel), decoder.get_channel_status(channel)
        decoder.del_channel(channel)

    def decoder_images(self, paths):
        decoder = kova.DecoderImages(paths, 0, self.rng.choice([1, 4]))
        if self.rng.random() < 0.5:
            decoder.setResizeAttr(self.rng.choice([16, 33]), self.rng.choice([16, 21]))
        decoder.start()
        image = kova.TQImage()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                status = decoder.read(image)
            except kova.KovaDecoderError:
                continue
            if status == -1:
                break
            if status == 0 and self.delivered(image, "DecoderImages.read"):
                image = kova.TQImage()
            elif status != 0:
                time.sleep(0.002)
        decoder.stop()

    # Encoding --------------------------------------------------------------------------------

    def encoder(self, _):
        path = str(self.work / f"out{self.rng.randrange(3)}.{self.rng.choice(['mp4', 'mkv', 'flv'])}")
        params, refused = self.rng.choice([
            ("width=64:height=48:framerate=25", False), ("width=33:height=17:framerate=7:gop=3", False),
            ("width=64:height=48:framerate=25:qp=30", False), ("width=0:height=48", True),
            ("width=64:height=-2", True), ("width=64:height=48:framerate=0", True),
            ("width=100000:height=100000", True), ("width", True)])
        codec = self.rng.choice(["h264_tq_enc", "hevc_tq_enc"])
        pix_fmt = self.rng.choice(["I420", "NV12", "NV12", "RGB"])
        if pix_fmt == "RGB":
            refused = True
        try:
            encoder = kova.Encoder(path, 0, codec, pix_fmt, params, self.rng.randint(0, 4), self.rng.randint(0, 3))
        except RuntimeError:
            return
        if refused:
            self.violation(f"Encoder({codec}, {pix_fmt}, {params}) opened")
        for _ in range(self.rng.randint(0, 6)):
            image = self.picture()
            result = encoder.video_write(image)
            if result == 0 and not image.empty_check():
                self.violation("Encoder.video_write of an empty image reported 0")
            if self.rng.random() < 0.1:
                encoder.reconnect()
        encoder.release()
        image = self.picture()
        if len(encoder.pic_encode(self.rng.choice([".jpg", ".png", ".bmp"]), image)) > 0 and not image.empty_check():
            self.violation("Encoder.pic_encode of an empty image gave bytes")

    # Image operations ------------------------------------------------------------------------

    def tqcv(self, _):
        for _ in range(self.rng.randint(3, 10)):
            image = self.picture()
            w, h = self.rng.choice(SIZES), self.rng.choice(SIZES)
            action = self.rng.choice(["resize", "vpp_resize", "crop", "rectangle", "text", "convert", "encode",
                                      "copy", "tensor", "blur"])
            try:
                if action in ("resize", "vpp_resize"):
                    out = getattr(self.ops, action)(image, w, h)
                    if w < 1 or h < 1:
                        self.violation(f"Tqcv.{action} to {w}x{h} succeeded")
                    self.delivered(out, f"Tqcv.{action}", (w, h))
                elif action == "crop":
                    x, y = self.rng.choice([-1, 0, 3]), self.rng.choice([-1, 0, 3])
                    out = self.ops.crop(image, x, y, w, h)
                    if w < 1 or h < 1:
                        self.violation(f"Tqcv.crop to {w}x{h} succeeded")
                    self.delivered(out, "Tqcv.crop", (w, h))
                elif action == "rectangle":
                    self.ops.rectangle(image, self.rng.choice([-5, 0, 10]), self.rng.choice([-5, 0, 10]), w, h,
                                        (255, 0, 0), self.rng.choice([-1, 1, 3]))
                elif action == "text":
                    self.ops.putText(image, "kova", self.rng.choice([-3, 2]), self.rng.choice([0, 9]), (0, 255, 0),
                                      self.rng.choice([0.3, 1.0]), 1)
                elif action == "convert":
                    self.delivered(self.ops.convert_format(image, self.rng.choice(FORMATS)), "Tqcv.convert_format")
                elif action == "encode":
                    if len(self.ops.imencode(self.rng.choice([".jpg", ".png"]), image)) == 0:
                        self.violation("Tqcv.imencode returned no bytes")
                elif action == "tensor":
                    channels = self.rng.choice([1, 3, 4, 5])
                    tensor = kova.Tensor(self.handle, np.ones((1, channels, 4, 4), np.float32))
                    out = self.ops.tensor_to_tq_image(tensor)
                    if channels != 3:
                        self.violation(f"Tqcv.tensor_to_tq_image of {channels} channels succeeded")
                    self.delivered(out, "Tqcv.tensor_to_tq_image", (4, 4))
                elif action == "blur":
                    side = self.rng.choice([3, 5, 2**31 - 1])
                    out = self.ops.gaussian_blur(image, side, side, 1.5)
                    if side > 5:
                        self.violation(f"Tqcv.gaussian_blur with a kernel side of {side} succeeded")
                    self.delivered(out, "Tqcv.gaussian_blur", (image.width(), image.height()))
                else:
                    target = self.picture()
                    self.ops.image_copy_to(image, target, self.rng.choice([-1, 0, 2]), self.rng.choice([0, 2]))
            except Exception:  # noqa: BLE001  (refusals are exceptions of several documented classes)
                pass

    # Pre-processing pipelines ---------------------------------------------------------------------

    def fresh_frames(self, count):
        """Frames of their own for a pipeline to take (a push moves the image)."""
        frames = []
        for _ in range(count):
            source = self.rng.choice(self.pool) if self.pool else self.picture()
            if source.empty_check():
                frames.append(self.ops.vpp_resize(source, self.rng.choice([16, 40]), self.rng.choice([16, 30])))
        return frames

    def push_frames(self, pipeline, what, most):
        """Pushes up to `most` frames of their own, now and then with an empty image before one, which
        must be refused; marks the input exhausted and returns how many frames were pushed."""
        frames = self.fresh_frames(self.rng.randint(1, most))
        for index, frame in enumerate(frames):
            if self.rng.random() < 0.2 and pipeline.PushImage(0, -1, kova.TQImage()) == 0:
                self.violation(f"{what}.PushImage accepted an empty image")
            if pipeline.PushImage(0, index, frame) != 0:
                self.violation(f"{what}.PushImage refused a good image")
        pipeline.exhausted()
        return len(frames)

    def drain(self, pipeline, fetch, count, what):
        """Fetches batches until the end-of-input result: the images pushed, in order, then an empty
        batch (a fetch that waits for ever there is a hang)."""
        indices = []
        for _ in range(count + 1):
            taken = fetch()
            if not taken:
                break
            indices += taken
        if indices != list(range(count)) or not pipeline.get_exhausted_flag():
            self.violation(f"{what} delivered {indices} for {count} images")

    def image_preprocess(self, _):
        batch = self.rng.choice([1, 4])
        pre = kova.ImagePreProcess(batch, self.rng.choice([kova.TQ_RESIZE_TPU_NEAREST, kova.TQ_PADDING_TPU_LINEAR,
                                                           kova.TQ_RESIZE_VPP_NEAREST]))
        pre.SetResizeImageAtrr(16, 16, False, kova.DATA_TYPE_EXT_FLOAT32)
        pre.SetConvertAtrr(UNIT)
        pre.SetPaddingAtrr(1, 2, 3, self.rng.choice([0, 1]))
        count = self.push_frames(pre, "ImagePreProcess", 6)
        self.drain(pre, lambda: pre.GetBatchData()[3], count, "ImagePreProcess")

    def engine_preprocess(self, _):
        pipeline = kova.EngineImagePreProcess(self.plan["model"], 0)
        pipeline.InitImagePreProcess(self.rng.choice([kova.TQ_PADDING_TPU_LINEAR, kova.TQ_RESIZE_TPU_LINEAR]), False,
                                     4, 4)
        pipeline.SetPaddingAtrr(114, 114, 114, self.rng.choice([0, 1]))
        pipeline.SetConvertAtrr(UNIT)
        count = self.push_frames(pipeline, "EngineImagePreProcess", 4)

        def tensor_form():
            # The caller owns the records of this form and frees them.
            named, _, _, taken, _ = pipeline.GetBatchData()
            for record in named:
                record.get_data().asnumpy()
                kova.ReleaseTensorPtr(record)
            return taken

        fetch = self.rng.choice([tensor_form, lambda: pipeline.GetBatchData_Npy()[3]])
        self.drain(pipeline, fetch, count, "EngineImagePreProcess")

def main():
    plan = json.loads(pathlib.Path(sys.argv[1]).read_text())
    kova.set_loglevel(kova.OFF)
    run = Run(plan)
    gc.collect()
    before = emu.counters()
    # Reported before each case, so that a crash or a hang leaves the case it happened in.
    progress = {"case": None, "violations": run.violations}
    for number, (kind, path) in enumerate(plan["cases"]):
        progress["case"] = f"{number} {kind} {path}"
        report(progress)
        getattr(run, kind)(path)
    run.pool.clear()
    del run.ops
    gc.collect()
    after = emu.counters()
    progress["leaks"] = {key: after[key] - before[key] for key in ("live_allocations", "live_bytes", "live_mappings")}
    report(progress)
    print("DONE", run.successes, "images delivered,", len(run.violations), "violations", flush=True)


if __name__ == "__main__":
    main()
