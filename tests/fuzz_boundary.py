"""Adversarial calls into avgspec.cwelcher, one case at a time.

    python fuzz_boundary.py GROUP [--log FILE] [--seed S] [--count N]

Every call must return a correct result or raise an ordinary Python exception. Each case is
written to the log (line-buffered) before it runs, so when the process dies the log's last
line names the input that killed it. Exit status 0: all cases passed; 1: some returned a
wrong result or raised SystemError (listed on stdout).

Groups: constructor, methods, properties, globals, random, unaligned, formats, deep-formats.
"""

import argparse
import copy
import ctypes
import gc
import itertools
import math
import pickle
import struct
import sys
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
from scipy.signal import get_window

import avgspec.cwelcher as cw
from avgspec.cwelcher import CWelcher, CWelcher32

try:
    import _testbuffer
except ImportError:  # interpreters built without the test modules
    _testbuffer = None

KINDS = {CWelcher: (np.float64, np.complex128), CWelcher32: (np.float32, np.complex64)}
RTOL = {np.float64: 1e-10, np.float32: 2e-3}
# Legal configurations above these sizes only cost time and memory; they are not boundary cases.
MAX_NFT = 4096
MAX_THREADS = 64
NOTHING = object()  # the keyword is not passed at all


# ---- odd objects -------------------------------------------------------------------------
class IntWithOddInt(int):
    """An int whose __int__ disagrees with its value."""
    def __int__(self):
        return 2**40


class IntReturnsFloat:
    def __int__(self):
        return 16.5

    def __repr__(self):
        return "IntReturnsFloat()"


class IntSub(int):
    pass


class IntReturnsSubclass:
    def __int__(self):
        return IntSub(16)

    def __repr__(self):
        return "IntReturnsSubclass()"


class IntRaises:
    def __int__(self):
        raise ArithmeticError("no int today")

    def __repr__(self):
        return "IntRaises()"


class IntReturnsHuge:
    def __int__(self):
        return 2**80

    def __repr__(self):
        return "IntReturnsHuge()"


class IntReturnsNegative:
    def __int__(self):
        return -16

    def __repr__(self):
        return "IntReturnsNegative()"


class FloatWithOddFloat(float):
    def __float__(self):
        return math.nan


class FloatRaises:
    def __float__(self):
        raise ValueError("no float today")

    def __repr__(self):
        return "FloatRaises()"


class FloatReturnsInt:
    def __float__(self):
        return 3

    def __repr__(self):
        return "FloatReturnsInt()"


class EqualsEverything(int):
    """Equal to 1 (and to anything) but greater than nothing."""
    def __eq__(self, other):
        return True

    __hash__ = int.__hash__

    def __gt__(self, other):
        return False


class CompareRaises:
    def __eq__(self, other):
        raise LookupError("cannot compare")

    def __ne__(self, other):
        raise LookupError("cannot compare")

    def __gt__(self, other):
        raise LookupError("cannot compare")

    __hash__ = object.__hash__

    def __repr__(self):
        return "CompareRaises()"


class BoolRaises:
    def __bool__(self):
        raise ZeroDivisionError("no truth")

    def __repr__(self):
        return "BoolRaises()"


class CompareToBoolRaises:
    """Comparisons return an object whose truth value cannot be taken."""
    def __eq__(self, other):
        return BoolRaises()

    def __ne__(self, other):
        return BoolRaises()

    def __gt__(self, other):
        return BoolRaises()

    __hash__ = object.__hash__

    def __repr__(self):
        return "CompareToBoolRaises()"


class BoxStr(str):
    pass


class Sized:
    """len() and the array form disagree, on purpose."""
    def __init__(self, length, array, dtype=NOTHING):
        self.length, self.array = length, array
        if dtype is not NOTHING:
            self.dtype = dtype

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __array__(self, dtype=None, copy=None):
        if isinstance(self.array, BaseException):
            raise self.array
        return self.array

    def __repr__(self):
        a = self.array
        desc = f"{a.dtype}[{a.shape}]" if isinstance(a, np.ndarray) else repr(a)
        return f"Sized(len={self.length!r}, array={desc}, dtype={getattr(self, 'dtype', '-')})"


class DtypeRaises(np.ndarray):
    @property
    def dtype(self):
        raise KeyError("no dtype")


class LenRaisesArray(np.ndarray):
    def __len__(self):
        raise OSError("no length")


class LyingLenArray(np.ndarray):
    """An ndarray subclass whose len() claims ten times its rows."""
    def __len__(self):
        return 10 * self.shape[0]


# ---- descriptions --------------------------------------------------------------------------
def describe(obj):
    try:
        return _describe(obj)
    except Exception:  # noqa: BLE001 - objects built to fail fail here too
        return f"<{type(obj).__name__}>"


def _describe(obj):
    if isinstance(obj, np.ndarray):
        name, obj = type(obj).__name__, obj.view(np.ndarray)
        flags = "" if obj.flags.writeable else " ro"
        flags += "" if obj.flags.c_contiguous else " strided"
        return f"{name}({obj.dtype.str}{list(obj.shape)}{flags})"
    if isinstance(obj, memoryview):
        return f"memoryview({obj.format!r}{list(obj.shape)}{' ro' if obj.readonly else ''})"
    if _testbuffer is not None and isinstance(obj, _testbuffer.ndarray):
        m = memoryview(obj)
        return f"_testbuffer({m.format!r}{list(m.shape)})"
    if isinstance(obj, (list, tuple)) and len(obj) > 4:
        return f"{type(obj).__name__}[{len(obj)}]"
    if isinstance(obj, (bytes, bytearray, str)) and len(obj) > 8:
        return f"{type(obj).__name__}[{len(obj)}]"
    if isinstance(obj, type):
        return obj.__name__
    r = repr(obj)
    return r if len(r) < 80 else r[:77] + "..."


def describe_call(name, args, kwargs):
    parts = [describe(a) for a in args] + [f"{k}={describe(v)}" for k, v in kwargs.items()]
    return f"{name}({', '.join(parts)})"


# ---- oracle --------------------------------------------------------------------------------
def reference(x, y, Nft, Nstep, window, rate, real):
    if isinstance(window, str) and window == "box":
        w = np.ones(Nft)
    else:
        w = get_window(window, Nft)
        w = (w / np.mean(w)).astype(real).astype(np.float64)
    Navg = (len(x) - Nft) // Nstep + 1
    idx = np.arange(Navg)[:, None] * Nstep + np.arange(Nft)
    X = np.fft.rfft(x.astype(np.float64)[idx] * w, axis=1)
    Y = np.fft.rfft(y.astype(np.float64)[idx] * w, axis=1)
    s = 2.0 / (Navg * Nft * rate)
    Pxx = (np.abs(X) ** 2).sum(axis=0) * s
    Pyy = (np.abs(Y) ** 2).sum(axis=0) * s
    Pxy = (X * np.conj(Y)).sum(axis=0) * s
    for P in (Pxx, Pyy, Pxy):
        P[0] *= 0.5
    return Pxx, Pyy, Pxy, Navg


def close(P, ref, level, rtol):
    return np.all(np.abs(P - ref) <= rtol * (np.abs(ref) + level))


class Config:
    """What an estimator was built with, as Python itself computes it."""
    def __init__(self, cls, Nft, Nstep, rate, window):
        self.cls, self.Nft, self.Nstep, self.rate, self.window = cls, Nft, Nstep, rate, window

    def __repr__(self):
        return (f"{self.cls.__name__}(Nft={self.Nft}, Nstep={self.Nstep}, rate={self.rate}, "
                f"window={self.window!r})")


def check_properties(est, cfg):
    for name in ("Nft", "Nout", "Nstep", "Navg"):
        v = getattr(est, name)
        assert type(v) is int and v >= 0, f"{name} = {v!r}"
    assert type(est.rate) is float, f"rate = {est.rate!r}"
    assert est.is_complex is False
    if cfg is not None:
        assert est.Nft == cfg.Nft and est.Nstep == cfg.Nstep, (est.Nft, est.Nstep)
        assert est.Nout == cfg.Nft // 2 + 1
        same = est.rate == cfg.rate or (math.isnan(est.rate) and math.isnan(cfg.rate))
        assert same, est.rate


def base_type(est):
    for cls in type(est).__mro__:
        if cls in KINDS:
            return cls
    raise AssertionError(type(est))


def check_spectra(est, cfg, x, y, result, is_cross):
    """A successful psd or cross must be the estimate of what numpy makes of the inputs."""
    real, cplx = KINDS[base_type(est)]
    if is_cross:
        assert type(result) is tuple and len(result) == 3, type(result)
        Pxx, Pyy, Pxy = result
        assert (Pxx.dtype, Pyy.dtype, Pxy.dtype) == (real, real, cplx)
    else:
        Pxx = result
        assert type(Pxx) is np.ndarray and Pxx.dtype == real, type(Pxx)
    assert Pxx.shape == (est.Nout,), Pxx.shape
    a = np.ascontiguousarray(x)
    b = np.ascontiguousarray(y) if is_cross else a
    assert a.ndim == 1 and a.dtype == real and b.ndim == 1 and b.dtype == real, (a.dtype, b.dtype)
    assert len(b) >= len(a) >= est.Nft, (len(a), len(b), est.Nft)
    if cfg is None or not (np.isfinite(a).all() and np.isfinite(b).all()):
        return
    if not 1e-20 < abs(cfg.rate) < 1e20:
        return  # the scale itself under- or overflows
    big = 1e15 if real == np.float32 else 1e150  # squares would overflow T
    if np.abs(a).max(initial=0) > big or np.abs(b).max(initial=0) > big:
        return
    rxx, ryy, rxy, Navg = reference(a, b[:len(a)], cfg.Nft, cfg.Nstep, cfg.window, cfg.rate,
                                    real)
    assert est.Navg == Navg, (est.Navg, Navg)
    if not (np.isfinite(rxx).all() and np.isfinite(ryy).all()):
        return
    rtol = RTOL[real]
    lx, ly = np.mean(np.abs(rxx)), np.mean(np.abs(ryy))
    assert close(Pxx.astype(np.float64), rxx, lx, rtol), "Pxx differs from the oracle"
    if is_cross:
        assert close(Pyy.astype(np.float64), ryy, ly, rtol), "Pyy differs from the oracle"
        scale = np.sqrt((np.abs(rxx) + lx) * (np.abs(ryy) + ly))
        err = np.abs(Pxy.astype(np.complex128) - rxy)
        assert np.all(err <= rtol * scale), "Pxy differs from the oracle"


# ---- the runner ----------------------------------------------------------------------------
class Runner:
    def __init__(self, log):
        self.log = log
        self.failures = []
        self.cases = 0
        self.raised = 0

    def run(self, label, thunk, check=None):
        """thunk() makes the call; check(result) raises AssertionError if the result is wrong."""
        self.cases += 1
        self.log.write(f"CASE {self.cases}: {label}\n")
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                result = thunk()
        except SystemError as e:
            self.failures.append(f"{label}: SystemError {e}")
            return NOTHING
        except Exception as e:  # noqa: BLE001 - any ordinary exception is an acceptable answer
            self.raised += 1
            if e.__traceback__ is None:
                self.failures.append(f"{label}: {type(e).__name__} without traceback")
            return NOTHING
        if check is not None:
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    check(result)
            except Exception as e:  # noqa: BLE001
                self.failures.append(f"{label}: wrong result: {type(e).__name__}: {e}")
        return result


def fixed_estimators():
    """A few valid estimators of both types, with their configurations."""
    specs = [
        (CWelcher, dict(Nft=16), 8, "hann"),
        (CWelcher, dict(Nft=1, step=1.0, window="box"), 1, "box"),
        (CWelcher, dict(Nft=17, step=0.3, window=("kaiser", 8.0), threads=3), 5, ("kaiser", 8.0)),
        (CWelcher32, dict(Nft=16), 8, "hann"),
        (CWelcher32, dict(Nft=9, step=2.0, window="box", threads=8), 18, "box"),
    ]
    out = []
    for cls, kw, Nstep, window in specs:
        out.append((cls(**kw), Config(cls, kw["Nft"], Nstep, 1.0, window)))
    return out


def array_pool(n, real):
    """Arguments for psd and cross; n is at least the segment length of the estimators used."""
    rng = np.random.default_rng(n)
    good = rng.standard_normal(3 * n + 1).astype(real)
    other = np.float32 if real == np.float64 else np.float64
    ro = good.copy()
    ro.flags.writeable = False
    pool = [
        good, good[: n], good[::2], good[::-1], good[1:], np.asfortranarray(good),
        ro, ro[::2], good.astype(other), good.astype(np.complex128), good.astype(np.complex64),
        good.astype(np.float16), good.astype(np.longdouble), good.astype(np.int64),
        good.astype(np.int32), good.astype(bool), good.astype(object), good.astype(">f8"),
        good.astype(">f4"), good.astype("<f8"),
        good.astype([("a", real)]), good.astype([("a}", real)]),
        np.zeros(n, [("a", real), ("b", real)]),
        np.zeros(n, [("a", real, (2,))]),
        np.zeros(n, {"names": ["a"], "formats": [real], "offsets": [0], "itemsize": 16}),
        np.zeros(n, "M8[s]"), np.zeros(n, "S8"), np.zeros(n, "U2"),
        np.zeros(0, real), np.zeros(max(n - 1, 0), real), np.zeros((n, 2), real),
        np.zeros((2, n), real), np.zeros((n, 1), real), np.zeros((n, 2, 2), real),
        np.zeros((n, 0), real), np.array(1.0, real), real(2.0),
        np.full(n, np.nan, real), np.full(n, np.inf, real), np.full(n, 1e300 if real == np.float64 else 1e30, real),
        np.zeros(n, real), good.view(LyingLenArray), good.reshape(1, -1),
        good.tolist(), tuple(good.tolist()), list(range(n)), [1.0] * (n - 1), [],
        [[1.0, 2.0]] * n, [1.0] * (n - 1) + ["x"], [None] * n, [1j] * n,
        None, 3.0, 7, "x" * n, b"\0" * (8 * n), bytearray(8 * n), object(),
        memoryview(bytearray(8 * n)).cast("d"), memoryview(bytearray(4 * n)).cast("f"),
        memoryview(bytes(8 * n)).cast("d"), memoryview(bytearray(16 * n)).cast("d")[::2],
        memoryview(bytearray(16 * n)).cast("d", (n, 2)),
        Sized(10**6, good), Sized(n, good[:1]), Sized(n, np.zeros(0, real)),
        Sized(2**62, good), Sized(n, good.reshape(1, -1)), Sized(n, [1.0] * n),
        Sized(ValueError("no len"), good), Sized(n, RuntimeError("no array")),
        Sized(-1, good), Sized(2**70, good), Sized(n, None),
        Sized(len(good), good[: n], real), Sized(len(good), good[::3].copy(), real),
        good.view(DtypeRaises), good.view(LenRaisesArray),
    ]
    for fmt in "bBhHiIlLqQnNfd?Pc":
        pool.append(memoryview(bytearray(struct.calcsize(fmt) * n)).cast(fmt))
    if _testbuffer is not None:
        T = _testbuffer
        vals = good.astype(np.float64).tolist()
        for fmt in ("d", "<d", ">d", "=d", "!d", "@d", " d", "d ", "1d", "f", "<f", "=f", "e", "q"):
            items = vals if fmt.strip()[-1] in "dfe" else [int(v) for v in vals]
            pool.append(T.ndarray(items, shape=[len(items)], format=fmt, flags=T.ND_WRITABLE))
        pool.append(T.ndarray([(v, v) for v in vals[:n]], shape=[n], format="dd", flags=T.ND_WRITABLE))
        pool.append(T.ndarray(vals[:n], shape=[n], format="xd", flags=T.ND_WRITABLE))
        pool.append(T.ndarray(vals[: 2 * n], shape=[n, 2], format="d", flags=T.ND_WRITABLE | T.ND_PIL))
        pool.append(T.ndarray(vals[: 2 * n], shape=[n], strides=[16], format="d", flags=T.ND_WRITABLE))
        pool.append(T.ndarray(vals[:n], shape=[n], format="d",
                              flags=T.ND_WRITABLE | T.ND_GETBUF_FAIL))
        pool.append(T.ndarray(vals[:n], shape=[n], format="d"))  # read-only
    return pool


def spectra_checker(est, cfg, x, y, is_cross):
    return lambda r: check_spectra(est, cfg, x, y, r, is_cross)


# ---- groups --------------------------------------------------------------------------------
def constructor_pools():
    nan, inf = math.nan, math.inf
    return {
        "Nft": [NOTHING, None, 0, 1, 2, 3, 16, 17, 4096, -1, -8, 2**31, 2**31 + 16, 2**32 + 16,
                2**63, 2**64, 2**64 + 16, -2**64, 16.0, 16.9, 0.5, -0.5, nan, inf, -inf,
                1e300, "16", b"16", [16], (16,), np.int64(16), np.uint64(2**63),
                np.float32(16.5), np.array(16), np.array([16]), 16 + 0j, Decimal("16.5"),
                Fraction(33, 2), IntWithOddInt(16), IntReturnsFloat(), IntReturnsSubclass(),
                IntRaises(), IntReturnsHuge(), IntReturnsNegative(), True, object()],
        "rbw": [NOTHING, None, 0, 0.0, -1, 1, 0.25, 1e-300, nan, inf, "x", 3, Fraction(1, 7)],
        "rate": [NOTHING, None, 0, 0.0, -0.0, 1, 1000, 48000.0, -1, nan, inf, -inf, 1e-300,
                 1e300, 5e-324, "1", b"1", 2**1024, np.float32(2.5), Decimal("2.5"),
                 FloatWithOddFloat(2.0), FloatRaises(), FloatReturnsInt(), 1 + 0j, object()],
        "window": [NOTHING, "box", BoxStr("box"), np.str_("box"), "hann", ("kaiser", 8.0),
                   ("kaiser",), "nonsense", None, 0, b"box", ["hann"], ("tukey", nan),
                   ("tukey", 0.3), "boxcar", ("general_gaussian", 1.5, 2.0), "", (),
                   CompareRaises(), CompareToBoolRaises(), object()],
        "step": [NOTHING, 0.5, 0, 0.0, -0.5, 1, 2, 1e-9, 1e10, 1e300, nan, inf, -inf, None,
                 "0.5", 0.5 + 0j, Fraction(1, 3), np.float32(0.5), 2**70, -2**70,
                 IntReturnsNegative(), object()],
        "threads": [NOTHING, 1, 1.0, True, False, 0, -3, 2, 2.5, 1.5, 8, 2**31, 2**31 + 2,
                    2**63, -2**63, None, "2", b"2", nan, inf, -inf, 1e10, EqualsEverything(4),
                    CompareRaises(), CompareToBoolRaises(), np.int32(4), np.float64(3.7),
                    Decimal("2.5"), IntWithOddInt(3), object()],
        "dtype": [NOTHING, np.float64, np.float32, "f8", "f4", None, float, "float32", "int",
                  "complex128", np.dtype(">f8"), np.dtype("<f4"), "garbage", 3, np.float16,
                  CompareRaises(), object()],
    }


def expected_config(cls, kw):
    """What Python's own arithmetic makes of the constructor's arguments: ("refuse", None) when
    it fails, ("skip", None) when the result is legal but too large to be worth building here,
    ("unknown", None) when the conversions of Python and of the C API may disagree, else
    ("ok", Config)."""
    real = KINDS[cls][0]
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            threads = kw.get("threads", 1)
            if not threads == 1:
                if not threads > 1:
                    return "refuse", None
                count = int.__int__(threads) if isinstance(threads, int) else int(threads)
                if count > 2**31 - 1:
                    return "refuse", None
                if count > MAX_THREADS:
                    return "skip", None
            if np.dtype(kw.get("dtype", real)) != real:
                return "refuse", None
            rate_obj = kw.get("rate", 1)
            rate = float(rate_obj)
            nft_obj = kw.get("Nft", None)
            Nft = int(rate_obj / kw.get("rbw", None)) if nft_obj is None else int(nft_obj)
            Nstep = int(Nft * kw.get("step", 0.5))
            if Nft < 0 or Nstep < 0:
                return "refuse", None
            if MAX_NFT < Nft <= 2**31 - 1:
                return "skip", None
            window = kw.get("window", "hann")
            if window != "box" and 1 <= Nft <= MAX_NFT:
                w = np.asarray(get_window(window, Nft))
                w = w / np.mean(w)
    except Exception:  # noqa: BLE001 - the module must refuse too
        return "refuse", None
    if isinstance(rate_obj, FloatWithOddFloat):
        return "unknown", None
    return "ok", Config(cls, Nft, Nstep, rate, window)


def legal(cfg):
    return 1 <= cfg.Nft <= 2**31 - 1 and cfg.Nstep >= 1


def refuse_to_compute(result):
    raise AssertionError("computed on a configuration the engine cannot take")


def build(runner, cls, kw, label):
    status, cfg = expected_config(cls, kw)
    if status == "skip":
        return
    holder = {}

    def check(est):
        holder["est"] = est
        assert isinstance(est, cls)
        assert status != "refuse", "constructed although Python's own arithmetic fails"
        check_properties(est, cfg)

    runner.run(label, lambda: cls(**kw), check)
    est = holder.pop("est", None)
    if est is None or status != "ok":
        return
    real = KINDS[cls][0]
    if not legal(cfg):
        # An estimator the engine cannot serve may exist, but must never compute.
        x = np.zeros(3 * min(max(cfg.Nft, 1), MAX_NFT), real)
        runner.run(label + ".psd", lambda: est.psd(x), refuse_to_compute)
        runner.run(label + ".cross", lambda: est.cross(x, x), refuse_to_compute)
        return
    x = np.random.default_rng(1).standard_normal(3 * cfg.Nft + 2).astype(real)
    y = x[::-1].copy()
    runner.run(label + ".psd", lambda: est.psd(x), spectra_checker(est, cfg, x, x, False))
    runner.run(label + ".cross", lambda: est.cross(x, y), spectra_checker(est, cfg, x, y, True))


def group_constructor(runner, args):
    pools = constructor_pools()
    for cls in KINDS:
        for key, values in pools.items():
            for v in values:
                kw = {"Nft": 16} if key not in ("Nft", "rbw") else {}
                if key == "rbw":
                    kw["rate"] = 1000
                if v is not NOTHING:
                    kw[key] = v
                build(runner, cls, kw, describe_call(cls.__name__, (), kw))
        # argument matching
        for a, k in [((1, 2, 3, 4, 5, 6, 7, 8), {}), ((16,), {"Nft": 16}), ((), {"nft": 16}),
                     ((16, None, 1, "hann", 0.5, 1, np.float64 if cls is CWelcher else np.float32), {}),
                     ((16,), {"rbw": 1, "rate": 2, "window": "box", "step": 1, "threads": 2}),
                     ((16,), {"Nft": 16, "Nft2": 1}), ((16, None), {"rbw": 1})]:
            runner.run(describe_call(cls.__name__, a, k), lambda: cls(*a, **k),
                       lambda est: check_properties(est, None))
        other = CWelcher32 if cls is CWelcher else CWelcher
        runner.run(f"{cls.__name__}.__new__({other.__name__})", lambda: cls.__new__(other, 16))
        runner.run(f"{cls.__name__}.__new__(int)", lambda: cls.__new__(int, 16))
        runner.run(f"object.__new__({cls.__name__})", lambda: object.__new__(cls))

        class Sub(cls):
            def __init__(self, *a, **k):
                self.me = self

        runner.run(f"subclass of {cls.__name__} in a cycle",
                   lambda: (Sub(16, window="box"), gc.collect()))
        runner.run(f"subclass of {cls.__name__} refused", lambda: Sub(-1))


def group_methods(runner, args):
    for est, cfg in fixed_estimators():
        real = KINDS[type(est)][0]
        pool = array_pool(max(cfg.Nft, 8), real)
        name = f"{cfg}"
        for x in pool:
            runner.run(f"{name}.psd({describe(x)})", lambda: est.psd(x),
                       spectra_checker(est, cfg, x, x, False))
            runner.run(f"{name}.cross({describe(x)}, same)", lambda: est.cross(x, x),
                       spectra_checker(est, cfg, x, x, True))
        good = pool[0]
        for x in pool:
            for a, b in ((good, x), (x, good)):
                runner.run(f"{name}.cross({describe(a)}, {describe(b)})",
                           lambda: est.cross(a, b), spectra_checker(est, cfg, a, b, True))
        for a, k in [((), {}), ((good, good, good), {}), ((), {"X": good}),
                     ((good,), {"X": good}), ((), {"Y": good}), ((), {"X": good, "Y": good}),
                     ((good,), {"Y": good}), ((), {"X": good, "Z": good}),
                     ((), {"X": good, "Y": good, "Z": good})]:
            runner.run(f"{name}.cross{describe_call('', a, k)}", lambda: est.cross(*a, **k),
                       lambda r: check_spectra(est, cfg, good, good, r, True))
        for a, k in [((), {}), ((good, good), {}), ((), {"X": good})]:
            runner.run(f"{name}.psd{describe_call('', a, k)}", lambda: est.psd(*a, **k))
        other = CWelcher32 if type(est) is CWelcher else CWelcher
        runner.run(f"{other.__name__}.psd(<{type(est).__name__}>, x)",
                   lambda: other.psd(est, good))
        runner.run(f"{type(est).__name__}.psd(None, x)", lambda: type(est).psd(None, good))
        runner.run(f"{type(est).__name__}.cross(None, x, x)",
                   lambda: type(est).cross(None, good, good))

        # An argument that calls back into the same estimator while it is converted.
        class Reentrant:
            def __len__(self):
                return len(good)

            def __array__(self, dtype=None, copy=None):
                est.psd(good)
                est.cross(good, good)
                return good

        runner.run(f"{name}.psd(<calls psd while converted>)", lambda: est.psd(Reentrant()),
                   spectra_checker(est, cfg, good, good, False))
        Reentrant.dtype = good.dtype
        runner.run(f"{name}.cross(<calls psd while converted>)",
                   lambda: est.cross(Reentrant(), Reentrant()),
                   spectra_checker(est, cfg, good, good, True))


def group_properties(runner, args):
    odd = []
    for kw in [dict(Nft=16), dict(Nft=16, rate=0), dict(Nft=16, rate=math.nan),
               dict(Nft=16, rate=math.inf), dict(Nft=16, rate=-1.0), dict(Nft=16, rate=5e-324),
               dict(Nft=1, step=1), dict(Nft=1), dict(Nft=2, step=0.5), dict(Nft=16, step=0),
               dict(Nft=0, window="box"), dict(Nft=16, threads=5), dict(Nft=1, step=1e10)]:
        for cls in KINDS:
            holder = []
            runner.run(describe_call(cls.__name__, (), kw), lambda: holder.append(cls(**kw)))
            odd.extend(holder)
    for est in odd:
        for name in ("Nft", "Nout", "Nstep", "Navg", "rate", "f", "is_complex"):
            runner.run(f"{type(est).__name__}(Nft={est.Nft}).{name}", lambda: getattr(est, name))
        for name in ("Nft", "f", "rate", "foo"):
            runner.run(f"set {name}", lambda: setattr(est, name, 5))
            runner.run(f"del {name}", lambda: delattr(est, name))
        for label, thunk in [("pickle", lambda: pickle.dumps(est)), ("copy", lambda: copy.copy(est)),
                             ("deepcopy", lambda: copy.deepcopy(est)),
                             ("__reduce__", lambda: est.__reduce__()),
                             ("__reduce_ex__", lambda: est.__reduce_ex__(2)),
                             ("__setstate__", lambda: est.__setstate__(None)),
                             ("__setstate__()", lambda: est.__setstate__()),
                             ("__reduce__(1)", lambda: est.__reduce__(1)),
                             ("__init__", lambda: est.__init__(32)),
                             ("vars", lambda: vars(est)), ("repr", lambda: repr(est)),
                             ("dir", lambda: dir(est)), ("hash", lambda: hash(est)),
                             ("weakref", lambda: __import__("weakref").ref(est))]:
            runner.run(f"{type(est).__name__}(Nft={est.Nft}) {label}", thunk)
        x = np.zeros(3 * min(max(est.Nft, 1), MAX_NFT), KINDS[type(est)][0])
        runner.run(f"{type(est).__name__}(Nft={est.Nft}, Nstep={est.Nstep}).psd",
                   lambda: est.psd(x), lambda r: odd_checker(est, r))
        runner.run(f"{type(est).__name__}(Nft={est.Nft}, Nstep={est.Nstep}).cross",
                   lambda: est.cross(x, x), lambda r: odd_checker(est, r[2]))
    for cls in KINDS:
        for name in ("Nft", "Nout", "Nstep", "Navg", "rate", "f", "is_complex"):
            prop = cls.__dict__.get(name)
            other = CWelcher32(16) if cls is CWelcher else CWelcher(16)
            if prop is not None:
                runner.run(f"{cls.__name__}.{name}.__get__(other)", lambda: prop.__get__(other))
                runner.run(f"{cls.__name__}.{name}.__get__(None)", lambda: prop.__get__(None, cls))
                runner.run(f"{cls.__name__}.{name}.__get__(3)", lambda: prop.__get__(3))


def odd_checker(est, r):
    assert est.Nft >= 1 and est.Nstep >= 1, f"computed with Nft={est.Nft}, Nstep={est.Nstep}"
    assert r.shape == (est.Nout,)


class FakeNumpy:
    """numpy with some functions replaced."""
    def __init__(self, **replaced):
        self._replaced = replaced

    def __getattr__(self, name):
        if name in self._replaced:
            return self._replaced[name]
        return getattr(np, name)


def shorter(n):
    return lambda a: np.ascontiguousarray(a)[:n]


FAKE_INPUTS = {"ascontiguousarray shorter": shorter(1), "ascontiguousarray empty": shorter(0),
               "ascontiguousarray half": shorter(32)}


class FakeSignal:
    def __init__(self, get_window):
        self.get_window = get_window


def group_globals(runner, args):
    real_numpy, real_signal = cw.numpy, cw.signal
    zeros = np.zeros

    def ro_zeros(*a, **k):
        z = zeros(*a, **k)
        z.flags.writeable = False
        return z

    fakes_numpy = {
        "zeros(1)": FakeNumpy(zeros=lambda n, dtype=None: zeros(1, dtype)),
        "zeros(n-1)": FakeNumpy(zeros=lambda n, dtype=None: zeros(max(n - 1, 0), dtype)),
        "zeros(0)": FakeNumpy(zeros=lambda n, dtype=None: zeros(0, dtype)),
        "zeros(n, float16)": FakeNumpy(zeros=lambda n, dtype=None: zeros(n, np.float16)),
        "zeros(n, complex)": FakeNumpy(zeros=lambda n, dtype=None: zeros(n, np.complex128)),
        "zeros((n, 2))": FakeNumpy(zeros=lambda n, dtype=None: zeros((n, 2), dtype)),
        "zeros read-only": FakeNumpy(zeros=ro_zeros),
        "zeros strided": FakeNumpy(zeros=lambda n, dtype=None: zeros(2 * n, dtype)[::2]),
        "zeros returns None": FakeNumpy(zeros=lambda n, dtype=None: None),
        "zeros raises": FakeNumpy(zeros=lambda n, dtype=None: 1 / 0),
        "ascontiguousarray shorter": FakeNumpy(ascontiguousarray=shorter(1)),
        "ascontiguousarray empty": FakeNumpy(ascontiguousarray=shorter(0)),
        "ascontiguousarray half": FakeNumpy(ascontiguousarray=shorter(32)),
        "ascontiguousarray strided": FakeNumpy(
            ascontiguousarray=lambda a: np.repeat(np.asarray(a), 2)[::2]),
        "ascontiguousarray None": FakeNumpy(ascontiguousarray=lambda a: None),
        "mean 0": FakeNumpy(mean=lambda w: 0.0),
        "mean None": FakeNumpy(mean=lambda w: None),
        "float64 changed": FakeNumpy(float64=np.float32),
        "rfftfreq None": FakeNumpy(fft=FakeNumpy(rfftfreq=lambda *a: None)),
        "numpy is 3": 3,
    }
    fakes_signal = {
        "get_window short": FakeSignal(lambda spec, n: np.ones(1)),
        "get_window n-1": FakeSignal(lambda spec, n: np.ones(max(n - 1, 0))),
        "get_window empty": FakeSignal(lambda spec, n: np.ones(0)),
        "get_window 2-d": FakeSignal(lambda spec, n: np.ones((n, 2))),
        "get_window float32": FakeSignal(lambda spec, n: np.ones(n, np.float32)),
        "get_window ints": FakeSignal(lambda spec, n: np.ones(n, np.int64)),
        "get_window list": FakeSignal(lambda spec, n: [1.0] * n),
        "get_window None": FakeSignal(lambda spec, n: None),
        "get_window raises": FakeSignal(lambda spec, n: [][1]),
        "get_window longer": FakeSignal(lambda spec, n: np.ones(2 * n)),
        "signal is None": None,
    }
    x64 = np.random.default_rng(2).standard_normal(64)
    x32 = x64.astype(np.float32)

    def calls(label):
        # The estimate of what the input became, when the fake changes only that.
        seen = FAKE_INPUTS.get(label)
        for cls, x in ((CWelcher, x64), (CWelcher32, x32)):
            for threads in (1, 3):
                for window in ("box", "hann"):
                    holder = []
                    runner.run(f"[{label}] {cls.__name__}(16, window={window!r}, threads={threads})",
                               lambda: holder.append(cls(16, window=window, threads=threads)))
                    for est in holder:
                        cfg = Config(cls, 16, 8, 1.0, window)
                        if seen is None:
                            # Otherwise only the shape of a success can be checked here; that
                            # nothing is touched past the arrays is the sanitizers' to see.
                            psd_check = lambda r: check_shape(est, r, False)  # noqa: E731
                            cross_check = lambda r: check_shape(est, r, True)  # noqa: E731
                        else:
                            psd_check = spectra_checker(est, cfg, seen(x), seen(x), False)
                            cross_check = spectra_checker(est, cfg, seen(x), seen(x), True)
                        runner.run(f"[{label}] psd", lambda: est.psd(x), psd_check)
                        runner.run(f"[{label}] cross", lambda: est.cross(x, x), cross_check)
                        runner.run(f"[{label}] f", lambda: est.f)

    try:
        for label, fake in fakes_numpy.items():
            cw.numpy = fake
            calls(label)
        cw.numpy = real_numpy
        for label, fake in fakes_signal.items():
            cw.signal = fake
            calls(label)
        cw.signal = real_signal
        del cw.numpy
        calls("numpy deleted")
        cw.numpy = real_numpy
        del cw.signal
        calls("signal deleted")
    finally:
        cw.numpy, cw.signal = real_numpy, real_signal


def check_shape(est, r, is_cross):
    arrays = r if is_cross else (r,)
    assert len(arrays) == (3 if is_cross else 1)
    for a in arrays:
        assert isinstance(a, np.ndarray) and a.shape == (est.Nout,), getattr(a, "shape", a)


def group_random(runner, args):
    """Random combinations of adversarial constructor values, then psd and cross."""
    rng = np.random.default_rng(args.seed)
    pools = constructor_pools()
    keys = list(pools)
    for _ in range(args.count):
        cls = CWelcher if rng.random() < 0.5 else CWelcher32
        kw = {"Nft": 16}
        for key in rng.choice(keys, size=int(rng.integers(1, 4)), replace=False):
            v = pools[key][int(rng.integers(len(pools[key])))]
            if v is NOTHING:
                kw.pop(key, None)
            else:
                kw[key] = v
        build(runner, cls, kw, describe_call(cls.__name__, (), kw))
    pool = array_pool(16, np.float64) + array_pool(16, np.float32)
    ests = fixed_estimators()
    for _ in range(args.count):
        est, cfg = ests[int(rng.integers(len(ests)))]
        a, b = pool[int(rng.integers(len(pool)))], pool[int(rng.integers(len(pool)))]
        runner.run(f"{cfg}.cross({describe(a)}, {describe(b)})", lambda: est.cross(a, b),
                   spectra_checker(est, cfg, a, b, True))


def unaligned(x, offset):
    """x's samples at an address offset bytes past natural alignment: C-contiguous and
    writable, but not aligned (as numpy.frombuffer gives from a file's bytes)."""
    raw = bytearray(x.nbytes + offset)
    a = np.frombuffer(raw, dtype=x.dtype, offset=offset, count=len(x))
    a[...] = x
    assert not a.flags.aligned and a.flags.c_contiguous and a.flags.writeable
    return a


def group_unaligned(runner, args):
    for est, cfg in fixed_estimators():
        real = KINDS[type(est)][0]
        good = np.random.default_rng(5).standard_normal(5 * max(cfg.Nft, 8)).astype(real)
        for offset in range(1, np.dtype(real).itemsize):
            x = unaligned(good, offset)
            runner.run(f"{cfg}.psd(unaligned by {offset})", lambda: est.psd(x),
                       spectra_checker(est, cfg, good, good, False))
            runner.run(f"{cfg}.cross(unaligned by {offset}, aligned)", lambda: est.cross(x, good),
                       spectra_checker(est, cfg, good, good, True))
            runner.run(f"{cfg}.cross(aligned, unaligned by {offset})", lambda: est.cross(good, x),
                       spectra_checker(est, cfg, good, good, True))


# ---- raw format strings ------------------------------------------------------------------
# numpy only ever exports the formats of its own dtypes; an exporter built from a Py_buffer
# with ctypes hands the typed view any format, item size and shape.
class PyBuffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int),
                ("ndim", ctypes.c_int), ("format", ctypes.c_char_p),
                ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)),
                ("suboffsets", ctypes.POINTER(ctypes.c_ssize_t)), ("internal", ctypes.c_void_p)]


_from_buffer = ctypes.pythonapi.PyMemoryView_FromBuffer
_from_buffer.restype = ctypes.py_object
_from_buffer.argtypes = [ctypes.POINTER(PyBuffer)]
KEEP = []  # the memory behind the exporters lives as long as the process


def raw_exporter(fmt, n, itemsize, strides=None, suboffsets=None):
    """A writable memoryview of n items whose buffer reports exactly this format; its memory
    holds zeros and is large enough for n complex doubles, whatever the format claims."""
    data = (ctypes.c_char * (16 * n + 16))()
    shape = (ctypes.c_ssize_t * 1)(n)
    st = (ctypes.c_ssize_t * 1)(itemsize if strides is None else strides)
    sub = None if suboffsets is None else (ctypes.c_ssize_t * 1)(suboffsets)
    b = PyBuffer(ctypes.addressof(data), None, n * max(itemsize, 0), itemsize, 0, 1, fmt, shape,
                 st, sub, None)
    KEEP.append((data, shape, st, sub, fmt, b))
    return _from_buffer(ctypes.byref(b))


FORMATS = [
    b"d", b"<d", b"=d", b"@d", b"^d", b" d", b"d ", b"\nd", b"1d", b"01d", b"0fd", b"d:x:",
    b">d", b"!d", b"f", b"<f", b"g", b"<g", b"=g", b"Zd", b"<Zd", b"Zf", b"Zg", b"=Zg", b"Z",
    b"Zx", b"Z\x80", b"T{d}", b"T{d:a:}", b"T{<d:a:}", b"T{T{d}}", b"T{", b"T{d", b"T}",
    b"}", b"T", b"T d", b"(1)d", b"(1,1)d", b"(2)d", b"()d", b"(", b"(1", b"(1,", b"(x)d",
    b"(1;2)d", b"(99999999999999999999999)d", b"99999999999999999999999d", b"0d", b"2x",
    b"xd", b"x" * 1000 + b"d", b"dd", b"d2", b"T{d}d", b"T{}", b"::", b":", b"d:a", b"&d",
    b"%d", b"\x80", b"\xff\xfe", b"s", b"8s", b"p", b"O", b"P", b"?", b"e", b"w", b"2w",
    b"q", b"Q", b"n", b"N", b"T{" * 200 + b"d" + b"}" * 200, b"(" * 200, b":" * 201,
]


def random_formats(rng, count):
    alphabet = b"@=<>!^ \t\n0123456789xcbB?hHiIlLqQnNefdgspPOZT{}():,&w"
    for _ in range(count):
        k = int(rng.integers(0, 12))
        yield bytes(alphabet[int(i)] for i in rng.integers(0, len(alphabet), size=k))


def accepted_format_ok(fmt, itemsize, want):
    """An accepted format must be one floating-point value of the element's size, where
    Python's struct module can tell and the exporter's item size agrees with its format (a
    buffer whose item size contradicts its format has nothing left to trust)."""
    try:
        size = struct.calcsize(fmt.decode("latin-1"))
        values = struct.unpack(fmt.decode("latin-1"), bytes(size))
    except (struct.error, UnicodeDecodeError):
        return
    if size != itemsize:
        return
    assert len(values) == 1 and isinstance(values[0], float) and size == want, (fmt, want)


def group_formats(runner, args):
    real_numpy = cw.numpy
    rng = np.random.default_rng(args.seed)
    formats = FORMATS + list(random_formats(rng, args.count))
    try:
        cw.numpy = FakeNumpy(ascontiguousarray=lambda a: a)
        for cls, size in ((CWelcher, 8), (CWelcher32, 4)):
            est = cls(16, window="box")
            for fmt in formats:
                for itemsize in sorted({size, 1, 2 * size, 0}):
                    x = raw_exporter(fmt, 32, itemsize)
                    runner.run(f"{cls.__name__}.psd(format {fmt[:40]!r}, itemsize {itemsize})",
                               lambda: est.psd(x),
                               lambda r: accepted_format_ok(fmt, itemsize, size))
            for strides, sub in ((2 * size, None), (-size, None), (0, None), (size, -1),
                                 (size, 0)):
                x = raw_exporter(b"d" if size == 8 else b"f", 32, size, strides, sub)
                runner.run(f"{cls.__name__}.psd(strides {strides}, suboffsets {sub})",
                           lambda: est.psd(x))
        # The outputs: numpy.zeros replaced by exporters of the same odd formats.
        for cls, size in ((CWelcher, 8), (CWelcher32, 4)):
            est = cls(16, window="box")
            x = np.zeros(32, KINDS[cls][0])
            for fmt in formats[: len(FORMATS)]:
                def zeros(n, dtype=None, fmt=fmt):
                    return raw_exporter(fmt, n, np.dtype(dtype).itemsize)
                cw.numpy = FakeNumpy(zeros=zeros)
                runner.run(f"{cls.__name__}.cross(outputs of format {fmt[:40]!r})",
                           lambda: est.cross(x, x))
    finally:
        cw.numpy = real_numpy


def group_deep_formats(runner, args):
    """A struct nested a hundred thousand levels deep, from an exporter that is not numpy."""
    real_numpy = cw.numpy
    try:
        cw.numpy = FakeNumpy(ascontiguousarray=lambda a: a)
        est = CWelcher(16, window="box")
        for depth in (1000, 10000, 200000):
            x = raw_exporter(b"T{" * depth + b"d" + b"}" * depth, 32, 8)
            runner.run(f"CWelcher.psd(struct nested {depth} deep)", lambda: est.psd(x))
    finally:
        cw.numpy = real_numpy


GROUPS = {"constructor": group_constructor, "methods": group_methods,
          "properties": group_properties, "globals": group_globals, "random": group_random,
          "unaligned": group_unaligned, "formats": group_formats,
          "deep-formats": group_deep_formats}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("group", choices=sorted(GROUPS) + ["all"])
    p.add_argument("--log", default=None)
    p.add_argument("--seed", type=int, default=20261218)
    p.add_argument("--count", type=int, default=300)
    args = p.parse_args()
    log = open(args.log, "w", buffering=1) if args.log else sys.stderr
    runner = Runner(log)
    for name in (sorted(GROUPS) if args.group == "all" else [args.group]):
        GROUPS[name](runner, args)
    gc.collect()
    log.write(f"DONE {runner.cases} cases, {runner.raised} raised\n")
    for f in runner.failures:
        print(f)
    print(f"{runner.cases} cases, {runner.raised} raised, {len(runner.failures)} wrong")
    return 1 if runner.failures else 0


if __name__ == "__main__":
    sys.exit(main())
