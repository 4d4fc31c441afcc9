"""The running estimator's columns (a column every K segments) against numpy oracles built
from scipy's periodograms, for pushes of any size; and the averaged spectrogram made from them."""

import numpy as np
import pytest
import scipy.signal as ss

import avgspec
from avgspec import _running

TOL = {np.float64: 1e-12, np.float32: 1e-5}


def _signal(shape, dtype, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal(shape) + 0.5 + 1e-3 * np.arange(shape[-1])).astype(dtype)


def _close(got, want, tol):
    scale = float(np.max(np.abs(want)))
    assert got.shape == want.shape
    assert float(np.max(np.abs(got - want))) <= tol * scale


def _estimator(dtype, k, average="mean", kind="power", channels=2, workers=1):
    win = ss.get_window("hann", 64).astype(dtype)
    return _running.open_estimator(window=win, channels=channels, nfft=64, step=40, detrend=2,
                                   kind=kind, average=average, workers=workers, dtype=dtype,
                                   columns=k)


def _pushed(est, x, cuts, y=None):
    """Every column, pushed in the pieces between `cuts`, taken after each push."""
    parts = []
    for a, b in zip(cuts[:-1], cuts[1:]):
        est.push(x[:, a:b], None if y is None else y[:, a:b])
        parts.append(est.take_columns())
    parts.append(est.take_columns())
    return [np.concatenate([p[i] for p in parts]) if parts[0][i] is not None else None
            for i in range(4)]


def _cuts(n, rng, count):
    return np.concatenate([[0], np.sort(rng.choice(np.arange(1, n), count, replace=False)), [n]])


def _segment_powers(x):
    """scipy's periodograms (unscaled |X|**2) of the estimator's segments, (C, nseg, nbins)."""
    win = ss.get_window("hann", 64)
    _, _, z = ss.stft(x.astype(np.float64), window=win, nperseg=64, noverlap=24,
                      detrend="linear", boundary=None, padded=False, scaling="spectrum")
    return np.moveaxis(np.abs(z * win.sum()) ** 2, -1, -2)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("k, average, workers", [(1, "mean", 1), (5, "mean", 1), (5, "mean", 3),
                                                 (4, "median", 2), (7, "median", 1)])
def test_columns_are_the_average_of_k_segments_for_any_pushes(dtype, k, average, workers):
    x = _signal((2, 3000), dtype)
    rng = np.random.default_rng(k)
    whole = _pushed(_estimator(dtype, k, average, workers=workers), x, [0, 3000])
    p = _segment_powers(x)
    ncols = p.shape[1] // k
    groups = p[:, :ncols * k].reshape(2, ncols, k, -1)
    want = groups.sum(axis=2) if average == "mean" else np.median(groups, axis=2)
    assert whole[0].shape == (ncols, 2, 33)
    _close(np.moveaxis(whole[0], 0, 1), want, TOL[dtype])
    np.testing.assert_array_equal(whole[3], np.full((ncols, 2), k))
    for count in (1, 9, 40):  # pieces shorter and longer than a segment and a column
        pieces = _pushed(_estimator(dtype, k, average, workers=workers), x, _cuts(3000, rng, count))
        np.testing.assert_array_equal(pieces[0], whole[0])


def test_cross_columns_sum_conj_x_times_y():
    x = _signal((2, 2000), np.float64)
    y = np.roll(x, 3, axis=-1) + _signal((2, 2000), np.float64, seed=1)
    xx, yy, xy, counts = _pushed(_estimator(np.float64, 6, kind="cross"), x, [0, 700, 2000], y)
    win = ss.get_window("hann", 64)
    zs = [ss.stft(v, window=win, nperseg=64, noverlap=24, detrend="linear", boundary=None,
                  padded=False, scaling="spectrum")[2] * win.sum() for v in (x, y)]
    ncols = zs[0].shape[-1] // 6

    def grouped(v):
        return np.moveaxis(v[..., :ncols * 6].reshape(2, 33, ncols, 6).sum(-1), -1, 0)

    _close(xy, grouped(np.conj(zs[0]) * zs[1]), 1e-12)
    _close(xx, grouped(np.abs(zs[0]) ** 2), 1e-12)
    _close(yy, grouped(np.abs(zs[1]) ** 2), 1e-12)


def test_the_open_column_is_read_and_counted():
    x = _signal((2, 1000), np.float64)
    est = _estimator(np.float64, 10)
    est.push(x)  # 24 segments: two columns and four segments of the third
    assert est.take_columns()[0].shape[0] == 2
    assert est.column_fill == 4 and est.count == 4
    xx, _, _, counts = est.read()
    _close(xx, _segment_powers(x)[:, 20:24].sum(axis=1), 1e-12)
    assert est.take_columns()[0].shape[0] == 0
    est.reset()
    assert est.column_fill == 0 and est.take_columns()[0].shape[0] == 0


@pytest.mark.parametrize("make, match", [
    (lambda: _estimator(np.float64, 4, average="max"), "columns average the mean or the median"),
    (lambda: _estimator(np.float64, 4, kind="matrix"), "columns average the mean or the median"),
    (lambda: _estimator(np.float64, -1), "columns must not be negative"),
])
def test_columns_refuse_what_they_cannot_average(make, match):
    with pytest.raises(ValueError, match=match):
        make()


def test_columns_are_not_saved_or_merged():
    a, b = _estimator(np.float64, 4), _estimator(np.float64, 4)
    with pytest.raises(ValueError, match="not merged or saved"):
        a.merge(b)
    with pytest.raises(ValueError, match="not merged or saved"):
        a.save()


@pytest.mark.parametrize("average_mode", ["mean", "median"])
def test_two_sided_averaged_spectrogram_mirrors_the_one_sided(average_mode):
    x = _signal((3, 5000), np.float64)
    kw = dict(window="hann", nperseg=128, noverlap=32, average=6, average_mode=average_mode)
    _, _, s = avgspec.spectrogram(x, return_onesided=False, **kw)
    _, _, p = ss.spectrogram(x, window="hann", nperseg=128, noverlap=32, return_onesided=False)
    groups = p[..., :s.shape[-1] * 6].reshape(3, 128, -1, 6)
    want = (groups.mean(-1) if average_mode == "mean"
            else np.median(groups, axis=-1) / avgspec.spectral._median_bias(6))
    _close(s, want, 1e-12)


@pytest.mark.parametrize("chunk", [50, 999, 20000])
def test_dask_averaged_spectrogram_pushes_chunks_to_the_estimator(chunk):
    """Chunks shorter than a segment, than a column, and one chunk: the in-memory bits."""
    da = pytest.importorskip("dask.array")
    x = _signal((2, 20000), np.float64, seed=3)
    kw = dict(nperseg=64, noverlap=16, average=5)
    _, _, s = avgspec.spectrogram(da.from_array(x, chunks=(2, chunk)), **kw)
    _, _, want = avgspec.spectrogram(x, **kw)
    np.testing.assert_array_equal(s.compute(), want)
