"""Failure sweep scenarios of images: a TQImageArray copy, a Tqcv resize and colour conversion, and both
pre-processing pipelines in steady state."""
import threading

import cv2
import numpy as np

import kova
from sweep_core import KOVA_ERRORS, Refused, Scenario
from tqcv_images import F, close, device_image, picture, to_bgr, yuv_reference

UNIT = ((1.0, 0.0), (1.0, 0.0), (1.0, 0.0))
# A fetch that waits this long for images that will never come is a fault; the pipeline is then told
# its input ended, so the case fails instead of hanging the run.
FETCH_GUARD_SECONDS = 30


def gray(handle, value, size=8):
    return kova.TQImage(handle, np.full((3, size, size), value, np.uint8), size, size, F.FORMAT_BGR_PLANAR)


def read_back(read):
    """read() once more if it reported a failure: a read of a good result costs only itself."""
    try:
        return read()
    except KOVA_ERRORS:
        return read()


class ImageArrayCopy(Scenario):
    """Step: copy_from of four gray images into a TQImageArray4D (the first creates every slot). Report:
    a non-zero status, or an image error while a slot is read back. Retry: the four copies succeed and
    every slot holds its image."""

    reported = (Refused, kova.KovaTQImageError)

    def __init__(self, resources):
        super().__init__(resources)
        handle = kova.Handle(0)
        self.sources = [kova.TQImage(handle, bytes([10 + i]) * 15, 3, 5, F.FORMAT_GRAY) for i in range(4)]
        self.array = kova.TQImageArray4D()

    def step(self):
        for i, source in enumerate(self.sources):
            status = self.array.copy_from(i, source)
            if status != 0:
                raise Refused(f"copy_from({i}) returned {status}")
        for i in range(4):
            assert (kova.TQImage(self.array[i]).asnumpy() == 10 + i).all(), f"slot {i}"


class TqcvResizeConvert(Scenario):
    """Step: a linear resize of a BGR planar picture and an NV12 to BGR planar conversion, both against
    OpenCV. Report: an image error. Retry: both give the right pictures."""

    reported = (kova.KovaTQImageError,)

    def __init__(self, resources):
        super().__init__(resources)
        handle = kova.Handle(0)
        self.tqcv = kova.Tqcv(handle)
        self.bgr = picture(32, 48, seed=7)
        self.planar = device_image(handle, self.bgr)
        self.nv12 = device_image(handle, self.bgr, F.FORMAT_NV12)

    def step(self):
        resized = self.tqcv.resize(self.planar, 24, 16, kova.tqcv_resize_algorithm.TQCV_INTER_LINEAR)
        close(to_bgr(resized), cv2.resize(self.bgr, (24, 16), interpolation=cv2.INTER_LINEAR), 1)
        converted = self.tqcv.convert_format(self.nv12, F.FORMAT_BGR_PLANAR)
        close(to_bgr(converted), yuv_reference(self.bgr, F.FORMAT_NV12), 2)


class PipelineStream(Scenario):
    """A pre-processing pipeline in steady state (two batches of four fetched), fed gray images whose value
    tells their index. Step: a batch of four images pushed and fetched until at most three can still wait
    for partners; each fetch gives a batch whose slots hold their images, or raises in place of an image (or
    of a batch that failed, once for it or once for each of its images). Report: a kova error from a fetch.
    Retry: four more images pushed, the input ended, and every fetch to the end gives right batches; overall
    each pushed image came back at most once, and the images that did not are as many as the fetches that
    raised, or up to a batch for each."""

    BATCH = 4
    reported = ()  # the step accounts for its failures itself

    def __init__(self, resources):
        super().__init__(resources)
        handle = kova.Handle(0)
        # Made before the work, so that only the pipeline's own calls are swept: warm-up, step, retry.
        self.images = [gray(handle, self.value(index)) for index in range(4 * self.BATCH)]
        self.pushed = 0
        self.delivered = []
        self.failed = 0
        self.push_and_fetch(2 * self.BATCH)
        assert self.failed == 0 and self.delivered == list(range(2 * self.BATCH))

    @staticmethod
    def value(index):
        return 20 + index

    def push_and_fetch(self, count, end=False):
        first = self.pushed
        for index in range(first, first + count):
            status = self.pipeline.PushImage(0, index, self.images[index])
            assert status == 0, f"PushImage of image {index} returned {status}"
            self.pushed += 1
        if end:
            self.pipeline.exhausted()
        timed_out = threading.Event()

        def give_up():
            timed_out.set()
            self.pipeline.exhausted()

        guard = threading.Timer(FETCH_GUARD_SECONDS, give_up)
        guard.start()
        try:
            while self.accounted() < self.pushed - (0 if end else self.BATCH - 1):
                try:
                    indices, values = self.fetch()
                except KOVA_ERRORS:
                    self.failed += 1
                    continue
                if not indices:
                    break
                for slot, index in enumerate(indices):
                    assert values[slot].min() == values[slot].max() == self.value(index), f"image {index}"
                self.delivered += indices
        finally:
            guard.cancel()
            guard.join()  # its thread holds the pipeline until it ends
        assert not timed_out.is_set(), "a fetch waited for images that never came"

    def accounted(self):
        return len(self.delivered) + self.failed

    def step(self):
        self.push_and_fetch(self.BATCH)

    def retry(self):
        first = self.pushed
        self.push_and_fetch(self.BATCH, end=True)
        assert self.delivered[-self.BATCH:] == list(range(first, first + self.BATCH)), "the healthy images"
        assert len(set(self.delivered)) == len(self.delivered), "an image came back twice"
        lost = self.pushed - len(self.delivered)
        assert self.failed <= lost <= self.BATCH * self.failed, \
            f"{self.pushed} pushed, {self.delivered} back, {self.failed} fetches raised"


class ImagePreProcessStream(PipelineStream):
    __doc__ = "ImagePreProcess (batch 4, TPU nearest resize to 16x16, float32). " + PipelineStream.__doc__

    def __init__(self, resources):
        self.pipeline = kova.ImagePreProcess(self.BATCH, kova.TQ_RESIZE_TPU_NEAREST)
        self.pipeline.SetResizeImageAtrr(16, 16, False, kova.DATA_TYPE_EXT_FLOAT32)
        assert self.pipeline.SetConvertAtrr(UNIT) == 0
        super().__init__(resources)

    def fetch(self):
        tensor, images, _, indices, _ = self.pipeline.GetBatchData()
        values = read_back(tensor.asnumpy) if indices else None
        return indices, values


class EngineImagePreProcessStream(PipelineStream):
    __doc__ = ("EngineImagePreProcess (an identity network of batch 4 at 32x32, TPU nearest resize), outputs "
               "read from the tensor form. " + PipelineStream.__doc__)

    def __init__(self, resources):
        self.pipeline = kova.EngineImagePreProcess(resources.pipeline_model(), 0)
        self.pipeline.InitImagePreProcess(kova.TQ_RESIZE_TPU_NEAREST)
        assert self.pipeline.SetConvertAtrr(UNIT) == 0
        super().__init__(resources)

    def fetch(self):
        named, images, _, indices, _ = self.pipeline.GetBatchData()
        if not indices:
            return indices, None
        (entry,) = named
        try:
            values = read_back(entry.get_data().asnumpy)
        finally:
            kova.ReleaseTensorPtr(entry)
        return indices, values
