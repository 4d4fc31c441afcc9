"""Randomised properties of psd and cross against a few lines of numpy.

The oracle cuts the signal into segments, weights them by scipy's window divided by its mean,
transforms with numpy.fft.rfft in float64 and scales by 2 / (Navg * Nft * rate), halving bin 0.
Tolerances are relative to each bin plus the mean level of the spectrum: the transform's
rounding error is spread evenly over the bins, so small bins next to large ones carry the
error of the whole segment, not their own.
"""

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from scipy.signal import get_window

from avgspec.cwelcher import CWelcher, CWelcher32

TYPES = {
    "float64": (CWelcher, np.float64, np.complex128),
    "float32": (CWelcher32, np.float32, np.complex64),
}
# Agreement with the float64 oracle; threaded against single-threaded (summation order differs).
RTOL = {"float64": 1e-11, "float32": 2e-4}
RTOL_THREADS = {"float64": 1e-12, "float32": 5e-5}
WINDOWS = ["box", "hann", ("kaiser", 8.0), ("tukey", 0.3)]
MAX_SAMPLES = 200_000

SETTINGS = settings(max_examples=40, deadline=None, derandomize=True,
                    suppress_health_check=[HealthCheck.too_slow])


def window_of(window, Nft, dtype):
    if window == "box":
        return np.ones(Nft)
    w = get_window(window, Nft)
    return (w / np.mean(w)).astype(dtype).astype(np.float64)


def spectra(x, Nft, Nstep, w, rate):
    """Per-segment transforms of x in float64, and the scale of the estimate."""
    Navg = (len(x) - Nft) // Nstep + 1
    idx = np.arange(Navg)[:, None] * Nstep + np.arange(Nft)
    X = np.fft.rfft(np.asarray(x, np.float64)[idx] * w, axis=1)
    return X, 2.0 / (Navg * Nft * rate)


def reference_psd(x, Nft, Nstep, w, rate):
    X, s = spectra(x, Nft, Nstep, w, rate)
    P = (np.abs(X) ** 2).sum(axis=0) * s
    P[0] *= 0.5
    return P


def reference_cross(x, y, Nft, Nstep, w, rate):
    X, s = spectra(x, Nft, Nstep, w, rate)
    Y, _ = spectra(y, Nft, Nstep, w, rate)
    P = (X * np.conj(Y)).sum(axis=0) * s
    P[0] *= 0.5
    return P


def assert_psd_close(P, ref, rtol):
    bound = rtol * (np.abs(ref) + np.mean(np.abs(ref)))
    err = np.abs(P.astype(np.float64) - ref)
    assert np.all(err <= bound), f"worst bin {np.argmax(err - bound)}: {err.max()} > {bound.min()}"


def assert_cross_close(Pxy, ref, Pxx_ref, Pyy_ref, rtol):
    scale = np.sqrt((Pxx_ref + np.mean(Pxx_ref)) * (Pyy_ref + np.mean(Pyy_ref)))
    err = np.abs(Pxy.astype(np.complex128) - ref)
    assert np.all(err <= rtol * scale), f"worst bin {np.argmax(err - rtol * scale)}"


@st.composite
def configurations(draw):
    dtype = draw(st.sampled_from(sorted(TYPES)))
    Nft = draw(st.one_of(st.integers(1, 64), st.integers(65, 4096)))
    step = draw(st.one_of(st.sampled_from([0.5, 0.25, 1.0, 0.75]),
                          st.floats(0.05, 1.6, allow_nan=False)))
    if int(Nft * step) < 1:
        step = 1.0
    Nstep = int(Nft * step)
    Navg = draw(st.integers(1, max(1, min(48, (MAX_SAMPLES - Nft) // Nstep + 1))))
    tail = draw(st.integers(0, Nstep - 1))
    return dict(
        dtype=dtype, Nft=Nft, step=step, Nstep=Nstep, Navg=Navg,
        N=(Navg - 1) * Nstep + Nft + tail,
        window=draw(st.sampled_from(WINDOWS)),
        threads=draw(st.integers(1, 8)),
        rate=draw(st.sampled_from([1.0, 1000.0, 48000.0, 0.37])),
        seed=draw(st.integers(0, 2**32 - 1)),
        signal=draw(st.sampled_from(["noise", "offset", "tone"])),
        gain=10.0 ** draw(st.integers(-3, 3)),
    )


def make_signal(c, rng):
    n = c["N"]
    x = rng.standard_normal(n)
    if c["signal"] == "offset":
        x += 50.0
    elif c["signal"] == "tone":
        x = np.sin(2 * np.pi * 0.123 * np.arange(n)) + 0.01 * x
    return (c["gain"] * x).astype(c["dtype"])


def make(c, threads=None):
    cls = TYPES[c["dtype"]][0]
    return cls(Nft=c["Nft"], rate=c["rate"], window=c["window"], step=c["step"],
               threads=c["threads"] if threads is None else threads)


@SETTINGS
@given(configurations())
def test_psd_matches_oracle(c):
    rng = np.random.default_rng(c["seed"])
    x = make_signal(c, rng)
    est = make(c)
    P = est.psd(x)
    assert P.dtype == TYPES[c["dtype"]][1] and P.shape == (c["Nft"] // 2 + 1,)
    assert (est.Nft, est.Nstep, est.Nout, est.Navg) == (c["Nft"], c["Nstep"], c["Nft"] // 2 + 1,
                                                        c["Navg"])
    assert est.rate == c["rate"]
    np.testing.assert_array_equal(est.f, np.fft.rfftfreq(c["Nft"], 1.0 / c["rate"]))
    w = window_of(c["window"], c["Nft"], TYPES[c["dtype"]][1])
    assert_psd_close(P, reference_psd(x, c["Nft"], c["Nstep"], w, c["rate"]), RTOL[c["dtype"]])


@SETTINGS
@given(configurations())
def test_cross_matches_oracle_and_psd(c):
    rng = np.random.default_rng(c["seed"])
    x = make_signal(c, rng)
    y = (0.5 * x + make_signal(c, rng)).astype(x.dtype)
    est = make(c)
    Pxx, Pyy, Pxy = est.cross(x, y)
    _, real, cplx = TYPES[c["dtype"]]
    assert (Pxx.dtype, Pyy.dtype, Pxy.dtype) == (real, real, cplx)
    assert Pxy.shape == (c["Nft"] // 2 + 1,) and est.Navg == c["Navg"]
    w = window_of(c["window"], c["Nft"], real)
    args = (c["Nft"], c["Nstep"], w, c["rate"])
    rx, ry = reference_psd(x, *args), reference_psd(y, *args)
    assert_psd_close(Pxx, rx, RTOL[c["dtype"]])
    assert_psd_close(Pyy, ry, RTOL[c["dtype"]])
    assert_cross_close(Pxy, reference_cross(x, y, *args), rx, ry, RTOL[c["dtype"]])
    # Same arithmetic in the same order as psd, so the same bits.
    np.testing.assert_array_equal(Pxx, est.psd(x))
    np.testing.assert_array_equal(Pyy, est.psd(y))
    # Swapping the arguments conjugates the cross spectrum, exactly.
    Qyy, Qxx, Qyx = est.cross(y, x)
    np.testing.assert_array_equal(Qxx, Pxx)
    np.testing.assert_array_equal(Qyy, Pyy)
    np.testing.assert_array_equal(Qyx, np.conj(Pxy))


@SETTINGS
@given(configurations())
def test_cross_with_itself_is_real(c):
    x = make_signal(c, np.random.default_rng(c["seed"]))
    est = make(c)
    for y in (x, x.copy()):
        Pxx, Pyy, Pxy = est.cross(x, y)
        assert np.all(Pxy.imag == 0)
        np.testing.assert_array_equal(Pxx, Pyy)
        np.testing.assert_array_equal(Pxy.real, Pxx)


@SETTINGS
@given(configurations())
def test_threaded_equals_single(c):
    rng = np.random.default_rng(c["seed"])
    x = make_signal(c, rng)
    y = make_signal(c, rng)
    single, threaded = make(c, threads=1), make(c)
    P1, P2 = single.psd(x), threaded.psd(x)
    C1, C2 = single.cross(x, y), threaded.cross(x, y)
    assert threaded.Navg == single.Navg == c["Navg"]
    if c["Navg"] < c["threads"] or c["threads"] == 1:
        # One worker takes every segment with weight 1: nothing is reordered.
        np.testing.assert_array_equal(P2, P1)
        for a, b in zip(C2, C1):
            np.testing.assert_array_equal(a, b)
        return
    rtol = RTOL_THREADS[c["dtype"]]
    ref = [p.astype(np.float64) for p in C1[:2]]
    assert_psd_close(P2, P1.astype(np.float64), rtol)
    assert_psd_close(C2[0], ref[0], rtol)
    assert_psd_close(C2[1], ref[1], rtol)
    assert_cross_close(C2[2], C1[2].astype(np.complex128), ref[0], ref[1], rtol)


# Hand-checkable fixtures: the scale, the halving of bin 0 only, and which samples are used.
@pytest.mark.parametrize("dtype", sorted(TYPES))
@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("x, Nft, step, expected, Navg", [
    pytest.param([1.0] * 8, 4, 1.0, [4.0, 0.0, 0.0], 2, id="dc-two-segments"),
    pytest.param([1.0, -1.0, 1.0, -1.0], 4, 1.0, [0.0, 0.0, 8.0], 1, id="nyquist-not-halved"),
    pytest.param([1.0, 1.0, 1.0, 1.0, 99.0], 4, 0.5, [4.0, 0.0, 0.0], 1, id="tail-unused"),
    pytest.param([3.0], 1, 1.0, [9.0], 1, id="nft1"),
])
def test_box_fixtures(x, Nft, step, expected, Navg, dtype, threads):
    cls, real, _ = TYPES[dtype]
    est = cls(Nft=Nft, window="box", step=step, threads=threads)
    np.testing.assert_array_equal(est.psd(np.array(x, real)), np.array(expected, real))
    assert est.Navg == Navg
