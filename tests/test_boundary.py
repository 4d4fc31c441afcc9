"""What every entry point of avgspec.cwelcher does at the line between Python and the engine.

Argument matching and its messages, integer conversion (seen through ``threads``, ``Nft`` and
``step``), typed views with their format check (seen through ``psd``, ``cross`` and the
constructor's window), traceback entries and the translation of C++ exceptions.
"""

import ctypes
import math
import shutil
import struct
import subprocess
import sys
import sysconfig
import traceback
import warnings
from pathlib import Path

import numpy as np
import pytest

import avgspec.cwelcher as cw
from avgspec.cwelcher import CWelcher, CWelcher32

SOURCES = Path(__file__).resolve().parent.parent / "src" / "avgspec" / "cwelcher"
LONG_DOUBLE = ctypes.sizeof(ctypes.c_longdouble)


def raised(call):
    """The exception a call raises (it must raise one)."""
    with pytest.raises(BaseException) as info:
        call()
    return info.value


def module_entries(exc):
    """Names of the traceback entries the extension added."""
    return [e.name for e in traceback.extract_tb(exc.__traceback__)
            if e.name.startswith("avgspec.cwelcher")]


def box(Nft=8, cls=CWelcher, **kw):
    return cls(Nft, window="box", **kw)


def assert_box_psd(est, Nft, dtype):
    """est must compute the unwindowed PSD: a few lines of numpy are the oracle."""
    x = np.random.default_rng(5).standard_normal(3 * Nft).astype(dtype)
    segs = np.stack([x[k:k + Nft] for k in range(0, len(x) - Nft + 1, est.Nstep)]).astype(float)
    want = (np.abs(np.fft.rfft(segs, axis=1)) ** 2).mean(axis=0) * 2 / Nft
    want[0] /= 2
    tol = 1e-12 if dtype == np.float64 else 1e-4
    np.testing.assert_allclose(est.psd(x), want, rtol=tol, atol=tol * want.max())


class PyBuffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p),
                ("len", ctypes.c_ssize_t), ("itemsize", ctypes.c_ssize_t),
                ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)),
                ("suboffsets", ctypes.POINTER(ctypes.c_ssize_t)),
                ("internal", ctypes.c_void_p)]


def buffer_request_error(obj):
    """What the exporter itself says when asked for the buffer a typed view asks for."""
    get = ctypes.pythonapi.PyObject_GetBuffer
    get.restype = ctypes.c_int
    get.argtypes = [ctypes.py_object, ctypes.POINTER(PyBuffer), ctypes.c_int]
    flags = 0x1 | 0x4 | 0x38  # writable, with format, C-contiguous
    return raised(lambda: get(obj, ctypes.byref(PyBuffer()), flags))


# ---- argument matching -----------------------------------------------------------------------

x8 = np.ones(8)

CONSTRUCTOR_REFUSALS = [
    pytest.param((1, 2, 3, 4, 5, 6, 7, 8), {},
                 "__cinit__() takes at most 7 positional arguments (8 given)", id="8-positional"),
    pytest.param((512,), {"Nft": 256},
                 "__cinit__() got multiple values for keyword argument 'Nft'", id="Nft-twice"),
    pytest.param((512, None, 1), {"rate": 2},
                 "__cinit__() got multiple values for keyword argument 'rate'", id="rate-twice"),
    pytest.param((), {"nft": 256},
                 "__cinit__() got an unexpected keyword argument 'nft'", id="nft-lower-case"),
    pytest.param((256,), {"window": "box", "overlap": 0.5},
                 "__cinit__() got an unexpected keyword argument 'overlap'", id="unknown-keyword"),
    # the dict's own order decides which key is reported
    pytest.param((256,), {"zz": 1, "Nft": 3},
                 "__cinit__() got an unexpected keyword argument 'zz'", id="first-key-decides"),
    pytest.param((256,), {"Nft": 3, "zz": 1},
                 "__cinit__() got multiple values for keyword argument 'Nft'", id="first-key-decides-2"),
]


@pytest.mark.parametrize("args, kwargs, message", CONSTRUCTOR_REFUSALS)
@pytest.mark.parametrize("cls", [CWelcher, CWelcher32])
def test_constructor_argument_refusals(cls, args, kwargs, message):
    exc = raised(lambda: cls(*args, **kwargs))
    assert type(exc) is TypeError
    assert str(exc) == message
    assert module_entries(exc) == [f"avgspec.cwelcher.{cls.__name__}.__cinit__"]


@pytest.mark.parametrize("args, kwargs, Nft, Nstep, rate", [
    pytest.param((256, None, 2.0, "box", 0.25, 1, np.float64), {}, 256, 64, 2.0, id="7-positional"),
    pytest.param((), {"Nft": 256, "window": "box"}, 256, 128, 1.0, id="keywords"),
    pytest.param((256,), {"step": 1, "window": "box", "rate": 8}, 256, 256, 8.0, id="mixed"),
    pytest.param((None, 10, 1000), {"window": "box"}, 100, 50, 1000.0, id="rbw-positional"),
    # keys equal in text to the parameter names but distinct objects are found too
    pytest.param((), {"".join(["N", "ft"]): 64, "".join(["st", "ep"]): 0.75, "window": "box"},
                 64, 48, 1.0, id="non-interned-keys"),
])
def test_constructor_arguments_fill_parameters(args, kwargs, Nft, Nstep, rate):
    est = CWelcher(*args, **kwargs)
    assert (est.Nft, est.Nstep, est.rate) == (Nft, Nstep, rate)


CROSS_REFUSALS = [
    pytest.param((x8,), {}, "cross() takes exactly 2 positional arguments (1 given)", id="X"),
    pytest.param((), {"X": x8}, "cross() takes exactly 2 positional arguments (1 given)", id="X-kw"),
    pytest.param((x8,), {"X": x8}, "cross() takes exactly 2 positional arguments (1 given)",
                 id="X-twice"),
    pytest.param((), {"Y": x8}, "cross() takes exactly 2 positional arguments (0 given)", id="Y-kw"),
    pytest.param((), {}, "cross() takes exactly 2 positional arguments (0 given)", id="none"),
    pytest.param((x8, x8, x8), {}, "cross() takes exactly 2 positional arguments (3 given)",
                 id="three"),
    # a missing parameter is reported before a key that names none
    pytest.param((x8,), {"y": x8}, "cross() takes exactly 2 positional arguments (1 given)",
                 id="y-lower-case"),
    pytest.param((x8, x8), {"X": x8},
                 "cross() got multiple values for keyword argument 'X'", id="X-positional-and-kw"),
    pytest.param((), {"X": x8, "Y": x8, "Z": x8},
                 "cross() got an unexpected keyword argument 'Z'", id="Z"),
]


@pytest.mark.parametrize("args, kwargs, message", CROSS_REFUSALS)
def test_cross_argument_refusals(args, kwargs, message):
    exc = raised(lambda: box().cross(*args, **kwargs))
    assert type(exc) is TypeError
    assert str(exc) == message
    assert module_entries(exc) == ["avgspec.cwelcher.CWelcher.cross"]


def test_cross_by_keyword_equals_by_position():
    rng = np.random.default_rng(1)
    x, y = rng.standard_normal(64), rng.standard_normal(64)
    est = box(16)
    for a, b in zip(est.cross(x, y), est.cross(Y=y, X=x)):
        np.testing.assert_array_equal(a, b)


def python_call(callable_, args, kwargs):
    """PyObject_Call, which unlike Python syntax lets keys of any type through."""
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object] * 3
    return call(callable_, args, kwargs)


@pytest.mark.parametrize("target, args, message", [
    pytest.param(lambda: CWelcher, (256,), "__cinit__() keywords must be strings", id="cinit"),
    pytest.param(lambda: box().cross, (x8, x8), "cross() keywords must be strings", id="cross"),
])
def test_keywords_must_be_strings(target, args, message):
    exc = raised(lambda: python_call(target(), args, {1: 2}))
    assert type(exc) is TypeError
    assert str(exc) == message


@pytest.mark.parametrize("args, kwargs", [((x8, x8), {}), ((), {"X": x8}), ((), {})])
def test_psd_takes_one_positional_argument(args, kwargs):
    # the interpreter's own check of a one-argument method
    with pytest.raises(TypeError, match="psd"):
        box().psd(*args, **kwargs)


# ---- integer conversion ----------------------------------------------------------------------

class IntOnly:
    """Compares above 1 and converts through __int__ only."""

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return False

    def __gt__(self, other):
        return True

    def __int__(self):
        return self.value


class IndexOnly:
    """Compares above 1 and has __index__ but no __int__."""

    def __eq__(self, other):
        return False

    def __gt__(self, other):
        return True

    def __index__(self):
        return 2


class MyInt(int):
    pass


class OwnInt(int):
    """An int whose __int__ disagrees with its value: ints convert directly, without it."""

    def __int__(self):
        return 2


SUBCLASS_WARNING = (
    "__int__ returned non-int (type MyInt).  The ability to return an instance of a strict "
    "subclass of int is deprecated, and may be removed in a future version of Python.")

THREADS_REFUSALS = [
    pytest.param(2 ** 31, OverflowError, None, id="2**31"),
    pytest.param(2 ** 64, OverflowError, None, id="2**64"),
    pytest.param(2.0 ** 31, OverflowError, None, id="float-2**31"),
    pytest.param(np.int64(2 ** 40), OverflowError, None, id="numpy-int64"),
    pytest.param(IndexOnly(), TypeError, "an integer is required", id="index-only"),
    pytest.param(IntOnly(2.5), TypeError, "__int__ returned non-int (type float)", id="int-float"),
    pytest.param(IntOnly("2"), TypeError, "__int__ returned non-int (type str)", id="int-str"),
    pytest.param(IntOnly(2 ** 33), OverflowError, None, id="int-too-big"),
    pytest.param(OwnInt(2 ** 40), OverflowError, None, id="int-subclass-directly"),
]


@pytest.mark.parametrize("threads, error, message", THREADS_REFUSALS)
def test_threads_conversion_refusals(threads, error, message):
    exc = raised(lambda: CWelcher(64, threads=threads))
    assert type(exc) is error
    if message is not None:
        assert str(exc) == message
    assert module_entries(exc) == ["avgspec.cwelcher.CWelcher.__cinit__"]


@pytest.mark.parametrize("threads", [
    pytest.param(2.7, id="float-truncates"),
    pytest.param(np.float32(3.9), id="numpy-float"),
    pytest.param(IntOnly(3), id="__int__"),
    pytest.param(3, id="int"),
])
def test_threads_conversions_accepted(threads):
    # the threaded estimator gives the single-threaded numbers, the oracle checks both
    assert_box_psd(box(64, threads=threads), 64, np.float64)


def test_int_subclass_from_int_warns_and_is_used():
    with pytest.warns(DeprecationWarning) as record:
        est = box(64, threads=IntOnly(MyInt(3)))
    assert [str(w.message) for w in record] == [SUBCLASS_WARNING]
    assert_box_psd(est, 64, np.float64)


def test_int_subclass_warning_as_error_fails_construction():
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        exc = raised(lambda: box(64, threads=IntOnly(MyInt(3))))
    assert type(exc) is DeprecationWarning
    assert str(exc) == SUBCLASS_WARNING


@pytest.mark.parametrize("kwargs, error, message", [
    pytest.param({"Nft": -8}, OverflowError, "can't convert negative value to uint64_t", id="Nft"),
    pytest.param({"Nft": -8.5}, OverflowError, "can't convert negative value to uint64_t",
                 id="Nft-float"),
    pytest.param({"Nft": -(2 ** 70)}, OverflowError, "can't convert negative value to uint64_t",
                 id="Nft-very-negative"),
    pytest.param({"Nft": 64, "step": -0.5}, OverflowError,
                 "can't convert negative value to uint64_t", id="Nstep"),
    pytest.param({"Nft": 2 ** 64}, OverflowError, None, id="Nft-2**64"),
    pytest.param({"Nft": 2 ** 100}, OverflowError, None, id="Nft-2**100"),
])
def test_unsigned_conversion_refusals(kwargs, error, message):
    exc = raised(lambda: CWelcher(window="box", **kwargs))
    assert type(exc) is error
    if message is not None:
        assert str(exc) == message


@pytest.mark.parametrize("Nft", [2 ** 63, 2 ** 64 - 1])
def test_unsigned_conversion_above_signed_range(Nft):
    # converts as an unsigned 64-bit count; then the estimator refuses the length itself
    exc = raised(lambda: CWelcher(Nft, window="box"))
    assert (type(exc), str(exc)) == (RuntimeError, "Nft must be between 1 and 2147483647")


# ---- typed views of numpy arrays -------------------------------------------------------------

N = 64


def readonly(dtype):
    a = np.zeros(N, dtype)
    a.flags.writeable = False
    return a


PSD_VIEW_REFUSALS = [
    # (estimator type, input, message)
    pytest.param(CWelcher, np.zeros(N, np.float32),
                 "Buffer dtype mismatch, expected 'double' but got 'float'", id="f4-to-64"),
    pytest.param(CWelcher32, np.zeros(N, np.float64),
                 "Buffer dtype mismatch, expected 'float' but got 'double'", id="f8-to-32"),
    pytest.param(CWelcher, np.zeros(N, np.complex128),
                 "Buffer dtype mismatch, expected 'double' but got 'complex double'", id="c16"),
    pytest.param(CWelcher32, np.zeros(N, np.complex64),
                 "Buffer dtype mismatch, expected 'float' but got 'complex float'", id="c8"),
    pytest.param(CWelcher, np.zeros(N, np.float16),
                 "Does not understand character buffer dtype format string ('e')", id="f2"),
    pytest.param(CWelcher, np.zeros(N, bool),
                 "Buffer dtype mismatch, expected 'double' but got 'bool'", id="bool"),
    pytest.param(CWelcher, np.zeros(N, np.int8),
                 "Buffer dtype mismatch, expected 'double' but got 'signed char'", id="i1"),
    pytest.param(CWelcher, np.zeros(N, np.uint8),
                 "Buffer dtype mismatch, expected 'double' but got 'unsigned char'", id="u1"),
    pytest.param(CWelcher, np.zeros(N, np.int16),
                 "Buffer dtype mismatch, expected 'double' but got 'short'", id="i2"),
    pytest.param(CWelcher32, np.zeros(N, np.uint16),
                 "Buffer dtype mismatch, expected 'float' but got 'unsigned short'", id="u2"),
    pytest.param(CWelcher32, np.zeros(N, np.intc),
                 "Buffer dtype mismatch, expected 'float' but got 'int'", id="intc"),
    pytest.param(CWelcher, np.zeros(N, np.uintc),
                 "Buffer dtype mismatch, expected 'double' but got 'unsigned int'", id="uintc"),
    pytest.param(CWelcher, np.zeros(N, np.longlong),
                 "Buffer dtype mismatch, expected 'double' but got 'long long'", id="longlong"),
    pytest.param(CWelcher, np.zeros(N, object),
                 "Buffer dtype mismatch, expected 'double' but got Python object", id="object"),
    pytest.param(CWelcher, np.zeros(N, "S8"),
                 "Buffer dtype mismatch, expected 'double' but got a string", id="bytes"),
    pytest.param(CWelcher, np.zeros(N, [("a", "f8")]),
                 "Buffer dtype mismatch, expected 'double' but got a struct", id="struct"),
    pytest.param(CWelcher, np.zeros(N, ">f8"),
                 "Big-endian buffer not supported on little-endian compiler", id="big-endian"),
    pytest.param(CWelcher, np.zeros(N, [("a", ">f8")]),
                 "Big-endian buffer not supported on little-endian compiler",
                 id="big-endian-member"),
    pytest.param(CWelcher, np.zeros((N, 2)),
                 "Buffer has wrong number of dimensions (expected 1, got 2)", id="2-D"),
    pytest.param(CWelcher32, np.zeros((N, 2, 2), np.float32),
                 "Buffer has wrong number of dimensions (expected 1, got 3)", id="3-D"),
    pytest.param(CWelcher, np.zeros(N, np.longdouble),
                 "Buffer dtype mismatch, expected 'double' but got 'long double'", id="longdouble",
                 marks=pytest.mark.skipif(LONG_DOUBLE == 8, reason="long double is double")),
    pytest.param(CWelcher, np.zeros(N, np.clongdouble),
                 "Buffer dtype mismatch, expected 'double' but got 'complex long double'",
                 id="clongdouble"),
]


@pytest.mark.parametrize("cls, x, message", PSD_VIEW_REFUSALS)
def test_psd_view_refusals(cls, x, message):
    exc = raised(lambda: box(N // 2, cls).psd(x))
    assert type(exc) is ValueError
    assert str(exc) == message
    assert module_entries(exc) == [f"avgspec.cwelcher.{cls.__name__}.psd"]


@pytest.mark.parametrize("cls, dtype", [(CWelcher, np.float64), (CWelcher32, np.float32)])
def test_read_only_array_fails_with_numpys_own_error(cls, dtype):
    a = readonly(dtype)
    want = buffer_request_error(a)
    exc = raised(lambda: box(N // 2, cls).psd(a))
    assert (type(exc), str(exc)) == (type(want), str(want))
    assert module_entries(exc) == [f"avgspec.cwelcher.{cls.__name__}.psd"]


def test_exporter_refusal_passes_unchanged():
    a = np.zeros(N, "M8[s]")  # numpy exports no buffer of datetimes
    want = buffer_request_error(a)
    exc = raised(lambda: box(N // 2).psd(a))
    assert (type(exc), str(exc)) == (type(want), str(want))


@pytest.mark.parametrize("x, y, message", [
    pytest.param(np.zeros(N, np.float32), np.zeros(N, np.float32),
                 "Buffer dtype mismatch, expected 'double' but got 'float'", id="both-f4"),
    pytest.param(np.zeros((N, 2)), np.zeros((N, 2)),
                 "Buffer has wrong number of dimensions (expected 1, got 2)", id="2-D"),
    pytest.param(np.zeros(N), readonly(np.float64), None, id="Y-read-only"),
])
def test_cross_view_refusals(x, y, message):
    exc = raised(lambda: box(N // 2).cross(x, y))
    if message is None:
        want = buffer_request_error(y)
        assert (type(exc), str(exc)) == (type(want), str(want))
    else:
        assert (type(exc), str(exc)) == (ValueError, message)
    assert module_entries(exc) == ["avgspec.cwelcher.CWelcher.cross"]


def test_views_release_their_arrays():
    # a view still held keeps a reference to its array, on success and on failure alike
    x = np.random.default_rng(2).standard_normal(4 * N)
    y = readonly(np.float64)
    est = box(N)
    before = sys.getrefcount(x)
    est.psd(x)
    est.cross(x, x)
    raised(lambda: est.cross(x, y))  # X is viewed, then Y is refused
    assert sys.getrefcount(x) == before


# ---- the format check, on buffers numpy does not make ------------------------------------------

class Exported:
    """A writable, C-contiguous memoryview with any format string and item size, over memory
    filled with `fill` (bytes repeated per item)."""

    def __init__(self, fmt, itemsize, shape, fill=b""):
        n = math.prod(shape)
        self.memory = ctypes.create_string_buffer(fill.ljust(itemsize, b"\0")[:itemsize] * n
                                                  or b"\0")
        self.format = ctypes.create_string_buffer(fmt.encode("latin-1"))
        self.shape = (ctypes.c_ssize_t * max(len(shape), 1))(*shape)
        strides = [itemsize * math.prod(shape[k + 1:]) for k in range(len(shape))]
        self.strides = (ctypes.c_ssize_t * max(len(shape), 1))(*strides)
        info = PyBuffer(buf=ctypes.addressof(self.memory), obj=None, len=n * itemsize,
                        itemsize=itemsize, readonly=0, ndim=len(shape),
                        format=ctypes.addressof(self.format), shape=self.shape,
                        strides=self.strides, suboffsets=None)
        make = ctypes.pythonapi.PyMemoryView_FromBuffer
        make.restype = ctypes.py_object
        make.argtypes = [ctypes.POINTER(PyBuffer)]
        self.view = make(ctypes.byref(info))


class Window:
    """What a replaced signal.get_window hands back: numpy.mean and the division by it give
    `payload`, which then goes to the typed view unchanged."""

    def __init__(self, payload):
        self.payload = payload

    def mean(self, *args, **kwargs):
        return 1.0

    def __truediv__(self, other):
        return self

    def astype(self, dtype):
        return self.payload


class Window64(Window):
    def __truediv__(self, other):
        return self.payload


class FakeSignal:
    def __init__(self, payload, single):
        self.payload = payload
        self.single = single

    def get_window(self, window, Nft):
        return (Window if self.single else Window64)(self.payload)


ONE64 = struct.pack("<d", 1.0)
ONE32 = struct.pack("<f", 1.0)

# (format, item size, message or None when the view is accepted); Nft items each
REAL_FORMATS = [
    ("d", 8, None), ("@d", 8, None), ("<d", 8, None), ("=d", 8, None), ("^d", 8, None),
    (" d\n", 8, None), ("1d", 8, None), ("(1)d", 8, None), ("0fd", 8, None), ("d:x:", 8, None),
    ("<(1,1)1d", 8, None),
    ("f", 4, "Buffer dtype mismatch, expected 'double' but got 'float'"),
    ("<f", 4, "Buffer dtype mismatch, expected 'double' but got 'float'"),
    ("Zd", 16, "Buffer dtype mismatch, expected 'double' but got 'complex double'"),
    ("q", 8, "Buffer dtype mismatch, expected 'double' but got 'long long'"),
    ("Q", 8, "Buffer dtype mismatch, expected 'double' but got 'unsigned long long'"),
    ("l", 8, "Buffer dtype mismatch, expected 'double' but got 'long'"),
    ("L", 8, "Buffer dtype mismatch, expected 'double' but got 'unsigned long'"),
    ("c", 1, "Buffer dtype mismatch, expected 'double' but got 'char'"),
    ("P", 8, "Buffer dtype mismatch, expected 'double' but got a pointer"),
    ("8s", 8, "Buffer dtype mismatch, expected 'double' but got a string"),
    ("8p", 8, "Buffer dtype mismatch, expected 'double' but got a string"),
    ("O", 8, "Buffer dtype mismatch, expected 'double' but got Python object"),
    ("T{d:a:}", 8, "Buffer dtype mismatch, expected 'double' but got a struct"),
    ("T{}", 8, "Buffer dtype mismatch, expected 'double' but got a struct"),
    ("", 8, "Buffer dtype mismatch, expected 'double' but got end"),
    ("0d", 8, "Buffer dtype mismatch, expected 'double' but got end"),
    ("x", 8, "Buffer dtype mismatch, expected 'double' but got end"),
    ("dd", 16, "Buffer dtype mismatch, expected end but got 'double'"),
    ("2d", 16, "Buffer dtype mismatch, expected end but got 'double'"),
    ("(2)d", 16, "Buffer dtype mismatch, expected end but got 'double'"),
    ("d f", 12, "Buffer dtype mismatch, expected end but got 'float'"),
    ("dT{d}", 16, "Buffer dtype mismatch, expected end but got a struct"),
    (">d", 8, "Big-endian buffer not supported on little-endian compiler"),
    ("!d", 8, "Big-endian buffer not supported on little-endian compiler"),
    ("d>", 8, "Big-endian buffer not supported on little-endian compiler"),
    ("<g", 16, "Python does not define a standard format string size for long double ('g').."),
    ("=Zg", 32, "Python does not define a standard format string size for long double ('g').."),
    ("e", 2, "Does not understand character buffer dtype format string ('e')"),
    ("n", 8, "Does not understand character buffer dtype format string ('n')"),
    ("d}", 8, "Does not understand character buffer dtype format string ('}')"),
    ("d e", 8, "Does not understand character buffer dtype format string ('e')"),
    ("Zq", 16, "Unexpected format string character: 'Z'"),
    ("Z", 16, "Unexpected format string character: 'Z'"),
    ("T{d", 8, "Unexpected end of buffer dtype format string, expected '}'"),
    ("T{" * 64 + "d" + "}" * 64, 8, "Buffer dtype mismatch, expected 'double' but got a struct"),
    ("T{" * 65 + "d" + "}" * 65, 8, "Buffer format nests structs more than 64 deep"),
    ("T{e}", 8, "Does not understand character buffer dtype format string ('e')"),
    ("Td", 8, "Expected '{' after 'T' in buffer dtype format string, got 'd'"),
    ("T", 8, "Unexpected end of buffer dtype format string, expected '{'"),
    ("d:a", 8, "Unexpected end of buffer dtype format string, expected ':'"),
    ("(2", 16, "Unexpected end of buffer dtype format string, expected ')'"),
    ("(x)d", 8, "Expected a number in sub-array shape of buffer dtype format string, got 'x'"),
    ("()d", 8, "Expected a number in sub-array shape of buffer dtype format string, got ')'"),
    ("(2;1)d", 16, "Expected ',' or ')' in sub-array shape of buffer dtype format string, got ';'"),
    # the format is fine, the item size is not
    ("dx", 9, "Item size of buffer (9 bytes) does not match size of 'double' (8 bytes)"),
    ("d", 4, "Item size of buffer (4 bytes) does not match size of 'double' (8 bytes)"),
    ("d", 1, "Item size of buffer (1 byte) does not match size of 'double' (8 bytes)"),
] + [
    ("g", LONG_DOUBLE, None) if LONG_DOUBLE == 8 else
    ("g", LONG_DOUBLE, "Buffer dtype mismatch, expected 'double' but got 'long double'"),
]

FLOAT_FORMATS = [
    ("f", 4, None), ("<f", 4, None), ("=1f", 4, None),
    ("d", 8, "Buffer dtype mismatch, expected 'float' but got 'double'"),
    ("Zf", 8, "Buffer dtype mismatch, expected 'float' but got 'complex float'"),
    ("i", 4, "Buffer dtype mismatch, expected 'float' but got 'int'"),
    ("I", 4, "Buffer dtype mismatch, expected 'float' but got 'unsigned int'"),
    ("f", 8, "Item size of buffer (8 bytes) does not match size of 'float' (4 bytes)"),
]


def window_case(cls, fmt, itemsize, message):
    return pytest.param(cls, fmt, itemsize, message, id=f"{cls.__name__}-{fmt!r:.32}-{itemsize}")


@pytest.mark.parametrize("cls, fmt, itemsize, message",
                         [window_case(CWelcher, *c) for c in REAL_FORMATS]
                         + [window_case(CWelcher32, *c) for c in FLOAT_FORMATS])
def test_format_check_on_window(monkeypatch, cls, fmt, itemsize, message):
    Nft = 16
    one = ONE64 if cls is CWelcher else ONE32
    buffer = Exported(fmt, itemsize, (Nft,), fill=one)
    monkeypatch.setattr(cw, "signal", FakeSignal(buffer.view, cls is CWelcher32))
    if message is None:
        # a window of ones is no window: the view must have handed over our memory
        assert_box_psd(cls(Nft, window="mine"), Nft, np.float64 if cls is CWelcher else np.float32)
    else:
        exc = raised(lambda: cls(Nft, window="mine"))
        assert (type(exc), str(exc)) == (ValueError, message)
        assert module_entries(exc) == [f"avgspec.cwelcher.{cls.__name__}.__cinit__"]


@pytest.mark.parametrize("shape, message", [
    pytest.param((), "Buffer has wrong number of dimensions (expected 1, got 0)", id="0-D"),
    pytest.param((4, 4), "Buffer has wrong number of dimensions (expected 1, got 2)", id="2-D"),
])
def test_window_dimensions(monkeypatch, shape, message):
    # the dimension check comes before the format check: 'e' is never looked at
    monkeypatch.setattr(cw, "signal", FakeSignal(Exported("e", 2, shape).view, False))
    exc = raised(lambda: CWelcher(16, window="mine"))
    assert (type(exc), str(exc)) == (ValueError, message)


@pytest.mark.parametrize("payload", [
    pytest.param(lambda: None, id="None"),
    pytest.param(lambda: Exported("d", 8, (0,)), id="no-items"),
])
def test_empty_window_has_no_first_item(monkeypatch, payload):
    held = payload()
    view = held.view if held is not None else None
    monkeypatch.setattr(cw, "signal", FakeSignal(view, False))
    exc = raised(lambda: CWelcher(16, window="mine"))
    assert (type(exc), str(exc)) == (IndexError, "Out of bounds on buffer access (axis 0)")
    assert module_entries(exc) == ["avgspec.cwelcher.CWelcher.__cinit__"]


class ComplexZeros:
    """Stands in for numpy in the module namespace; numpy.zeros of the complex type gives a
    replaced buffer, everything else is numpy's."""

    def __init__(self, make):
        self.make = make

    def __getattr__(self, name):
        return getattr(np, name)

    def zeros(self, n, dtype):
        if np.dtype(dtype).kind == "c":
            self.held = self.make(n)
            return self.held.view
        return np.zeros(n, dtype)


@pytest.mark.parametrize("cls, fmt, itemsize, message", [
    pytest.param(CWelcher, "Zd", 16, None, id="Zd"),
    pytest.param(CWelcher, "<Zd", 16, None, id="<Zd"),
    pytest.param(CWelcher32, "Zf", 8, None, id="Zf"),
    pytest.param(CWelcher, "Zf", 8,
                 "Buffer dtype mismatch, expected 'double complex' but got 'complex float'",
                 id="Zf-to-64"),
    pytest.param(CWelcher32, "Zd", 16,
                 "Buffer dtype mismatch, expected 'float complex' but got 'complex double'",
                 id="Zd-to-32"),
    pytest.param(CWelcher, "d", 8,
                 "Buffer dtype mismatch, expected 'double complex' but got 'double'", id="d"),
    pytest.param(CWelcher, "Zd", 8,
                 "Item size of buffer (8 bytes) does not match size of 'double complex' (16 bytes)",
                 id="Zd-item-size"),
])
def test_format_check_on_complex_output(monkeypatch, cls, fmt, itemsize, message):
    dtype = np.float64 if cls is CWelcher else np.float32
    rng = np.random.default_rng(3)
    x, y = rng.standard_normal(64).astype(dtype), rng.standard_normal(64).astype(dtype)
    want = box(16, cls).cross(x, y)[2]
    fake = ComplexZeros(lambda n: Exported(fmt, itemsize, (n,)))
    monkeypatch.setattr(cw, "numpy", fake)
    est = box(16, cls)
    if message is None:
        est.cross(x, y)
        got = np.frombuffer(fake.held.memory.raw[:want.nbytes], want.dtype)
        np.testing.assert_array_equal(got, want)
    else:
        exc = raised(lambda: est.cross(x, y))
        assert (type(exc), str(exc)) == (ValueError, message)
        assert module_entries(exc) == [f"avgspec.cwelcher.{cls.__name__}.cross"]


# ---- module-global lookup ----------------------------------------------------------------------

def test_globals_fall_back_to_builtins_then_name_error(monkeypatch):
    import builtins
    monkeypatch.delattr(cw, "signal")
    exc = raised(lambda: CWelcher(16))
    assert (type(exc), str(exc)) == (NameError, "name 'signal' is not defined")
    monkeypatch.setattr(builtins, "signal", FakeSignal(None, False), raising=False)
    exc = raised(lambda: CWelcher(16))  # found in builtins: its window is empty
    assert type(exc) is IndexError


# ---- traceback entries -------------------------------------------------------------------------

def zero_rate_f(cls):
    return cls(16, rate=0, window="box").f


@pytest.mark.parametrize("cls", [CWelcher, CWelcher32])
@pytest.mark.parametrize("call, entry", [
    pytest.param(lambda cls: cls(Nft=-1), "__cinit__", id="cinit"),
    pytest.param(lambda cls: cls(16, window="box").psd([1.0]), "psd", id="psd"),
    pytest.param(lambda cls: cls(16, window="box").cross([1.0], [1.0, 2.0]), "cross", id="cross"),
    pytest.param(zero_rate_f, "f.__get__", id="f"),
    pytest.param(lambda cls: cls(16).__reduce__(), "__reduce__", id="reduce"),
])
def test_one_traceback_entry_per_failing_entry_point(cls, call, entry):
    exc = raised(lambda: call(cls))
    entries = [e for e in traceback.extract_tb(exc.__traceback__)
               if e.name.startswith("avgspec.cwelcher")]
    assert [e.name for e in entries] == [f"avgspec.cwelcher.{cls.__name__}.{entry}"]
    assert entries[0].filename.endswith(".cpp") and entries[0].lineno > 0
    # the entry is a frame in the module's namespace
    tb = exc.__traceback__
    while tb.tb_next:
        tb = tb.tb_next
    assert tb.tb_frame.f_globals is vars(cw)


# ---- the exception boundary, through a small library of its own ----------------------------

@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    compiler = sysconfig.get_config_var("CXX")
    compiler = compiler.split()[0] if compiler else None
    if not compiler or not shutil.which(compiler):
        compiler = shutil.which("c++") or shutil.which("g++")
    if not compiler or not (SOURCES / "errors.cpp").exists():
        pytest.skip("needs a C++ compiler and the extension's sources")
    out = tmp_path_factory.mktemp("probe") / "boundary_probe.so"
    subprocess.run([compiler, "-std=c++17", "-O1", "-shared", "-fPIC",
                    "-I", sysconfig.get_paths()["include"], "-I", str(SOURCES),
                    *(str(SOURCES / f) for f in ("errors.cpp", "typed_view.cpp", "format_check.cpp")),
                    str(Path(__file__).parent / "boundary_probe.cpp"),
                    "-o", str(out)], check=True, capture_output=True)
    lib = ctypes.PyDLL(str(out))
    for name, args in [("probe_engine_call", [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]),
                       ("probe_engine_call_without_gil", [ctypes.c_char_p, ctypes.c_char_p]),
                       ("probe_traceback", [ctypes.py_object, ctypes.c_char_p, ctypes.c_int,
                                            ctypes.c_char_p]),
                       ("probe_view", [ctypes.c_ssize_t, ctypes.c_ssize_t, ctypes.c_int,
                                       ctypes.c_ssize_t, ctypes.c_int])]:
        getattr(lib, name).restype = ctypes.py_object
        getattr(lib, name).argtypes = args
    lib.probe_outstanding.restype = ctypes.c_int
    return lib


TRANSLATIONS = [
    # (C++ exception thrown, Python exception, its message: None for the library's own what())
    ("bad_alloc", MemoryError, None),
    ("bad_cast", TypeError, None),
    ("bad_typeid", TypeError, None),
    ("domain_error", ValueError, "what text"),
    ("invalid_argument", ValueError, "what text"),
    ("ios_base::failure", OSError, None),
    ("out_of_range", IndexError, "what text"),
    ("length_error", RuntimeError, "what text"),
    ("overflow_error", OverflowError, "what text"),
    ("range_error", ArithmeticError, "what text"),
    ("underflow_error", ArithmeticError, "what text"),
    ("runtime_error", RuntimeError, "what text"),
    ("int", RuntimeError, "Unknown exception"),
    ("struct", RuntimeError, "Unknown exception"),
]


@pytest.mark.parametrize("kind, error, message", TRANSLATIONS)
def test_engine_exception_table(probe, kind, error, message):
    for call in (lambda: probe.probe_engine_call(kind.encode(), b"what text", 0),
                 lambda: probe.probe_engine_call_without_gil(kind.encode(), b"what text")):
        exc = raised(call)
        assert type(exc) is error
        if message is None:
            # the standard library's own what(): its name, or the text with its error code
            assert kind.split("::")[0] in str(exc) or str(exc).startswith("what text")
        else:
            assert str(exc) == message


def test_pending_python_exception_stays(probe):
    exc = raised(lambda: probe.probe_engine_call(b"bad_alloc", b"", 1))
    assert type(exc) is KeyError and exc.args == ("pending",)


@pytest.mark.parametrize("function, line, file", [
    ("avgspec.cwelcher.CWelcher.psd", 123, "avgspec/cwelcher/welcher_type.cpp"),
    ("init avgspec.cwelcher", 1, "module.cpp"),
    ("avgspec.cwelcher.CWelcher32.Nft.__get__", 40000, "x.cpp"),
])
def test_traceback_entry_shows_function_file_and_line(probe, function, line, file):
    namespace = {"__builtins__": __builtins__}
    exc = raised(lambda: probe.probe_traceback(namespace, function.encode(), line, file.encode()))
    assert (type(exc), str(exc)) == (ValueError, "probe")
    last = traceback.extract_tb(exc.__traceback__)[-1]
    assert (last.name, last.lineno, last.filename) == (function, line, file)
    tb = exc.__traceback__
    while tb.tb_next:
        tb = tb.tb_next
    assert tb.tb_lineno == line and tb.tb_frame.f_globals is namespace


NOT_CONTIGUOUS = "Buffer and memoryview are not contiguous in the same dimension."


@pytest.mark.parametrize("items, stride, suboffset, message", [
    # (items, stride or None, sub-offset or None, message or None when accepted)
    pytest.param(4, 8, None, None, id="contiguous"),
    pytest.param(4, None, None, None, id="no-strides"),
    pytest.param(4, 16, None, NOT_CONTIGUOUS, id="stride-16"),
    pytest.param(4, -8, None, NOT_CONTIGUOUS, id="stride-negative"),
    pytest.param(1, 16, None, None, id="one-item-any-stride"),
    pytest.param(0, 16, 0, None, id="no-bytes-no-checks"),
    pytest.param(4, None, -1, "Buffer exposes suboffsets but no strides", id="suboffsets-only"),
    pytest.param(4, 8, 0, "Buffer not compatible with direct access in dimension 0.",
                 id="suboffset-0"),
    pytest.param(4, 8, -1, None, id="suboffset-negative"),
    pytest.param(4, 16, 0, NOT_CONTIGUOUS, id="stride-before-suboffset"),
])
def test_view_layout_checks(probe, items, stride, suboffset, message):
    # an exporter that ignores the C-contiguous request; every exported buffer is released
    call = lambda: probe.probe_view(items, stride or 0, stride is not None, suboffset or 0,
                                    suboffset is not None)
    if message is None:
        assert call() == items
    else:
        exc = raised(call)
        assert (type(exc), str(exc)) == (ValueError, message)
    assert probe.probe_outstanding() == 0


# ---- translation through the estimators themselves -----------------------------------------------

def test_out_of_memory_in_construction_is_memory_error(tmp_path):
    # under an address-space limit the engine's buffers for 2**30 samples cannot be had
    script = (
        "import os, resource, avgspec.cwelcher as cw\n"
        "used = int(open('/proc/self/statm').read().split()[0]) * os.sysconf('SC_PAGE_SIZE')\n"
        "resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 30), used + (1 << 30)))\n"
        "try:\n"
        "    cw.CWelcher(2**30, window='box')\n"
        "except MemoryError as e:\n"
        "    print('MemoryError')\n")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=300, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "MemoryError"
