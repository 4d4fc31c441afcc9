"""Constructing CWelcher and CWelcher32: keywords, defaults, refusals and read-only properties."""

import fractions
import subprocess
import sys
import textwrap
import traceback

import numpy as np
import pytest

from avgspec.cwelcher import CWelcher, CWelcher32

TYPES = [pytest.param(CWelcher, id="CWelcher"), pytest.param(CWelcher32, id="CWelcher32")]


def entry_names(excinfo):
    return [frame.name for frame in traceback.extract_tb(excinfo.tb)]


# ---- segment length, hop and rate ----------------------------------------------------------

CONSTRUCTION = [
    # kwargs, Nft, Nstep, rate
    pytest.param(dict(Nft=1024), 1024, 512, 1.0, id="defaults"),
    pytest.param(dict(rbw=10, rate=1000), 100, 50, 1000.0, id="rbw"),
    pytest.param(dict(rbw=3, rate=1000), 333, 166, 1000.0, id="rbw-truncated"),
    pytest.param(dict(Nft=1000, rbw=7), 1000, 500, 1.0, id="Nft-wins-over-rbw"),
    pytest.param(dict(Nft=1001), 1001, 500, 1.0, id="odd-Nft"),
    pytest.param(dict(Nft=1000, step=1), 1000, 1000, 1.0, id="step-1"),
    pytest.param(dict(Nft=100, step=2.5), 100, 250, 1.0, id="gaps"),
    pytest.param(dict(Nft=100.5), 100, 50, 1.0, id="float-Nft"),
    pytest.param(dict(Nft=8, step=0.3), 8, 2, 1.0, id="step-truncated"),
    pytest.param(dict(Nft=1, step=1), 1, 1, 1.0, id="Nft-1"),
    pytest.param(dict(Nft=64, rate=np.float32(2.5)), 64, 32, 2.5, id="numpy-rate"),
]


@pytest.mark.parametrize("cls", TYPES)
@pytest.mark.parametrize("kwargs, Nft, Nstep, rate", CONSTRUCTION)
def test_construction(cls, kwargs, Nft, Nstep, rate):
    w = cls(**kwargs)
    assert (w.Nft, w.Nstep, w.Nout, w.Navg) == (Nft, Nstep, Nft // 2 + 1, 0)
    assert type(w.rate) is float and w.rate == rate
    assert w.is_complex is False
    np.testing.assert_array_equal(w.f, np.fft.rfftfreq(Nft, 1.0 / rate))
    assert w.f.dtype == np.float64


def test_positional_arguments_follow_the_keyword_order():
    w = CWelcher(None, 50, 1000, "box", 0.25, 1, np.float64)
    assert (w.Nft, w.Nstep, w.rate) == (20, 5, 1000.0)


@pytest.mark.parametrize("cls", TYPES)
def test_subclass_passes_its_arguments_through(cls):
    class Sub(cls):
        def __init__(self, *args, **kwargs):
            self.label = "mine"

    w = Sub(128, step=0.25)
    assert (w.Nft, w.Nstep, w.label) == (128, 32, "mine")


# ---- threads -------------------------------------------------------------------------------

@pytest.mark.parametrize("threads", [1, 1.0, True, np.int64(1), 2, 2.5, 1.5, 7])
def test_accepted_thread_counts(threads):
    x = np.random.default_rng(3).standard_normal(4096)
    single = CWelcher(256).psd(x)
    np.testing.assert_allclose(CWelcher(256, threads=threads).psd(x), single, rtol=1e-12)


@pytest.mark.parametrize("threads, text", [
    (0, "0"), (-3, "-3"), (False, "False"), (0.5, "0.5"), (float("nan"), "nan"),
    (fractions.Fraction(1, 2), "1/2"),
])
def test_invalid_thread_counts(threads, text):
    with pytest.raises(RuntimeError) as e:
        CWelcher(256, threads=threads)
    assert str(e.value) == f"Invalid number of threads ({text})"


@pytest.mark.parametrize("threads, error", [
    (None, TypeError), ("2", TypeError), (2**31, OverflowError), (2.0**40, OverflowError),
])
def test_thread_counts_that_do_not_convert(threads, error):
    with pytest.raises(error):
        CWelcher(256, threads=threads)


def test_thread_check_comes_before_the_dtype_check():
    with pytest.raises(RuntimeError, match=r"^Invalid number of threads \(0\)$"):
        CWelcher(256, threads=0, dtype="float32")


# ---- dtype ---------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, dtype", [
    (CWelcher, "f8"), (CWelcher, float), (CWelcher, None), (CWelcher, np.float64),
    (CWelcher, np.dtype("<f8")),
    (CWelcher32, "float32"), (CWelcher32, "f4"), (CWelcher32, np.float32),
])
def test_accepted_dtypes(cls, dtype):
    assert cls(64, dtype=dtype).Nft == 64


@pytest.mark.parametrize("cls, dtype, bits", [
    (CWelcher, "float32", 64), (CWelcher, np.float32, 64), (CWelcher, "c16", 64),
    (CWelcher, "int64", 64),
    (CWelcher32, None, 32), (CWelcher32, "f8", 32), (CWelcher32, np.float16, 32),
])
def test_refused_dtypes(cls, dtype, bits):
    with pytest.raises(RuntimeError) as e:
        cls(64, dtype=dtype)
    assert str(e.value) == f"This Welcher only supports {bits} bit floats"


def test_dtype_numpy_cannot_read_passes_numpy_error_through():
    with pytest.raises(TypeError, match="not understood"):
        CWelcher(64, dtype="no such type")


# ---- refusals, in the order the constructor checks them ---------------------------------------

REFUSALS = [
    pytest.param((), {}, TypeError, "unsupported operand", id="no-Nft-no-rbw"),
    pytest.param((), dict(rbw=0), ZeroDivisionError, None, id="rbw-0"),
    pytest.param((), dict(Nft="many"), ValueError, "invalid literal", id="Nft-not-a-number"),
    pytest.param((256,), dict(rate="fast"), TypeError, None, id="rate-not-a-number"),
    pytest.param((256,), dict(step=None), TypeError, "unsupported operand", id="step-None"),
    pytest.param((-8,), {}, OverflowError, "^can't convert negative value to uint64_t$", id="Nft-negative"),
    pytest.param((256,), dict(step=-1), OverflowError, "^can't convert negative value to uint64_t$",
                 id="Nstep-negative"),
    pytest.param((2**64,), {}, OverflowError, None, id="Nft-beyond-uint64"),
    pytest.param((0,), {}, RuntimeError, "^Nft must be between 1 and 2147483647$", id="Nft-0"),
    pytest.param((0,), dict(window="box"), RuntimeError, "^Nft must be between 1 and 2147483647$",
                 id="Nft-0-box"),
    pytest.param((), dict(rbw=20, rate=10, window="box"), RuntimeError,
                 "^Nft must be between 1 and 2147483647$", id="rbw-above-rate"),
    pytest.param((2**31,), dict(window="box"), RuntimeError, "^Nft must be between 1 and 2147483647$",
                 id="Nft-2**31"),
    pytest.param((256,), dict(step=0), RuntimeError, "^Nstep must be at least 1$", id="step-0"),
    pytest.param((1,), {}, RuntimeError, "^Nstep must be at least 1$", id="Nft-1-half-step"),
    pytest.param((256,), dict(window="no such window"), ValueError, None, id="unknown-window"),
    pytest.param((256,), dict(window=np.ones(256)), ValueError, "truth value", id="array-window"),
    pytest.param((1, 2, 3, 4, 5, 6, 7, 8), {}, TypeError,
                 r"^__cinit__\(\) takes at most 7 positional arguments \(8 given\)$", id="8-positional"),
    pytest.param((512,), dict(Nft=256), TypeError,
                 r"^__cinit__\(\) got multiple values for keyword argument 'Nft'$", id="Nft-twice"),
    pytest.param((), dict(nft=256), TypeError,
                 r"^__cinit__\(\) got an unexpected keyword argument 'nft'$", id="nft-lower-case"),
]


@pytest.mark.parametrize("cls", TYPES)
@pytest.mark.parametrize("args, kwargs, error, message", REFUSALS)
def test_refusals(cls, args, kwargs, error, message):
    with pytest.raises(error, match=message) as e:
        cls(*args, **kwargs)
    names = entry_names(e)
    assert names.count(f"avgspec.cwelcher.{cls.__name__}.__cinit__") == 1


UNUSABLE_WINDOW = ("^the window cannot be divided by its mean: its mean is zero or it holds a "
                   "value that is not finite$")


@pytest.mark.parametrize("cls", TYPES)
@pytest.mark.parametrize("window, Nft", [
    pytest.param(("kaiser", float("nan")), 64, id="kaiser-nan"),
    pytest.param(("gaussian", 0.0), 64, id="gaussian-0"),
    pytest.param(("general_gaussian", 1.0, 0.0), 64, id="general-gaussian-0"),
    pytest.param(("general_cosine", [0.0, 1.0]), 16, id="cosine-mean-about-0"),
    pytest.param(("general_cosine", [0.0, 1.0]), 1000, id="cosine-mean-about-0-even"),
    pytest.param(("general_cosine", [0.0, 1.0]), 2**16, id="cosine-mean-exactly-0"),
])
@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # numpy's, on dividing by a zero mean
def test_windows_that_cannot_be_normalised_are_refused(cls, window, Nft):
    with pytest.raises(ValueError, match=UNUSABLE_WINDOW) as e:
        cls(Nft, window=window)
    assert entry_names(e)[-1] == f"avgspec.cwelcher.{cls.__name__}.__cinit__"


@pytest.mark.parametrize("cls", TYPES)
@pytest.mark.parametrize("window", [("general_cosine", [-0.5, 1.0]), ("general_gaussian", 1.0, 1e-3),
                                    ("exponential", None, 0.1)],
                         ids=["negative-mean", "one-sample", "narrow"])
def test_odd_but_usable_windows_are_accepted(cls, window):
    x = np.random.default_rng(3).standard_normal(4096).astype(
        np.float32 if cls is CWelcher32 else np.float64)
    assert np.isfinite(cls(256, window=window).psd(x)).all()


def test_window_from_a_rebound_signal_module_must_have_Nft_samples(monkeypatch):
    import avgspec.cwelcher

    class ShortWindows:
        @staticmethod
        def get_window(window, Nft):
            return np.ones(Nft - 1)

    monkeypatch.setattr(avgspec.cwelcher, "signal", ShortWindows)
    with pytest.raises(RuntimeError, match="^the window does not hold Nft samples$"):
        CWelcher(256)


@pytest.mark.parametrize("cls", TYPES)
def test_window_name_and_parameters_go_to_get_window_unchanged(cls, monkeypatch):
    import avgspec.cwelcher
    seen = []
    real = avgspec.cwelcher.signal

    class Recording:
        @staticmethod
        def get_window(window, Nft):
            seen.append((window, Nft))
            return real.get_window(window, Nft)

    monkeypatch.setattr(avgspec.cwelcher, "signal", Recording)
    cls(100, window=("tukey", 0.3))
    cls(rbw=2, rate=64)
    cls(64, window="box")
    assert seen == [(("tukey", 0.3), 100), ("hann", 32)]
    assert type(seen[0][1]) is int


# ---- properties ----------------------------------------------------------------------------

@pytest.mark.parametrize("cls", TYPES)
@pytest.mark.parametrize("name", ["Nft", "Nout", "Nstep", "Navg", "rate", "f", "is_complex", "other"])
def test_attributes_are_read_only(cls, name):
    w = cls(64)
    with pytest.raises(AttributeError):
        setattr(w, name, 5)


@pytest.mark.parametrize("cls", TYPES)
def test_f_of_a_zero_rate_is_a_float_division(cls):
    w = cls(64, rate=0)
    assert w.rate == 0.0
    with pytest.raises(ZeroDivisionError, match="^float division$") as e:
        w.f
    assert entry_names(e)[-1] == f"avgspec.cwelcher.{cls.__name__}.f.__get__"


def test_properties_are_plain_python_numbers():
    w = CWelcher(1024, rate=48000)
    assert [type(getattr(w, n)) for n in ("Nft", "Nout", "Nstep", "Navg")] == [int] * 4
    assert w.f[-1] == 24000.0 and len(w.f) == w.Nout


# ---- running out of memory -------------------------------------------------------------------

OUT_OF_MEMORY = """
    import resource, traceback
    import numpy
    from avgspec.cwelcher import CWelcher

    def mapped_bytes():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    def attempt(call):
        try:
            call()
            return "no error"
        except MemoryError as e:
            # std::bad_alloc's own text tells the engine's failure from numpy's
            return f"{e} {traceback.extract_tb(e.__traceback__)[-1].name}"

    # Made before the limit: the lazy cross buffers and the per-call scratch of the threaded
    # estimator are what cannot be had afterwards. None of this memory is ever touched.
    crossing = CWelcher(2**18, window="box", threads=16)
    threaded = CWelcher(2**18, window="box", threads=64)
    x = numpy.zeros(2**18)
    # one segment per worker: partial buffers are made only for workers that get segments
    every_worker = numpy.zeros(2**18 + 63 * 2**17)
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + (8 << 20), hard))
    print(attempt(lambda: CWelcher(2**30, window="box")))
    print(attempt(lambda: CWelcher(256, threads=2**31 - 1)))
    print(attempt(lambda: crossing.cross(x, x)))
    print(attempt(lambda: threaded.psd(every_worker)))
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(crossing.cross(x + 1, x + 1)[0][0], threaded.psd(x + 1)[0], threaded.Navg)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
def test_engine_out_of_memory_is_a_memory_error(tmp_path):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(OUT_OF_MEMORY)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "std::bad_alloc avgspec.cwelcher.CWelcher.__cinit__",
        "std::bad_alloc avgspec.cwelcher.CWelcher.__cinit__",
        "std::bad_alloc avgspec.cwelcher.CWelcher.cross",
        "std::bad_alloc avgspec.cwelcher.CWelcher.psd",
        "262144.0 262144.0 1",
    ]
