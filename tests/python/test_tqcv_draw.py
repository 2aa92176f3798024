"""Drawing on device images in place: rectangles, text, points, lines, mosaic, watermarks, overlays."""

import numpy as np
import pytest

import kova
from tqcv_images import D, F, device_image, picture, to_bgr

pytestmark = pytest.mark.usefixtures("emu")


@pytest.fixture
def tqcv(handle):
    return kova.Tqcv(handle)


def blank(handle, h, w, fmt=F.FORMAT_BGR_PLANAR, value=0):
    return device_image(handle, np.full((h, w, 3), value, np.uint8), fmt)


def painted(img, colour):
    """Mask of the pixels that carry `colour` (BGR order)."""
    return np.all(to_bgr(img) == np.array(colour, np.uint8), axis=-1)


@pytest.mark.parametrize("bare,size", [(False, (100, 21)), (True, (99, 20))], ids=["image", "descriptor"])
def test_fill_rectangle_clamps_into_the_image_with_its_documented_size(handle, tqcv, bare, size):
    img = blank(handle, 50, 100)
    target = img.data() if bare else img
    assert tqcv.fillRectangle(target, -10, 10, 200, 20, (255, 0, 0)) == 0
    mask = painted(img, (255, 0, 0))
    ys, xs = np.nonzero(mask)
    assert (xs.min(), ys.min(), xs.max() - xs.min() + 1, ys.max() - ys.min() + 1) == (0, 10, *size)
    assert mask.sum() == size[0] * size[1]


@pytest.mark.parametrize("rect", [(120, 10, 5, 5), (-30, 10, 20, 5), (10, 60, 5, 5), (10, -9, 5, 8)])
@pytest.mark.parametrize("op", ["rectangle", "fillRectangle", "rectangle_", "fillRectangle_"])
def test_rectangles_wholly_outside_draw_nothing(handle, tqcv, op, rect):
    img = blank(handle, 50, 100)
    target = img.data() if op.endswith("_") else img
    assert getattr(tqcv, op)(target, *rect, (255, 255, 255)) == 0
    assert not to_bgr(img).any()


def test_rectangle_outline_and_colour_order(handle, tqcv):
    img = blank(handle, 40, 60)
    assert tqcv.rectangle(img, 10, 5, 30, 20, (1, 2, 300), thickness=1) == 0
    mask = painted(img, (1, 2, 44))  # components reach the device reversed, low byte kept
    assert mask[5, 10] and mask[5, 30] and mask[15, 10]
    assert not mask[15, 20]  # inside stays untouched
    assert mask.sum() == (to_bgr(img).any(axis=-1)).sum()


@pytest.mark.parametrize("fmt", [F.FORMAT_BGR_PLANAR, F.FORMAT_RGB_PLANAR])
def test_drawing_reads_blue_first_and_padding_reads_red_first(handle, tqcv, fmt):
    colour = (255, 128, 1)
    drawn = blank(handle, 20, 30, fmt)
    assert tqcv.fillRectangle(drawn, 0, 0, 8, 8, colour) == 0
    assert tqcv.rectangle(drawn, 10, 0, 8, 8, colour, 1) == 0
    assert tqcv.drawPoint(drawn, (25, 15), colour, 2) == 0
    bgr = to_bgr(drawn)
    for y, x in ((4, 4), (0, 12), (15, 25)):
        assert tuple(bgr[y, x]) == (255, 128, 1)  # (blue, green, red)
    padded = blank(handle, 20, 30, fmt)
    assert tqcv.image_copy_to_padding(blank(handle, 5, 5, fmt), padded, *colour, 0, 0) == 0
    assert tuple(to_bgr(padded)[15, 25]) == (1, 128, 255)  # (red, green, blue)


def test_put_text_needs_a_line_format_when_thickness_is_positive(handle, tqcv):
    rgb = blank(handle, 40, 80, F.FORMAT_RGB_PLANAR)
    assert tqcv.putText(rgb, "kova", 5, 30, (255, 255, 255), 1.0, thickness=1) == 4008
    assert not to_bgr(rgb).any()
    gray = blank(handle, 40, 80, F.FORMAT_GRAY)
    assert tqcv.putText(gray, "kova", 5, 30, (255, 255, 255), 1.0) == 0
    assert to_bgr(gray).any()
    assert tqcv.putText_(gray.data(), "kova", 5, 30, (0, 0, 0), 1.0, 1) == 0


def test_draw_point_draws_a_square_and_refuses_centres_outside(handle, tqcv):
    img = blank(handle, 20, 30, F.FORMAT_GRAY)
    assert tqcv.drawPoint(img, (30, 0), (255, 255, 255), 2) == 4
    assert not to_bgr(img).any()
    assert tqcv.drawPoint(img, (10, 10), (255, 255, 255), 2) == 0
    ys, xs = np.nonzero(to_bgr(img))
    assert (xs.min(), xs.max(), ys.min(), ys.max()) == (8, 12, 8, 12)
    with pytest.raises(TypeError):
        tqcv.drawPoint(img, (5, 5), (0, 0, 256), 2)


def test_draw_lines_checks_formats_counts_and_points_before_drawing(handle, tqcv):
    gray = blank(handle, 20, 30, F.FORMAT_GRAY)
    starts, ends = [(0, 0), (5, 5)], [(29, 0), (5, 19)]
    assert tqcv.drawLines(blank(handle, 20, 30), starts, ends, 2, (255, 255, 255), 1) == 2
    assert tqcv.drawLines(gray, starts, ends, 3, (255, 255, 255), 1) == 2
    assert tqcv.drawLines(gray, starts, [(29, 0), (5, 20)], 2, (255, 255, 255), 1) == 2
    assert not to_bgr(gray).any()
    assert tqcv.drawLines(gray, starts, ends, 2, (255, 255, 255), 1) == 0
    drawn = to_bgr(gray) > 0
    assert drawn[0, :].all() and drawn[5:20, 5].all()


def test_polylines_match_their_segments_and_shift_divides_coordinates(handle, tqcv):
    tri = [(2, 2), (25, 4), (10, 17)]
    by_lines = blank(handle, 20, 30, F.FORMAT_GRAY)
    tqcv.drawLines(by_lines, tri, tri[1:] + tri[:1], 3, (200, 200, 200), 1)
    closed = blank(handle, 20, 30, F.FORMAT_GRAY)
    assert tqcv.polylines(closed, [[(2 * x, 2 * y) for x, y in tri]], True, (200, 200, 200), shift=1) == 0
    np.testing.assert_array_equal(to_bgr(closed), to_bgr(by_lines))
    open_line = blank(handle, 20, 30, F.FORMAT_GRAY)
    assert tqcv.polylines(open_line, [tri, [], [(1, 1)]], False, (200, 200, 200)) == 0
    two_segments = blank(handle, 20, 30, F.FORMAT_GRAY)
    tqcv.drawLines(two_segments, tri[:2] + [(1, 1)], tri[1:] + [(1, 1)], 3, (200, 200, 200), 1)
    np.testing.assert_array_equal(to_bgr(open_line), to_bgr(two_segments))
    assert tqcv.polylines(open_line, [[(0, 0), (30, 0)]], False, (1, 1, 1)) == 2
    assert tqcv.polylines(blank(handle, 4, 4), [tri], True, (1, 1, 1)) == 4008


def test_mosaic_pixelates_only_its_rectangles(handle, tqcv):
    bgr = picture(48, 64, seed=3)
    img = device_image(handle, bgr)
    assert tqcv.mosaic(1, img, [[16, 8, 32, 24]], 0) == 0
    out = to_bgr(img)
    inside = out[8:32, 16:48].reshape(3, 8, 4, 8, 3)
    assert (inside == inside[:, :1, :, :1]).all()
    outside = np.ones((48, 64), bool)
    outside[8:32, 16:48] = False
    np.testing.assert_array_equal(out[outside], bgr[outside])


@pytest.mark.parametrize("count,rects", [(2, [[0, 0, 16, 16]]), (-1, [[0, 0, 16, 16]]), (1, [[0, 0, 16]]),
                                         (1, [[60, 0, 16, 16]])])
def test_mosaic_refuses_counts_and_rectangles_that_do_not_fit(handle, tqcv, count, rects):
    img = blank(handle, 48, 64, value=9)
    assert tqcv.mosaic(count, img, rects, 0) == 2
    assert (to_bgr(img) == 9).all()


def watermark_file(tmp_path, data):
    path = tmp_path / "mark.bin"
    path.write_bytes(bytes(data))
    return str(path)


def test_watermark_paints_the_bitmap_into_every_rectangle(handle, tqcv, tmp_path):
    bitmap = np.zeros((16, 16), np.uint8)
    bitmap[4:12, 2:6] = 1
    img = blank(handle, 32, 48)
    path = watermark_file(tmp_path, bitmap.tobytes())
    assert tqcv.watermark_superpose(img, path, 0, 16, [[0, 0, 16, 16], [32, 16, 16, 16]], [10, 20, 30]) == 0
    mask = to_bgr(img).any(axis=-1)
    expected = np.zeros((32, 48), bool)
    expected[0:16, 0:16] = bitmap > 0
    expected[16:32, 32:48] = bitmap > 0
    np.testing.assert_array_equal(mask, expected)


@pytest.mark.parametrize("case", ["sizes-differ", "short-file", "missing-file", "bad-type", "bad-pitch"])
def test_watermark_refusals(handle, tqcv, tmp_path, case):
    img = blank(handle, 32, 48)
    path = watermark_file(tmp_path, b"\x01" * (100 if case == "short-file" else 256))
    args = {"path": path, "type": 0, "pitch": 16, "rects": [[0, 0, 16, 16], [16, 0, 16, 16]]}
    if case == "sizes-differ":
        args["rects"] = [[0, 0, 16, 16], [16, 0, 16, 8]]
    elif case == "missing-file":
        args["path"] = str(tmp_path / "none.bin")
    elif case == "bad-type":
        args["type"] = 2
    elif case == "bad-pitch":
        args["pitch"] = 32
    assert tqcv.watermark_superpose(img, args["path"], args["type"], args["pitch"], args["rects"], [1]) == 2
    assert not to_bgr(img).any()


def abgr_overlay(handle, h, w, alpha, colour):
    arr = np.empty((h, w, 4), np.uint8)
    arr[..., 0] = alpha
    arr[..., 1:] = colour
    return kova.TQImage(handle, arr.tobytes(), h, w, F.FORMAT_ABGR_PACKED)


def test_overlay_blends_by_alpha_inside_its_rectangle(handle, tqcv):
    base = blank(handle, 20, 30, F.FORMAT_RGB_PACKED, value=10)
    opaque = abgr_overlay(handle, 4, 6, 255, (50, 60, 70))
    clear = abgr_overlay(handle, 4, 6, 0, (50, 60, 70))
    assert tqcv.tqcv_overlay(base, [[2, 3, 6, 4], [20, 10, 6, 4]], [opaque, clear]) == 0
    out = base.asnumpy()
    assert (out[3:7, 2:8] == (70, 60, 50)).all()
    out[3:7, 2:8] = 10
    assert (out == 10).all()


@pytest.mark.parametrize("case", ["lengths", "base-format", "overlay-format", "too-large", "outside"])
def test_overlay_refusals_raise_parameter_error(handle, tqcv, case):
    base = blank(handle, 900, 900, F.FORMAT_RGB_PACKED) if case == "too-large" else \
        blank(handle, 20, 30, F.FORMAT_BGR_PLANAR if case == "base-format" else F.FORMAT_RGB_PACKED)
    ov = abgr_overlay(handle, 10, 851, 255, (1, 2, 3)) if case == "too-large" else abgr_overlay(handle, 4, 4, 9, 0)
    if case == "overlay-format":
        ov = blank(handle, 4, 4, F.FORMAT_RGB_PACKED)
    info = [[0, 0, ov.width(), ov.height()]] if case != "outside" else [[28, 0, 4, 4]]
    with pytest.raises(kova.KovaTQImageError, match="parameter error"):
        tqcv.tqcv_overlay(base, info * (2 if case == "lengths" else 1), [ov])


def test_without_the_optional_functions_points_become_crosses_and_overlays_are_refused(run_python, minimal_platform_libs):
    code = """
        import numpy as np
        import kova
        from child_result import report
        handle = kova.Handle(0)
        tqcv = kova.Tqcv(handle)
        gray = kova.TQImage(handle, bytes(10 * 12), 10, 12, kova.FORMAT_GRAY)
        tqcv.drawPoint(gray, (1, 1), (255, 255, 255), 3)
        reported = {"points": np.argwhere(gray.asnumpy()[0] > 0).tolist()}
        base = kova.TQImage(handle, 8, 8, kova.FORMAT_RGB_PACKED, kova.DATA_TYPE_EXT_1N_BYTE)
        try:
            tqcv.tqcv_overlay(base, [], [])
        except RuntimeError as e:
            reported["refused"] = str(e)
        report(reported)
    """
    minimal, full = minimal_platform_libs
    result = run_python(code, env={"LD_LIBRARY_PATH": f"{minimal}:{full}"})
    assert "tqcv_image_draw_point is not available" in result.stdout
    assert result.report.get("refused") == "not supported in this SDK version"
    # radius 3 at (1, 1): segments (0, 1)-(4, 1) and (1, 0)-(1, 4), thickness 3 // 2 + 1 = 2
    drawn = set(map(tuple, result.report["points"]))
    assert {(1, x) for x in range(5)} | {(y, 1) for y in range(5)} <= drawn
    assert all(y <= 5 and x <= 5 for y, x in drawn)
