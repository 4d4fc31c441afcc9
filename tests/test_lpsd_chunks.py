"""LPSD of a signal in chunks (avgspec.LPSDAverager's pushes, dask arrays): a point's segments
cross chunk borders, some spanning many chunks, and the result is the in-memory call's (itself
checked against the paper's equations in test_lpsd.py) for every chunking."""

import numpy as np
import pytest

import avgspec
from avgspec import _kernels

da = pytest.importorskip("dask.array")

import dask  # noqa: E402

from avgspec import _dask_lpsd  # noqa: E402

RTOL = {np.float64: 1e-12, np.float32: 1e-5}
ARGS = dict(fs=10.0, Jdes=40, Kdes=20)


def close(actual, expected, dtype):
    """Largest deviation relative to the largest value; NaN where the in-memory result is."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape and actual.dtype == expected.dtype
    assert np.array_equal(np.isnan(actual), np.isnan(expected))
    ok = ~np.isnan(expected)
    scale = np.max(np.abs(expected[ok]), initial=1e-300)
    assert np.max(np.abs(actual[ok] - expected[ok]), initial=0.0) <= RTOL[dtype] * scale


def same_result(got, want, dtype):
    for name in want._fields:
        a, b = getattr(got, name), getattr(want, name)
        if name in ("navg", "L"):
            np.testing.assert_array_equal(a, b)
        elif name in ("f", "rbw", "edof", "enbw"):
            np.testing.assert_allclose(a, b, rtol=1e-12)
        else:
            close(a, b, dtype)


def cuts(n, kind, rng):
    """Chunk lengths summing to n."""
    if kind == "one sample":
        return [1] * n
    if kind == "shorter than a segment":
        return [7] * (n // 7) + ([n % 7] if n % 7 else [])
    if kind == "one chunk":
        return [n]
    edges = np.unique(np.concatenate(([0, n], rng.integers(1, n, 9))))
    return list(np.diff(edges))


def signals(n, channels, dtype, seed, gaps=False):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((channels, n)) + np.linspace(0, 3, n)  # a trend to take off
    y = 0.7 * x + rng.standard_normal((channels, n))
    if gaps:
        x[0, n // 3] = np.nan
        y[-1, n // 2:n // 2 + 3] = np.inf
    return x.astype(dtype), y.astype(dtype)


CHUNKINGS = ["one sample", "shorter than a segment", "random", "one chunk"]
CASES = [
    pytest.param(dict(), id="hann-constant"),
    pytest.param(dict(window="blackmanharris", detrend="linear"), id="bh-linear"),
    pytest.param(dict(window=("kaiser", 5.0), detrend=False, overlap=0.8), id="kaiser-none"),
    pytest.param(dict(nan_policy="omit", scaling="spectrum"), id="gaps-omit"),
]


@pytest.mark.parametrize("kind", CHUNKINGS)
@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_averager_equals_the_in_memory_result_for_any_chunking(kind, case, dtype):
    n = 600
    x, y = signals(n, 2, dtype, 3, gaps=case.get("nan_policy") == "omit")
    kw = dict(ARGS, **case)
    rng = np.random.default_rng(4)
    for cross in (False, True):
        avg = avgspec.LPSDAverager(n, channels=2, cross=cross, dtype=dtype, **kw)
        at = 0
        for k in cuts(n, kind, rng):
            avg.push(x[:, at:at + k], *((y[:, at:at + k],) if cross else ()))
            at += k
        want = avgspec.lpsd_csd(x, y, **kw) if cross else avgspec.lpsd(x, **kw)
        same_result(avg.result(), want, dtype)


def test_averager_of_one_dimensional_pushes_and_reset():
    x = np.random.default_rng(5).standard_normal(1000)
    avg = avgspec.LPSDAverager(1000, **ARGS)
    np.testing.assert_array_equal(avg.frequencies, avgspec.lpsd(x, **ARGS).f)
    avg.push(x[:10])
    avg.reset()
    for block in np.array_split(x, 13):
        avg.push(block)
    same_result(avg.result(), avgspec.lpsd(x, **ARGS), np.float64)


AVERAGER_BAD = [
    (dict(n=1), "n=1 must be an integer of at least 2"),
    (dict(n=100, dtype=np.int32), "must be float64 or float32"),
    (dict(n=100, channels=0), "channels=0"),
    (dict(n=100, Jdes=1), "Jdes=1"),
]


@pytest.mark.parametrize("kwargs, match", AVERAGER_BAD)
def test_averager_refuses_bad_arguments(kwargs, match):
    with pytest.raises(ValueError, match=match):
        avgspec.LPSDAverager(**kwargs)


def test_averager_refuses_bad_pushes_and_an_early_result():
    avg = avgspec.LPSDAverager(100, channels=2)
    with pytest.raises(ValueError, match=r"shape \(2, k\)"):
        avg.push(np.zeros(10))
    with pytest.raises(TypeError, match="do not convert safely"):
        avgspec.LPSDAverager(100, dtype=np.float32).push(np.zeros(10))
    with pytest.raises(TypeError, match="2 signal"):
        avgspec.LPSDAverager(100, cross=True).push(np.zeros(10))
    avg.push(np.zeros((2, 60)))
    with pytest.raises(ValueError, match="60 of the signal's n=100 samples pushed"):
        avg.result()
    with pytest.raises(ValueError, match="run past the signal's n=100"):
        avg.push(np.zeros((2, 41)))
    assert avg.pushed == 60
    nan = avgspec.LPSDAverager(100, channels=2, nan_policy="raise")
    nan.push(np.zeros((2, 30)))
    block = np.zeros((2, 30))
    block[1, 4] = np.nan
    with pytest.raises(ValueError, match=r"index \(1, 34\)"):
        nan.push(block)


# ---- dask ------------------------------------------------------------------------------------

@pytest.fixture
def tiny_tasks(monkeypatch):
    """Every chunk its own task, however short (chunks are otherwise joined into tasks of a
    few thousand samples)."""
    monkeypatch.setattr(_dask_lpsd, "MIN_TASK_SAMPLES", 1)


DASK_CHUNKS = [pytest.param((2, 3, 1), id="one-sample"), pytest.param((2, 1, 23), id="short"),
               pytest.param((1, 3, 170), id="uneven"), pytest.param((2, 3, 300), id="one-chunk")]


@pytest.mark.parametrize("chunks", DASK_CHUNKS)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_dask_equals_the_in_memory_result_along_any_axis(tiny_tasks, chunks, dtype):
    rng = np.random.default_rng(6)
    x = rng.standard_normal((2, 3, 300)).astype(dtype)
    y = (x + rng.standard_normal(x.shape)).astype(dtype)
    # time on axis 1, the channels on the others chunked too
    xs, ys = np.moveaxis(x, -1, 1), np.moveaxis(y, -1, 1)
    dx = da.from_array(xs, chunks=(chunks[0], chunks[2], chunks[1]))
    with dask.config.set(scheduler="threads"):
        got = avgspec.lpsd(dx, axis=1, workers=2, **ARGS)
        cross = avgspec.lpsd_csd(dx, ys, axis=1, detrend="linear", **ARGS)  # y as numpy
    assert isinstance(got.P, np.ndarray)
    same_result(got, avgspec.lpsd(xs, axis=1, **ARGS), dtype)
    same_result(cross, avgspec.lpsd_csd(xs, ys, axis=1, detrend="linear", **ARGS), dtype)


def test_dask_tasks_hold_a_chunk_and_combine_by_tree():
    """A chunking much longer than the fine threshold gives one task per chunk, and the open
    segments of each chunk are a few per point, not samples."""
    x = np.random.default_rng(7).standard_normal(40_000)
    dx = da.from_array(x, chunks=5000)
    calls = []
    real = _dask_lpsd._stretch

    def counted(plan, corner, axis, check, block, y=None):
        out = real(plan, corner, axis, check, block, y)
        calls.append((block.size, out.point.size))
        return out

    try:
        _dask_lpsd._stretch = counted
        with dask.config.set(scheduler="synchronous"):
            got = avgspec.lpsd(dx, **ARGS)
    finally:
        _dask_lpsd._stretch = real
    assert sorted(c[0] for c in calls) == [5000] * 8
    assert max(c[1] for c in calls) <= 8 * ARGS["Jdes"]
    same_result(got, avgspec.lpsd(x, **ARGS), np.float64)


def test_dask_nan_policies():
    x = np.random.default_rng(8).standard_normal((2, 900))
    x[1, 431] = np.nan
    dx = da.from_array(x, chunks=(1, 100))
    with dask.config.set(scheduler="synchronous"):
        same_result(avgspec.lpsd(dx, nan_policy="omit", **ARGS),
                    avgspec.lpsd(x, nan_policy="omit", **ARGS), np.float64)
        with pytest.raises(ValueError, match=r"index \(1, 431\)"):
            avgspec.lpsd(dx, nan_policy="raise", **ARGS)
        with pytest.raises(ValueError, match="same shape"):
            avgspec.lpsd_csd(dx, dx[:, :-1], **ARGS)
        with pytest.raises(ValueError, match="compute_chunk_sizes"):
            avgspec.lpsd(dx[0][dx[0] > 0], **ARGS)


@pytest.mark.cluster
def test_dask_on_a_local_cluster(cluster):
    rng = np.random.default_rng(9)
    x = rng.standard_normal((2, 60_000))
    y = x + rng.standard_normal(x.shape)
    dx, dy = da.from_array(x, chunks=(1, 7000)), da.from_array(y, chunks=(2, 11_000))
    same_result(avgspec.lpsd(dx, **ARGS), avgspec.lpsd(x, **ARGS), np.float64)
    same_result(avgspec.lpsd_csd(dx, dy, window="flattop", **ARGS),
                avgspec.lpsd_csd(x, y, window="flattop", **ARGS), np.float64)


# ---- the kernel's stretch and close ---------------------------------------------------------

def test_kernel_refuses_a_stretch_outside_the_signal_and_bad_closes():
    L, K = np.array([50], np.int64), np.array([2], np.int64)
    args = (L, np.array([3.0]), np.array([25.0]), K, np.array([0.5, -0.5]), False, None, None,
            1, False, 1, np.zeros((1, 1)), None, None, np.zeros((1, 1), np.int64), None, None)
    with pytest.raises(ValueError, match="stretch"):
        _kernels.lpsd_stretch_sum(np.zeros((1, 40)), None, 70, 100, *args)
    point, segment, covered, acc = _kernels.lpsd_stretch_sum(np.zeros((1, 40)), None, 10, 100,
                                                             *args)
    assert list(point) == [0, 0] and list(segment) == [0, 1] and list(covered) == [40, 25]
    assert acc.shape == (2, 1, 4)
    out = (np.zeros((1, 1)), None, None, np.zeros((1, 1), np.int64))
    with pytest.raises(ValueError, match="acc must have the shape"):
        _kernels.lpsd_close(1, False, np.array([1], np.int64), acc[:1], L, np.zeros((1, 4)), *out)
    with pytest.raises(ValueError, match="acc must have the shape"):
        _kernels.lpsd_close(1, False, point, np.zeros((2, 1, 8)), L, np.zeros((1, 4)), *out)
