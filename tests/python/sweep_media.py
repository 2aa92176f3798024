"""Failure sweep scenarios of video: an Encoder writing a few frames."""
import kova
from encoder_helpers import assert_bands, bands, decoded_frames, device_image
from sweep_core import KOVA_ERRORS, Refused, Scenario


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
