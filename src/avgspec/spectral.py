"""Drop-in replacements for scipy.signal's periodogram, welch, csd and coherence.

Every public function is a thin layer over three internal steps, reused by the dask path and
the multichannel functions:

- `_resolve_plan`: scipy's arguments and the signal's length and dtypes -> a `SpectralPlan`
  (window, hop, transform length, detrending, sides, scale, frequencies, output dtype);
- `_accumulate`: plan + signal(s) with time on the last axis -> a `SpectralPartial` of unscaled
  sums and segment counts; partials of disjoint sets of segments add exactly;
- `_finish`: plan + partial -> the scaled spectra in scipy's dtype and shape.

Real input with detrend 'constant', 'linear' or False and average='mean' runs through the C++
kernels, block by block of whole segments so that Ctrl-C is seen between blocks; everything
else (a callable detrend, complex input, average='median') runs through numpy, block by block,
with the numbers of scipy.
"""

import functools
import math
import operator
import os
import warnings
from dataclasses import dataclass
from collections.abc import Iterator, Sequence
from typing import Any, Callable, Literal, Optional, Tuple, Union, cast, overload

import numpy as np
from numpy.typing import ArrayLike, DTypeLike, NDArray
from scipy import fft as sp_fft  # type: ignore[import-untyped]
from scipy import signal as sp_signal

from . import _kernels
from . import _lengths
from ._lengths import SlowLengthWarning as SlowLengthWarning  # for warnings.filterwarnings
from . import _running
from ._caller import caller_level
from . import planning as _planning
from . import stats as _stats

__all__ = ["periodogram", "welch", "csd", "coherence"]

# ---- fixed messages -----------------------------------------------------------------------
# Three texts keep scipy's opening words, which callers (and scipy's own tests) match.
MSG_WINDOW_SIZE = ("the size of the window must be the same size of the input on the "
                   "specified axis")
MSG_NPERSEG_POSITIVE = "Parameter nperseg={!r} must be a positive integer"
MSG_BROADCAST = "x and y cannot be broadcast together along the axes other than axis"
MSG_NPERSEG_LONG = ("nperseg={} is greater than signal length {}: nperseg is set to {}")
MSG_NPERSEG_INTEGER = "nperseg={!r} must be an integer"
MSG_NPERSEG_WINDOW = "nperseg={} differs from the window's length {}"
MSG_NFFT_SHORT = "nfft={} must not be less than nperseg={}"
MSG_NOVERLAP = "noverlap={} must be less than nperseg={}"
MSG_SCALING = "scaling={!r} must be 'density' or 'spectrum'"
MSG_AVERAGE = "average={!r} must be 'mean' or 'median'"
MSG_FS = "fs={!r} must be positive"
MSG_WINDOW_1D = "the window must be a non-empty one-dimensional array, not of shape {}"
MSG_WINDOW_FINITE = "the window must hold finite values only"
MSG_WINDOW_WEIGHT = "the window's sum of {} is zero or too small to divide by: the estimate is NaN"
MSG_WINDOW_COMPLEX = "a complex window needs a two-sided spectrum (return_onesided=False)"
MSG_WINDOW_LONG = "the window ({} values) is longer than the signal ({} samples)"
MSG_DETREND = "detrend={!r} must be 'constant', 'linear', False, None or a callable"
MSG_Y_COMPLEX = "complex y needs a two-sided spectrum (return_onesided=False) or complex x"
MSG_NAN_POLICY = "nan_policy={!r} must be 'propagate', 'omit' or 'raise'"
MSG_NAN_RAISE = "the input holds a non-finite value at index {}"
MSG_NO_SEGMENT = ("no whole segment of finite samples is left in {} of the {} signals "
                  "(nan_policy='omit')")
MSG_MEDIAN_ADD = "medians of disjoint sets of segments do not combine into a median"
MSG_WORKERS = "workers={!r} must be None, -1 or a positive integer"

# ---- types of the arguments and results ----------------------------------------------------
# A window by name (with its parameters as a tuple) or by its values.
Window = Union[str, Tuple[Any, ...], ArrayLike]
_Detrender = Callable[[NDArray[Any]], ArrayLike]
Detrend = Union[str, Literal[False], None, _Detrender]
# Segments averaged: an int for one signal, an array of the channels' shape for several.
Counts = Union[int, NDArray[np.int64]]
# float64, or float32 for float32 input
Real = NDArray[np.floating[Any]]
# complex128 or complex64; real where scipy gives real values (csd(x, x))
Cross = NDArray[np.inexact[Any]]
Freqs = NDArray[np.float64]
# The results' dtypes follow the input's, as scipy's do (the samples are promoted with complex64)
# and the overloads say so, as numpy's own functions do: single precision, half precision and
# integers of up to 16 bits in, single precision out; double precision, wider integers and
# Python numbers in, double out; anything else (an array of unknown dtype) gets the wider types
# above. csd(x, x) with the one array twice is real, as scipy's; the overloads cannot see that.
# mypy takes NDArray[float32] and NDArray[float64] for overlapping (numpy's own overloads
# carry the same ignore): the single precision overloads come first, so they are chosen.
_Single = Union[NDArray[np.float32], NDArray[np.complex64], NDArray[np.float16],
                NDArray[np.int8], NDArray[np.int16], NDArray[np.uint8], NDArray[np.uint16],
                NDArray[np.bool_]]
_Double = Union[NDArray[np.float64], NDArray[np.complex128], NDArray[np.int32],
                NDArray[np.int64], NDArray[np.uint32], NDArray[np.uint64], complex,
                Sequence[complex], Sequence[Sequence[complex]]]
Real32 = NDArray[np.float32]
Real64 = NDArray[np.float64]
Cross32 = NDArray[np.complex64]
Cross64 = NDArray[np.complex128]

_DETREND_CODES = {False: 0, None: 0, "constant": 1, "c": 1, "linear": 2, "l": 2}

# Transform values per kernel call (segments x nfft x channels): enough to keep every worker
# busy, few enough that a pending Ctrl-C is seen within some tens of milliseconds.
_BLOCK_VALUES = 1 << 22
# Samples checked at once for nan_policy='raise'.
_CHECK_SAMPLES = 1 << 21
# Complex values held at once by the numpy path.
_SLOW_BLOCK_VALUES = 1 << 18
# A worker is woken only for at least this many transformed values (32 segments of 4096, half
# a millisecond or more): waking a kept thread, warming its buffers and adding its sums in
# cost tens of microseconds on a virtual machine, more than a few segments take.
_MIN_WORKER_VALUES = 1 << 17


# ---- the plan ---------------------------------------------------------------------------------
@dataclass(frozen=True)
class SpectralPlan:
    """Everything one estimate needs beyond the samples, checked once.

    ``terms`` names the sums wanted: ``"xx"`` (power of x), ``"yy"`` (power of y), ``"xy"``
    (``conj(X) * Y``). ``nbins`` is the number of bins the sums hold (``nfft // 2 + 1`` for
    real input, ``nfft`` for complex input); ``freqs`` those of the result.
    """

    nperseg: int
    noverlap: int
    step: int
    nfft: int
    window: NDArray[Any]          # float64 (complex128 for a complex window), nperseg values
    detrend: Union[int, _Detrender]  # 0 none, 1 constant, 2 linear, or the caller's function
    complex_input: bool           # transforms of full length, two-sided sums
    onesided: bool
    scale: float                  # 1 / (fs * sum|w|^2) or 1 / |sum w|^2
    freqs: NDArray[np.float64]
    nbins: int
    nseg: int                     # segments of a signal of n samples (before any omission)
    n: int
    terms: Tuple[str, ...]
    work_dtype: np.dtype[Any]     # samples as handed to the kernels or to numpy
    out_dtype: np.dtype[Any]      # scipy's: result_type(x[, y], complex64)
    average: str
    nan_policy: str
    workers: int
    planning: Optional[str]       # FFTW's planning effort, None for the process-wide choice

    @property
    def fast(self) -> bool:
        """True when the C++ kernels compute the sums."""
        return (not self.complex_input and not callable(self.detrend)
                and self.window.dtype.kind == "f")


def _get_window(window: Union[str, Tuple[Any, ...]], nperseg: int) -> NDArray[np.float64]:
    """scipy's get_window, read-only, the last few kept: computing a window of 4096 points takes
    longer than transforming a segment, and short signals are often analysed call after call."""
    try:
        hash(window)
    except TypeError:  # a tuple with a list in it: not hashable, so not kept
        return _window_values(window, nperseg)
    return _kept_window(window, nperseg)


@functools.lru_cache(maxsize=16)
def _kept_window(window: Union[str, Tuple[Any, ...]], nperseg: int) -> NDArray[np.float64]:
    values = _window_values(window, nperseg)
    values.setflags(write=False)
    return values


def _window_values(window: Union[str, Tuple[Any, ...]], nperseg: int) -> NDArray[np.float64]:
    """The default names "hann_periodic" and ("tukey_periodic", alpha) (scipy 1.17's) are also
    understood where an older scipy (as on Python 3.10) does not know them: they are the
    DFT-even windows of the names without the suffix."""
    try:
        return cast(NDArray[np.float64], sp_signal.get_window(window, nperseg))
    except ValueError:
        name = window[0] if isinstance(window, tuple) and window else window
        if not (isinstance(name, str) and name.endswith("_periodic")):
            raise
        plain = name[:-len("_periodic")]
        older = (plain, *window[1:]) if isinstance(window, tuple) else plain
        return cast(NDArray[np.float64], sp_signal.get_window(older, nperseg, fftbins=True))


def _available_cpus() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return max(1, os.cpu_count() or 1)


def _resolve_workers(workers: Optional[int]) -> int:
    if workers is None:
        return 1
    workers = operator.index(workers)
    if workers == -1:
        return _available_cpus()
    if workers < 1:
        raise ValueError(MSG_WORKERS.format(workers))
    # More workers than the process may run on only add threads that wait (scipy.fft's pool,
    # too, never grows past the machine), and each would be kept.
    return min(workers, _available_cpus())


# Plans resolved before, by their arguments: a call on a short input spends more time resolving
# scipy's arguments than computing. Plans that warn are not kept (the warning is the caller's
# on every call); the window and frequencies of a kept plan are shared, so they are read-only.
_PLAN_CACHE: dict[Any, "SpectralPlan"] = {}
_PLAN_CACHE_SIZE = 64


def _resolve_plan(n: int, x_dtype: DTypeLike, y_dtype: Optional[DTypeLike] = None, *,
                  stacklevel: int = 3, **arguments: Any) -> "SpectralPlan":
    """`_resolve_plan_afresh`, or the plan it gave before for the same arguments; on every
    call, a `SlowLengthWarning` where the caller's nperseg or nfft makes the transforms slow
    (unless ``slow_length_warning=False``)."""
    slow_length_warning = arguments.pop("slow_length_warning", True)
    plan = _kept_or_new_plan(n, x_dtype, y_dtype, stacklevel=stacklevel + 1, **arguments)
    if slow_length_warning:
        _warn_if_slow(plan, arguments)
    return plan


def _warn_if_slow(plan: "SpectralPlan", arguments: dict[str, Any]) -> None:
    """The warning for a transform length of a large prime factor, where the caller chose the
    length: by nfft, or by an nperseg shorter than the signal (one segment of the whole signal,
    as periodogram's, takes the signal's length)."""
    chosen = (arguments.get("nfft") is not None
              or (arguments.get("nperseg") is not None and plan.nperseg < plan.n))
    if not chosen:
        return
    message = _lengths.slow_length_message(plan.nfft)
    if message is not None:
        warnings.warn(message, _lengths.SlowLengthWarning, stacklevel=caller_level())


def _kept_or_new_plan(n: int, x_dtype: DTypeLike, y_dtype: Optional[DTypeLike] = None, *,
                      stacklevel: int = 3, **arguments: Any) -> "SpectralPlan":
    try:
        key = (n, np.dtype(x_dtype), None if y_dtype is None else np.dtype(y_dtype),
               tuple(sorted(arguments.items())))
        plan = _PLAN_CACHE.get(key)
    except TypeError:  # an argument that does not hash (a window given as an array)
        return _resolve_plan_afresh(n, x_dtype, y_dtype, stacklevel=stacklevel + 1, **arguments)
    if plan is not None:
        return plan
    plan = _resolve_plan_afresh(n, x_dtype, y_dtype, stacklevel=stacklevel + 1, **arguments)
    window = arguments.get("window", "hann_periodic")
    nperseg = arguments.get("nperseg")
    if isinstance(window, (str, tuple)) and n < (256 if nperseg is None else nperseg):
        return plan  # it warned
    plan.window.flags.writeable = False
    plan.freqs.flags.writeable = False
    if len(_PLAN_CACHE) >= _PLAN_CACHE_SIZE:
        _PLAN_CACHE.pop(next(iter(_PLAN_CACHE)))
    _PLAN_CACHE[key] = plan
    return plan


def _resolve_plan_afresh(n: int, x_dtype: DTypeLike, y_dtype: Optional[DTypeLike] = None, *,
                  terms: Sequence[str] = ("xx",), fs: Optional[float] = 1.0,
                  window: Window = "hann_periodic", nperseg: Optional[int] = None,
                  noverlap: Optional[int] = None, nfft: Optional[int] = None,
                  detrend: Detrend = "constant", return_onesided: bool = True,
                  scaling: str = "density", average: str = "mean",
                  nan_policy: str = "propagate", workers: Optional[int] = None,
                  planning: Optional[str] = None, stacklevel: int = 3) -> SpectralPlan:
    """Resolve scipy's arguments for a signal of `n` samples (n >= 1) into a `SpectralPlan`.

    `x_dtype` and `y_dtype` are the dtypes of the inputs (`y_dtype` None for one signal);
    `stacklevel` places the warning for a too long `nperseg` at the user's call.
    """
    fs = 1.0 if fs is None else fs
    x_dtype = np.dtype(x_dtype)
    dtypes: Tuple[np.dtype[Any], ...] = ((x_dtype,) if y_dtype is None
                                         else (x_dtype, np.dtype(y_dtype)))
    out_dtype = np.result_type(*dtypes, np.complex64)

    if isinstance(window, (str, tuple)):
        nperseg = int(nperseg) if nperseg is not None else 256
        if nperseg < 1:
            raise ValueError(MSG_NPERSEG_POSITIVE.format(nperseg))
        if n < nperseg:
            warnings.warn(MSG_NPERSEG_LONG.format(nperseg, n, n), UserWarning,
                          stacklevel=caller_level())
            nperseg = n
        win = _get_window(window, nperseg)
    else:
        win = np.asarray(window)
        if nperseg is None:
            nperseg = len(win)
        if nperseg != len(win):
            raise ValueError(MSG_NPERSEG_WINDOW.format(nperseg, len(win)))
        if not isinstance(nperseg, (int, np.integer)):
            raise ValueError(MSG_NPERSEG_INTEGER.format(nperseg))
        nperseg = int(nperseg)
    nfft = int(nfft) if nfft is not None else nperseg
    if nfft < nperseg:
        raise ValueError(MSG_NFFT_SHORT.format(nfft, nperseg))
    noverlap = int(noverlap) if noverlap is not None else nperseg // 2
    if noverlap >= nperseg:
        raise ValueError(MSG_NOVERLAP.format(noverlap, nperseg))
    # complex x makes the spectrum two-sided; complex x or y (or window) makes the transforms
    # complex
    onesided = bool(return_onesided) and x_dtype.kind != "c"
    complex_input = any(d.kind == "c" for d in dtypes) or np.iscomplexobj(win)
    if scaling not in ("density", "spectrum"):
        raise ValueError(MSG_SCALING.format(scaling))
    if not (win.ndim == 1 and win.size > 0):
        raise ValueError(MSG_WINDOW_1D.format(win.shape))
    if not np.all(np.isfinite(win)):
        raise ValueError(MSG_WINDOW_FINITE)
    if not (fs > 0):
        raise ValueError(MSG_FS.format(fs))
    if np.iscomplexobj(win):
        if onesided:
            raise ValueError(MSG_WINDOW_COMPLEX)
        win = win.astype(np.complex128)
    else:
        win = win.astype(np.float64)
    if y_dtype is not None and dtypes[1].kind == "c" and onesided:
        raise ValueError(MSG_Y_COMPLEX)
    detrend_mode: Union[int, _Detrender]
    if isinstance(detrend, str) or detrend is False or detrend is None:
        if detrend not in _DETREND_CODES:
            raise ValueError(MSG_DETREND.format(detrend))
        detrend_mode = _DETREND_CODES[detrend]
    elif callable(detrend):
        detrend_mode = detrend
    else:
        raise ValueError(MSG_DETREND.format(detrend))
    if n < nperseg:
        raise ValueError(MSG_WINDOW_LONG.format(nperseg, n))
    step = nperseg - noverlap
    nseg = (n - nperseg) // step + 1
    if average not in ("mean", "median") and nseg > 1:
        # scipy looks at `average` only when there is more than one segment to average
        raise ValueError(MSG_AVERAGE.format(average))
    if nan_policy not in ("propagate", "omit", "raise"):
        raise ValueError(MSG_NAN_POLICY.format(nan_policy))
    workers = _resolve_workers(workers)
    if planning is not None:
        _planning._check(planning)

    with np.errstate(all="ignore"):
        if scaling == "density":
            scale = float(1.0 / (np.float64(fs) * np.sum(np.abs(win) ** 2)))
        else:
            scale = float(1.0 / np.abs(np.sum(win)) ** 2)
    if not np.isfinite(scale):
        # as scipy: a window of no weight gives NaN, with a warning rather than an exception
        warnings.warn(MSG_WINDOW_WEIGHT.format("squares" if scaling == "density" else "values"),
                      RuntimeWarning, stacklevel=stacklevel)
        scale = math.nan
    if onesided:
        freqs = sp_fft.rfftfreq(nfft, 1 / fs)
    else:
        freqs = sp_fft.fftfreq(nfft, 1 / fs)
    # float32 stays float32 in the kernels; lists, integers and mixed inputs go as float64, and
    # so does float32 under the median: a median picks one segment's value, whose transform's
    # rounding no average thins out
    work_dtype: np.dtype[Any]
    if complex_input:
        work_dtype = np.dtype(np.complex128)
    elif all(d == np.float32 for d in dtypes) and not (average == "median" and nseg > 1):
        work_dtype = np.dtype(np.float32)
    else:
        work_dtype = np.dtype(np.float64)
    return SpectralPlan(
        nperseg=nperseg, noverlap=noverlap, step=step, nfft=nfft, window=win,
        detrend=detrend_mode, complex_input=complex_input, onesided=onesided, scale=scale,
        freqs=freqs, nbins=nfft if complex_input else nfft // 2 + 1, nseg=nseg, n=n,
        terms=tuple(terms), work_dtype=work_dtype, out_dtype=out_dtype,
        average=average if nseg > 1 else "mean", nan_policy=nan_policy, workers=workers,
        planning=planning)


# ---- partial sums -----------------------------------------------------------------------------
@dataclass
class SpectralPartial:
    """Unscaled sums over a set of segments, per channel, and the segments' counts.

    ``xx``, ``yy``: float64 (C, nbins) sums of |X|^2 and |Y|^2; ``xy``: complex128 (C, nbins)
    sum of conj(X) * Y; the ones the plan does not ask for are None. ``counts``: int64 (C,).
    Under average='median' the arrays hold the medians instead of sums (``median`` True);
    such partials do not add.
    """

    counts: NDArray[np.int64]
    xx: Optional[NDArray[np.float64]] = None
    yy: Optional[NDArray[np.float64]] = None
    xy: Optional[NDArray[np.complex128]] = None
    median: bool = False

    @classmethod
    def zeros(cls, plan: SpectralPlan, channels: int) -> "SpectralPartial":
        sums: dict[str, Any] = {
            t: np.zeros((channels, plan.nbins), np.complex128 if t == "xy" else np.float64)
            for t in plan.terms}
        return cls(counts=np.zeros(channels, np.int64), **sums)

    def __add__(self, other: "SpectralPartial") -> "SpectralPartial":
        if self.median or other.median:
            raise TypeError(MSG_MEDIAN_ADD)
        fields: dict[str, Any] = {
            t: (None if getattr(self, t) is None else getattr(self, t) + getattr(other, t))
            for t in ("xx", "yy", "xy")}
        return SpectralPartial(counts=self.counts + other.counts, **fields)

    @classmethod
    def concatenate(cls, partials: Sequence["SpectralPartial"]) -> "SpectralPartial":
        """Partials of disjoint channel sets, in channel order, as one."""
        if len(partials) == 1:
            return partials[0]
        first = partials[0]
        fields: dict[str, Any] = {t: (None if getattr(first, t) is None
                      else np.concatenate([getattr(p, t) for p in partials]))
                  for t in ("xx", "yy", "xy")}
        return cls(counts=np.concatenate([p.counts for p in partials]), median=first.median,
                   **fields)


# ---- accumulation -----------------------------------------------------------------------------
def _channels(a: NDArray[Any]) -> Optional[NDArray[Any]]:
    """`a` (time last) as a (C, N) view, or None when that would need a copy."""
    n = a.shape[-1]
    try:
        return np.reshape(a, (-1, n), copy=False)
    except ValueError:
        return None
    except TypeError:  # numpy before 2.1 has no copy keyword
        v = a.view()
        try:
            v.shape = (-1, n)
        except AttributeError:
            return None
        return v


def _accumulate(plan: SpectralPlan, x: ArrayLike,
                y: Optional[ArrayLike] = None) -> SpectralPartial:
    """Sums over all whole segments of `x` (and `y`), time on the last axis.

    `x` and `y` have the same leading shape (the channels, in C order); the shorter of the two
    counts as zero-padded to the longer's N >= nperseg samples, as scipy pads it. Returns a
    `SpectralPartial` with C = prod(shape[:-1]) channels.
    """
    x = np.asarray(x)
    y = None if y is None else np.asarray(y)
    if plan.fast:
        x2 = _channels(x)
        y2 = None if y is None else _channels(y)
        if x2 is None or (y is not None and y2 is None):
            # only arrays of three or more axes get here: one leading index at a time
            return SpectralPartial.concatenate([
                _accumulate(plan, x[i], None if y is None else y[i])
                for i in range(x.shape[0])])
        return _accumulate_kernel(plan, x2, y2)
    if plan.average == "median":
        # the numpy path's median: complex input, a callable detrend or a complex window
        return _median(plan, x, y)
    return _accumulate_numpy(plan, x, y)


def _blocks(plan: SpectralPlan, nseg: int, per_block: int,
            lengths: Sequence[int]) -> Iterator[Tuple[int, int]]:
    """(first segment, segment count) of the blocks of one accumulation. Blocks do not cross
    the end of the shorter signal (`lengths`), so that only the few segments overlapping it
    are copied with zero padding and those past it read a zero view."""
    breaks = {0, nseg}
    for m in lengths:
        inside = (m - plan.nperseg) // plan.step + 1 if m >= plan.nperseg else 0
        breaks |= {min(nseg, inside), min(nseg, -(-m // plan.step))}
    edges = sorted(breaks)
    for lo, hi in zip(edges[:-1], edges[1:]):
        for s0 in range(lo, hi, per_block):
            yield s0, min(per_block, hi - s0)


def _segment_blocks(plan: SpectralPlan, nseg: int, channels: int,
                    lengths: Sequence[int] = ()) -> Iterator[Tuple[int, int]]:
    """Blocks of the kernel path: enough segments for every worker, a bounded transform count.

    The count grows with the workers, so that a block takes about as long whatever their
    number (the interpreter still sees Ctrl-C between blocks) and each worker's share is large
    enough that waiting for the slowest one costs little."""
    values = _BLOCK_VALUES * plan.workers
    per_block = max(-(-4 * plan.workers // channels), values // (plan.nfft * channels), 1)
    if not lengths and nseg <= per_block:
        return iter(((0, nseg),))
    return _blocks(plan, nseg, per_block, lengths)


def _block(a: NDArray[Any], start: int, stop: int) -> NDArray[Any]:
    """Samples start .. stop-1 of `a` (time last): a view, or a copy padded with zeros where
    the block runs past the end of `a`."""
    n = a.shape[-1]
    if stop <= n:
        return a[..., start:stop]
    if start >= n:
        return np.broadcast_to(np.zeros((), a.dtype), a.shape[:-1] + (stop - start,))
    out = np.zeros(a.shape[:-1] + (stop - start,), a.dtype)
    if start < n:
        out[..., :n - start] = a[..., start:]
    return out


def _length(x: NDArray[Any], y: Optional[NDArray[Any]]) -> int:
    return int(x.shape[-1] if y is None else max(x.shape[-1], y.shape[-1]))


def _shorter(x: NDArray[Any], y: Optional[NDArray[Any]]) -> Tuple[int, ...]:
    """The length of the shorter signal, where the two differ."""
    if y is None or x.shape[-1] == y.shape[-1]:
        return ()
    return (min(x.shape[-1], y.shape[-1]),)


def _kernel_view(block: NDArray[Any], dtype: np.dtype[Any]) -> NDArray[Any]:
    """A block as the kernels take it: the work dtype, aligned, no negative strides."""
    if block.dtype != dtype or not block.flags.aligned or any(s < 0 for s in block.strides):
        return np.array(block, dtype=dtype, order="C")
    return block


def _accumulate_kernel(plan: SpectralPlan, x: NDArray[Any],
                       y: Optional[NDArray[Any]]) -> SpectralPartial:
    group = max(1, _BLOCK_VALUES // plan.nfft)
    if x.shape[0] > group:
        # so many channels that one segment of each is a block's worth: a group at a time
        return SpectralPartial.concatenate([
            _accumulate_channels(plan, x[c:c + group], None if y is None else y[c:c + group])
            for c in range(0, x.shape[0], group)])
    return _accumulate_channels(plan, x, y)


def _workers_for(plan: SpectralPlan, values: int) -> int:
    """The workers a kernel call that transforms `values` values in all wakes (at least one)."""
    return max(1, min(plan.workers, values // _MIN_WORKER_VALUES))


def _accumulate_channels(plan: SpectralPlan, x: NDArray[Any],
                         y: Optional[NDArray[Any]]) -> SpectralPartial:
    """The kernel path: consecutive stretches of the samples pushed through one running
    estimator (which completes the segments that straddle two stretches), then read."""
    channels, n = x.shape[0], _length(x, y)
    nseg = (n - plan.nperseg) // plan.step + 1
    end = (nseg - 1) * plan.step + plan.nperseg
    median = plan.average == "median"
    # the caller's planning effort, None for the process-wide one; new wisdom is kept after the call
    with _planning.planned(plan.planning, plan.nfft, plan.work_dtype) as effort:
        est = _running.open_estimator(
            window=plan.window, channels=channels, nfft=plan.nfft, step=plan.step,
            detrend=cast(int, plan.detrend), kind="power" if y is None else "cross",
            average=plan.average, nan_omit=plan.nan_policy == "omit", workers=plan.workers,
            planning=effort, dtype=plan.work_dtype,
            # a buffer no longer than the stretches: they are summed where they lie
            capacity=2 * plan.nperseg + plan.step,
            auto_spectra=y is not None and ("xx" in plan.terms or "yy" in plan.terms))
        # the interpreter sees Ctrl-C between stretches
        for s0, k in _segment_blocks(plan, nseg, channels, _shorter(x, y)):
            start = s0 * plan.step
            stop = min(end, (s0 + k) * plan.step) if s0 + k < nseg else end
            xb = _kernel_view(_block(x, start, stop), plan.work_dtype)
            if y is None:
                est.push(xb)
            else:
                est.push(xb, _kernel_view(_block(y, start, stop), plan.work_dtype))
        xx, yy, xy, counts = est.read()
    part = SpectralPartial(counts=counts, median=median)
    if "xx" in plan.terms:
        part.xx = xx
    if "yy" in plan.terms:
        part.yy = yy
    if "xy" in plan.terms:
        part.xy = xy
    return part


def _transforms(plan: SpectralPlan, a: NDArray[Any], s0: int, k: int) -> NDArray[Any]:
    """Transforms of segments s0 .. s0+k-1 of `a` (..., N): shape (..., k, nbins)."""
    if plan.nan_policy == "omit":
        # the segments with non-finite samples are dropped afterwards: no warnings for them
        with np.errstate(invalid="ignore", over="ignore"):
            return _transforms_of(plan, a, s0, k)
    return _transforms_of(plan, a, s0, k)


def _transforms_of(plan: SpectralPlan, a: NDArray[Any], s0: int, k: int) -> NDArray[Any]:
    start = s0 * plan.step
    stop = start + (k - 1) * plan.step + plan.nperseg
    block = _block(a, start, stop)
    segs = np.lib.stride_tricks.sliding_window_view(block, plan.nperseg, axis=-1)
    segs = segs[..., ::plan.step, :]
    # transformed in double whatever the samples' precision, as the kernels sum: a median picks
    # one segment's value, and a short linear detrend's residuals are rounding noise in float32
    segs = segs.astype(np.complex128 if plan.complex_input else np.float64)
    if callable(plan.detrend):
        # the caller's function sees one segment of every channel at a time, as in scipy: a
        # copy of its own, which it may change in place, and what it returns is broadcast to
        # the segment's shape (a scalar stands for a constant segment)
        segs = np.stack([_detrended(plan.detrend, segs[..., j, :]) for j in range(k)], axis=-2)
    elif plan.detrend:
        segs = sp_signal.detrend(segs, axis=-1,
                                 type="constant" if plan.detrend == 1 else "linear")
    prod = segs * plan.window.conj()
    transform = sp_fft.fft if plan.complex_input else sp_fft.rfft
    spectra: NDArray[Any] = transform(prod, n=plan.nfft, axis=-1, workers=plan.workers)
    return spectra


def _detrended(detrend: _Detrender, seg: NDArray[Any]) -> NDArray[Any]:
    return np.broadcast_to(np.asarray(detrend(seg.copy())), seg.shape)


def _finite_segments(plan: SpectralPlan, arrays: Sequence[NDArray[Any]], s0: int,
                     k: int) -> NDArray[np.bool_]:
    """Boolean (..., k): segments s0 .. s0+k-1 with finite samples only in every array."""
    ok: Optional[NDArray[np.bool_]] = None
    for a in arrays:
        start = s0 * plan.step
        stop = start + (k - 1) * plan.step + plan.nperseg
        fin = np.isfinite(_block(a, start, stop))
        segs = np.lib.stride_tricks.sliding_window_view(fin, plan.nperseg, axis=-1)
        seg_ok = cast(NDArray[np.bool_], segs[..., ::plan.step, :].all(axis=-1))
        ok = seg_ok if ok is None else ok & seg_ok
    assert ok is not None  # one array at least
    return ok


def _slow_blocks(plan: SpectralPlan, nseg: int, channels: int,
                 lengths: Sequence[int] = ()) -> Iterator[Tuple[int, int]]:
    """Blocks of the numpy path: a bounded number of transform values."""
    per_block = max(1, _SLOW_BLOCK_VALUES // max(1, channels * plan.nfft))
    return _blocks(plan, nseg, per_block, lengths)


def _accumulate_numpy(plan: SpectralPlan, x: NDArray[Any],
                      y: Optional[NDArray[Any]]) -> SpectralPartial:
    n = _length(x, y)
    outer = x.shape[:-1]
    channels = int(np.prod(outer, dtype=np.int64))
    nseg = (n - plan.nperseg) // plan.step + 1
    part = SpectralPartial.zeros(plan, channels)
    omit = plan.nan_policy == "omit"
    for s0, k in _slow_blocks(plan, nseg, channels, _shorter(x, y)):
        X = _transforms(plan, x, s0, k).reshape(channels, k, -1)
        Y = None if y is None else _transforms(plan, y, s0, k).reshape(channels, k, -1)
        if omit:
            ok = _finite_segments(plan, (x,) if y is None else (x, y), s0, k)
            ok = ok.reshape(channels, k)
            weight = ok[..., None]
            X = np.where(weight, X, 0)
            if Y is not None:
                Y = np.where(weight, Y, 0)
            part.counts += ok.sum(axis=-1)
        else:
            part.counts += k
        if "xx" in plan.terms:
            part.xx += (X.real ** 2 + X.imag ** 2).sum(axis=1)
        if "yy" in plan.terms:
            assert Y is not None  # "yy" is asked for with a second signal only
            part.yy += (Y.real ** 2 + Y.imag ** 2).sum(axis=1)
        if "xy" in plan.terms:
            part.xy += (X.conj() * Y).sum(axis=1)
    return part


def _median(plan: SpectralPlan, x: NDArray[Any], y: Optional[NDArray[Any]]) -> SpectralPartial:
    """Medians over the segments, one channel at a time (its periodograms all kept)."""
    n = _length(x, y)
    index = list(np.ndindex(x.shape[:-1]))
    channels = len(index)
    nseg = (n - plan.nperseg) // plan.step + 1
    part = SpectralPartial.zeros(plan, channels)
    part.median = True
    omit = plan.nan_policy == "omit"
    for c, idx in enumerate(index):
        xc = x[idx]
        yc = None if y is None else y[idx]
        per_term: dict[str, list[NDArray[Any]]] = {t: [] for t in plan.terms}
        for s0, k in _slow_blocks(plan, nseg, 1, _shorter(x, y)):
            X = _transforms(plan, xc, s0, k)
            Y = None if yc is None else _transforms(plan, yc, s0, k)
            if omit:
                ok = _finite_segments(plan, (xc,) if yc is None else (xc, yc), s0, k)
                X = X[ok]
                Y = None if Y is None else Y[ok]
            if "xx" in plan.terms:
                per_term["xx"].append(X.real ** 2 + X.imag ** 2)
            if "yy" in plan.terms:
                assert Y is not None
                per_term["yy"].append(Y.real ** 2 + Y.imag ** 2)
            if "xy" in plan.terms:
                per_term["xy"].append(X.conj() * Y)
        for t, blocks in per_term.items():
            values = np.concatenate(blocks, axis=0)
            part.counts[c] = values.shape[0]
            if values.shape[0] == 0:
                continue
            if t == "xy":
                getattr(part, t)[c] = (np.median(values.real, axis=0)
                                       + 1j * np.median(values.imag, axis=0))
            else:
                getattr(part, t)[c] = np.median(values, axis=0)
    return part


def _median_bias(n: int) -> float:
    """The median of n periodograms over their mean (as scipy corrects it)."""
    ii_2 = 2 * np.arange(1., (n - 1) // 2 + 1)
    return float(1 + np.sum(1. / (ii_2 + 1) - 1. / ii_2))


# ---- finishing --------------------------------------------------------------------------------
def _finish(plan: SpectralPlan, partial: SpectralPartial, outer_shape: Sequence[int],
            axis: int = -1, consume: bool = False) -> dict[str, NDArray[Any]]:
    """Scaled spectra from a partial: a dict term -> array of `outer_shape` with the frequency
    axis inserted at `axis`, in scipy's output dtype (real for "xx" and "yy").

    With `consume` the partial's sums are scaled in place (a partial read for this call alone;
    never one that a dask task may hand to another).
    """
    counts = partial.counts
    if not counts.all():
        raise ValueError(MSG_NO_SEGMENT.format(int(np.sum(counts == 0)), counts.size))
    real_dtype = _real_dtype(plan.out_dtype)
    ndim = len(outer_shape) + 1
    at = axis if axis >= 0 else ndim + axis
    out = {}
    for t in plan.terms:
        sums = getattr(partial, t)
        est = sums if consume else sums.copy()
        if partial.median:
            divisors = np.array([_median_bias(int(c)) for c in counts])
        else:
            divisors = counts.astype(np.float64)
        # est / divisor * scale; every bin but 0 and an even nfft's Nyquist bin stands for two
        # when one-sided
        last = (est.shape[-1] - 1 if plan.nfft % 2 == 0 else est.shape[-1]) if plan.onesided else 1
        rows = est.reshape(est.shape[0], -1)
        if est.flags.c_contiguous and est.dtype in (np.float64, np.complex128) and rows.size:
            pair = 2 if est.dtype == np.complex128 else 1
            _kernels.scale_rows(rows.view(np.float64), divisors, plan.scale, 1, max(1, last), pair)
        else:
            est /= divisors[:, None]
            est *= plan.scale
            est[:, 1:max(1, last)] *= 2
        if not plan.onesided and not plan.complex_input:
            est = _two_sided(est, plan.nfft, t == "xy")
        est = est.astype(plan.out_dtype if t == "xy" else real_dtype, copy=False)
        est = est.reshape(tuple(outer_shape) + (est.shape[-1],))
        out[t] = est if at == ndim - 1 else np.moveaxis(est, -1, at)
    return out


@functools.lru_cache(maxsize=None)
def _real_dtype(dtype: np.dtype[Any]) -> np.dtype[Any]:
    return np.empty(0, dtype).real.dtype


def _two_sided(one: NDArray[Any], nfft: int, is_complex: bool) -> NDArray[Any]:
    """Two-sided spectra of real input from its one-sided ones: bin nfft-k mirrors bin k."""
    full = np.empty(one.shape[:-1] + (nfft,), one.dtype)
    nb = one.shape[-1]
    full[..., :nb] = one
    mirrored = one[..., 1:nfft - nb + 1][..., ::-1]
    full[..., nb:] = mirrored.conj() if is_complex else mirrored
    return full


# ---- the public functions ---------------------------------------------------------------------
def _time_last(a: NDArray[Any], axis: int) -> NDArray[Any]:
    if a.ndim <= 1 or axis == -1 or axis == a.ndim - 1:
        return a
    return np.moveaxis(a, axis, -1)


def _first_nonfinite(rows: NDArray[Any]) -> Optional[Tuple[int, int]]:
    """(row, sample) of the first non-finite value of a (C, N) array, rows first, or None."""
    channels, n = rows.shape
    per_block = max(1, _CHECK_SAMPLES // max(1, n))
    for r0 in range(0, channels, per_block):
        for t0 in range(0, n, _CHECK_SAMPLES):
            bad = ~np.isfinite(rows[r0:r0 + per_block, t0:t0 + _CHECK_SAMPLES])
            if bad.any():
                r, t = np.unravel_index(int(np.argmax(bad)), bad.shape)
                return r0 + int(r), t0 + int(t)
    return None


def _check_finite(a: NDArray[Any], axis: int) -> None:
    """ValueError naming the first non-finite sample, as an index into `a`."""
    at = _time_last(a, axis)
    outer = at.shape[:-1]
    flat = _channels(at)
    if flat is not None:
        found = _first_nonfinite(flat)
    else:
        found = None
        lead = outer[:-1]
        for i, idx in enumerate(np.ndindex(lead)):
            hit = _first_nonfinite(at[idx])
            if hit is not None:
                found = (i * outer[-1] + hit[0], hit[1])
                break
    if found is None:
        return
    index = [int(i) for i in np.unravel_index(found[0], outer)] if outer else []
    index.insert(axis % a.ndim, found[1])
    raise ValueError(MSG_NAN_RAISE.format(tuple(index) if a.ndim > 1 else index[0]))


def _spectra(x: NDArray[Any], y: Optional[NDArray[Any]], *, terms: Sequence[str],
             fs: Optional[float], window: Window, nperseg: Optional[int],
             noverlap: Optional[int], nfft: Optional[int], detrend: Detrend,
             return_onesided: bool, scaling: str, axis: int, average: str, nan_policy: str,
             workers: Optional[int], stacklevel: int, planning: Optional[str] = None,
             slow_length_warning: bool = True
             ) -> Tuple[NDArray[np.float64], dict[str, NDArray[Any]], Counts]:
    """The common body of welch, csd and coherence: a dict of finished spectra, the
    frequencies and the counts. `y` None means one signal. `slow_length_warning` False for
    periodogram, whose one transform takes the signal's length or scipy's nfft of it."""
    axis = int(axis)
    if y is None:
        n = x.shape[axis]
    else:
        n = max(x.shape[axis], y.shape[axis])
    plan = _resolve_plan(n, x.dtype, None if y is None else y.dtype, terms=terms, fs=fs,
                         window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft,
                         detrend=detrend, return_onesided=return_onesided, scaling=scaling,
                         average=average, nan_policy=nan_policy, workers=workers,
                         planning=planning, stacklevel=stacklevel + 1,
                         slow_length_warning=slow_length_warning)
    if nan_policy == "raise":
        for a in (x,) if y is None else (x, y):
            _check_finite(a, axis)
    xt = _time_last(x, axis)
    if y is None:
        partial = _accumulate(plan, xt)
        outer = xt.shape[:-1]
    else:
        yt = _time_last(y, axis)
        outer = np.broadcast_shapes(xt.shape[:-1], yt.shape[:-1])
        xt = np.broadcast_to(xt, outer + xt.shape[-1:])
        yt = np.broadcast_to(yt, outer + yt.shape[-1:])
        partial = _accumulate(plan, xt, yt)
    result = _finish(plan, partial, outer, axis, consume=True)
    counts = partial.counts.reshape(outer)
    return plan.freqs.copy(), result, (int(counts) if counts.ndim == 0 else counts)


def _no_counts(shape: Sequence[int], axis: int) -> Counts:
    """The segment counts of an empty input: zeros of its shape without the time axis."""
    outer = list(shape)
    if outer:
        outer.pop(axis)
    return 0 if not outer else np.zeros(outer, np.int64)


def _outer_shapes_or_raise(x: NDArray[Any], y: NDArray[Any], axis: int) -> Tuple[int, ...]:
    x_outer, y_outer = list(x.shape), list(y.shape)
    x_outer.pop(axis)
    y_outer.pop(axis)
    try:
        return np.broadcast_shapes(tuple(x_outer), tuple(y_outer))
    except ValueError as e:
        raise ValueError(MSG_BROADCAST) from e


@overload
def periodogram(x: _Single,  # type: ignore[overload-overlap]
                fs: float = ..., window: Optional[Window] = ...,
                nfft: Optional[int] = ..., detrend: Detrend = ..., return_onesided: bool = ...,
                scaling: str = ..., axis: int = ..., *, workers: Optional[int] = ...,
                planning: Optional[str] = ...) -> Tuple[Freqs, Real32]: ...
@overload
def periodogram(x: _Double, fs: float = ..., window: Optional[Window] = ...,
                nfft: Optional[int] = ..., detrend: Detrend = ..., return_onesided: bool = ...,
                scaling: str = ..., axis: int = ..., *, workers: Optional[int] = ...,
                planning: Optional[str] = ...) -> Tuple[Freqs, Real64]: ...
@overload
def periodogram(x: ArrayLike, fs: float = ..., window: Optional[Window] = ...,
                nfft: Optional[int] = ..., detrend: Detrend = ..., return_onesided: bool = ...,
                scaling: str = ..., axis: int = ..., *, workers: Optional[int] = ...,
                planning: Optional[str] = ...) -> Tuple[Freqs, Real]: ...


def periodogram(x: ArrayLike, fs: float = 1.0, window: Optional[Window] = "boxcar",
                nfft: Optional[int] = None, detrend: Detrend = "constant",
                return_onesided: bool = True, scaling: str = "density", axis: int = -1, *,
                workers: Optional[int] = None,
                planning: Optional[str] = None) -> Tuple[Freqs, Real]:
    """Estimate power spectral density using a periodogram, as `scipy.signal.periodogram`.

    Parameters
    ----------
    x : array_like
        Time series of measurement values.
    fs : float, optional
        Sampling frequency of `x`. Defaults to 1.0.
    window : str or tuple or array_like, optional
        Window for `scipy.signal.get_window`, or the window's values (as many as the signal
        has along `axis`). Defaults to 'boxcar'.
    nfft : int, optional
        Length of the transform; a shorter one truncates the signal, a longer one pads it
        with zeros. Defaults to the signal's length.
    detrend : {'constant', 'linear'} or callable or False, optional
        How the signal is detrended before the transform. Defaults to 'constant'.
    return_onesided : bool, optional
        One-sided spectrum for real data (complex data always gets a two-sided one).
        Defaults to True.
    scaling : {'density', 'spectrum'}, optional
        Power spectral density (V**2/Hz) or power spectrum (V**2). Defaults to 'density'.
    axis : int, optional
        Axis of time. Defaults to -1.
    workers : int, optional
        Threads of the computation: None or 1 one thread, -1 every core available, n >= 1
        n threads. The numbers do not depend on it.
    planning : {'estimate', 'measure', 'patient'}, optional
        How hard FFTW plans the transforms, for this call (see `avgspec.set_planning`);
        the numbers do not depend on it beyond rounding. Defaults to None, the
        process-wide choice.

    Returns
    -------
    f : ndarray
        Sample frequencies.
    Pxx : ndarray
        Power spectral density or power spectrum of `x`.

    See Also
    --------
    welch : averaged over segments, with less variance.
    scipy.signal.periodogram : the same numbers.

    Examples
    --------
    >>> import numpy as np
    >>> import avgspec
    >>> fs = 1000.0
    >>> x = np.sin(2 * np.pi * 125.0 * np.arange(1000) / fs)
    >>> f, Pxx = avgspec.periodogram(x, fs=fs)
    >>> float(f[np.argmax(Pxx)])
    125.0
    """
    x = np.asarray(x)
    if x.size == 0:
        return np.empty(x.shape), np.empty(x.shape)
    if window is None:
        window = "boxcar"
    n = x.shape[axis]
    if nfft is None:
        nperseg = n
    elif nfft == n:
        nperseg = nfft
    elif nfft > n:
        nperseg = n
    else:
        index = [slice(None)] * x.ndim
        index[axis] = slice(None, nfft)
        x = x[tuple(index)]
        nperseg, nfft = nfft, None
        if x.size == 0:  # nfft=0: scipy's empty result
            return np.empty(x.shape), np.empty(x.shape)
    if hasattr(window, "size") and window.size != nperseg:
        raise ValueError(MSG_WINDOW_SIZE)
    freqs, result, _ = _spectra(x, None, terms=("xx",), fs=fs, window=window,
                                nperseg=nperseg, noverlap=0, nfft=nfft, detrend=detrend,
                                return_onesided=return_onesided, scaling=scaling, axis=axis,
                                average="mean", nan_policy="propagate", workers=workers,
                                stacklevel=3, planning=planning, slow_length_warning=False)
    return freqs, result["xx"]


@overload
def welch(x: _Single,  # type: ignore[overload-overlap]
          fs: Optional[float] = ..., window: Window = ...,
          nperseg: Optional[int] = ..., noverlap: Optional[int] = ..., nfft: Optional[int] = ...,
          detrend: Detrend = ..., return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
          average: str = ..., *, workers: Optional[int] = ..., nan_policy: str = ...,
          planning: Optional[str] = ..., return_counts: Literal[False] = ...,
          dim: Optional[str] = ..., confidence: None = ...) -> Tuple[Freqs, Real32]: ...
@overload
def welch(x: _Double,
          fs: Optional[float] = ..., window: Window = ...,
          nperseg: Optional[int] = ..., noverlap: Optional[int] = ..., nfft: Optional[int] = ...,
          detrend: Detrend = ..., return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
          average: str = ..., *, workers: Optional[int] = ..., nan_policy: str = ...,
          planning: Optional[str] = ..., return_counts: Literal[False] = ...,
          dim: Optional[str] = ..., confidence: None = ...) -> Tuple[Freqs, Real64]: ...
@overload
def welch(x: ArrayLike,
          fs: Optional[float] = ..., window: Window = ...,
          nperseg: Optional[int] = ..., noverlap: Optional[int] = ..., nfft: Optional[int] = ...,
          detrend: Detrend = ..., return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
          average: str = ..., *, workers: Optional[int] = ..., nan_policy: str = ...,
          planning: Optional[str] = ..., return_counts: Literal[False] = ...,
          dim: Optional[str] = ..., confidence: None = ...) -> Tuple[Freqs, Real]: ...
@overload
def welch(x: _Single,  # type: ignore[overload-overlap]
          fs: Optional[float] = ..., window: Window = ...,
          nperseg: Optional[int] = ..., noverlap: Optional[int] = ..., nfft: Optional[int] = ...,
          detrend: Detrend = ..., return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
          average: str = ..., *, workers: Optional[int] = ..., nan_policy: str = ...,
          planning: Optional[str] = ..., return_counts: Literal[True],
          dim: Optional[str] = ..., confidence: None = ...) -> Tuple[Freqs, Real32, Counts]: ...
@overload
def welch(x: _Double,
          fs: Optional[float] = ..., window: Window = ...,
          nperseg: Optional[int] = ..., noverlap: Optional[int] = ..., nfft: Optional[int] = ...,
          detrend: Detrend = ..., return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
          average: str = ..., *, workers: Optional[int] = ..., nan_policy: str = ...,
          planning: Optional[str] = ..., return_counts: Literal[True],
          dim: Optional[str] = ..., confidence: None = ...) -> Tuple[Freqs, Real64, Counts]: ...
@overload
def welch(x: ArrayLike,
          fs: Optional[float] = ..., window: Window = ...,
          nperseg: Optional[int] = ..., noverlap: Optional[int] = ..., nfft: Optional[int] = ...,
          detrend: Detrend = ..., return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
          average: str = ..., *, workers: Optional[int] = ..., nan_policy: str = ...,
          planning: Optional[str] = ..., return_counts: Literal[True],
          dim: Optional[str] = ..., confidence: None = ...) -> Tuple[Freqs, Real, Counts]: ...
@overload
def welch(x: _Single,  # type: ignore[overload-overlap]
          fs: Optional[float] = ..., window: Window = ...,
          nperseg: Optional[int] = ..., noverlap: Optional[int] = ..., nfft: Optional[int] = ...,
          detrend: Detrend = ..., return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
          average: str = ..., *, workers: Optional[int] = ..., nan_policy: str = ...,
          planning: Optional[str] = ..., return_counts: Literal[False] = ...,
          dim: Optional[str] = ..., confidence: float) -> Tuple[Freqs, Real32, Real32, Real32]: ...
@overload
def welch(x: _Double,
          fs: Optional[float] = ..., window: Window = ...,
          nperseg: Optional[int] = ..., noverlap: Optional[int] = ..., nfft: Optional[int] = ...,
          detrend: Detrend = ..., return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
          average: str = ..., *, workers: Optional[int] = ..., nan_policy: str = ...,
          planning: Optional[str] = ..., return_counts: Literal[False] = ...,
          dim: Optional[str] = ..., confidence: float) -> Tuple[Freqs, Real64, Real64, Real64]: ...
@overload
def welch(x: ArrayLike,
          fs: Optional[float] = ..., window: Window = ...,
          nperseg: Optional[int] = ..., noverlap: Optional[int] = ..., nfft: Optional[int] = ...,
          detrend: Detrend = ..., return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
          average: str = ..., *, workers: Optional[int] = ..., nan_policy: str = ...,
          planning: Optional[str] = ..., return_counts: Literal[False] = ...,
          dim: Optional[str] = ..., confidence: float) -> Tuple[Freqs, Real, Real, Real]: ...
@overload
def welch(x: _Single,  # type: ignore[overload-overlap]
          fs: Optional[float] = ..., window: Window = ...,
          nperseg: Optional[int] = ..., noverlap: Optional[int] = ..., nfft: Optional[int] = ...,
          detrend: Detrend = ..., return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
          average: str = ..., *, workers: Optional[int] = ..., nan_policy: str = ...,
          planning: Optional[str] = ..., return_counts: Literal[True],
          dim: Optional[str] = ..., confidence: float) -> Tuple[Freqs, Real32, Real32, Real32, Counts]: ...
@overload
def welch(x: _Double,
          fs: Optional[float] = ..., window: Window = ...,
          nperseg: Optional[int] = ..., noverlap: Optional[int] = ..., nfft: Optional[int] = ...,
          detrend: Detrend = ..., return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
          average: str = ..., *, workers: Optional[int] = ..., nan_policy: str = ...,
          planning: Optional[str] = ..., return_counts: Literal[True],
          dim: Optional[str] = ..., confidence: float) -> Tuple[Freqs, Real64, Real64, Real64, Counts]: ...
@overload
def welch(x: ArrayLike,
          fs: Optional[float] = ..., window: Window = ...,
          nperseg: Optional[int] = ..., noverlap: Optional[int] = ..., nfft: Optional[int] = ...,
          detrend: Detrend = ..., return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
          average: str = ..., *, workers: Optional[int] = ..., nan_policy: str = ...,
          planning: Optional[str] = ..., return_counts: Literal[True],
          dim: Optional[str] = ..., confidence: float) -> Tuple[Freqs, Real, Real, Real, Counts]: ...

def welch(x: ArrayLike, fs: Optional[float] = None, window: Window = "hann_periodic",
          nperseg: Optional[int] = None, noverlap: Optional[int] = None,
          nfft: Optional[int] = None, detrend: Detrend = "constant",
          return_onesided: bool = True, scaling: str = "density", axis: int = -1,
          average: str = "mean", *, workers: Optional[int] = None,
          nan_policy: str = "propagate", planning: Optional[str] = None,
          return_counts: bool = False, dim: Optional[str] = None,
          confidence: Optional[float] = None) -> Any:
    """Estimate power spectral density using Welch's method, as `scipy.signal.welch`.

    Same signature, defaults, numbers (to rounding), warnings and exception types as scipy's,
    plus the keyword-only `workers`, `nan_policy`, `planning`, `return_counts` and
    `confidence`.

    Parameters
    ----------
    x : array_like
        Time series of measurement values.
    fs : float, optional
        Sampling frequency of the time series. Defaults to None: 1.0, or for a
        DataArray the rate of its time coordinate.
    window : str or tuple or array_like, optional
        Window for `scipy.signal.get_window` (DFT-even), or its values, `nperseg` of them.
        Defaults to a periodic Hann window.
    nperseg : int, optional
        Length of each segment. Defaults to 256 for a named window (the signal's length
        when that is shorter, with a UserWarning), and to the length of a window given as
        values.
    noverlap : int, optional
        Samples shared by consecutive segments. Defaults to ``nperseg // 2``.
    nfft : int, optional
        Length of the transform; the segments are zero-padded to it. Defaults to `nperseg`.
    detrend : {'constant', 'linear'} or callable or False, optional
        How each segment is detrended before the window is applied; a callable takes the
        segments of all channels at one position (time last; one channel at a time under
        average='median') and returns them detrended. Defaults to 'constant'.
    return_onesided : bool, optional
        One-sided spectrum for real data (complex data always gets a two-sided one).
        Defaults to True.
    scaling : {'density', 'spectrum'}, optional
        Power spectral density (V**2/Hz) or power spectrum (V**2). Defaults to 'density'.
    axis : int, optional
        Axis of time. Defaults to -1.
    average : {'mean', 'median'}, optional
        How the periodograms are averaged; the median is divided by its bias relative to the
        mean. Defaults to 'mean'.
    workers : int, optional
        Threads of the computation: None or 1 one thread, -1 every core this process may
        use, n >= 1 n threads. The numbers do not depend on it. Refused with ValueError: 0
        and anything below -1.
    nan_policy : {'propagate', 'omit', 'raise'}, optional
        'propagate' (scipy's behaviour): non-finite samples spread into the result.
        'omit': a segment holding a NaN or an infinity in any signal involved is left out
        and the others are averaged; ValueError when a channel has no segment left.
        'raise': ValueError naming the index of the first non-finite sample.
        Defaults to 'propagate'.
    planning : {'estimate', 'measure', 'patient'}, optional
        How hard FFTW plans the transforms, for this call (see `avgspec.set_planning`);
        the numbers do not depend on it beyond rounding. Defaults to None, the
        process-wide choice.
    return_counts : bool, optional
        Return the number of segments averaged as well (see Returns). Defaults to False.
    dim : str, optional
        For an xarray DataArray: the name of the time dimension (the last one by default),
        in place of `axis`; the result is a DataArray over ``frequency``.
    confidence : float, optional
        A probability in (0, 1), e.g. 0.95: return as well the lower and upper bounds of
        the confidence interval of each bin (see Returns), from the chi-squared
        distribution with the estimate's equivalent degrees of freedom
        (`avgspec.stats.plan_dof`: window, overlap, mean or median, and under 'omit' the
        segments each channel actually used). Not for dask arrays. Defaults to None.

    Returns
    -------
    f : ndarray
        Sample frequencies.
    Pxx : ndarray
        Power spectral density or power spectrum of `x`: float64, or float32 for float32
        input; the frequency axis at `axis`.
    lower, upper : ndarray
        Only with `confidence`: bounds of the interval that covers the estimate's expected
        value with that probability, the shape and dtype of `Pxx`.
    counts : int or ndarray of int64
        Only with ``return_counts=True``: the segments averaged, an int for one-dimensional
        input, else an array of the shape of `Pxx` without its frequency axis. Always
        last, after the bounds when both are asked for.

    See Also
    --------
    csd : the cross spectral density of two signals.
    coherence : their magnitude-squared coherence.
    periodogram : one segment, the whole signal.
    csd_matrix : every pair of many channels at once.
    scipy.signal.welch : the same numbers.

    Examples
    --------
    A 50 Hz tone in noise, sampled at 1 kHz: the peak of its spectrum, and the noise density
    (twice the variance over the rate, one-sided):

    >>> import numpy as np
    >>> import avgspec
    >>> rng = np.random.default_rng(0)
    >>> fs = 1000.0
    >>> t = np.arange(100_000) / fs
    >>> x = np.sin(2 * np.pi * 50.0 * t) + rng.standard_normal(t.size)
    >>> f, Pxx = avgspec.welch(x, fs=fs, nperseg=1000, workers=2)
    >>> float(f[np.argmax(Pxx)])
    50.0
    >>> round(float(np.median(Pxx)), 3)
    0.002
    """
    if confidence is not None:
        confidence = _stats._check_confidence(confidence)
    out = _welch_impl(x, fs, window, nperseg, noverlap, nfft, detrend, return_onesided,
                      scaling, axis, average, workers, nan_policy,
                      return_counts or confidence is not None, planning)
    if confidence is None:
        return out
    return _with_bounds(out, confidence, return_counts, x, fs=fs, window=window,
                        nperseg=nperseg, noverlap=noverlap, nfft=nfft, detrend=detrend,
                        return_onesided=return_onesided, scaling=scaling, axis=axis,
                        average=average, nan_policy=nan_policy)


def _with_bounds(out: Tuple[Any, ...], confidence: float, return_counts: bool, x: ArrayLike,
                 axis: int, nan_policy: str, **args: Any) -> Tuple[Any, ...]:
    """welch's (f, Pxx, counts) as (f, Pxx, lower, upper[, counts]). The plan is resolved
    again (its window is kept; the call itself has warned already), and the bounds come from
    the stats module; under 'omit' it reads `x` again, for the pattern of the segments left
    out, but only in channels that left some out."""
    f, Pxx, counts = out
    x = np.asarray(x)
    if x.size == 0:
        lower, upper = np.empty(Pxx.shape), np.empty(Pxx.shape)
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            plan = _resolve_plan(x.shape[axis], x.dtype, nan_policy=nan_policy, **args)
        lower, upper = _stats._spectral_bounds(
            plan, Pxx, counts, confidence, x if nan_policy == "omit" else None, axis)
    return (f, Pxx, lower, upper, counts) if return_counts else (f, Pxx, lower, upper)


def _welch_impl(x: ArrayLike, fs: Optional[float], window: Window, nperseg: Optional[int],
                noverlap: Optional[int], nfft: Optional[int], detrend: Detrend,
                return_onesided: bool, scaling: str, axis: int, average: str,
                workers: Optional[int], nan_policy: str, return_counts: bool,
                planning: Optional[str] = None,
                stacklevel: int = 4) -> Union[Tuple[Freqs, Real], Tuple[Freqs, Real, Counts]]:
    x = np.asarray(x)
    if x.size == 0:
        empty = np.empty(x.shape)
        return (empty, empty, _no_counts(x.shape, axis)) if return_counts else (empty, empty)
    freqs, result, counts = _spectra(
        x, None, terms=("xx",), fs=fs, window=window, nperseg=nperseg, noverlap=noverlap,
        nfft=nfft, detrend=detrend, return_onesided=return_onesided, scaling=scaling,
        axis=axis, average=average, nan_policy=nan_policy, workers=workers,
        stacklevel=stacklevel, planning=planning)
    if return_counts:
        return freqs, result["xx"], counts
    return freqs, result["xx"]


@overload
def csd(x: _Single, y: _Single, fs: Optional[float] = ..., window: Window = ...,
        nperseg: Optional[int] = ..., noverlap: Optional[int] = ..., nfft: Optional[int] = ...,
        detrend: Detrend = ..., return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
        average: str = ..., *, workers: Optional[int] = ..., nan_policy: str = ...,
        planning: Optional[str] = ..., return_counts: Literal[False] = ...,
        dim: Optional[str] = ...) -> Tuple[Freqs, Cross32]: ...
@overload
def csd(x: _Double, y: ArrayLike, fs: Optional[float] = ..., window: Window = ...,
        nperseg: Optional[int] = ..., noverlap: Optional[int] = ..., nfft: Optional[int] = ...,
        detrend: Detrend = ..., return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
        average: str = ..., *, workers: Optional[int] = ..., nan_policy: str = ...,
        planning: Optional[str] = ..., return_counts: Literal[False] = ...,
        dim: Optional[str] = ...) -> Tuple[Freqs, Cross64]: ...
@overload
def csd(x: ArrayLike, y: _Double, fs: Optional[float] = ..., window: Window = ...,
        nperseg: Optional[int] = ..., noverlap: Optional[int] = ..., nfft: Optional[int] = ...,
        detrend: Detrend = ..., return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
        average: str = ..., *, workers: Optional[int] = ..., nan_policy: str = ...,
        planning: Optional[str] = ..., return_counts: Literal[False] = ...,
        dim: Optional[str] = ...) -> Tuple[Freqs, Cross64]: ...
@overload
def csd(x: ArrayLike, y: ArrayLike, fs: Optional[float] = ..., window: Window = ...,
        nperseg: Optional[int] = ..., noverlap: Optional[int] = ..., nfft: Optional[int] = ...,
        detrend: Detrend = ..., return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
        average: str = ..., *, workers: Optional[int] = ..., nan_policy: str = ...,
        planning: Optional[str] = ..., return_counts: Literal[False] = ...,
        dim: Optional[str] = ...) -> Tuple[Freqs, Cross]: ...
@overload
def csd(x: _Single, y: _Single, fs: Optional[float] = ..., window: Window = ...,
        nperseg: Optional[int] = ..., noverlap: Optional[int] = ..., nfft: Optional[int] = ...,
        detrend: Detrend = ..., return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
        average: str = ..., *, workers: Optional[int] = ..., nan_policy: str = ...,
        planning: Optional[str] = ..., return_counts: Literal[True],
        dim: Optional[str] = ...) -> Tuple[Freqs, Cross32, Counts]: ...
@overload
def csd(x: _Double, y: ArrayLike, fs: Optional[float] = ..., window: Window = ...,
        nperseg: Optional[int] = ..., noverlap: Optional[int] = ..., nfft: Optional[int] = ...,
        detrend: Detrend = ..., return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
        average: str = ..., *, workers: Optional[int] = ..., nan_policy: str = ...,
        planning: Optional[str] = ..., return_counts: Literal[True],
        dim: Optional[str] = ...) -> Tuple[Freqs, Cross64, Counts]: ...
@overload
def csd(x: ArrayLike, y: _Double, fs: Optional[float] = ..., window: Window = ...,
        nperseg: Optional[int] = ..., noverlap: Optional[int] = ..., nfft: Optional[int] = ...,
        detrend: Detrend = ..., return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
        average: str = ..., *, workers: Optional[int] = ..., nan_policy: str = ...,
        planning: Optional[str] = ..., return_counts: Literal[True],
        dim: Optional[str] = ...) -> Tuple[Freqs, Cross64, Counts]: ...
@overload
def csd(x: ArrayLike, y: ArrayLike, fs: Optional[float] = ..., window: Window = ...,
        nperseg: Optional[int] = ..., noverlap: Optional[int] = ..., nfft: Optional[int] = ...,
        detrend: Detrend = ..., return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
        average: str = ..., *, workers: Optional[int] = ..., nan_policy: str = ...,
        planning: Optional[str] = ..., return_counts: Literal[True],
        dim: Optional[str] = ...) -> Tuple[Freqs, Cross, Counts]: ...


def csd(x: ArrayLike, y: ArrayLike, fs: Optional[float] = None, window: Window = "hann_periodic",
        nperseg: Optional[int] = None, noverlap: Optional[int] = None, nfft: Optional[int] = None,
        detrend: Detrend = "constant", return_onesided: bool = True, scaling: str = "density",
        axis: int = -1, average: str = "mean", *, workers: Optional[int] = None,
        nan_policy: str = "propagate", planning: Optional[str] = None,
        return_counts: bool = False, dim: Optional[str] = None) -> Any:
    """Estimate the cross power spectral density by Welch's method, as `scipy.signal.csd`.

    ``Pxy`` averages ``conj(X) * Y`` over the segments; the shorter of `x` and `y` is
    zero-padded to the length of the longer, and the axes other than `axis` broadcast.
    ``csd(x, x)`` returns real values, as scipy's does.

    Parameters
    ----------
    x, y : array_like
        Time series of measurement values.
    fs : float, optional
        Sampling frequency of the time series. Defaults to None: 1.0, or for a
        DataArray the rate of its time coordinate.
    window : str or tuple or array_like, optional
        Window for `scipy.signal.get_window` (DFT-even), or its values, `nperseg` of them.
        Defaults to a periodic Hann window.
    nperseg : int, optional
        Length of each segment. Defaults to 256 for a named window (the signal's length
        when that is shorter, with a UserWarning), and to the length of a window given as
        values.
    noverlap : int, optional
        Samples shared by consecutive segments. Defaults to ``nperseg // 2``.
    nfft : int, optional
        Length of the transform; the segments are zero-padded to it. Defaults to `nperseg`.
    detrend : {'constant', 'linear'} or callable or False, optional
        How each segment is detrended before the window is applied; a callable takes the
        segments of all channels at one position (time last; one channel at a time under
        average='median') and returns them detrended. Defaults to 'constant'.
    return_onesided : bool, optional
        One-sided spectrum for real data (complex `x` always gets a two-sided one).
        Defaults to True.
    scaling : {'density', 'spectrum'}, optional
        Cross spectral density (V**2/Hz) or cross spectrum (V**2). Defaults to 'density'.
    axis : int, optional
        Axis of time in both inputs. Defaults to -1.
    average : {'mean', 'median'}, optional
        How the segments' cross spectra are averaged; the median is taken of the real and
        the imaginary parts separately. Defaults to 'mean'.
    workers : int, optional
        Threads of the computation: None or 1 one thread, -1 every core this process may
        use, n >= 1 n threads. The numbers do not depend on it. Refused with ValueError: 0
        and anything below -1.
    nan_policy : {'propagate', 'omit', 'raise'}, optional
        'propagate' (scipy's behaviour): non-finite samples spread into the result.
        'omit': a segment holding a NaN or an infinity in any signal involved is left out
        and the others are averaged; ValueError when a channel has no segment left.
        'raise': ValueError naming the index of the first non-finite sample.
        Defaults to 'propagate'.
    planning : {'estimate', 'measure', 'patient'}, optional
        How hard FFTW plans the transforms, for this call (see `avgspec.set_planning`);
        the numbers do not depend on it beyond rounding. Defaults to None, the
        process-wide choice.
    return_counts : bool, optional
        Return the number of segments averaged as well (see Returns). Defaults to False.
    dim : str, optional
        For an xarray DataArray: the name of the time dimension (the last one by default),
        in place of `axis`; the result is a DataArray over ``frequency``.

    Returns
    -------
    f : ndarray
        Sample frequencies.
    Pxy : ndarray
        Cross spectral density or cross spectrum: complex128, or complex64 when neither
        input needs more than float32.
    counts : int or ndarray of int64
        Only with ``return_counts=True``: the segments averaged (under 'omit', those finite
        in both signals), an int for one-dimensional input.

    See Also
    --------
    welch : the power spectral density of one signal.
    coherence : the magnitude-squared coherence of two.
    csd_matrix : every pair of many channels at once.
    scipy.signal.csd : the same numbers.

    Examples
    --------
    The phase of the cross spectrum of a tone and its copy delayed by 1 ms:

    >>> import numpy as np
    >>> import avgspec
    >>> fs = 1000.0
    >>> t = np.arange(10_000) / fs
    >>> x = np.sin(2 * np.pi * 100.0 * t)
    >>> y = np.sin(2 * np.pi * 100.0 * (t - 0.001))
    >>> f, Pxy = avgspec.csd(x, y, fs=fs, nperseg=1000)
    >>> k = int(np.argmax(np.abs(Pxy)))
    >>> float(f[k]), round(float(np.degrees(np.angle(Pxy[k]))), 1)
    (100.0, -36.0)
    """
    if y is x:
        return _welch_impl(x, fs, window, nperseg, noverlap, nfft, detrend, return_onesided,
                           scaling, axis, average, workers, nan_policy, return_counts, planning)
    axis = int(axis)
    x = np.asarray(x)
    y = np.asarray(y)
    outer = _outer_shapes_or_raise(x, y, axis)
    if x.size == 0 or y.size == 0:
        shape = tuple(outer) + (min(x.shape[axis], y.shape[axis]),)
        empty = np.moveaxis(np.empty(shape), -1, axis)
        counts = _no_counts(shape, -1)
        return (empty, empty, counts) if return_counts else (empty, empty)
    freqs, result, counts = _spectra(
        x, y, terms=("xy",), fs=fs, window=window, nperseg=nperseg, noverlap=noverlap,
        nfft=nfft, detrend=detrend, return_onesided=return_onesided, scaling=scaling,
        axis=axis, average=average, nan_policy=nan_policy, workers=workers, stacklevel=3,
        planning=planning)
    if return_counts:
        return freqs, result["xy"], counts
    return freqs, result["xy"]


@overload
def coherence(x: _Single, y: _Single, fs: Optional[float] = ..., window: Window = ...,
              nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
              nfft: Optional[int] = ..., detrend: Detrend = ..., axis: int = ..., *,
              workers: Optional[int] = ..., nan_policy: str = ...,
              planning: Optional[str] = ..., return_counts: Literal[False] = ...,
              dim: Optional[str] = ...) -> Tuple[Freqs, Real32]: ...
@overload
def coherence(x: _Double, y: ArrayLike, fs: Optional[float] = ..., window: Window = ...,
              nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
              nfft: Optional[int] = ..., detrend: Detrend = ..., axis: int = ..., *,
              workers: Optional[int] = ..., nan_policy: str = ...,
              planning: Optional[str] = ..., return_counts: Literal[False] = ...,
              dim: Optional[str] = ...) -> Tuple[Freqs, Real64]: ...
@overload
def coherence(x: ArrayLike, y: _Double, fs: Optional[float] = ..., window: Window = ...,
              nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
              nfft: Optional[int] = ..., detrend: Detrend = ..., axis: int = ..., *,
              workers: Optional[int] = ..., nan_policy: str = ...,
              planning: Optional[str] = ..., return_counts: Literal[False] = ...,
              dim: Optional[str] = ...) -> Tuple[Freqs, Real64]: ...
@overload
def coherence(x: ArrayLike, y: ArrayLike, fs: Optional[float] = ..., window: Window = ...,
              nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
              nfft: Optional[int] = ..., detrend: Detrend = ..., axis: int = ..., *,
              workers: Optional[int] = ..., nan_policy: str = ...,
              planning: Optional[str] = ..., return_counts: Literal[False] = ...,
              dim: Optional[str] = ...) -> Tuple[Freqs, Real]: ...
@overload
def coherence(x: _Single, y: _Single, fs: Optional[float] = ..., window: Window = ...,
              nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
              nfft: Optional[int] = ..., detrend: Detrend = ..., axis: int = ..., *,
              workers: Optional[int] = ..., nan_policy: str = ...,
              planning: Optional[str] = ..., return_counts: Literal[True],
              dim: Optional[str] = ...) -> Tuple[Freqs, Real32, Counts]: ...
@overload
def coherence(x: _Double, y: ArrayLike, fs: Optional[float] = ..., window: Window = ...,
              nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
              nfft: Optional[int] = ..., detrend: Detrend = ..., axis: int = ..., *,
              workers: Optional[int] = ..., nan_policy: str = ...,
              planning: Optional[str] = ..., return_counts: Literal[True],
              dim: Optional[str] = ...) -> Tuple[Freqs, Real64, Counts]: ...
@overload
def coherence(x: ArrayLike, y: _Double, fs: Optional[float] = ..., window: Window = ...,
              nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
              nfft: Optional[int] = ..., detrend: Detrend = ..., axis: int = ..., *,
              workers: Optional[int] = ..., nan_policy: str = ...,
              planning: Optional[str] = ..., return_counts: Literal[True],
              dim: Optional[str] = ...) -> Tuple[Freqs, Real64, Counts]: ...
@overload
def coherence(x: ArrayLike, y: ArrayLike, fs: Optional[float] = ..., window: Window = ...,
              nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
              nfft: Optional[int] = ..., detrend: Detrend = ..., axis: int = ..., *,
              workers: Optional[int] = ..., nan_policy: str = ...,
              planning: Optional[str] = ..., return_counts: Literal[True],
              dim: Optional[str] = ...) -> Tuple[Freqs, Real, Counts]: ...


def coherence(x: ArrayLike, y: ArrayLike, fs: Optional[float] = None,
              window: Window = "hann_periodic", nperseg: Optional[int] = None,
              noverlap: Optional[int] = None, nfft: Optional[int] = None,
              detrend: Detrend = "constant", axis: int = -1, *, workers: Optional[int] = None,
              nan_policy: str = "propagate", planning: Optional[str] = None,
              return_counts: bool = False, dim: Optional[str] = None) -> Any:
    """Magnitude squared coherence by Welch's method, as `scipy.signal.coherence`.

    ``Cxy = abs(Pxy)**2 / (Pxx * Pyy)``; for inputs of equal length, all three spectra come
    from one pass over the signals.

    Parameters
    ----------
    x, y : array_like
        Time series of measurement values.
    fs : float, optional
        Sampling frequency of the time series. Defaults to None: 1.0, or for a
        DataArray the rate of its time coordinate.
    window : str or tuple or array_like, optional
        Window for `scipy.signal.get_window` (DFT-even), or its values, `nperseg` of them.
        Defaults to a periodic Hann window.
    nperseg : int, optional
        Length of each segment. Defaults to 256 for a named window (the signal's length
        when that is shorter, with a UserWarning), and to the length of a window given as
        values.
    noverlap : int, optional
        Samples shared by consecutive segments. Defaults to ``nperseg // 2``.
    nfft : int, optional
        Length of the transform; the segments are zero-padded to it. Defaults to `nperseg`.
    detrend : {'constant', 'linear'} or callable or False, optional
        How each segment is detrended before the window is applied; a callable takes the
        segments of all channels at one position (time last; one channel at a time under
        average='median') and returns them detrended. Defaults to 'constant'.
    axis : int, optional
        Axis of time in both inputs. Defaults to -1.
    workers : int, optional
        Threads of the computation: None or 1 one thread, -1 every core this process may
        use, n >= 1 n threads. The numbers do not depend on it. Refused with ValueError: 0
        and anything below -1.
    nan_policy : {'propagate', 'omit', 'raise'}, optional
        'propagate' (scipy's behaviour): non-finite samples spread into the result.
        'omit': a segment holding a NaN or an infinity in any signal involved is left out
        and the others are averaged; ValueError when a channel has no segment left.
        'raise': ValueError naming the index of the first non-finite sample.
        Defaults to 'propagate'.
    planning : {'estimate', 'measure', 'patient'}, optional
        How hard FFTW plans the transforms, for this call (see `avgspec.set_planning`);
        the numbers do not depend on it beyond rounding. Defaults to None, the
        process-wide choice.
    return_counts : bool, optional
        Return the number of segments averaged as well (see Returns). Defaults to False.
    dim : str, optional
        For an xarray DataArray: the name of the time dimension (the last one by default),
        in place of `axis`; the result is a DataArray over ``frequency``.

    Returns
    -------
    f : ndarray
        Sample frequencies.
    Cxy : ndarray
        Magnitude squared coherence of `x` and `y`.
    counts : int or ndarray of int64
        Only with ``return_counts=True``: the segments averaged (under 'omit', those finite
        in both signals).

    See Also
    --------
    csd : the cross spectral density.
    coherence_matrix : every pair of many channels at once.
    scipy.signal.coherence : the same numbers.

    Examples
    --------
    A signal and a noisy copy of it are coherent where the signal is:

    >>> import numpy as np
    >>> import avgspec
    >>> rng = np.random.default_rng(1)
    >>> x = rng.standard_normal(50_000)
    >>> y = x + 0.1 * rng.standard_normal(x.size)
    >>> f, Cxy = avgspec.coherence(x, y, nperseg=256)
    >>> bool(np.all(Cxy > 0.95))
    True
    """
    axis = int(axis)
    x = np.asarray(x)
    y = np.asarray(y)
    kw: dict[str, Any] = dict(fs=fs, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft,
              detrend=detrend, axis=axis, workers=workers, nan_policy=nan_policy,
              planning=planning)
    one_pass = (x.size and y.size and x.ndim and y.ndim
                and x.shape[axis] == y.shape[axis]
                and np.iscomplexobj(x) == np.iscomplexobj(y))
    if not one_pass:
        # scipy's composition: each power spectrum of its own signal, the cross one padded
        freqs, Pxx = _welch_impl(x, fs, window, nperseg, noverlap, nfft, detrend, True,
                                 "density", axis, "mean", workers, nan_policy, False,
                                 planning)[:2]
        _, Pyy = _welch_impl(y, fs, window, nperseg, noverlap, nfft, detrend, True,
                             "density", axis, "mean", workers, nan_policy, False, planning)[:2]
        _, Pxy, counts = csd(x, y, return_counts=True, **kw)
        Cxy = np.abs(Pxy) ** 2 / Pxx / Pyy
        return (freqs, Cxy, counts) if return_counts else (freqs, Cxy)
    _outer_shapes_or_raise(x, y, axis)
    freqs, result, counts = _spectra(
        x, y, terms=("xy", "xx", "yy"), fs=fs, window=window, nperseg=nperseg,
        noverlap=noverlap, nfft=nfft, detrend=detrend, return_onesided=True,
        scaling="density", axis=axis, average="mean", nan_policy=nan_policy,
        workers=workers, stacklevel=3, planning=planning)
    real = np.empty(0, result["xy"].dtype).real.dtype
    Pxy = result["xy"].astype(np.complex128)
    Cxy = (np.abs(Pxy) ** 2 / result["xx"].astype(np.float64)
           / result["yy"].astype(np.float64)).astype(real)
    return (freqs, Cxy, counts) if return_counts else (freqs, Cxy)
