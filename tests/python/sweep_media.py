"""Failure sweep scenarios of video: Decoder and MultiDecoder reading a short clip, an Encoder writing a few
frames."""
import numpy as np

import kova
from decoder_helpers import EOF_STATUS
from encoder_helpers import assert_bands, bands, decoded_frames, device_image
from sweep_core import KOVA_ERRORS, Refused, Scenario
from sweep_images import read_back

# The clip: 8 frames of 64x48 H.264, a key picture every GOP frames.
FRAMES, GOP = 8, 4


def assert_frames_of_clip(frames, clean, whole=False):
    """Every frame equals the clean decode of one frame, in order; the frames missing are one run that
    does not reach past the next key picture (a lost picture costs at most the rest of its group)."""
    indices = []
    for frame in frames:
        matches = [i for i, reference in enumerate(clean) if np.array_equal(frame, reference)]
        assert matches, f"frame {len(indices)} after {indices} is no frame of the clean decode"
        indices.append(matches[0])
    assert indices == sorted(set(indices)), f"frames out of order: {indices}"
    missing = sorted(set(range(len(clean))) - set(indices))
    if whole:
        assert not missing, f"frames {missing} missing"
    elif missing:
        assert missing == list(range(missing[0], missing[-1] + 1)), f"frames {missing} missing"
        assert missing[0] // GOP == missing[-1] // GOP, f"frames {missing} missing past a key picture"


class DecoderRead(Scenario):
    """Step: Decoder reads the clip into device frames to its end; a read may answer an error status or
    raise in place of its picture, and reading goes on. Report: none escapes the step. Right result: the
    clip ends with the end of input and the frames delivered are clean frames as assert_frames_of_clip
    says. Retry: reconnect and read the whole clip again, every frame."""

    def __init__(self, resources):
        super().__init__(resources)
        self.clean = resources.clean_frames()
        self.handle = kova.Handle(0)
        self.decoder = kova.Decoder(str(resources.clip()))

    def read_to_end(self):
        frames = []
        for _ in range(4 * FRAMES):
            image = kova.TQImage()
            try:
                status = self.decoder.read(self.handle, image)
            except KOVA_ERRORS:
                continue
            if status == EOF_STATUS:
                return frames
            if status == 0:
                frames.append(read_back(image.asmat))
        raise AssertionError("the decoder never reached the end")

    def step(self):
        assert_frames_of_clip(self.read_to_end(), self.clean)

    def retry(self):
        assert self.decoder.reconnect() == 0
        assert_frames_of_clip(self.read_to_end(), self.clean, whole=True)


class MultiDecoderRead(Scenario):
    """Step: a MultiDecoder file channel played once (add_channel(path, 0, 0)), read to its end. Report:
    add_channel raising, or a channel whose device cannot be opened at its start ending at once. Right
    result: the channel ends at the real end of the file (is_channel_eof) with
    clean frames as assert_frames_of_clip says. Retry: a new channel of the same clip on the same decoder
    gives every frame."""

    reported = KOVA_ERRORS
    OPENING = ("tq_dev_query", "tq_dev_request")

    def __init__(self, resources):
        super().__init__(resources)
        self.clean = resources.clean_frames()
        self.path = str(resources.clip())
        self.decoder = kova.MultiDecoder(2 * FRAMES, 0, 0)

    def read_channel(self):
        channel = self.decoder.add_channel(self.path, 0, 0)
        frames = []
        image = kova.TQImage()
        for _ in range(20 * FRAMES):  # blocking reads of at most a second each
            status = self.decoder.read(channel, image, 1)
            if status == -1:
                eof = self.decoder.is_channel_eof(channel)
                self.decoder.del_channel(channel)
                if not eof and not frames and self.failing in self.OPENING:
                    return None
                assert eof, f"the channel ended after {len(frames)} frames"
                return frames
            if status == 0:
                frames.append(read_back(image.asmat))
        raise AssertionError("the channel never ended")

    def step(self):
        frames = self.read_channel()
        if frames is not None:
            assert_frames_of_clip(frames, self.clean)

    def retry(self):
        assert_frames_of_clip(self.read_channel(), self.clean, whole=True)


class EncoderWrite(Scenario):
    """Step: an H.264 Encoder (queue 5) writes three frames of coloured bands. Report: video_write
    answering a non-zero status, or an encoder error. Retry: two more writes answer 0, and once released
    the file decodes to one frame per write that answered 0, each with its bands."""

    reported = (Refused,) + KOVA_ERRORS

    def __init__(self, resources):
        super().__init__(resources)
        self.path = resources.new_path("out.mp4")
        self.image = device_image(kova.Handle(0), bands(64, 48))
        self.encoder = kova.Encoder(str(self.path), 0, "h264_tq_enc", "I420", "width=64:height=48", 5, 3)
        self.written = 0

    def write(self, count):
        for _ in range(count):
            status = self.encoder.video_write(self.image)
            if status != 0:
                raise Refused(f"video_write returned {status}")
            self.written += 1

    def step(self):
        self.write(3)

    def retry(self):
        self.write(2)
        self.encoder.release()
        frames = decoded_frames(self.path)
        assert len(frames) == self.written, f"{self.written} frames written, {len(frames)} in the file"
        for frame in frames:
            assert_bands(frame)
