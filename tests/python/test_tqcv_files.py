"""Picture files and encoded bytes through the operations facade, against OpenCV's own codecs."""
import pathlib
import shutil

import cv2
import numpy as np
import pytest

import kova
from tqcv_images import F, close, device_image, picture, to_bgr

pytestmark = pytest.mark.usefixtures("emu")

OPENCV_SAMPLES = "/usr/share/doc/opencv-doc/examples/data"


@pytest.fixture
def tqcv(handle):
    return kova.Tqcv(handle)


def as_bgr(tqcv, img):
    if img.format() in (F.FORMAT_BGR_PACKED, F.FORMAT_GRAY):
        return to_bgr(img)
    return to_bgr(tqcv.vpp_convert_format(img))


@pytest.mark.parametrize("path,fmt", [
    (f"{OPENCV_SAMPLES}/apple.jpg", F.FORMAT_YUV420P),
    (f"{OPENCV_SAMPLES}/baboon.jpg", F.FORMAT_YUV422P),
    ("/usr/share/darknet/data/giraffe.jpg", F.FORMAT_YUV444P),
], ids=["420", "422", "444"])
def test_jpeg_files_take_the_hardware_decoder(tqcv, path, fmt):
    if not pathlib.Path(path).exists():
        pytest.skip(f"sample picture {path} not found (run scripts/setup.sh)")
    img = tqcv.imread(path)
    assert img.format() == fmt
    reference = cv2.imread(path)
    assert (img.width(), img.height()) == (reference.shape[1], reference.shape[0])
    diff = np.abs(as_bgr(tqcv, img).astype(int) - reference.astype(int))
    assert diff.mean() < 3.0


@pytest.mark.parametrize("name", ["dog.jpg", "dog.JPG", "odd.jpg", "pic.png", "pic.bmp"])
def test_other_pictures_take_the_opencv_path_and_wrap_its_matrix(tqcv, tmp_path, sample_image, name):
    if name == "odd.jpg":  # the hardware decoder refuses odd sizes
        cv2.imwrite(str(tmp_path / name), picture(75, 101))
    elif name.startswith("dog"):  # a sampling the hardware refuses; a capital extension skips it
        shutil.copy(sample_image("dog.jpg"), tmp_path / name)
    else:
        cv2.imwrite(str(tmp_path / name), picture(40, 50, seed=1))
    img = tqcv.imread(str(tmp_path / name))
    assert img.format() == F.FORMAT_BGR_PACKED
    np.testing.assert_array_equal(to_bgr(img), cv2.imread(str(tmp_path / name), cv2.IMREAD_UNCHANGED))


def test_gray_png_becomes_a_gray_image(tqcv, tmp_path):
    gray = picture(20, 30)[..., 0]
    cv2.imwrite(str(tmp_path / "g.png"), gray)
    img = tqcv.imread(str(tmp_path / "g.png"))
    assert img.format() == F.FORMAT_GRAY
    np.testing.assert_array_equal(to_bgr(img), gray)


@pytest.mark.parametrize("name", ["missing.jpg", "missing.png"])
def test_missing_files_raise_the_decoder_error(tqcv, tmp_path, name):
    with pytest.raises(kova.KovaDecoderError):
        tqcv.imread(str(tmp_path / name))


def test_imwrite_and_imread_round_trip_losslessly(handle, tqcv, tmp_path):
    bgr = picture(30, 44, seed=2)
    img = device_image(handle, bgr)
    path = str(tmp_path / "out.png")
    assert tqcv.imwrite(path, img) == 0
    np.testing.assert_array_equal(to_bgr(tqcv.imread(path)), bgr)
    assert tqcv.imwrite(path, img, [cv2.IMWRITE_PNG_COMPRESSION, 9]) == 0
    assert tqcv.imwrite_(str(tmp_path / "b.png"), img.data()) == 0
    np.testing.assert_array_equal(cv2.imread(str(tmp_path / "b.png")), bgr)


def test_imwrite_refusals(handle, tqcv, tmp_path):
    img = device_image(handle, picture(8, 8))
    assert tqcv.imwrite(str(tmp_path / "x.png"), img, [1, 2, 3]) == 4
    assert tqcv.imwrite(str(tmp_path / "x.unknown"), img) == 2
    assert not list(tmp_path.iterdir())


def test_imencode_and_imdecode_round_trip(handle, tqcv, sample_image):
    bgr = picture(36, 52, seed=3)
    data = tqcv.imencode(".png", device_image(handle, bgr))
    assert data.dtype == np.uint8 and data.ndim == 1
    np.testing.assert_array_equal(cv2.imdecode(data, cv2.IMREAD_COLOR), bgr)
    decoded = tqcv.imdecode(data.tobytes())
    assert decoded.format() == F.FORMAT_BGR_PACKED
    np.testing.assert_array_equal(to_bgr(decoded), bgr)
    jpeg = sample_image("dog.jpg").read_bytes()
    close(to_bgr(tqcv.imdecode(jpeg)), cv2.imdecode(np.frombuffer(jpeg, np.uint8), cv2.IMREAD_COLOR), 0)


def test_garbage_bytes_and_bad_extensions_raise_the_image_error(handle, tqcv):
    with pytest.raises(kova.KovaTQImageError, match="Tqcv imdecode\\(\\) failed!"):
        tqcv.imdecode(b"\x00not a picture" * 10)
    with pytest.raises(kova.KovaTQImageError, match="Tqcv imencode\\(\\) failed!"):
        tqcv.imencode(".nothing", device_image(handle, picture(8, 8)))
    with pytest.raises(TypeError):
        tqcv.imdecode("text")


@pytest.mark.parametrize("preset,expected", [(None, "1"), ("0", "0")])
def test_jpeg2000_names_enable_the_reader_once(run_python, preset, expected):
    env = {} if preset is None else {"OPENCV_IO_ENABLE_JASPER": preset}
    code = """
        import ctypes, os
        from child_result import report
        if "OPENCV_IO_ENABLE_JASPER" in os.environ and os.environ["OPENCV_IO_ENABLE_JASPER"] != "0":
            del os.environ["OPENCV_IO_ENABLE_JASPER"]
        import kova
        tqcv = kova.Tqcv(kova.Handle(0))
        try:
            tqcv.imread("/nonexistent/picture.jp2")
        except kova.KovaDecoderError:
            pass
        libc = ctypes.CDLL(None)
        libc.getenv.restype = ctypes.c_char_p
        report(libc.getenv(b"OPENCV_IO_ENABLE_JASPER").decode())
    """
    result = run_python(code, env=env)
    assert result.report == expected
