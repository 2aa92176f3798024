"""FFT against numpy.fft; STFT and its inverse against scipy.signal, a direct numpy reference and round trips."""
import numpy as np
import pytest
import scipy.signal

import kova
from tensor_helpers import device_tensor, host_tensor

pytestmark = pytest.mark.usefixtures("emu")

HANN, HAMMING, RECT = 0, 1, 2
CONSTANT, REFLECT = 0, 1


@pytest.fixture
def tqcv(handle):
    return kova.Tqcv(handle)


def signal(shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def complex_result(parts):
    re, im = parts
    return re.asnumpy() + 1j * im.asnumpy()


# ---- FFT ----

@pytest.mark.parametrize("shape, axes", [
    ((1, 1, 1, 8), (-1,)),        # one signal
    ((3, 1, 1, 8), (-1,)),        # three signals, one transform each
    ((1, 1, 4, 8), (-2, -1)),     # one 4 x 8 matrix
    ((1, 1, 32, 48), (-2, -1)),
])
@pytest.mark.parametrize("forward", [True, False])
def test_fft_of_real_input_matches_numpy(handle, tqcv, shape, axes, forward):
    x = signal(shape)
    parts = tqcv.fft(forward, device_tensor(handle, x))
    assert [p.shape() for p in parts] == [list(shape)] * 2
    assert all(p.dtype() == kova.Dtype.TQ_FLOAT32 for p in parts)
    expected = np.fft.fftn(x, axes=axes) if forward else np.fft.ifftn(x, axes=axes)
    np.testing.assert_allclose(complex_result(parts), expected, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("shape, axes", [((2, 1, 1, 16), (-1,)), ((1, 1, 8, 12), (-2, -1))])
def test_fft_of_complex_input_round_trips(handle, tqcv, shape, axes):
    z = signal(shape, 1) + 1j * signal(shape, 2)
    parts = tqcv.fft(True, device_tensor(handle, z.real), device_tensor(handle, z.imag))
    np.testing.assert_allclose(complex_result(parts), np.fft.fftn(z, axes=axes), rtol=1e-4, atol=1e-4)
    back = tqcv.fft(False, parts[0], parts[1])
    np.testing.assert_allclose(complex_result(back), z, rtol=1e-4, atol=1e-5)


# Lengths with a prime factor too large for a direct DFT, on either axis and in batches.
@pytest.mark.parametrize("shape, axes", [
    ((1, 1, 1, 65537), (-1,)),
    ((3, 1, 1, 1009), (-1,)),
    ((1, 1, 6, 1009), (-2, -1)),   # long rows, short columns
    ((1, 1, 127, 48), (-2, -1)),   # short rows, long columns
    ((1, 1, 67, 71), (-2, -1)),
])
@pytest.mark.parametrize("forward", [True, False])
def test_fft_of_lengths_with_a_large_prime_factor_matches_numpy(handle, tqcv, shape, axes, forward):
    z = signal(shape, 5) + 1j * signal(shape, 6)
    parts = tqcv.fft(forward, device_tensor(handle, z.real), device_tensor(handle, z.imag))
    expected = np.fft.fftn(z, axes=axes) if forward else np.fft.ifftn(z, axes=axes)
    assert np.abs(complex_result(parts) - expected).max() <= 1e-5 * np.abs(expected).max()
    real_input = tqcv.fft(forward, device_tensor(handle, z.real))
    expected = np.fft.fftn(z.real, axes=axes) if forward else np.fft.ifftn(z.real, axes=axes)
    assert np.abs(complex_result(real_input) - expected).max() <= 1e-5 * np.abs(expected).max()


@pytest.mark.parametrize("make, text", [
    (lambda h: device_tensor(h, signal((2, 1, 4, 8))), "invalid argument"),   # batch of matrices
    (lambda h: device_tensor(h, signal((1, 3, 4, 8))), "invalid argument"),   # channels
    (lambda h: device_tensor(h, signal((4, 8))), "invalid argument"),         # rank
    (lambda h: host_tensor(h, signal((1, 1, 4, 8))), "invalid argument"),     # no device memory
    (lambda h: device_tensor(h, np.zeros((1, 1, 4, 8)), np.int8), "invalid argument"),
])
def test_fft_refuses_inputs_it_cannot_transform(handle, tqcv, make, text):
    with pytest.raises(kova.KovaTQImageError, match=text):
        tqcv.fft(True, make(handle))


def test_fft_refuses_an_imaginary_part_smaller_than_the_real_part(handle, tqcv):
    with pytest.raises(kova.KovaTQImageError, match="invalid argument"):
        tqcv.fft(True, device_tensor(handle, signal((1, 1, 4, 8))), device_tensor(handle, signal((1, 1, 2, 8))))


def test_fft_accepts_an_imaginary_part_of_another_shape_holding_as_many_values(handle, tqcv):
    x, y = signal((1, 1, 4, 8), 3), signal((32,), 4)
    parts = tqcv.fft(True, device_tensor(handle, x), device_tensor(handle, y))
    np.testing.assert_allclose(complex_result(parts), np.fft.fft2(x + 1j * y.reshape(4, 8)), rtol=1e-4, atol=1e-4)


def test_fft_plan_failure_raises(handle, tqcv, emu):
    emu.fail_next("tqcv_fft_2d_create_plan", 1)
    with pytest.raises(kova.KovaTQImageError, match="tqcv api fail"):
        tqcv.fft(True, device_tensor(handle, signal((1, 1, 4, 8))))


# ---- STFT ----

def window(mode, n):
    if mode == RECT:
        return np.ones(n)
    a = 0.5 if mode == HANN else 0.54
    return a - (1 - a) * np.cos(2 * np.pi * np.arange(n) / n)


def stft_reference(x, n_fft, hop, win_mode, pad_mode, normalize=False):
    """[batch, n_fft/2 + 1, frames] of centred frames of the padded signals."""
    pad = n_fft // 2
    padded = np.pad(x, ((0, 0), (pad, pad)), mode="reflect" if pad_mode == REFLECT else "constant")
    frames = x.shape[1] // hop + 1
    idx = np.arange(frames)[:, None] * hop + np.arange(n_fft)[None, :]
    spectrum = np.fft.rfft(padded[:, idx] * window(win_mode, n_fft), axis=-1)
    if normalize:
        spectrum /= np.sqrt(n_fft)
    return spectrum.transpose(0, 2, 1)


@pytest.mark.parametrize("win_mode", [HANN, HAMMING, RECT])
@pytest.mark.parametrize("pad_mode", [CONSTANT, REFLECT])
@pytest.mark.parametrize("normalize", [False, True])
def test_stft_of_real_signals_matches_the_direct_definition(tqcv, win_mode, pad_mode, normalize):
    x = signal((2, 100), 5)
    re, im = tqcv.stft(x, np.zeros_like(x), True, normalize, 16, 4, pad_mode, win_mode)
    assert re.shape == im.shape == (2, 9, 26) and re.dtype == np.float32
    expected = stft_reference(x.astype(np.float64), 16, 4, win_mode, pad_mode, normalize)
    np.testing.assert_allclose(re + 1j * im, expected, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("pad_mode, boundary", [(CONSTANT, "zeros"), (REFLECT, "even")])
def test_stft_matches_scipy_up_to_its_window_sum_scaling(tqcv, pad_mode, boundary):
    x = signal((1, 256), 6)
    re, im = tqcv.stft(x, np.zeros_like(x), True, False, 64, 16, pad_mode, HANN)
    _, _, z = scipy.signal.stft(x[0].astype(np.float64), window="hann", nperseg=64, noverlap=48,
                                boundary=boundary, padded=False, detrend=False)
    np.testing.assert_allclose(re[0] + 1j * im[0], z * window(HANN, 64).sum(), rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("win_mode", [HANN, HAMMING, RECT])
@pytest.mark.parametrize("pad_mode", [CONSTANT, REFLECT])
@pytest.mark.parametrize("normalize", [False, True])
def test_istft_inverts_stft_of_real_signals(tqcv, win_mode, pad_mode, normalize):
    x = signal((3, 200), 7)
    re, im = tqcv.stft(x, signal((3, 200), 8), True, normalize, 32, 8, pad_mode, win_mode)
    back_re, back_im = tqcv.istft(re, im, True, normalize, 200, 8, pad_mode, win_mode)
    np.testing.assert_allclose(back_re, x, atol=1e-4)
    np.testing.assert_array_equal(back_im, 0)


def test_stft_and_istft_of_frames_with_a_large_prime_factor(tqcv):
    x = signal((2, 401), 14)  # an odd frame length's last frame stays inside the padding
    re, im = tqcv.stft(x, np.zeros_like(x), True, False, 67, 16, REFLECT, HANN)
    expected = stft_reference(x.astype(np.float64), 67, 16, HANN, REFLECT)
    np.testing.assert_allclose(re + 1j * im, expected, rtol=1e-4, atol=1e-4)
    x = x[:, :400]
    re, im = tqcv.stft(x, np.zeros_like(x), True, False, 2 * 67, 16, REFLECT, HANN)
    back_re, _ = tqcv.istft(re, im, True, False, 400, 16, REFLECT, HANN)
    np.testing.assert_allclose(back_re, x, atol=1e-4)


def test_stft_of_complex_signals_keeps_the_non_negative_frequencies(tqcv):
    x, y = signal((2, 64), 12), signal((2, 64), 13)
    re, im = tqcv.stft(x, y, False, False, 16, 4, CONSTANT, HANN)
    pad = np.pad(x + 1j * y, ((0, 0), (8, 8)))
    idx = np.arange(17)[:, None] * 4 + np.arange(16)[None, :]
    expected = np.fft.fft(pad[:, idx] * window(HANN, 16), axis=-1)[..., :9].transpose(0, 2, 1)
    np.testing.assert_allclose(re + 1j * im, expected, rtol=1e-4, atol=1e-4)


def test_stft_and_istft_tensor_forms_match_the_numpy_forms(handle, tqcv):
    x, y = signal((2, 30), 9), signal((2, 30), 10)
    arrays = tqcv.stft(x, y, False, False, 8, 4, CONSTANT, HANN)
    tensors = tqcv.stft(host_tensor(handle, x), host_tensor(handle, y), False, False, 8, 4, CONSTANT, HANN)
    assert [t.shape() for t in tensors] == [[2, 5, 8]] * 2
    for a, t in zip(arrays, tensors):
        np.testing.assert_array_equal(t.asnumpy(), a)
    arrays = tqcv.stft(x, y, True, False, 8, 4, CONSTANT, HANN)
    tensors = tqcv.stft(host_tensor(handle, x), host_tensor(handle, y), True, False, 8, 4, CONSTANT, HANN)
    back = tqcv.istft(tensors[0], tensors[1], True, False, 30, 4, CONSTANT, HANN)
    assert [t.shape() for t in back] == [[2, 30]] * 2
    np.testing.assert_allclose(back[0].asnumpy(), x, atol=1e-4)


def test_non_contiguous_inputs_give_the_same_spectrum(tqcv):
    x = signal((64, 2), 11).T
    assert not x.flags.c_contiguous
    expected = tqcv.stft(np.ascontiguousarray(x), np.zeros((2, 64), np.float32), True, False, 16, 4, CONSTANT, HANN)
    got = tqcv.stft(x, np.zeros((2, 64), np.float32), True, False, 16, 4, CONSTANT, HANN)
    np.testing.assert_array_equal(got[0], expected[0])


@pytest.mark.parametrize("real_shape, imag_shape, n_fft, hop, text", [
    ((2, 30), (2, 30), 0, 4, "n_fft must be a positive integer."),
    ((3,), (2, 30, 1), 0, 4, "n_fft must be a positive integer."),
    ((2, 7), (2, 7), 8, 4, "Input length must be greater than n_fft."),
    ((2, 30, 1), (2, 30, 1), 8, 4, "Both inputs must be 2D arrays."),
    ((30,), (30,), 8, 4, "Both inputs must be 2D arrays."),
    ((2, 30), (1, 30), 8, 4, "Both input arrays must have the same shape."),
    ((2, 30), (2, 30), 8, 0, "hop_len must be a positive integer."),
])
def test_stft_refuses_bad_arguments(handle, tqcv, real_shape, imag_shape, n_fft, hop, text):
    for make in (np.zeros, lambda s: host_tensor(handle, np.zeros(s))):
        with pytest.raises(ValueError, match=text):
            tqcv.stft(make(real_shape), make(imag_shape), True, False, n_fft, hop, CONSTANT, HANN)


def test_stft_accepts_n_fft_equal_to_the_length(tqcv):
    re, _ = tqcv.stft(np.ones((1, 8), np.float32), np.zeros((1, 8), np.float32), True, False, 8, 4, CONSTANT, RECT)
    assert re.shape == (1, 5, 3)


@pytest.mark.parametrize("shape, L, hop, error, text", [
    ((2, 5, 8), 30, 0, ValueError, "hop_len must be a positive integer."),
    ((2, 5, 8), 0, 4, ValueError, "L must be a positive integer."),
    ((2, 1, 8), 30, 4, ValueError, "The frequency dimension must be at least 2."),
    ((2, 5, 8), 40, 4, ValueError, r"L / hop_len \+ 1 = 11 frames, got 8"),
])
def test_istft_refuses_bad_arguments(tqcv, shape, L, hop, error, text):
    with pytest.raises(error, match=text):
        tqcv.istft(np.zeros(shape), np.zeros(shape), True, False, L, hop, CONSTANT, HANN)


def test_istft_shape_errors_differ_between_the_numpy_and_tensor_forms(handle, tqcv):
    four_d = np.zeros((2, 5, 8, 1))
    with pytest.raises(RuntimeError, match="Both inputs must be 3D arrays."):
        tqcv.istft(four_d, four_d, True, False, 30, 4, CONSTANT, HANN)
    with pytest.raises(ValueError, match="Both inputs must be 3D arrays."):
        tqcv.istft(host_tensor(handle, four_d), host_tensor(handle, four_d), True, False, 30, 4, CONSTANT, HANN)
    with pytest.raises(ValueError, match="Input shapes do not match."):
        tqcv.istft(np.zeros((2, 5, 8)), np.zeros((2, 5, 7)), True, False, 30, 4, CONSTANT, HANN)
    with pytest.raises(ValueError, match="Both input arrays must have the same shape."):
        tqcv.istft(host_tensor(handle, np.zeros((2, 5, 8))), host_tensor(handle, np.zeros((2, 5, 7))), True, False,
                   30, 4, CONSTANT, HANN)


def test_library_failures_raise_runtime_errors_with_the_status(tqcv, emu):
    emu.fail_next("tqcv_stft", 1)
    with pytest.raises(RuntimeError, match="stft execution failed with error code: "):
        tqcv.stft(np.zeros((1, 16)), np.zeros((1, 16)), True, False, 8, 4, CONSTANT, HANN)
    with pytest.raises(RuntimeError, match="istft execution failed with error code: "):
        tqcv.istft(np.zeros((1, 5, 5)), np.zeros((1, 5, 5)), True, False, 16, 4, CONSTANT, 7)


def test_stft_docstrings(tqcv):
    assert "Short-Time Fourier Transform" in kova.Tqcv.stft.__doc__
    assert "Inverse Short-Time Fourier Transform" in kova.Tqcv.istft.__doc__
