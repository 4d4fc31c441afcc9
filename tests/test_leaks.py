"""References and memory: every call, successful or failing, gives back what it took.

Reference counts of the arguments (and of the types) are compared before and after each
call; memory is measured over a few thousand repetitions of each call, with bounds that a
leak of one small object per call would exceed: Python's allocations through tracemalloc,
the C heap (the engine, FFTW's buffers and plans) through glibc's mallinfo2.
"""

import ctypes
import gc
import sys
import tracemalloc

import numpy as np
import pytest

from avgspec.cwelcher import CWelcher, CWelcher32

TYPES = {"CWelcher": (CWelcher, np.float64), "CWelcher32": (CWelcher32, np.float32)}
NFT = 64
REPS = 400
# Allowed growth per call: a leaked float is 24 bytes, an engine object or a plan far more.
PY_BOUND = 8 * REPS
HEAP_BOUND = 32 * REPS


class NoLength:
    pass


class LenRaises:
    def __len__(self):
        raise OSError("no length")


class ArrayRaises:
    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __array__(self, dtype=None, copy=None):
        raise ValueError("no array")


def fixtures(kind):
    cls, real = TYPES[kind]
    rng = np.random.default_rng(7)
    x = rng.standard_normal(4 * NFT).astype(real)
    y = rng.standard_normal(4 * NFT).astype(real)
    ro = x.copy()
    ro.flags.writeable = False
    other = x.astype(np.float32 if real == np.float64 else np.float64)
    return dict(
        est=cls(NFT), threaded=cls(NFT, threads=3, window=("kaiser", 8.0)), x=x, y=y,
        short=x[: NFT - 1].copy(), strided=np.repeat(x, 2)[::2], x2d=np.zeros((NFT, 2), real),
        ro=ro, other=other, lst=x.tolist(), no_len=NoLength(), len_raises=LenRaises(),
        array_raises=ArrayRaises(4 * NFT), z=y.copy(),
    )


# name -> (call, names of the fixtures it passes). Success and every failure path of each method.
CALLS = {
    "psd": (lambda f, e: e.psd(f["x"]), ["x"]),
    "psd-threaded": (lambda f, e: f["threaded"].psd(f["x"]), ["x", "threaded"]),
    "psd-strided": (lambda f, e: e.psd(f["strided"]), ["strided"]),
    "psd-list": (lambda f, e: e.psd(f["lst"]), ["lst"]),
    "psd-short": (lambda f, e: e.psd(f["short"]), ["short"]),
    "psd-other-type": (lambda f, e: e.psd(f["other"]), ["other"]),
    "psd-2d": (lambda f, e: e.psd(f["x2d"]), ["x2d"]),
    "psd-read-only": (lambda f, e: e.psd(f["ro"]), ["ro"]),
    "psd-no-len": (lambda f, e: e.psd(f["no_len"]), ["no_len"]),
    "psd-len-raises": (lambda f, e: e.psd(f["len_raises"]), ["len_raises"]),
    "psd-array-raises": (lambda f, e: e.psd(f["array_raises"]), ["array_raises"]),
    "psd-two-args": (lambda f, e: e.psd(f["x"], f["y"]), ["x", "y"]),
    "cross": (lambda f, e: e.cross(f["x"], f["y"]), ["x", "y"]),
    "cross-threaded": (lambda f, e: f["threaded"].cross(f["x"], f["y"]), ["x", "y", "threaded"]),
    "cross-keywords": (lambda f, e: e.cross(X=f["x"], Y=f["y"]), ["x", "y"]),
    "cross-strided": (lambda f, e: e.cross(f["strided"], f["x"]), ["x", "strided"]),
    "cross-lengths": (lambda f, e: e.cross(f["x"], f["short"]), ["x", "short"]),
    "cross-dtypes": (lambda f, e: e.cross(f["x"], f["other"]), ["x", "other"]),
    "cross-no-dtype": (lambda f, e: e.cross(f["lst"], f["lst"]), ["lst"]),
    "cross-short": (lambda f, e: e.cross(f["short"], f["short"]), ["short"]),
    "cross-read-only-y": (lambda f, e: e.cross(f["x"], f["ro"]), ["x", "ro"]),
    "cross-2d": (lambda f, e: e.cross(f["x2d"], f["x2d"]), ["x2d"]),
    "cross-one-arg": (lambda f, e: e.cross(f["x"]), ["x"]),
    "cross-three-args": (lambda f, e: e.cross(f["x"], f["y"], f["z"]), ["x", "y", "z"]),
    "cross-twice": (lambda f, e: e.cross(f["x"], X=f["y"]), ["x", "y"]),
    "cross-unexpected": (lambda f, e: e.cross(f["x"], Z=f["y"]), ["x", "y"]),
    "cross-no-len": (lambda f, e: e.cross(f["no_len"], f["x"]), ["x", "no_len"]),
}


def attempt(call, *args):
    try:
        call(*args)
    except Exception:  # noqa: BLE001 - failures are among the paths being measured
        pass


def refcounts(objs):
    return [sys.getrefcount(o) for o in objs]


@pytest.mark.parametrize("kind", sorted(TYPES))
@pytest.mark.parametrize("name", list(CALLS))
def test_method_leaves_reference_counts(name, kind):
    f = fixtures(kind)
    call, used = CALLS[name]
    watched = [f[k] for k in used] + [f["est"], type(f["est"])]
    attempt(call, f, f["est"])
    gc.collect(1)  # exceptions caught inside numpy and scipy may sit in young cycles
    before = refcounts(watched)
    for _ in range(20):
        attempt(call, f, f["est"])
    gc.collect(1)
    assert refcounts(watched) == before, list(zip(used + ["est", "type"], before, refcounts(watched)))


def test_results_are_owned_by_the_caller_only():
    for cls, real in TYPES.values():
        est = cls(NFT, threads=2)
        x = np.zeros(4 * NFT, real)
        P = est.psd(x)
        assert sys.getrefcount(P) == 2
        result = est.cross(x, x)
        assert sys.getrefcount(result) == 2
        Pxx, Pyy, Pxy = result
        del result
        assert sys.getrefcount(Pxx) == sys.getrefcount(Pyy) == sys.getrefcount(Pxy) == 2
        f = est.f
        assert sys.getrefcount(f) == 2


# Constructor arguments made here, so that their counts belong to this test alone.
def constructor_cases(real):
    other = np.float32 if real == np.float64 else np.float64
    return {
        "ok": dict(Nft=1000.5, rate=2000.25, window=("kaiser", 8.5), step=0.75, threads=1,
                   dtype=np.dtype(real)),
        "ok-threaded": dict(Nft=1000.5, window=("tukey", 0.25), threads=3.5),
        "ok-rbw": dict(rbw=25.5, rate=12800.5, window="box"),
        "threads-zero": dict(Nft=1000.5, threads=-5000),
        "threads-none": dict(Nft=1000.5, threads=None, window=("kaiser", 8.5)),
        "threads-huge": dict(Nft=1000.5, threads=2**40),
        "dtype": dict(Nft=1000.5, dtype=np.dtype(other), window=("kaiser", 8.5)),
        "rate": dict(Nft=1000.5, rate="fast", window=("kaiser", 8.5)),
        "rbw-none": dict(rate=12800.5),
        "rbw-zero": dict(rbw=0.0, rate=12800.5),
        "nft-negative": dict(Nft=-1000.5, window=("kaiser", 8.5)),
        "nft-huge": dict(Nft=2**40, window=("kaiser", 8.5)),
        "nstep-zero": dict(Nft=1000.5, step=0.0, window="box"),
        "step-negative": dict(Nft=1000.5, step=-0.75, window=("kaiser", 8.5)),
        "window-unknown": dict(Nft=1000.5, window=("no-such-window", 8.5)),
        "window-empty": dict(Nft=0.5, window=("kaiser", 8.5)),
        "keyword-unexpected": dict(Nft=1000.5, windows=("kaiser", 8.5)),
    }


@pytest.mark.parametrize("kind", sorted(TYPES))
@pytest.mark.parametrize("case", list(constructor_cases(np.float64)))
def test_constructor_leaves_reference_counts(case, kind):
    cls, real = TYPES[kind]
    kw = constructor_cases(real)[case]
    watched = list(kw.values()) + [cls, np.dtype]
    attempt(lambda: cls(**kw))
    gc.collect(1)
    before = refcounts(watched)
    for _ in range(20):
        attempt(lambda: cls(**kw))
    gc.collect(1)
    assert refcounts(watched) == before, list(zip(list(kw) + ["type", "dtype"], before,
                                                  refcounts(watched)))


class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                 "uordblks", "fordblks", "keepcost")]


def heap_in_use():
    """Bytes the C heap has handed out, or None where glibc's mallinfo2 is missing or does not
    see the allocations (a sanitizer's allocator)."""
    try:
        fn = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    fn.restype = Mallinfo2
    m = fn()
    used = m.uordblks + m.hblkhd
    return used or None


def under_sanitizer():
    with open("/proc/self/maps") as maps:
        text = maps.read()
    return "libasan" in text or "libtsan" in text


# scipy's window code keeps a population of small arrays that rises and falls from call to
# call; allocations made with its frames innermost are left out. The extension's own show up
# under the caller's frame.
NOT_COUNTED = [tracemalloc.Filter(False, "*/scipy/*"), tracemalloc.Filter(False, tracemalloc.__file__)]


def traced_bytes():
    snapshot = tracemalloc.take_snapshot().filter_traces(NOT_COUNTED)
    return sum(stat.size for stat in snapshot.statistics("filename"))


def memory_growth(op, reps):
    """Growth over the second of two runs of reps calls, both traced: the first absorbs caches
    of numpy and scipy that replace their entries as they go (bounded, whatever reps is)."""
    for _ in range(50):
        op()
    tracemalloc.start(1)
    try:
        traced_bytes()  # fills the pattern caches that filtering the first snapshot creates
        marks = []
        for _ in range(2):
            for _ in range(reps):
                op()
            gc.collect(1)
            marks.append((traced_bytes(), heap_in_use()))
    finally:
        tracemalloc.stop()
    (py0, heap0), (py1, heap1) = marks
    heap = None if heap0 is None or heap1 is None else heap1 - heap0
    return py1 - py0, heap


def memory_ops(kind):
    f = fixtures(kind)
    cls, real = TYPES[kind]
    ops = {name: (lambda call=call: attempt(call, f, f["est"]))
           for name, (call, _) in CALLS.items()}
    for case, kw in constructor_cases(real).items():
        ops["new-" + case] = lambda kw=kw: attempt(lambda: cls(**kw))
    ops["new-first-cross"] = lambda: cls(NFT, threads=2).cross(f["x"], f["y"])
    ops["f"] = lambda: f["est"].f
    ops["Navg"] = lambda: f["threaded"].Navg
    ops["pickle"] = lambda: attempt(f["est"].__reduce__)
    return ops


@pytest.mark.parametrize("kind", sorted(TYPES))
@pytest.mark.parametrize("name", list(memory_ops("CWelcher")))
def test_memory_flat(name, kind):
    op = memory_ops(kind)[name]
    py, heap = memory_growth(op, REPS)
    assert py < PY_BOUND, f"Python allocations grew by {py} bytes over {REPS} calls"
    # Where Python's objects come from malloc too (a sanitizer's run), the heap moves with them.
    pymalloc = sys.getallocatedblocks() > 0
    if heap is not None and pymalloc and not under_sanitizer():
        assert heap < HEAP_BOUND, f"C heap grew by {heap} bytes over {REPS} calls"
