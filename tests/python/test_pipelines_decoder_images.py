"""The picture-list decoder: list order over four threads, failed pictures in their place, resizing."""
import os
import time

import cv2
import pytest

import kova

PICTURES = ["dog.jpg", "eagle.jpg", "giraffe.jpg", "horses.jpg", "kite.jpg", "person.jpg", "scream.jpg"]


def read_everything(decoder, seconds=20):
    """(size or the failure text) of every picture in turn until the decoder is finished."""
    out = []
    image = kova.TQImage()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            status = decoder.read(image)
        except kova.KovaDecoderError as error:
            out.append(str(error))
            continue
        if status == -1:
            return out
        if status == 0:
            out.append((image.width(), image.height()))
        else:
            time.sleep(0.005)
    raise AssertionError("the decoder never finished")


@pytest.fixture
def pictures(sample_image, tmp_path):
    paths = [str(sample_image(name)) for name in PICTURES]
    corrupt = tmp_path / "corrupt.jpg"
    corrupt.write_bytes(b"this is no picture")
    empty = tmp_path / "empty.jpg"
    empty.write_bytes(b"")
    return paths, str(tmp_path / "missing.jpg"), str(corrupt), str(empty)


def test_pictures_come_in_list_order_with_failures_in_their_place(emu, pictures):
    paths, missing, corrupt, empty = pictures
    names = paths[:2] + [missing] + paths[2:4] + [corrupt] + paths[4:] + [empty]
    decoder = kova.DecoderImages(names, 0, 10)
    assert decoder.read(kova.TQImage()) == 1  # before start
    assert decoder.start() == 0
    assert decoder.start() == 1
    got = read_everything(decoder)
    expected = []
    for name in names:
        if name in paths:
            mat = cv2.imread(name)
            expected.append((mat.shape[1], mat.shape[0]))
        else:
            expected.append(name)
    assert len(got) == len(expected)
    for item, want in zip(got, expected):
        if isinstance(want, str):
            assert isinstance(item, str) and want in item
        else:
            assert item == want
    assert decoder.get_schedule() == len(paths)
    del decoder


def test_resize_applies_before_start_only(emu_settings, pictures):
    paths = pictures[0][:3]
    decoder = kova.DecoderImages(paths, 0, 5)
    assert decoder.setResizeAttr(64, 32) == 0
    decoder.start()
    assert decoder.setResizeAttr(16, 16, kova.TQCV_INTER_NEAREST) == 1
    assert read_everything(decoder) == [(64, 32)] * 3


def test_stop_keeps_what_was_decoded(emu_settings, pictures):
    paths = pictures[0] * 3
    decoder = kova.DecoderImages(paths, 0, 4)
    decoder.start()
    time.sleep(0.3)
    decoder.stop()
    got = read_everything(decoder)
    assert all(isinstance(item, tuple) for item in got)
    assert 0 < len(got) <= decoder.get_schedule()


def test_destroying_an_unstarted_decoder_returns_at_once(emu_settings, pictures):
    decoder = kova.DecoderImages(pictures[0], 0, 8)
    start = time.monotonic()
    del decoder
    assert time.monotonic() - start < 0.5


@pytest.fixture
def named_pipe(tmp_path):
    path = tmp_path / "pipe.jpg"
    os.mkfifo(path)
    yield str(path)
    # Lets a reader blocked in opening the pipe go, so that a failing test cannot hang the run.
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
    except OSError:
        pass


def test_an_entry_that_is_no_regular_file_is_refused_in_its_place(emu_settings, pictures, named_pipe):
    paths = pictures[0][:2]
    decoder = kova.DecoderImages([paths[0], named_pipe, paths[1]], 0, 4)
    decoder.start()
    got = read_everything(decoder, seconds=5)
    assert [type(item) for item in got] == [tuple, str, tuple]
    assert "Not a regular picture file" in got[1] and named_pipe in got[1]
    start = time.monotonic()
    decoder.stop()
    del decoder
    assert time.monotonic() - start < 2
