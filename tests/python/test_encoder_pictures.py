"""Pictures encoded in memory, decoded back and compared."""
import cv2
import numpy as np
import pytest

import kova
from encoder_helpers import F, device_image


@pytest.fixture
def picture(sample_image):
    return cv2.imread(str(sample_image("dog.jpg")))[:240, :320].copy()


# Lossless formats give the image back exactly; JPEG within a mean error.
@pytest.mark.parametrize("ext, mean_error", [(".png", 0), (".bmp", 0), (".jpg", 3)])
@pytest.mark.parametrize("form", ["TQImage", "tq_image"])
def test_picture_decodes_back_to_the_image(handle, emu, picture, ext, mean_error, form):
    image = device_image(handle, picture, F.FORMAT_BGR_PACKED)
    target = image if form == "TQImage" else image.data()
    encoded = kova.Encoder().pic_encode(ext, target)
    assert encoded.dtype == np.uint8 and encoded.ndim == 1
    decoded = cv2.imdecode(encoded, cv2.IMREAD_COLOR)
    assert decoded.shape == picture.shape
    assert np.abs(decoded.astype(int) - picture.astype(int)).mean() <= mean_error


def test_list_form_hands_the_bytes_back_in_the_callers_list(handle, emu, picture):
    image = device_image(handle, picture, F.FORMAT_BGR_PLANAR)
    encoder = kova.Encoder()
    out = [7, 7, 7]
    count = encoder.pic_encode(".png", image, out)
    assert count == len(out) > 3
    assert bytes(out) == encoder.pic_encode(".png", image).tobytes()
    assert np.array_equal(cv2.imdecode(np.array(out, np.uint8), cv2.IMREAD_COLOR), picture)
    descriptor_out = []
    assert encoder.pic_encode(".png", image.data(), descriptor_out) == count
    assert descriptor_out == out


def test_gray_picture_stays_gray(handle, emu, picture):
    gray = cv2.cvtColor(picture, cv2.COLOR_BGR2GRAY)
    image = kova.TQImage(handle, gray, *gray.shape, F.FORMAT_GRAY)
    decoded = cv2.imdecode(kova.Encoder().pic_encode(".png", image), cv2.IMREAD_UNCHANGED)
    assert np.array_equal(decoded, gray)


def test_nothing_encoded_gives_zero_bytes(handle, emu, picture):
    encoder = kova.Encoder()
    out = [1]
    assert encoder.pic_encode(".nosuchformat", device_image(handle, picture), out) == 0
    assert out == []
    assert encoder.pic_encode(".png", kova.TQImage()).size == 0


def test_picture_only_encoder_is_not_opened_and_writes_no_video(handle, emu, picture):
    encoder = kova.Encoder()
    assert not encoder.is_opened()
    with pytest.raises(RuntimeError, match="Encoder is not opened."):
        encoder.video_write(device_image(handle, picture))
    assert encoder.reconnect() == -1
    encoder.release()  # nothing to write
