"""csd_matrix, coherence_matrix and transfer against scipy.signal, pair by pair."""

import numpy as np
import pytest
import scipy.signal as ss

import avgspec

DTYPES = [pytest.param(np.float64, id="f64"), pytest.param(np.float32, id="f32")]
# Error allowed relative to the largest value compared.
TOL = {np.float64: 1e-11, np.float32: 2e-5}


def close(got, want, dtype):
    scale = np.max(np.abs(want))
    np.testing.assert_allclose(got, want, rtol=0, atol=TOL[dtype] * scale)


def signals(dtype, channels=3, n=1500, seed=0):
    rng = np.random.default_rng(seed)
    mix = rng.standard_normal((channels, channels))
    return (mix @ rng.standard_normal((channels, n)) + 0.3).astype(dtype)


MATRIX_CASES = [
    pytest.param(dict(nperseg=64), 1, id="even-1worker"),
    pytest.param(dict(nperseg=63, noverlap=20), 3, id="odd-3workers"),
    pytest.param(dict(nperseg=50, nfft=80, detrend="linear"), 2, id="padded-linear"),
    pytest.param(dict(nperseg=64, detrend=False, scaling="spectrum"), 4, id="spectrum-nodetrend"),
    pytest.param(dict(nperseg=32, return_onesided=False, window="blackman"), 2, id="twosided"),
    pytest.param(dict(nperseg=40, detrend=lambda s: s - s.mean(axis=-1, keepdims=True)), 1,
                 id="callable-detrend"),
]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kw, workers", MATRIX_CASES)
def test_csd_matrix_is_scipys_csd_of_every_pair(kw, workers, dtype):
    x = signals(dtype)
    f, S = avgspec.csd_matrix(x, fs=2.0, workers=workers, **kw)
    assert S.shape == (3, 3, f.size)
    assert S.dtype == (np.complex64 if dtype == np.float32 else np.complex128)
    for i in range(3):
        for j in range(3):
            fw, want = ss.csd(x[i].astype(np.float64), x[j].astype(np.float64), fs=2.0, **kw)
            np.testing.assert_array_equal(f, fw)
            close(S[i, j], want, dtype)


# Channels enough for the products to go through BLAS, a bin group at a time, and segments
# enough (more than a block of 64) for a block to wake several workers; checked on the first
# row, the diagonal and the anti-diagonal, every channel and every bin group among them.
@pytest.mark.parametrize("channels, nperseg, n", [(12, 256, 1 << 14), (20, 100, 1 << 13)])
def test_many_channels_on_several_workers_are_scipys_csd(channels, nperseg, n):
    x = signals(np.float64, channels=channels, n=n, seed=channels)
    f, S = avgspec.csd_matrix(x, nperseg=nperseg, workers=4)
    pairs = ({(0, j) for j in range(channels)} | {(i, i) for i in range(channels)}
             | {(i, channels - 1 - i) for i in range(channels)})
    for i, j in sorted(pairs):
        close(S[i, j], ss.csd(x[i], x[j], nperseg=nperseg)[1], np.float64)
    np.testing.assert_array_equal(S, np.conj(np.swapaxes(S, 0, 1)))


@pytest.mark.parametrize("kind", ["real", "complex"])
def test_csd_matrix_takes_time_along_any_axis(kind):
    rng = np.random.default_rng(1)
    x = rng.standard_normal((700, 2))
    if kind == "complex":  # the numpy path: two-sided transforms of full length
        x = x + 1j * rng.standard_normal((700, 2))
    f, S = avgspec.csd_matrix(x, nperseg=48, axis=0, return_onesided=False, workers=2)
    for i in range(2):
        for j in range(2):
            _, want = ss.csd(x[:, i], x[:, j], nperseg=48, return_onesided=False)
            close(S[i, j], want, np.float64)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("onesided", [True, False])
def test_csd_matrix_is_exactly_hermitian(workers, onesided, dtype):
    x = signals(dtype, channels=5, n=3000, seed=2)
    _, S = avgspec.csd_matrix(x, nperseg=128, workers=workers, return_onesided=onesided)
    np.testing.assert_array_equal(S, np.conj(np.swapaxes(S, 0, 1)))
    assert np.all(np.diagonal(S).imag == 0)


@pytest.mark.parametrize("dtype", DTYPES)
def test_coherence_matrix_is_scipys_coherence_of_every_pair(dtype):
    x = signals(dtype, channels=4, seed=3)
    f, C = avgspec.coherence_matrix(x, nperseg=100, workers=2)
    assert C.dtype == dtype
    for i in range(4):
        for j in range(4):
            _, want = ss.coherence(x[i].astype(np.float64), x[j].astype(np.float64),
                                   nperseg=100)
            close(C[i, j], want, dtype)


# ---- transfer ---------------------------------------------------------------------------------
B, A = [0.2, 0.5, 0.2], [1.0, -0.6, 0.3]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("outputs", [1, 3])
def test_transfer_is_scipys_ratio_and_coherence(outputs, dtype):
    rng = np.random.default_rng(4)
    x = rng.standard_normal(4000)
    y = np.stack([ss.lfilter(B, A, x) * (k + 1) + 0.2 * rng.standard_normal(x.size)
                  for k in range(outputs)])
    x, y = x.astype(dtype), y.astype(dtype)
    if outputs == 1:
        y = y[0]
    f, H, Cxy = avgspec.transfer(x, y, fs=10.0, nperseg=128, workers=2)
    x64, y64 = x.astype(np.float64), y.astype(np.float64)
    _, Pxy = ss.csd(x64, y64, fs=10.0, nperseg=128)
    _, Pxx = ss.welch(x64, fs=10.0, nperseg=128)
    _, want_C = ss.coherence(x64, y64, fs=10.0, nperseg=128)
    assert H.shape == Cxy.shape == Pxy.shape
    close(H, Pxy / Pxx, dtype)
    close(Cxy, want_C, dtype)


def test_transfer_recovers_a_filters_response_within_its_statistical_error():
    rng = np.random.default_rng(5)
    n, nperseg = 1 << 17, 256
    x = rng.standard_normal(n)
    y = ss.lfilter(B, A, x) + 0.3 * rng.standard_normal(n)
    f, H, Cxy, count = avgspec.transfer(x, y, nperseg=nperseg, noverlap=0, return_counts=True)
    _, h = ss.freqz(B, A, worN=f, fs=1.0)
    # the relative standard error of H1 from `count` independent segments
    sigma = np.sqrt((1 - Cxy) / (2 * count * Cxy))
    assert count == n // nperseg
    assert np.all(np.abs(H - h) <= 5 * sigma * np.abs(h) + 1e-3)
    assert np.median(np.abs(H - h) / (sigma * np.abs(h))) < 2


# ---- gaps -------------------------------------------------------------------------------------
def by_hand(x, nperseg, step, good):
    """The matrix averaged over the listed segments, each estimated by scipy on its own."""
    C = x.shape[0]
    out = 0
    for s in good:
        seg = x[:, s * step:s * step + nperseg]
        out = out + np.array([[ss.csd(seg[i], seg[j], nperseg=nperseg)[1] for j in range(C)]
                              for i in range(C)])
    return out / len(good)


NPERSEG, STEP, N = 64, 32, 640  # segments 0 .. 18
GAPS = [
    pytest.param([(0, 0)], [], id="first-sample"),
    pytest.param([(1, 5 * STEP)], [4, 5], id="segment-border-in-overlap"),
    pytest.param([(2, 7 * STEP + 40)], [7, 8], id="inside-an-overlap"),
    pytest.param([(0, 100), (2, 400)], [2, 3, 11, 12], id="two-channels"),
    pytest.param([(1, N - 1)], [18], id="last-sample"),
]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("gaps, extra_bad", GAPS)
def test_omit_equals_the_average_over_the_segments_without_gaps(gaps, extra_bad, dtype):
    x = signals(dtype, channels=3, n=N, seed=6)
    for c, t in gaps:
        x[c, t] = np.nan
    x[2, 300] = np.inf  # infinities are gaps too: segments 8 and 9
    bad = {s for s in range(19) for (c, t) in gaps + [(2, 300)]
           if s * STEP <= t < s * STEP + NPERSEG}
    assert set(extra_bad) <= bad
    good = [s for s in range(19) if s not in bad]
    f, S, count = avgspec.csd_matrix(x, nperseg=NPERSEG, nan_policy="omit", workers=2,
                                     return_counts=True)
    assert count == len(good)
    close(S, by_hand(x.astype(np.float64), NPERSEG, STEP, good), dtype)
    assert np.all(np.isfinite(S))


def test_omit_in_transfer_drops_a_segment_only_for_the_output_that_has_the_gap():
    rng = np.random.default_rng(7)
    x = rng.standard_normal(N)
    y = np.stack([ss.lfilter(B, A, x), ss.lfilter(A[:2], [1.0], x)])
    y[1, 10] = np.nan
    f, H, Cxy, counts = avgspec.transfer(x, y, nperseg=NPERSEG, nan_policy="omit",
                                         return_counts=True)
    np.testing.assert_array_equal(counts, [19, 18])
    _, Pxy = ss.csd(x[STEP:], y[1, STEP:], nperseg=NPERSEG)
    _, Pxx = ss.welch(x[STEP:], nperseg=NPERSEG)
    close(H[1], Pxy / Pxx, np.float64)


def test_propagate_spreads_a_gap_to_its_channels_pairs_only():
    x = signals(np.float64, seed=8)
    x[1, 200] = np.nan
    _, S = avgspec.csd_matrix(x, nperseg=64)
    np.testing.assert_array_equal(np.isnan(S).any(axis=-1),
                                  [[False, True, False], [True, True, True],
                                   [False, True, False]])


@pytest.mark.parametrize("call", [
    pytest.param(lambda x: avgspec.csd_matrix(x, nperseg=NPERSEG, nan_policy="omit"), id="matrix"),
    pytest.param(lambda x: avgspec.transfer(x[0], x[1], nperseg=NPERSEG, nan_policy="omit"),
                 id="transfer"),
])
def test_omit_with_a_gap_in_every_segment_raises(call):
    x = signals(np.float64, n=N, seed=9)
    x[0, STEP // 2::STEP] = np.nan
    with pytest.raises(ValueError, match="no whole segment"):
        call(x)


def test_raise_names_the_first_non_finite_sample():
    x = signals(np.float64, seed=10)
    x[2, 77] = np.nan
    with pytest.raises(ValueError, match=r"\(2, 77\)"):
        avgspec.csd_matrix(x, nperseg=64, nan_policy="raise")
    with pytest.raises(ValueError, match=r"\(77, 2\)"):
        avgspec.csd_matrix(x.T, nperseg=64, nan_policy="raise", axis=0)
    with pytest.raises(ValueError, match=r"index 77$"):
        avgspec.transfer(x[2], x[:2], nperseg=64, nan_policy="raise")
    with pytest.raises(ValueError, match=r"\(77, 2\)"):
        avgspec.transfer(x[0], x.T, nperseg=64, nan_policy="raise", axis=0)


@pytest.mark.parametrize("call, match", [
    pytest.param(lambda x: avgspec.csd_matrix(x[0]), "two axes", id="matrix-1d"),
    pytest.param(lambda x: avgspec.csd_matrix(x, average="median"), "median", id="median"),
    pytest.param(lambda x: avgspec.transfer(x[0], x[1], average="median"), "median",
                 id="transfer-median"),
    pytest.param(lambda x: avgspec.transfer(x, x), "one signal", id="transfer-2d-input"),
    pytest.param(lambda x: avgspec.transfer(x[0], x[None]), "outputs, time", id="transfer-3d-output"),
    pytest.param(lambda x: avgspec.csd_matrix(x[:, :0]), "no samples", id="matrix-empty"),
    pytest.param(lambda x: avgspec.csd_matrix(x, nan_policy="drop"), "nan_policy", id="policy"),
])
def test_bad_arguments_raise_value_error(call, match):
    with pytest.raises(ValueError, match=match):
        call(signals(np.float64))


# ---- the kernel's boundary --------------------------------------------------------------------
def _matrix_args(**changes):
    args = dict(x=np.zeros((3, 64)), window=np.hanning(16), step=8, nfft=16, detrend=1,
                nan_omit=False, workers=2, out=np.zeros((3, 3, 9), complex))
    args.update(changes)
    return args


def _misaligned_complex(shape):
    count = int(np.prod(shape))
    return np.frombuffer(bytearray(16 * count + 1), dtype=np.complex128, count=count,
                         offset=1).reshape(shape)


BAD_MATRIX = [
    pytest.param(dict(window=np.hanning(16).astype(np.float32)), TypeError, id="window-dtype"),
    pytest.param(dict(out=np.zeros((3, 3, 9), np.complex64)), TypeError, id="complex64-out"),
    pytest.param(dict(out=np.zeros((3, 9))), TypeError, id="two-axis-out"),
    pytest.param(dict(out=np.zeros((9, 3, 3), complex).T), TypeError, id="fortran-out"),
    pytest.param(dict(out=_misaligned_complex((3, 3, 9))), ValueError, id="misaligned-out"),
    pytest.param(dict(out=np.zeros((3, 2, 9), complex)), ValueError, id="out-channels"),
    pytest.param(dict(out=np.zeros((3, 3, 8), complex)), ValueError, id="out-bins"),
    pytest.param(dict(nfft=15), ValueError, id="nfft-below-nperseg"),
    pytest.param(dict(step=0), ValueError, id="step-0"),
    pytest.param(dict(workers=0), ValueError, id="workers-0"),
    pytest.param(dict(planning=3), ValueError, id="planning-3"),
]


@pytest.mark.parametrize("changes, error", BAD_MATRIX)
def test_matrix_sum_refuses_bad_arguments(changes, error):
    from avgspec import _kernels
    args = _matrix_args(**changes)
    before = np.array(args["out"])
    with pytest.raises(error):
        _kernels.matrix_sum(**args)
    np.testing.assert_array_equal(args["out"], before)


@pytest.mark.concurrency
@pytest.mark.parametrize("dtype", DTYPES)
def test_threads_calling_csd_matrix_at_once_get_their_own_matrices(dtype):
    import threading
    xs = [signals(dtype, channels=4, n=6000, seed=20 + k) for k in range(4)]
    want = [avgspec.csd_matrix(x, nperseg=128)[1] for x in xs]
    got = [None] * len(xs)

    def run(k):
        got[k] = avgspec.csd_matrix(xs[k], nperseg=128, workers=3)[1]

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(xs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for g, w in zip(got, want):
        close(g, w, dtype)
