"""avgspec's spectra of dask arrays, on a local cluster of worker processes: the numbers of
the in-memory call (and scipy's) for every chunking, the graph's size, and a worker killed
while the graph runs."""

import os
import signal
import time

import numpy as np
import pytest
import scipy.signal
from hypothesis import given, settings, strategies as st

da = pytest.importorskip("dask.array")
pytest.importorskip("dask.distributed")

import dask  # noqa: E402

import avgspec  # noqa: E402
from avgspec._dask import segment_ranges  # noqa: E402

RTOL = {np.float64: 1e-12, np.float32: 1e-5}


def close(actual, expected, dtype):
    """Largest deviation relative to the largest value, as the in-memory tests measure it;
    a result that is all rounding noise (one sample less its mean) is measured against 1."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape
    scale = max(np.max(np.abs(expected), initial=0.0), 1e-12)
    assert np.max(np.abs(actual - expected), initial=0.0) <= RTOL[dtype] * scale


@st.composite
def chunkings(draw, n):
    """Chunk lengths summing to `n`: any cut points, often a last chunk of one sample."""
    if n <= 1:
        return (n,)
    cuts = draw(st.lists(st.integers(1, n - 1), max_size=12, unique=True))
    if draw(st.booleans()):
        cuts.append(n - 1)
    edges = [0, *sorted(set(cuts)), n]
    return tuple(b - a for a, b in zip(edges, edges[1:]))


@st.composite
def welch_cases(draw):
    nperseg = draw(st.integers(1, 64))
    noverlap = draw(st.integers(0, nperseg - 1))
    n = draw(st.integers(nperseg, 8 * nperseg + 50))
    return dict(n=n, nperseg=nperseg, noverlap=noverlap, chunks=draw(chunkings(n)),
                detrend=draw(st.sampled_from(["constant", "linear", False])),
                scaling=draw(st.sampled_from(["density", "spectrum"])),
                window=draw(st.sampled_from(["hann", "boxcar", ("tukey", 0.3)])),
                dtype=draw(st.sampled_from([np.float64, np.float32])))


@given(case=welch_cases())
@settings(max_examples=300, deadline=None)
def test_every_segment_is_computed_once_by_the_block_it_starts_in(case):
    n, nperseg, step = case["n"], case["nperseg"], case["nperseg"] - case["noverlap"]
    starts = list(range(0, n - nperseg + 1, step))
    offsets = np.concatenate(([0], np.cumsum(case["chunks"])))
    seen = []
    for b, r in enumerate(segment_ranges(case["chunks"], nperseg, step)):
        owned = [s for s in starts if offsets[b] <= s < offsets[b + 1]]
        if r is None:
            assert owned == []
            continue
        lo, hi = r
        assert (lo, hi) == (owned[0], owned[-1] + nperseg)
        seen += owned
    assert seen == starts


@pytest.mark.cluster
@given(case=welch_cases())
@settings(max_examples=25, deadline=None)
def test_welch_equals_the_in_memory_result_for_any_chunking(cluster, case):
    rng = np.random.default_rng(case["n"])
    x = rng.standard_normal((2, case["n"])).astype(case["dtype"])
    kw = dict(fs=3.0, window=case["window"], nperseg=case["nperseg"],
              noverlap=case["noverlap"], detrend=case["detrend"], scaling=case["scaling"])
    f, P = avgspec.welch(da.from_array(x, chunks=(1, case["chunks"])), **kw)
    assert isinstance(f, np.ndarray) and isinstance(P, da.Array)
    got = P.compute()
    assert got.dtype == case["dtype"]
    f_mem, P_mem = avgspec.welch(x, **kw)
    np.testing.assert_array_equal(f, f_mem)
    close(got, P_mem, np.float64 if case["dtype"] == np.float64 else np.float32)
    close(got, scipy.signal.welch(x.astype(np.float64), **kw)[1], case["dtype"])


SHAPE = (3, 700, 2)        # channels on both sides of the time axis


@pytest.mark.cluster
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("func", ["welch", "csd", "coherence"])
def test_nd_input_chunked_along_time_and_channels(cluster, func, dtype):
    rng = np.random.default_rng(7)
    x = rng.standard_normal(SHAPE).astype(dtype)
    y = (0.5 * x + rng.standard_normal(SHAPE)).astype(dtype)
    chunks = ((1, 2), (40, 13, 300, 346, 1), (1, 1))
    args = [x] if func == "welch" else [x, y]
    lazy = [da.from_array(a, chunks=chunks) for a in args]
    kw = dict(fs=10.0, nperseg=64, noverlap=48, axis=1, detrend="linear")
    f, S = getattr(avgspec, func)(*lazy, **kw)
    assert isinstance(S, da.Array) and S.chunks[0] == (1, 2)
    ref = getattr(scipy.signal, func)(*(a.astype(np.float64) for a in args), **kw)
    close(f, ref[0], np.float64)
    close(S.compute(), ref[1], dtype)


@pytest.mark.cluster
def test_csd_of_arrays_chunked_differently(cluster):
    rng = np.random.default_rng(3)
    x, y = rng.standard_normal((2, 5000))
    f, P = avgspec.csd(da.from_array(x, chunks=700), da.from_array(y, chunks=(100, 4900)),
                       nperseg=256, scaling="spectrum")
    close(P.compute(), scipy.signal.csd(x, y, nperseg=256, scaling="spectrum")[1], np.float64)


def test_graph_grows_with_chunks_not_segments():
    x = da.zeros(1 << 16, chunks=1 << 13)
    sizes = {nperseg: len(dict(avgspec.welch(x, nperseg=nperseg, noverlap=nperseg - 1)[1]
                                   .__dask_graph__()))
             for nperseg in (16, 512)}
    assert sizes[16] == sizes[512] < 60


def test_median_is_refused_with_the_reason():
    x = da.zeros(4096, chunks=1024)
    with pytest.raises(ValueError, match="median"):
        avgspec.welch(x, nperseg=256, average="median")


def _slow(block):
    time.sleep(0.15)
    return block


@pytest.mark.cluster
def test_result_is_exact_after_a_worker_is_killed_mid_graph(cluster):
    rng = np.random.default_rng(11)
    x = rng.standard_normal(48 * 4000)
    lazy = da.from_array(x, chunks=4000).map_blocks(_slow, dtype=x.dtype)
    f, P = avgspec.welch(lazy, nperseg=1000, noverlap=300)
    future = cluster.compute(P)
    pids = cluster.run(os.getpid)
    time.sleep(0.8)
    assert not future.done()
    victim = sorted(pids.values())[0]
    os.kill(victim, signal.SIGKILL)
    got = future.result(timeout=60)
    assert victim not in cluster.run(os.getpid).values()
    close(got, scipy.signal.welch(x, nperseg=1000, noverlap=300)[1], np.float64)


def test_numpy_input_gives_numpy_output():
    x = np.random.default_rng(0).standard_normal(2000)
    f, P = avgspec.welch(x, nperseg=128)
    assert type(P) is np.ndarray


def test_synchronous_scheduler_without_a_cluster():
    x = np.random.default_rng(5).standard_normal(3000)
    f, P = avgspec.welch(da.from_array(x, chunks=100), nperseg=512)
    with dask.config.set(scheduler="sync"):
        close(P.compute(), scipy.signal.welch(x, nperseg=512)[1], np.float64)


@pytest.mark.cluster
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_matrix_and_transfer_of_chunked_channels(cluster, dtype):
    rng = np.random.default_rng(9)
    x = rng.standard_normal((3, 4000)).astype(dtype)
    lazy = da.from_array(x, chunks=((1, 2), (900, 100, 2999, 1)))
    kw = dict(fs=2.0, nperseg=200, noverlap=150)
    f, S = avgspec.csd_matrix(lazy, **kw)
    assert isinstance(S, da.Array)
    S = S.compute()
    x64 = x.astype(np.float64)
    for i in range(3):
        for j in range(3):
            close(S[i, j], scipy.signal.csd(x64[i], x64[j], **kw)[1], dtype)
    f, C = avgspec.coherence_matrix(lazy, **kw)
    close(C.compute()[0, 2], scipy.signal.coherence(x64[0], x64[2], **kw)[1], dtype)
    f, H, Cxy = avgspec.transfer(lazy[0], lazy[1:], **kw)
    Pxx = scipy.signal.welch(x64[0], **kw)[1]
    close(H.compute(), scipy.signal.csd(x64[0], x64[1:], **kw)[1] / Pxx, dtype)
    close(Cxy.compute(), scipy.signal.coherence(x64[0], x64[1:], **kw)[1], dtype)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_misaligned_samples_as_unpickled_blocks_may_be(dtype):
    rng = np.random.default_rng(2)
    raw = np.zeros(4000 * np.dtype(dtype).itemsize + 1, np.uint8)
    x = raw[1:].view(dtype)
    x[:] = rng.standard_normal(4000)
    assert not x.flags.aligned
    close(avgspec.welch(x, nperseg=256)[1], scipy.signal.welch(x.astype(np.float64), nperseg=256)[1],
          dtype)


def test_gaps_omitted_as_in_memory_across_chunk_borders():
    rng = np.random.default_rng(8)
    x = rng.standard_normal((2, 6000))
    x[0, [999, 1000, 4321]] = np.nan      # at a chunk border, and inside a chunk
    x[1, 2500] = np.inf
    kw = dict(nperseg=300, noverlap=100, nan_policy="omit", return_counts=True)
    f, P, counts = avgspec.welch(da.from_array(x, chunks=(1, 1000)), **kw)
    f_mem, P_mem, counts_mem = avgspec.welch(x, **kw)
    with dask.config.set(scheduler="sync"):
        np.testing.assert_array_equal(counts.compute(), counts_mem)
        close(P.compute(), P_mem, np.float64)


def test_numpy_callers_never_import_dask_or_xarray(tmp_path):
    import subprocess
    import sys

    code = ("import sys, numpy as np, avgspec\n"
            "x = np.ones((2, 4096))\n"
            "avgspec.welch(x); avgspec.csd(x, x[::-1]); avgspec.coherence(x, x)\n"
            "avgspec.csd_matrix(x); avgspec.transfer(x[0], x[1])\n"
            "print(sorted(m for m in ('dask', 'xarray', 'zarr', 'distributed') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, cwd=tmp_path)
    assert out.stdout.strip() == "[]"


def test_csd_of_a_signal_with_itself_and_empty_inputs_as_in_memory():
    x = np.random.default_rng(4).standard_normal(3000)
    d = da.from_array(x, chunks=500)
    f, P = avgspec.csd(d, d, nperseg=256)
    assert P.dtype == avgspec.csd(x, x, nperseg=256)[1].dtype == np.float64
    with dask.config.set(scheduler="sync"):
        close(P.compute(), scipy.signal.csd(x, x, nperseg=256)[1].real, np.float64)
    for func, args in (("welch", [da.zeros((2, 0), chunks=1)]),
                       ("csd", [da.zeros(0, chunks=1), d])):
        f, S = getattr(avgspec, func)(*args)
        ref = getattr(scipy.signal, func)(*(np.asarray(a) for a in args))
        assert f.shape == ref[0].shape and S.shape == ref[1].shape
