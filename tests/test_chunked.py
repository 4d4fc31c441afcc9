"""The chunked helpers against one call of the estimator on the concatenated signal."""

import numpy as np
import pytest

from avgspec import CWelcher, CWelcher32
from avgspec.chunked import chunked_cross, chunked_psd

TYPES = [pytest.param(CWelcher, 1e-12, id="f64"), pytest.param(CWelcher32, 3e-5, id="f32")]

# (Nft, step, window, threads): overlapping, abutting and gapped segments
CONFIGS = [
    pytest.param(64, 0.5, "hann", 1, id="hann-64-step0.5"),
    pytest.param(100, 0.3, "hamming", 3, id="hamming-100-step0.3-3threads"),
    pytest.param(64, 1.0, "box", 1, id="box-64-step1"),
    pytest.param(50, 2.5, "hann", 2, id="hann-50-step2.5-gaps"),
    pytest.param(7, 3.0, "box", 1, id="box-7-step3-gaps"),
    pytest.param(1, 1.0, "box", 1, id="box-1"),
]


def chunkings(n, nft, seed):
    """Cut points for a signal of n samples: hand-picked awkward sizes, then random ones."""
    sizes = [0, 1, nft - 1, 0, nft, nft + 1, 2 * nft - 1, 3]
    yield np.cumsum(sizes)[np.cumsum(sizes) < n]
    yield np.arange(1, n)  # one sample at a time
    rng = np.random.default_rng(seed)
    for _ in range(6):
        k = rng.integers(1, 40)
        yield np.sort(rng.integers(0, n + 1, k))  # repeated cuts give empty chunks


def assert_close(got, ref, tol):
    np.testing.assert_allclose(got, ref, rtol=tol, atol=tol * np.abs(ref).max())
    assert got.dtype == ref.dtype


@pytest.mark.parametrize("cls, tol", TYPES)
@pytest.mark.parametrize("nft, step, window, threads", CONFIGS)
def test_psd_of_any_chunking_equals_one_call(cls, tol, nft, step, window, threads):
    w = cls(Nft=nft, rate=3.0, window=window, step=step, threads=threads)
    rng = np.random.default_rng(nft)
    x = rng.standard_normal(20 * nft + 37).astype(np.float32 if cls is CWelcher32 else np.float64)
    ref = w.psd(x)
    navg = w.Navg
    for cuts in chunkings(len(x), nft, seed=nft):
        got, n = chunked_psd(w, np.split(x, cuts))
        assert n == navg
        assert_close(got, ref, tol)


@pytest.mark.parametrize("cls, tol", TYPES)
@pytest.mark.parametrize("nft, step, window, threads", CONFIGS)
def test_cross_of_any_chunking_equals_one_call(cls, tol, nft, step, window, threads):
    w = cls(Nft=nft, rate=3.0, window=window, step=step, threads=threads)
    rng = np.random.default_rng(nft + 1)
    dt = np.float32 if cls is CWelcher32 else np.float64
    x = rng.standard_normal(15 * nft + 5).astype(dt)
    y = (0.5 * x + rng.standard_normal(len(x))).astype(dt)
    ref = w.cross(x, y)
    navg = w.Navg
    for cuts in chunkings(len(x), nft, seed=nft + 1):
        *got, n = chunked_cross(w, zip(np.split(x, cuts), np.split(y, cuts)))
        assert n == navg
        for g, r in zip(got, ref):
            assert_close(g, r, tol)


def test_reused_chunk_buffer():
    # an acquisition loop that refills one buffer: nothing may be kept by reference
    w = CWelcher(Nft=32, step=0.75, window="hann")
    x = np.random.default_rng(5).standard_normal(1000)

    def acquire(size):
        buf = np.empty(size)
        for i in range(0, len(x), size):
            part = x[i:i + size]
            buf[:len(part)] = part
            yield buf[:len(part)]
            buf[:] = np.nan

    ref = w.psd(x)
    for size in (5, 31, 45, 100):
        got, _ = chunked_psd(w, acquire(size))
        assert_close(got, ref, 1e-12)


@pytest.mark.parametrize("make", [
    pytest.param(lambda a: (a * 1000).astype(np.int16), id="int16"),
    pytest.param(lambda a: a.astype(np.float32), id="float32-on-f64"),
    pytest.param(lambda a: np.repeat(a, 2)[::2], id="strided"),
    pytest.param(lambda a: np.frombuffer(a.tobytes()), id="read-only"),
    pytest.param(lambda a: list(a), id="list"),
    pytest.param(lambda a: np.frombuffer(bytearray(b"\0" + a.tobytes()), np.float64, offset=1),
                 id="misaligned"),
])
def test_chunks_are_converted_to_the_sample_type(make):
    w = CWelcher(Nft=16)
    x = np.random.default_rng(2).standard_normal(200)
    chunks = [make(c) for c in np.split(x, [7, 50, 51, 120])]
    ref = w.psd(np.concatenate([np.asarray(c, dtype=np.float64) for c in chunks]))
    got, n = chunked_psd(w, chunks)
    assert_close(got, ref, 1e-12)
    assert n == (200 - 16) // 8 + 1


@pytest.mark.parametrize("cls", [CWelcher, CWelcher32])
@pytest.mark.parametrize("sizes", [[], [0], [10, 0, 5], [15]], ids=["none", "empty", "split", "one"])
def test_shorter_than_one_segment_raises_the_estimators_error(cls, sizes):
    w = cls(Nft=16)
    with pytest.raises(RuntimeError, match="^array not long enough for 1 fft$"):
        chunked_psd(w, [np.ones(k, np.float32 if cls is CWelcher32 else np.float64) for k in sizes])
    with pytest.raises(RuntimeError, match="^array not long enough for 1 fft$"):
        chunked_cross(w, [(np.ones(k), np.ones(k)) for k in sizes])


@pytest.mark.parametrize("call, exc, match", [
    pytest.param(lambda w: chunked_cross(w, [(np.ones(20), np.ones(19))]), ValueError,
                 "differ in length", id="unequal-pair"),
    pytest.param(lambda w: chunked_psd(w, [np.ones((20, 2))]), ValueError,
                 "one-dimensional", id="2-d"),
    pytest.param(lambda w: chunked_psd(w, [np.ones(20, complex)]), TypeError,
                 "real", id="complex"),
])
def test_bad_chunks(call, exc, match):
    with pytest.raises(exc, match=match):
        call(CWelcher(Nft=16))


@pytest.mark.concurrency
@pytest.mark.parametrize("cls, tol", TYPES)
@pytest.mark.parametrize("cross", [False, True], ids=["psd", "cross"])
def test_threads_sharing_one_estimator(cls, tol, cross):
    # calls on one estimator are serialised, but its Navg is whatever the last call left
    import threading
    w = cls(Nft=16, step=0.5, window="box")
    dt = np.float32 if cls is CWelcher32 else np.float64
    rng = np.random.default_rng(4)
    signals = [(rng.standard_normal(16 * (2 + 37 * i)) + i).astype(dt) for i in range(8)]
    refs = [w.cross(x, x[::-1].copy()) if cross else (w.psd(x),) for x in signals]
    counts = [(len(x) - 16) // 8 + 1 for x in signals]
    failures = []

    def run(i):
        x = signals[i]
        chunks = np.array_split(x, 2 + 3 * i)
        for _ in range(40):
            if cross:
                *got, n = chunked_cross(w, zip(chunks, np.array_split(x[::-1].copy(), 2 + 3 * i)))
            else:
                *got, n = chunked_psd(w, chunks)
            try:
                assert n == counts[i]
                for g, r in zip(got, refs[i]):
                    assert_close(g, r, tol)
            except AssertionError as e:
                failures.append((i, str(e)[:200]))
                return

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(signals))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads)
    assert not failures, failures[:3]
