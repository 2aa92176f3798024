"""What the failure sweep's scenarios share: small networks packed once, the clip and its clean decode, and
fresh paths for written files, all in one directory."""
import functools
import itertools
import pathlib

import kova
from decoder_helpers import read_all
from engine_models import net, write_model
from media_fixtures import ClipMaker


class SweepResources:
    """Made once per session, on first use."""

    def __init__(self, directory):
        self.directory = pathlib.Path(directory)
        self._clips = ClipMaker(self.directory)
        self._names = itertools.count()

    @functools.lru_cache(maxsize=None)
    def engine_model(self):
        """Network "f": float32 y = 2x + 1; network "q": int8 identity (input scale 4, output scale 1/4); both
        dynamic up to [2, 4]."""
        stages = (([[1, 4]], [[1, 4]]), ([[2, 4]], [[2, 4]]))
        return write_model(self.directory / "engine.tqmodel",
                           net("f", "affine", stages=stages, dynamic=True, a=2.0, b=1.0),
                           net("q", "identity", inputs=(("x", "int8", 4.0),), outputs=(("y", "int8", 0.25),),
                               stages=stages, dynamic=True))

    @functools.lru_cache(maxsize=None)
    def multi_engine_model(self):
        """y = 2x + 1 over batches of 4 samples of [3, 2]."""
        return write_model(self.directory / "multi.tqmodel",
                           net("aff", "affine", a=2.0, b=1.0, stages=(([[4, 3, 2]], [[4, 3, 2]]),)))

    @functools.lru_cache(maxsize=None)
    def pipeline_model(self):
        """An identity network of batch 4 over 32x32 BGR planar float32 pictures."""
        shape = [4, 3, 32, 32]
        return write_model(self.directory / "pipeline.tqmodel", net("identity", stages=(([shape], [shape]),)))

    def clip(self):
        """8 frames of 64x48 H.264 far enough apart in time to tell apart, a key picture every 4."""
        return self._clips(codec="h264", size=(64, 48), frames=8, rate=2, gop=4)

    @functools.lru_cache(maxsize=None)
    def clean_frames(self):
        """The clip as a Decoder delivers it with the device healthy (BGR pictures)."""
        frames, _ = read_all(kova.Decoder(str(self.clip())), kova.Handle(0))
        assert len(frames) == 8
        return frames

    def new_path(self, name):
        return self.directory / f"{next(self._names)}_{name}"
