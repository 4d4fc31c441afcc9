"""avgspec.periodogram, welch, csd and coherence against live scipy.signal."""

import os
import tracemalloc
import warnings

import numpy as np
import pytest
import scipy
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from scipy import signal

import avgspec

TOL = {np.dtype(np.float32): 1e-5, np.dtype(np.complex64): 1e-5}


def _tolerance(result):
    return TOL.get(np.asarray(result).dtype, 1e-12)


def assert_close_to_scipy(ours, theirs, scale_floor=0.0, widen=1.0):
    """Same shapes and dtypes; largest deviation relative to the largest value of the result
    (or to `scale_floor` when that is larger), within `widen` times the dtype's tolerance."""
    for a, b in zip(ours, theirs):
        assert a.shape == b.shape and a.dtype == b.dtype, (a.shape, b.shape, a.dtype, b.dtype)
        if b.size == 0:
            continue
        scale = np.max(np.abs(b[np.isfinite(b)]), initial=scale_floor)
        assert np.array_equal(np.isfinite(a), np.isfinite(b))
        deviation = np.max(np.abs(a - b), where=np.isfinite(b), initial=0.0)
        assert deviation <= widen * _tolerance(b) * scale, (deviation, scale)


def run_both(name, args, kwargs):
    """scipy's and avgspec's answer (or exception type) and warning categories."""
    outcomes = []
    for module in (signal, avgspec):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                result = getattr(module, name)(*args, **kwargs)
            except Exception as e:  # the type is compared below
                result = type(e)
        outcomes.append((result, sorted({w.category.__name__ for w in caught})))
    return outcomes


def linear_detrend(seg):
    return signal.detrend(seg, type="linear")


@st.composite
def spectral_case(draw):
    name = draw(st.sampled_from(["welch", "csd", "coherence", "periodogram"]))
    dtype = draw(st.sampled_from([np.float64, np.float32, np.complex128]))
    ndim = draw(st.integers(1, 3))
    detrend = draw(st.sampled_from(["constant", "linear", False, linear_detrend]))
    # a line through fewer than three samples leaves only rounding noise to compare
    shortest = 3 if detrend in ("linear", linear_detrend) else 1
    n = draw(st.one_of(st.just(0), st.integers(shortest, 300)))
    outer = draw(st.lists(st.integers(1, 3), min_size=ndim - 1, max_size=ndim - 1))
    axis = draw(st.integers(-ndim, ndim - 1))
    shape = list(outer)
    shape.insert(axis % ndim, n)
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)

    def make(shape=shape):
        a = rng.standard_normal(shape) * 2 + 0.5
        if dtype == np.complex128:
            a = a + 1j * rng.standard_normal(shape)
        return a.astype(dtype)

    kw = dict(axis=axis)
    nperseg = draw(st.integers(shortest, 80))
    window = draw(st.sampled_from(["hann", "boxcar", ("tukey", 0.25), "array"]))
    kw["window"] = rng.uniform(0.1, 1.0, nperseg) if window == "array" else window
    if name == "periodogram":
        if window == "array":
            kw["window"] = rng.uniform(0.1, 1.0, max(n, 1))
        kw["nfft"] = draw(st.one_of(st.none(), st.integers(shortest, 320)))
    else:
        kw["nperseg"] = nperseg
        kw["noverlap"] = draw(st.one_of(st.none(), st.integers(-3, nperseg - 1)))
        kw["nfft"] = draw(st.one_of(st.none(), st.integers(nperseg, nperseg + 20)))
    kw["detrend"] = detrend
    if name != "coherence":
        kw["scaling"] = draw(st.sampled_from(["density", "spectrum"]))
        kw["return_onesided"] = draw(st.booleans())
    if name in ("welch", "csd"):
        kw["average"] = draw(st.sampled_from(["mean", "median"]))
    if name in ("welch", "periodogram"):
        return name, (make(),), kw
    # csd zero-pads the shorter signal; the other axes broadcast (scipy pads signals of
    # broadcast shapes with a concatenate that fails, so not both at once)
    other = list(shape)
    other[axis % ndim] = draw(st.one_of(st.just(n), st.integers(shortest, 300)))
    if ndim > 1 and other[axis % ndim] == n and draw(st.booleans()):
        other[(axis + 1) % ndim] = 1
    return name, (make(), make(other)), kw


# Under a sanitizer every call is several times slower; fewer examples still cover the kernels.
EXAMPLES = 40 if os.environ.get("AVGSPEC_SANITIZE") else 300

# avgspec follows scipy 1.17's rules (defaults, warnings, exception types); an older scipy, the
# newest there is for Python 3.10, follows older ones.
SCIPY_SAYS_THE_SAME = pytest.mark.skipif(
    tuple(int(p) for p in scipy.__version__.split(".")[:2]) < (1, 17),
    reason=f"scipy {scipy.__version__} predates the 1.17 rules that avgspec follows")


@SCIPY_SAYS_THE_SAME
@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(spectral_case())
def test_matches_scipy(case):
    name, args, kw = case
    (theirs, their_warnings), (ours, our_warnings) = run_both(name, args, kw)
    if name != "coherence":  # 0/0 of noise in coherence warns or not by chance
        assert our_warnings == their_warnings
    if isinstance(theirs, type):
        assert ours is theirs
        return
    assert not isinstance(ours, type), ours
    if args[0].dtype == np.float32:
        # scipy computes a float32 answer in float32 throughout, avgspec sums in double: where a
        # short linear detrend leaves small residuals, scipy's rounding alone reaches 3e-5 of
        # the largest value (ours 3e-6), and a coherence's ratio of small powers magnifies it
        # to 1e-3. scipy's float64 answer, rounded to its float32 types, is the oracle.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            wide = getattr(signal, name)(*(a.astype(np.float64) for a in args), **kw)
        theirs = tuple(w.astype(t.dtype) for w, t in zip(wide, theirs))
    if name == "coherence":
        # a ratio of two powers that detrending left at rounding noise (the mean's bin) is noise
        keep = dict(axis=kw["axis"], nperseg=kw["nperseg"], noverlap=kw["noverlap"],
                    nfft=kw["nfft"], window=kw["window"], detrend=kw["detrend"])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            powers = [signal.csd(a, a.copy(), **keep)[1] for a in args]
        noisy = np.zeros(np.broadcast_shapes(*(p.shape for p in powers)), bool)
        for p in powers:
            noisy |= np.abs(p) <= 1e-9 * np.max(np.abs(p), initial=0)
        ours = (ours[0], np.where(noisy, 0, ours[1]))
        theirs = (theirs[0], np.where(noisy, 0, theirs[1]))
        # a coherence divides by two powers, which a short linear detrend can leave small:
        # the rounding of both answers is amplified by that ratio
        assert_close_to_scipy(ours, theirs, scale_floor=1.0, widen=100.0)
        return
    assert_close_to_scipy(ours, theirs)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name", ["welch", "csd", "coherence"])
def test_workers_give_the_same_numbers(name, dtype):
    rng = np.random.default_rng(7)
    args = [rng.standard_normal((2, 400_001)).astype(dtype) for _ in range(1 if name == "welch" else 2)]
    results = [getattr(avgspec, name)(*args, nperseg=500, workers=w)[1] for w in (1, 3, -1)]
    tol = 1000 * np.finfo(dtype).eps  # the threads sum in another order
    for r in results[1:]:
        np.testing.assert_allclose(r, results[0], rtol=0, atol=tol * np.abs(results[0]).max())


def _layouts():
    rng = np.random.default_rng(3)
    base = rng.standard_normal((4, 6, 900))
    readonly = base.copy()
    readonly.setflags(write=False)
    unaligned = np.frombuffer(b"\0" + base.tobytes(), np.float64, base.size, 1).reshape(base.shape)
    return [
        pytest.param(unaligned, -1, id="unaligned"),
        pytest.param(base[::2, 1:, ::3], -1, id="strided"),
        pytest.param(base[:, :, ::-1], -1, id="reversed"),
        pytest.param(np.asfortranarray(base), -1, id="fortran"),
        pytest.param(readonly, -1, id="readonly"),
        pytest.param(np.moveaxis(base, 2, 0)[:, ::2], 0, id="time-first"),
        pytest.param(base.transpose(1, 2, 0), 1, id="transposed"),
    ]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("x, axis", _layouts())
def test_layouts(x, axis, dtype):
    x = x.astype(dtype, copy=False) if x.dtype != dtype else x
    contiguous = np.ascontiguousarray(x)
    y = np.roll(contiguous, 5, axis=axis)
    for name, args in [("welch", (x,)), ("csd", (x, y)), ("coherence", (x, y))]:
        ours = getattr(avgspec, name)(*args, nperseg=64, axis=axis)
        theirs = getattr(signal, name)(contiguous, *args[1:], nperseg=64, axis=axis)
        assert_close_to_scipy(ours, theirs)


@pytest.mark.parametrize("name", ["welch", "csd-unequal-lengths", "coherence"])
def test_inputs_are_not_copied(name):
    base = np.random.default_rng(0).standard_normal((4, 1 << 21))
    base.setflags(write=False)
    x, y = base[:, ::2], base[:, 1::2]
    args = {"welch": (x,), "csd-unequal-lengths": (x, y[:, : y.shape[1] // 3]),
            "coherence": (x, y)}[name]
    fn = getattr(avgspec, name.split("-")[0])
    fn(*(a[:, :10_000] for a in args), nperseg=4096)  # plans made outside the measurement
    tracemalloc.start()
    fn(*args, nperseg=4096, workers=2)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert peak < x.nbytes // 20, peak


# Bad arguments: the exception type is scipy's.
BAD_ARGUMENTS = [
    pytest.param("welch", dict(nperseg=0), id="nperseg-zero"),
    pytest.param("welch", dict(nperseg=-4), id="nperseg-negative"),
    pytest.param("welch", dict(nperseg=8, noverlap=8), id="noverlap-equal"),
    pytest.param("welch", dict(nperseg=8, nfft=7), id="nfft-short"),
    pytest.param("welch", dict(scaling="power"), id="scaling"),
    pytest.param("welch", dict(nperseg=8, average="mode"), id="average"),
    pytest.param("welch", dict(fs=0), id="fs-zero"),
    pytest.param("welch", dict(fs=-2.0), id="fs-negative"),
    pytest.param("welch", dict(window="nonesuch"), id="window-name"),
    pytest.param("welch", dict(window=np.ones(300)), id="window-longer"),
    pytest.param("welch", dict(window=np.ones((2, 4))), id="window-2d"),
    pytest.param("welch", dict(window=np.array(1.0)), id="window-0d"),
    pytest.param("welch", dict(window=np.array([1.0, np.nan, 1.0])), id="window-nan"),
    pytest.param("welch", dict(window=np.ones(8) + 1j), id="window-complex-onesided"),
    pytest.param("welch", dict(window=np.ones(8), nperseg=6), id="window-nperseg"),
    pytest.param("welch", dict(window=np.ones(8), nperseg=8.0), id="window-nperseg-float"),
    pytest.param("welch", dict(detrend="quadratic"), id="detrend-name"),
    pytest.param("welch", dict(detrend=True), id="detrend-true"),
    pytest.param("welch", dict(axis=2), id="axis"),
    pytest.param("csd", dict(axis=-3), id="csd-axis"),
    pytest.param("csd", dict(y=np.ones((3, 200))), id="csd-broadcast"),
    pytest.param("csd", dict(y=np.ones(200) + 1j, nperseg=16), id="csd-complex-y-onesided"),
    pytest.param("coherence", dict(nperseg=8, noverlap=9), id="coherence-noverlap"),
    pytest.param("periodogram", dict(window=np.ones(10)), id="periodogram-window"),
    pytest.param("periodogram", dict(scaling="foo"), id="periodogram-scaling"),
]


@SCIPY_SAYS_THE_SAME
@pytest.mark.parametrize("name, kw", BAD_ARGUMENTS)
def test_bad_arguments_raise_scipys_exception_type(name, kw):
    kw = dict(kw)
    x = np.random.default_rng(0).standard_normal((2, 200))
    args = (x,) if name in ("welch", "periodogram") else (x, kw.pop("y", x * 2))
    (theirs, _), (ours, _) = run_both(name, args, kw)
    assert isinstance(theirs, type), "scipy accepted the case"
    assert ours is theirs


@pytest.mark.parametrize("workers", [0, -2, 1.5])
def test_bad_workers(workers):
    with pytest.raises(ValueError if isinstance(workers, int) else TypeError):
        avgspec.welch(np.ones(100), nperseg=10, workers=workers)


# nan_policy: the reference averages scipy's periodograms of the clean segments, one by one.
def _segment_reference(name, x, y, nperseg, noverlap):
    step = nperseg - noverlap
    starts = range(0, len(x) - nperseg + 1, step)
    clean = [s for s in starts if np.isfinite(x[s:s + nperseg]).all()
             and (y is None or np.isfinite(y[s:s + nperseg]).all())]
    kw = dict(nperseg=nperseg, noverlap=0)
    if name == "welch":
        parts = [signal.welch(x[s:s + nperseg], **kw)[1] for s in clean]
        return np.mean(parts, axis=0), len(clean)
    pxy = np.mean([signal.csd(x[s:s + nperseg], y[s:s + nperseg], **kw)[1] for s in clean], 0)
    if name == "csd":
        return pxy, len(clean)
    pxx = np.mean([signal.welch(x[s:s + nperseg], **kw)[1] for s in clean], axis=0)
    pyy = np.mean([signal.welch(y[s:s + nperseg], **kw)[1] for s in clean], axis=0)
    return np.abs(pxy) ** 2 / pxx / pyy, len(clean)


NAN_PLACES = [
    pytest.param([0], id="first-sample"),
    pytest.param([63], id="segment-end"),
    pytest.param([32, 33], id="in-overlap"),
    pytest.param([64, 500, 999], id="borders-and-last"),
    pytest.param([], id="none"),
]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("places", NAN_PLACES)
@pytest.mark.parametrize("name, median", [("welch", False), ("welch", True), ("csd", False),
                                          ("csd", True), ("coherence", False)])
def test_nan_omit_matches_clean_segments(name, median, places, dtype):
    rng = np.random.default_rng(11)
    x = rng.standard_normal(1000).astype(dtype)
    y = (x + rng.standard_normal(1000)).astype(dtype)
    bad = x if name == "welch" else y
    for i, place in enumerate(places):
        bad[place] = (np.nan, np.inf, -np.inf)[i % 3]
    if places and name != "welch":
        x[900] = np.nan
    args = (x,) if name == "welch" else (x, y)
    kw = dict(nperseg=64, noverlap=32, nan_policy="omit", return_counts=True)
    if median:
        kw["average"] = "median"
    f, result, count = getattr(avgspec, name)(*args, **kw)
    if median:
        # the median of the clean segments is scipy's median over the signal cut to them
        step = 32
        starts = [s for s in range(0, 1000 - 63, step)
                  if all(np.isfinite(a[s:s + 64]).all() for a in args)]
        stacked = [np.concatenate([a[s:s + 64] for s in starts]) for a in args]
        expected = getattr(signal, name)(*stacked, nperseg=64, noverlap=0, average="median")[1]
        assert count == len(starts)
    else:
        expected, n_clean = _segment_reference(name, x.astype(np.float64),
                                               None if name == "welch" else y.astype(np.float64),
                                               64, 32)
        assert count == n_clean
    np.testing.assert_allclose(result, expected, rtol=0,
                               atol=_tolerance(result) * 10 * np.abs(expected).max())


def test_nan_omit_counts_per_channel_and_empty_channel_raises():
    x = np.ones((3, 200))
    x[1, 50] = np.nan
    _, p, counts = avgspec.welch(x, nperseg=50, noverlap=0, nan_policy="omit",
                                 return_counts=True)
    assert counts.tolist() == [4, 3, 4]
    assert np.isfinite(p).all()
    x[2, ::40] = np.nan
    with pytest.raises(ValueError, match="no whole segment"):
        avgspec.welch(x, nperseg=50, noverlap=0, nan_policy="omit")


@pytest.mark.parametrize("index, axis", [((0, 17), -1), ((2, 3), -1), ((40, 1), 0)])
def test_nan_raise_names_the_index(index, axis):
    x = np.zeros((3, 100)) if axis == -1 else np.zeros((100, 3))
    x[index] = np.nan
    with pytest.raises(ValueError, match=rf"\({index[0]}, {index[1]}\)"):
        avgspec.welch(x, nperseg=10, axis=axis, nan_policy="raise")
    y = np.zeros(300)
    y[123] = np.inf
    with pytest.raises(ValueError, match="123"):
        avgspec.csd(np.zeros(300), y, nperseg=10, nan_policy="raise")


def test_propagate_is_scipys():
    x = np.random.default_rng(1).standard_normal(300)
    x[100] = np.nan
    assert_close_to_scipy(avgspec.welch(x, nperseg=32), signal.welch(x, nperseg=32))


@pytest.mark.parametrize("bad", ["drop", None])
def test_bad_nan_policy(bad):
    with pytest.raises(ValueError):
        avgspec.welch(np.ones(100), nperseg=10, nan_policy=bad)


BLOCKED_CASES = [
    pytest.param("welch", dict(nperseg=64), (3, 5000), None, id="welch"),
    pytest.param("welch", dict(nperseg=50, noverlap=-7, nfft=70, detrend="linear"), (2, 3001),
                 None, id="welch-gaps"),
    pytest.param("welch", dict(nperseg=40, average="median"), (2, 2000), None, id="median"),
    pytest.param("welch", dict(nperseg=33, detrend=linear_detrend), (2, 1500), None,
                 id="callable"),
    pytest.param("csd", dict(nperseg=64, noverlap=60), (2, 4000), (2, 2500), id="csd-pad-y"),
    pytest.param("csd", dict(nperseg=64, return_onesided=False), (2, 1900), (2, 4000),
                 id="csd-pad-x"),
    pytest.param("coherence", dict(nperseg=32), (40, 3000), (40, 3000), id="many-channels"),
]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name, kw, xshape, yshape", BLOCKED_CASES)
def test_many_small_blocks_add_up(monkeypatch, name, kw, xshape, yshape, dtype):
    # blocks of a few segments and channels: every border between blocks is crossed
    import avgspec.spectral as spectral
    monkeypatch.setattr(spectral, "_BLOCK_VALUES", 300)
    monkeypatch.setattr(spectral, "_SLOW_BLOCK_VALUES", 300)
    rng = np.random.default_rng(5)
    args = [rng.standard_normal(xshape).astype(dtype)]
    if yshape is not None:
        args.append(rng.standard_normal(yshape).astype(dtype))
    assert_close_to_scipy(getattr(avgspec, name)(*args, **kw), getattr(signal, name)(*args, **kw),
                          scale_floor=1.0 if name == "coherence" else 0.0)
    if name == "welch" and "average" not in kw and not callable(kw.get("detrend")):
        args[0][1, 777] = np.nan
        _, p, counts = avgspec.welch(*args, nan_policy="omit", return_counts=True, **kw)
        monkeypatch.undo()
        _, q, whole = avgspec.welch(*args, nan_policy="omit", return_counts=True, **kw)
        np.testing.assert_array_equal(counts, whole)
        assert_close_to_scipy((p,), (q,))


@pytest.mark.parametrize("name", ["welch", "csd"])
@pytest.mark.parametrize("seed", range(4))
def test_float32_median_with_a_callable_detrend_rounds_once(name, seed):
    # a median keeps one segment's value and a 3-sample linear detrend leaves residuals at
    # rounding level: computed in float32 they strayed 3e-7 of the largest value from the exact
    # answer (beyond 1e-5 of it now and then); only the final rounding to float32 may remain
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(64).astype(np.float32)
    args = (x,) if name == "welch" else (x, (x + rng.standard_normal(64)).astype(np.float32))
    kw = dict(window="hann", nperseg=3, detrend=linear_detrend, average="median")
    ours = getattr(avgspec, name)(*args, **kw)[1]
    exact = getattr(signal, name)(*(a.astype(np.float64) for a in args), **kw)[1]
    assert ours.dtype == (np.float32 if name == "welch" else np.complex64)
    assert np.max(np.abs(ours - exact)) <= 1.5e-7 * np.max(np.abs(exact))
