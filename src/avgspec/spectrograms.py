"""Drop-ins for scipy.signal's spectrogram, stft, istft, check_COLA, check_NOLA and
ShortTimeFFT, and spectrograms beyond scipy's: long-term averaged, cross and coherence.

Arguments are checked in scipy's order with scipy's messages; then real input with detrend
'constant', 'linear' or none and a real window runs through the C++ column kernels, which
transform every segment straight into the output array (no stack of segment copies, no
complex intermediate for the power) block of columns by block, so that Ctrl-C is seen between
blocks. Complex input, a complex window, a callable detrend and an empty input are handed to
scipy's own functions (correct, at scipy's speed and memory).
"""

import operator
import warnings
from dataclasses import dataclass
from typing import Any, Callable, List, Literal, Optional, Tuple, Union, cast

import numpy as np
from numpy.typing import ArrayLike, NDArray
from scipy import fft as sp_fft  # type: ignore[import-untyped]
from scipy import signal as sp_signal
from scipy.signal import _arraytools  # type: ignore[import-untyped]

from ._caller import caller_level
from . import _columns
from . import planning as _planning
from ._columns import ColumnPlan, Padded
from ._short_time import ShortTimeFFT
from .spectral import _get_window, _median_bias, _resolve_workers

__all__ = ["spectrogram", "stft", "istft", "check_COLA", "check_NOLA", "ShortTimeFFT",
           "csd_spectrogram", "coherence_spectrogram"]

# ---- fixed messages -----------------------------------------------------------------------
# scipy's texts where scipy raises the same error (its tests match them).
MSG_MODE = "unknown value for mode {}, must be one of {}"
MSG_BOUNDARY = "Unknown boundary option '{}', must be one of: {}"
MSG_NPERSEG = "nperseg must be a positive integer"
MSG_NFFT = "nfft must be greater than or equal to nperseg."
MSG_NOVERLAP = "noverlap must be less than nperseg."
MSG_NOVERLAP_NOLA = "noverlap must be less than nperseg"
MSG_NOVERLAP_NEGATIVE = "noverlap must be a nonnegative integer"
MSG_SCALING = "Unknown scaling: {!r}"
MSG_STFT_SCALING = "Parameter scaling={!r} not in ['spectrum', 'psd']!"
MSG_WINDOW_1D = "window must be 1-D"
MSG_WINDOW_LENGTH = "window must have length of nperseg"
MSG_ISTFT_WINDOW_LENGTH = "window must have length of {}"
MSG_WINDOW_LONG = "window is longer than input signal"
MSG_NPERSEG_WINDOW = "value specified for nperseg is different from length of window"
MSG_NPERSEG_LONG = "nperseg = {:d} is greater than input length  = {:d}, using nperseg = {:d}"
MSG_ISTFT_2D = "Input stft must be at least 2d!"
MSG_ISTFT_AXES = "Must specify differing time and frequency axes!"
MSG_NOLA = "NOLA condition failed, STFT may not be invertible."
# avgspec's own.
MSG_AVERAGE = "average={!r} must be a positive integer"
MSG_AVERAGE_MODE = "average_mode={!r} must be 'mean' or 'median'"
MSG_AVERAGE_PSD = "average > 1 needs mode='psd' (columns of complex values do not average)"
MSG_XY_LENGTH = "x and y must have the same length along axis ({} and {})"
MSG_XY_SHAPE = "x and y cannot be broadcast together."
MSG_REAL_ONLY = "{} takes real x and y; complex input is not supported"
MSG_AVERAGE_FAST = ("spectrogram(..., average > 1) takes real input, a real window and detrend "
                    "'constant', 'linear' or False")

Window = Union[str, Tuple[Any, ...], ArrayLike]
Detrend = Union[str, Literal[False], None, Callable[[NDArray[Any]], ArrayLike]]
_DETREND_CODES = {"constant": 1, "linear": 2}
_BOUNDARIES = {"even": _arraytools.even_ext, "odd": _arraytools.odd_ext,
               "constant": _arraytools.const_ext, "zeros": _arraytools.zero_ext, None: None}


# ---- scipy's argument checks --------------------------------------------------------------------
def _triage_segments(window: Window, nperseg: Optional[int], input_length: int,
                     stacklevel: int) -> Tuple[NDArray[Any], int]:
    """The window's values and nperseg, with scipy's warning and errors."""
    if isinstance(window, (str, tuple)):
        if nperseg is None:
            nperseg = 256
        if nperseg > input_length:
            warnings.warn(MSG_NPERSEG_LONG.format(nperseg, input_length, input_length),
                          stacklevel=caller_level())
            nperseg = input_length
        return _get_window(window, nperseg), nperseg
    win = np.asarray(window)
    if len(win.shape) != 1:
        raise ValueError(MSG_WINDOW_1D)
    if input_length < win.shape[-1]:
        raise ValueError(MSG_WINDOW_LONG)
    if nperseg is None:
        nperseg = win.shape[0]
    elif nperseg != win.shape[0]:
        raise ValueError(MSG_NPERSEG_WINDOW)
    return win, nperseg


def _detrend_code(detrend: Detrend) -> Optional[int]:
    """0, 1 or 2 for what the kernels do, None for what they do not (a callable, another
    string: scipy's detrend then raises its own error)."""
    if not callable(detrend) and not detrend:
        return 0
    if isinstance(detrend, str):
        return _DETREND_CODES.get(detrend)
    return None


def _fast_input(x: NDArray[Any]) -> bool:
    return x.dtype.kind in "biuf"


def _work_dtype(*arrays: NDArray[Any]) -> np.dtype[Any]:
    """float32 where scipy's result is complex64 (float32, float16, small integers, bool):
    scipy then transforms in float32 too; float64 otherwise."""
    single = np.result_type(*arrays, np.complex64) == np.complex64
    return np.dtype(np.float32 if single else np.float64)


def _onesided_factors(nbins: int, nfft: int) -> NDArray[np.float64]:
    """2 for the bins that stand for a pair of frequencies of a one-sided density, 1 else."""
    f = np.full(nbins, 2.0)
    f[0] = 1.0
    if nfft % 2 == 0:
        f[-1] = 1.0
    return f


@dataclass(frozen=True)
class _Resolved:
    """What `_helper` works out from scipy's arguments: the window, segment layout, scale
    and frequencies, and the signal(s) with time last and the padding of stft."""

    sources: List[Padded]
    outer: Tuple[int, ...]
    window: NDArray[Any]
    nperseg: int
    nfft: int
    step: int
    noverlap: int
    detrend: int
    work: np.dtype[Any]
    scale: float
    onesided: bool
    freqs: NDArray[np.float64]
    time: NDArray[np.float64]
    n: int
    out_dtype: np.dtype[Any]
    freq_axis: int


def _helper(x: ArrayLike, y: Optional[ArrayLike], fs: float, window: Window,
            nperseg: Optional[int], noverlap: Optional[int], nfft: Optional[int],
            detrend: Detrend, return_onesided: bool, scaling: str, axis: int, mode: str,
            boundary: Optional[str] = None, padded: bool = False) -> Optional[_Resolved]:
    """scipy's `_spectral_helper` up to its arithmetic, for input the kernels take; None for
    input they do not take (scipy then computes, and raises what it raises)."""
    if boundary not in _BOUNDARIES:
        raise ValueError(MSG_BOUNDARY.format(boundary, list(_BOUNDARIES.keys())))
    axis = int(axis)
    xa = np.asarray(x)
    ya = None if y is None else np.asarray(y)
    if not _fast_input(xa) or (ya is not None and not _fast_input(ya)):
        return None
    if xa.size == 0 or (ya is not None and ya.size == 0):
        return None
    xt = np.moveaxis(xa, axis, -1) if xa.ndim > 1 else xa
    yt = None
    if ya is not None:
        yt = np.moveaxis(ya, axis, -1) if ya.ndim > 1 else ya
        if xt.shape[-1] != yt.shape[-1]:
            raise ValueError(MSG_XY_LENGTH.format(xt.shape[-1], yt.shape[-1]))
        try:
            outer = np.broadcast_shapes(xt.shape[:-1], yt.shape[:-1])
        except ValueError as e:
            raise ValueError(MSG_XY_SHAPE) from e
        xt = np.broadcast_to(xt, outer + xt.shape[-1:])
        yt = np.broadcast_to(yt, outer + yt.shape[-1:])
    if nperseg is not None:
        nperseg = int(nperseg)
        if nperseg < 1:
            raise ValueError(MSG_NPERSEG)
    win, nperseg = _triage_segments(window, nperseg, xt.shape[-1], stacklevel=3)
    if nfft is None:
        nfft = nperseg
    elif nfft < nperseg:
        raise ValueError(MSG_NFFT)
    else:
        nfft = int(nfft)
    noverlap = nperseg // 2 if noverlap is None else int(noverlap)
    if noverlap >= nperseg:
        raise ValueError(MSG_NOVERLAP)
    step = nperseg - noverlap
    code = _detrend_code(detrend)
    if code is None or np.iscomplexobj(win):
        return None
    work = _work_dtype(xt) if yt is None else _work_dtype(xt, yt)
    n = xt.shape[-1]
    # boundary extension, then zeros to whole segments, as scipy pads
    half = nperseg // 2 if boundary is not None else 0
    sources = []
    for a in (xt,) if yt is None else (xt, yt):
        sources.append(_extended(a, boundary, half, nperseg, step, padded, work))
    total = sources[0].length
    if scaling == "density":
        scale = 1.0 / (fs * float(np.sum(win * win)))
    elif scaling == "spectrum":
        scale = 1.0 / float(np.sum(win)) ** 2
    else:
        raise ValueError(MSG_SCALING.format(scaling))
    onesided = bool(return_onesided)
    freqs = sp_fft.rfftfreq(nfft, 1 / fs) if onesided else sp_fft.fftfreq(nfft, 1 / fs)
    time = np.arange(nperseg / 2, total - nperseg / 2 + 1, step) / float(fs)
    if boundary is not None:
        time -= (nperseg / 2) / fs
    return _Resolved(sources=sources, outer=xt.shape[:-1], window=win, nperseg=nperseg,
                     nfft=nfft, step=step, noverlap=noverlap, detrend=code, work=work,
                     scale=scale, onesided=onesided, freqs=freqs, time=time, n=n,
                     out_dtype=np.result_type(xa, np.complex64) if ya is None
                     else np.result_type(xa, ya, np.complex64),
                     freq_axis=axis - 1 if axis < 0 else axis)


def _extended(a: NDArray[Any], boundary: Optional[str], half: int, nperseg: int, step: int,
              padded: bool, work: np.dtype[Any]) -> Padded:
    """`a` (time last) extended by `half` samples at each end and padded with zeros to whole
    segments, as stft does, with only the extension's own samples copied."""
    n = a.shape[-1]
    lead = a.shape[:-1]
    ext = _BOUNDARIES[boundary]
    if ext is not None and half > 0:
        if n < 4 * nperseg + 4:
            # short: scipy's own extension (and its errors) on the whole signal
            source = Padded(np.asarray(ext(a, half, axis=-1), work))
        else:
            left = np.asarray(ext(a[..., :half + 1], half, axis=-1)[..., :half], work)
            right = np.asarray(ext(a[..., -(half + 1):], half, axis=-1)[..., -half:], work)
            source = Padded(a, left, right)
    else:
        source = Padded(a)
    if padded:
        nadd = (-(source.length - nperseg) % step) % nperseg
        if nadd:
            right = np.concatenate([source.right, np.zeros(lead + (nadd,), work)], axis=-1)
            source = Padded(source.mid, source.left, right)
    return source


def _plan(r: _Resolved, order: str, bin_scale: NDArray[np.float64], average: int,
          workers: Optional[int], planning: Optional[str]) -> ColumnPlan:
    if planning is not None:
        _planning._check(planning)
    return ColumnPlan(window=np.ascontiguousarray(r.window, dtype=r.work), nperseg=r.nperseg,
                      nfft=r.nfft, step=r.step, detrend=r.detrend, order=order,
                      bin_scale=np.ascontiguousarray(bin_scale, dtype=np.float64),
                      work_dtype=r.work, average=average, workers=_resolve_workers(workers),
                      planning=planning)


def _complex_dtype(work: np.dtype[Any]) -> np.dtype[Any]:
    return np.dtype(np.complex64 if work == np.float32 else np.complex128)


def _check_average(average: object, average_mode: str) -> int:
    try:
        k = operator.index(average)  # type: ignore[arg-type]
    except TypeError:
        raise ValueError(MSG_AVERAGE.format(average)) from None
    if k < 1:
        raise ValueError(MSG_AVERAGE.format(average))
    if average_mode not in ("mean", "median"):
        raise ValueError(MSG_AVERAGE_MODE.format(average_mode))
    return k


def _column_times(r: _Resolved, k: int, ncols: int, fs: float) -> NDArray[np.float64]:
    """The centre of each column's K segments, in seconds."""
    if k == 1:
        return r.time[:ncols]
    centres = (np.arange(ncols) * k + (k - 1) / 2) * r.step + r.nperseg / 2
    return np.asarray(centres / float(fs), np.float64)


def _power_plan(r: _Resolved, k: int, average_mode: str, workers: Optional[int],
                planning: Optional[str]) -> Tuple[ColumnPlan, float]:
    """The plan of psd columns of k segments each, and the divisor of their median (1 for
    the mean, whose 1/k is in the plan's factors)."""
    half_bins = r.nfft // 2 + 1
    factors = _onesided_factors(half_bins, r.nfft) if r.onesided else np.ones(half_bins)
    median = average_mode == "median" and k > 1
    scale = r.scale * factors / (1 if median else k)
    plan = _plan(r, "onesided" if r.onesided else "twosided", scale, k, workers, planning)
    return plan, _median_bias(k) if median else 1.0


def _averaged_setup(probe: NDArray[Any], fs: float, window: Any, nperseg: int, noverlap: int,
                    nfft: Optional[int], detrend: Detrend, return_onesided: bool, scaling: str,
                    k: int, average_mode: str, workers: Optional[int],
                    planning: Optional[str]) -> Tuple[ColumnPlan, float]:
    """The plan and median divisor of `spectrogram(..., average=k)` for signals like `probe`
    (time last), for callers that push the samples themselves (the dask path)."""
    r = _helper(probe, None, fs, window, nperseg, noverlap, nfft, detrend, return_onesided,
                scaling, -1, "psd")
    if r is None:
        raise ValueError(MSG_AVERAGE_FAST)
    return _power_plan(r, k, average_mode, workers, planning)


# ---- spectrogram ------------------------------------------------------------------------------
def spectrogram(x: ArrayLike, fs: float = 1.0, window: Window = ("tukey_periodic", .25),
                nperseg: Optional[int] = None, noverlap: Optional[int] = None,
                nfft: Optional[int] = None, detrend: Detrend = "constant",
                return_onesided: bool = True, scaling: str = "density", axis: int = -1,
                mode: str = "psd", *, average: int = 1, average_mode: str = "mean",
                workers: Optional[int] = None, planning: Optional[str] = None
                ) -> Tuple[NDArray[np.float64], NDArray[np.float64], NDArray[Any]]:
    """Compute a spectrogram with consecutive Fourier transforms, as `scipy.signal.spectrogram`.

    Parameters
    ----------
    x : array_like
        Time series of measurement values.
    fs : float, optional
        Sampling frequency of the `x` time series. Defaults to 1.0.
    window : str or tuple or array_like, optional
        Desired window to use, as `scipy.signal.get_window` takes it, or its values (whose
        length is then nperseg). Defaults to a periodic Tukey window with shape parameter 0.25.
    nperseg : int, optional
        Length of each segment. Defaults to None, which means 256 for a window by name and the
        window's length for window values.
    noverlap : int, optional
        Number of points to overlap between segments. Defaults to ``nperseg // 8``.
    nfft : int, optional
        Length of the FFT used (zero padding). Defaults to nperseg.
    detrend : str or function or False, optional
        Each segment's detrending: 'constant', 'linear', a function (computed by scipy) or
        False. Defaults to 'constant'.
    return_onesided : bool, optional
        One-sided spectrum for real data. Defaults to True.
    scaling : {'density', 'spectrum'}, optional
        Power spectral density (V**2/Hz) or power spectrum (V**2). Defaults to 'density'.
    axis : int, optional
        Axis along which the spectrogram is computed. Defaults to the last axis.
    mode : {'psd', 'complex', 'magnitude', 'angle', 'phase'}, optional
        What each column holds. Defaults to 'psd'.
    average : int, optional
        Segments per column (a long-term averaged spectrogram): each column is the mean (or
        median) of the periodograms of `average` consecutive segments, its time their middle;
        a last group of fewer segments is left out. ``mode='psd'`` only. Defaults to 1.
    average_mode : {'mean', 'median'}, optional
        How the segments of a column combine; the median is divided by the bias of the median
        of that many chi-squared values, as welch's is. Defaults to 'mean'.
    workers : int, optional
        Threads over the columns (-1: one per core). Defaults to None (one).
    planning : {'estimate', 'measure', 'patient'}, optional
        FFTW's planning effort. Defaults to None, the process-wide choice.

    Returns
    -------
    f : ndarray
        Array of sample frequencies.
    t : ndarray
        Array of segment (column) times.
    Sxx : ndarray
        Spectrogram of x, frequency at `axis` and time last; float32 (complex64 for 'complex')
        for float32 input. For a dask array `x`, a dask array chunked along time (each chunk
        of columns one task on the samples it covers), with the in-memory numbers.

    See Also
    --------
    stft : the complex transform of each segment, which `istft` inverts.
    csd_spectrogram : the cross spectral density of two signals over time.
    coherence_spectrogram : their coherence over time.
    welch : the average of all the segments, one spectrum.
    scipy.signal.spectrogram : the same numbers.

    Notes
    -----
    A psd column is ``scale * |X|**2`` computed from the transform in the sample precision,
    the power in double; memory beyond the output is a few segments per worker, and with
    ``average`` the output shrinks by that factor while the input is still read in place.

    Examples
    --------
    A 125 Hz tone sampled at 1 kHz, in segments of 256 samples (bins 3.90625 Hz apart, 125 Hz
    is bin 32): every column peaks there; with ``average=4`` each column is the mean of four
    segments, a quarter as many columns:

    >>> import numpy as np
    >>> import avgspec
    >>> fs = 1000.0
    >>> x = np.sin(2 * np.pi * 125.0 * np.arange(4000) / fs)
    >>> f, t, Sxx = avgspec.spectrogram(x, fs=fs, nperseg=256)
    >>> Sxx.shape
    (129, 17)
    >>> np.unique(f[np.argmax(Sxx, axis=0)])
    array([125.])
    >>> f, t, Sxx = avgspec.spectrogram(x, fs=fs, nperseg=256, average=4)
    >>> Sxx.shape
    (129, 4)
    """
    modelist = ["psd", "complex", "magnitude", "angle", "phase"]
    if mode not in modelist:
        raise ValueError(MSG_MODE.format(mode, modelist))
    k = _check_average(average, average_mode)
    if k > 1 and mode != "psd":
        raise ValueError(MSG_AVERAGE_PSD)
    xa = np.asarray(x)
    if xa.ndim == 0:
        xa.shape[int(axis)]  # scipy's IndexError for a scalar
    win, nperseg = _triage_segments(window, nperseg, xa.shape[int(axis)], stacklevel=2)
    if noverlap is None:
        noverlap = nperseg // 8
    window = win  # triaged once, as scipy triages and hands on the window's values
    r = _helper(xa, None, fs, window, nperseg, noverlap, nfft, detrend, return_onesided,
                scaling, axis, "psd" if mode == "psd" else "stft")
    if r is None:
        if k > 1:
            raise ValueError(MSG_AVERAGE_FAST)
        return cast(Tuple[NDArray[np.float64], NDArray[np.float64], NDArray[Any]],
                    sp_signal.spectrogram(xa, fs, window, nperseg, noverlap, nfft, detrend,
                                          return_onesided, scaling, axis, mode))
    order = "onesided" if r.onesided else "twosided"
    nbins = r.nfft // 2 + 1 if r.onesided else r.nfft
    half_bins = r.nfft // 2 + 1
    if mode == "psd":
        plan, bias = _power_plan(r, k, average_mode, workers, planning)
        ncols = plan.columns(r.sources[0].length)
        out, view = _columns.layout(r.outer, ncols, nbins, r.freq_axis, r.work)
        if k > 1:
            # a long-term average: the running estimator's columns
            _columns.run_averaged(plan, r.sources, view, average_mode, bias)
        else:
            _columns.run_columns(plan, r.sources, [view], _columns.power_call("power"))
        return r.freqs, _column_times(r, k, ncols, fs), out
    plan = _plan(r, order, np.full(half_bins, np.sqrt(r.scale)), 1, workers, planning)
    ncols = plan.columns(r.sources[0].length)
    if mode == "magnitude":
        out, view = _columns.layout(r.outer, ncols, nbins, r.freq_axis, r.work)
        _columns.run_columns(plan, r.sources, [view], _columns.power_call("magnitude"))
        return r.freqs, r.time, out
    out, view = _columns.layout(r.outer, ncols, nbins, r.freq_axis, _complex_dtype(r.work))
    _columns.run_columns(plan, r.sources, [view], _columns.stft_call)
    if mode == "complex":
        return r.freqs, r.time, out
    ang = np.angle(out)
    if mode == "phase":
        ang = np.unwrap(ang, axis=r.freq_axis)
    return r.freqs, r.time, ang


# ---- stft and istft -----------------------------------------------------------------------------
def stft(x: ArrayLike, fs: float = 1.0, window: Window = "hann_periodic", nperseg: int = 256,
         noverlap: Optional[int] = None, nfft: Optional[int] = None, detrend: Detrend = False,
         return_onesided: bool = True, boundary: Optional[str] = "zeros", padded: bool = True,
         axis: int = -1, scaling: str = "spectrum", *, workers: Optional[int] = None,
         planning: Optional[str] = None
         ) -> Tuple[NDArray[np.float64], NDArray[np.float64], NDArray[Any]]:
    """Compute the Short Time Fourier Transform, as `scipy.signal.stft`.

    Parameters
    ----------
    x : array_like
        Time series of measurement values.
    fs : float, optional
        Sampling frequency of the `x` time series. Defaults to 1.0.
    window : str or tuple or array_like, optional
        Desired window to use. Defaults to the periodic Hann window.
    nperseg : int, optional
        Length of each segment. Defaults to 256.
    noverlap : int, optional
        Number of points to overlap between segments. Defaults to ``nperseg // 2``.
    nfft : int, optional
        Length of the FFT used (zero padding). Defaults to nperseg.
    detrend : str or function or False, optional
        Each segment's detrending. Defaults to False.
    return_onesided : bool, optional
        One-sided spectrum for real data. Defaults to True.
    boundary : {'even', 'odd', 'constant', 'zeros', None}, optional
        Extension of the signal by ``nperseg // 2`` samples at both ends. Defaults to 'zeros'.
    padded : bool, optional
        Zero-pad the end to a whole number of segments. Defaults to True.
    axis : int, optional
        Axis along which the STFT is computed. Defaults to the last axis.
    scaling : {'spectrum', 'psd'}, optional
        Magnitude (divided by ``sum(win)``) or density (``sqrt(fs * sum(win**2))``) scaling.
        Defaults to 'spectrum'.
    workers : int, optional
        Threads over the columns (-1: one per core). Defaults to None (one).
    planning : {'estimate', 'measure', 'patient'}, optional
        FFTW's planning effort. Defaults to None, the process-wide choice.

    Returns
    -------
    f : ndarray
        Array of sample frequencies.
    t : ndarray
        Array of segment times.
    Zxx : ndarray
        STFT of `x`, complex64 for float32 input. Only the extension's own samples are copied;
        the signal is read in place.

    See Also
    --------
    istft : the inverse, back to the signal.
    check_NOLA : whether a window and overlap can be inverted.
    spectrogram : the power of each segment, or its complex transform with other defaults.
    scipy.signal.stft : the same numbers.

    Examples
    --------
    A 125 Hz tone of amplitude 1 sampled at 1 kHz: the peak of a column is at 125 Hz (bin 32
    of 256 samples), of magnitude 0.5 under the default 'spectrum' scaling (half the amplitude,
    the other half at -125 Hz):

    >>> import numpy as np
    >>> import avgspec
    >>> fs = 1000.0
    >>> x = np.sin(2 * np.pi * 125.0 * np.arange(2048) / fs)
    >>> f, t, Zxx = avgspec.stft(x, fs=fs, nperseg=256)
    >>> Zxx.shape
    (129, 17)
    >>> float(f[np.argmax(np.abs(Zxx[:, 8]))])
    125.0
    >>> round(float(np.abs(Zxx[32, 8])), 3)
    0.5
    """
    if scaling == "psd":
        scaling = "density"
    elif scaling != "spectrum":
        raise ValueError(MSG_STFT_SCALING.format(scaling))
    r = _helper(x, None, fs, window, nperseg, noverlap, nfft, detrend, return_onesided,
                scaling, axis, "stft", boundary=boundary, padded=padded)
    if r is None:
        return cast(Tuple[NDArray[np.float64], NDArray[np.float64], NDArray[Any]],
                    sp_signal.stft(x, fs, window, nperseg, noverlap, nfft, detrend,
                                   return_onesided, boundary, padded, axis,
                                   scaling="psd" if scaling == "density" else scaling))
    half_bins = r.nfft // 2 + 1
    order = "onesided" if r.onesided else "twosided"
    plan = _plan(r, order, np.full(half_bins, np.sqrt(r.scale)), 1, workers, planning)
    ncols = plan.columns(r.sources[0].length)
    out, view = _columns.layout(r.outer, ncols, plan.nbins, r.freq_axis, _complex_dtype(r.work))
    _columns.run_columns(plan, r.sources, [view], _columns.stft_call)
    return r.freqs, r.time, out


def _divide_by_norm(x: NDArray[Any], win: NDArray[Any], nseg: int, rows: int, nstep: int,
                    nperseg: int, outputlength: int, boundary: bool) -> None:
    """x (..., (nseg + rows - 1) * nstep) divided in place by the overlap-added win**2 where
    that is not tiny, with scipy's warning where it is. The sum is the same in every row of
    nstep samples that all `rows` segments cover, so only that row and the rows at the two
    ends are formed (in scipy's order of the sums), not an array as long as the signal."""
    wpad = np.zeros(rows * nstep, dtype=x.dtype)
    wpad[:nperseg] = win
    w2 = (wpad ** 2).reshape(rows, nstep)
    total = nseg + rows - 1

    def norm_rows(t0: int, t1: int) -> NDArray[Any]:
        out = np.zeros((t1 - t0, nstep), dtype=x.dtype)
        for q in range(rows - 1, -1, -1):  # segment t - q rising, as scipy adds them
            lo, hi = max(t0, q), min(t1, q + nseg)
            if lo < hi:
                out[lo - t0:hi - t0] += w2[q]
        return out

    inner0 = min(rows - 1, total)
    inner1 = max(inner0, nseg)
    edges = [(0, inner0, norm_rows(0, inner0)), (inner1, total, norm_rows(inner1, total))]
    middle = norm_rows(inner0, inner0 + 1)[0] if inner1 > inner0 else None
    # the samples returned: the boundary points and the padding to whole rows cut off
    keep0 = nperseg // 2 if boundary else 0
    keep1 = outputlength - keep0
    tiny = False
    for t0, t1, norm in edges:
        pos = np.arange(t0 * nstep, t1 * nstep).reshape(t1 - t0, nstep)
        tiny |= bool(np.any(norm[(pos >= keep0) & (pos < keep1)] <= 1e-10))
    if middle is not None:
        lo, hi = max(inner0 * nstep, keep0), min(inner1 * nstep, keep1)
        if lo < hi:
            offsets = np.arange(lo, min(hi, lo + nstep)) % nstep
            tiny |= bool(np.any(middle[offsets] <= 1e-10))
    if tiny:
        warnings.warn(MSG_NOLA + (" Possibly due to missing boundary" if not boundary else ""),
                      stacklevel=3)
    xv = x.reshape(x.shape[:-1] + (total, nstep))
    for t0, t1, norm in edges:
        xv[..., t0:t1, :] /= np.where(norm > 1e-10, norm, 1.0)
    if middle is not None:
        xv[..., inner0:inner1, :] /= np.where(middle > 1e-10, middle, 1.0)


# Complex values inverted per block of istft.
_ISTFT_BLOCK_VALUES = 1 << 16


def istft(Zxx: ArrayLike, fs: float = 1.0, window: Window = "hann_periodic",
          nperseg: Optional[int] = None, noverlap: Optional[int] = None,
          nfft: Optional[int] = None, input_onesided: bool = True, boundary: bool = True,
          time_axis: int = -1, freq_axis: int = -2, scaling: str = "spectrum", *,
          workers: Optional[int] = None) -> Tuple[NDArray[np.float64], NDArray[Any]]:
    """Perform the inverse Short Time Fourier transform, as `scipy.signal.istft`.

    Parameters
    ----------
    Zxx : array_like
        STFT of the signal to be reconstructed.
    fs : float, optional
        Sampling frequency of the time series. Defaults to 1.0.
    window : str or tuple or array_like, optional
        Desired window to use. Defaults to the periodic Hann window.
    nperseg : int, optional
        Number of data points per segment. Defaults to ``2 * (Zxx.shape[freq_axis] - 1)``
        for one-sided input, ``Zxx.shape[freq_axis]`` else.
    noverlap : int, optional
        Number of points to overlap between segments. Defaults to ``nperseg // 2``.
    nfft : int, optional
        Number of FFT points of the STFT. Defaults to nperseg (or the one-sided default).
    input_onesided : bool, optional
        Whether the input is one-sided. Defaults to True.
    boundary : bool, optional
        Whether the STFT's input was extended at its ends (removed here). Defaults to True.
    time_axis : int, optional
        Where the STFT's segments are. Defaults to the last axis.
    freq_axis : int, optional
        Where the STFT's frequencies are. Defaults to the penultimate axis.
    scaling : {'spectrum', 'psd'}, optional
        The scaling of the STFT. Defaults to 'spectrum'.
    workers : int, optional
        Threads of scipy.fft's inverse transforms (-1: one per core). Defaults to None (one).

    Returns
    -------
    t : ndarray
        Array of output data times.
    x : ndarray
        iSTFT of `Zxx`.

    See Also
    --------
    stft : the transform this inverts.
    check_NOLA : whether a window and overlap can be inverted.
    check_COLA : whether the overlapped windows add up to a constant.
    scipy.signal.istft : the same numbers.

    Notes
    -----
    The segments are inverted a block at a time and overlap-added as whole blocks, each output
    sample summing its segments in scipy's order, rather than one segment per Python step.

    Examples
    --------
    The round trip: the STFT of a random signal (a periodic Hann window at 50 % overlap,
    which meets COLA), inverted, gives the signal back, followed by the zeros padded to whole
    segments:

    >>> import numpy as np
    >>> import avgspec
    >>> rng = np.random.default_rng(0)
    >>> x = rng.standard_normal(1000)
    >>> f, t, Zxx = avgspec.stft(x, fs=100.0, nperseg=64)
    >>> t2, y = avgspec.istft(Zxx, fs=100.0, nperseg=64)
    >>> y.shape
    (1024,)
    >>> bool(np.allclose(y[:1000], x)), bool(np.allclose(y[1000:], 0))
    (True, True)
    """
    Zxx = np.asarray(Zxx)
    if not np.iscomplexobj(Zxx):
        Zxx = Zxx + 0j  # complex input is read in place, not copied
    freq_axis = int(freq_axis)
    time_axis = int(time_axis)
    if Zxx.ndim < 2:
        raise ValueError(MSG_ISTFT_2D)
    if freq_axis == time_axis:
        raise ValueError(MSG_ISTFT_AXES)
    nseg = Zxx.shape[time_axis]
    n_default = 2 * (Zxx.shape[freq_axis] - 1) if input_onesided else Zxx.shape[freq_axis]
    if nperseg is None:
        nperseg = n_default
    else:
        nperseg = int(nperseg)
        if nperseg < 1:
            raise ValueError(MSG_NPERSEG)
    if nfft is None:
        nfft = nperseg if (input_onesided and nperseg == n_default + 1) else n_default
    elif nfft < nperseg:
        raise ValueError(MSG_NFFT)
    else:
        nfft = int(nfft)
    noverlap = nperseg // 2 if noverlap is None else int(noverlap)
    if noverlap >= nperseg:
        raise ValueError(MSG_NOVERLAP)
    nstep = nperseg - noverlap
    if time_axis != Zxx.ndim - 1 or freq_axis != Zxx.ndim - 2:
        if freq_axis < 0:
            freq_axis = Zxx.ndim + freq_axis
        if time_axis < 0:
            time_axis = Zxx.ndim + time_axis
        zouter = list(range(Zxx.ndim))
        for ax in sorted([time_axis, freq_axis], reverse=True):
            zouter.pop(ax)
        Zxx = np.transpose(Zxx, zouter + [freq_axis, time_axis])
    if isinstance(window, (str, tuple)):
        win = _get_window(window, nperseg)
    else:
        win = np.asarray(window)
        if len(win.shape) != 1:
            raise ValueError(MSG_WINDOW_1D)
        if win.shape[0] != nperseg:
            raise ValueError(MSG_ISTFT_WINDOW_LENGTH.format(nperseg))
    threads = _resolve_workers(workers)
    ifunc = sp_fft.irfft if input_onesided else sp_fft.ifft
    sub_dtype = np.result_type(ifunc(np.zeros(1, Zxx.dtype), n=2))
    if np.result_type(win, np.zeros(0, sub_dtype)) != sub_dtype:
        win = win.astype(sub_dtype)
    if scaling == "spectrum":
        factor = win.sum()
    elif scaling == "psd":
        factor = np.sqrt(fs * sum(win ** 2))
    else:
        raise ValueError(MSG_STFT_SCALING.format(scaling))

    # Output rows of nstep samples; a segment covers `rows` of them, zero-padded to whole rows.
    rows = -(-nperseg // nstep)
    outputlength = nperseg + (nseg - 1) * nstep
    lead = Zxx.shape[:-2]
    x = np.zeros(lead + ((nseg + rows - 1) * nstep,), dtype=sub_dtype)
    xv = x.reshape(lead + (nseg + rows - 1, nstep))
    channels = max(1, int(np.prod(lead)))
    per_block = max(1, _ISTFT_BLOCK_VALUES // (nfft * channels))
    for s0 in range(0, nseg, per_block):
        s1 = min(nseg, s0 + per_block)
        xs = ifunc(np.moveaxis(Zxx[..., s0:s1], -1, -2), n=nfft, axis=-1, workers=threads)
        if rows * nstep <= nfft:
            seg = xs[..., :rows * nstep]
            seg[..., nperseg:] = 0
        else:
            seg = np.zeros(lead + (s1 - s0, rows * nstep), dtype=sub_dtype)
            seg[..., :nperseg] = xs[..., :nperseg]
        # scipy's two products, (x * sum(win)) * win, in its order
        seg[..., :nperseg] *= factor
        seg[..., :nperseg] *= win
        # row t gets segment t - q: q falling is segments rising, scipy's order of the sums
        for q in range(rows - 1, -1, -1):
            xv[..., s0 + q:s1 + q, :] += seg[..., :, q * nstep:(q + 1) * nstep]
    _divide_by_norm(x, win, nseg, rows, nstep, nperseg, outputlength, boundary)
    x = x[..., :outputlength]
    if boundary:
        x = x[..., nperseg // 2:-(nperseg // 2)]
    if input_onesided:
        x = x.real
    if x.ndim > 1:
        if time_axis != Zxx.ndim - 1:
            if freq_axis < time_axis:
                time_axis -= 1
            x = np.moveaxis(x, -1, time_axis)
    # scipy's times, formed in one array rather than integers and then their quotients
    time = np.arange(x.shape[0], dtype=np.float64)
    time /= float(fs)
    return time, x


# ---- COLA and NOLA ------------------------------------------------------------------------------
def _check_window(window: Window, nperseg: int) -> NDArray[Any]:
    if isinstance(window, str) or type(window) is tuple:
        return cast(NDArray[Any], sp_signal.get_window(window, nperseg))
    win = np.asarray(window)
    if len(win.shape) != 1:
        raise ValueError(MSG_WINDOW_1D)
    if win.shape[0] != nperseg:
        raise ValueError(MSG_WINDOW_LENGTH)
    return win


def _overlap_sums(win: NDArray[Any], nperseg: int, step: int) -> NDArray[Any]:
    binsums = np.zeros(step, dtype=np.result_type(win, np.float64))
    for ii in range(nperseg // step):
        binsums += win[ii * step:(ii + 1) * step]
    if nperseg % step != 0:
        binsums[:nperseg % step] += win[-(nperseg % step):]
    return binsums


def check_COLA(window: Window, nperseg: int, noverlap: int, tol: float = 1e-10) -> bool:
    """Check whether the Constant OverLap Add (COLA) constraint is met, as
    `scipy.signal.check_COLA`.

    Parameters
    ----------
    window : str or tuple or array_like
        Desired window to use, or its values (of length nperseg).
    nperseg : int
        Length of each segment.
    noverlap : int
        Number of points to overlap between segments.
    tol : float, optional
        The allowed variance of a bin's weighted sum from the median bin sum. Defaults to 1e-10.

    Returns
    -------
    verdict : bool
        True if the chosen combination satisfies COLA within `tol`.

    See Also
    --------
    check_NOLA : the weaker condition that `istft` needs.
    stft : the transform whose segments are overlapped.
    scipy.signal.check_COLA : the same verdicts.

    Examples
    --------
    The periodic Hann window (what ``'hann'`` gives) adds up to a constant at 50 % overlap;
    the symmetric one of `numpy.hanning` does not, nor does the periodic one at 100 of 256
    samples:

    >>> import numpy as np
    >>> import avgspec
    >>> avgspec.check_COLA("hann", 256, 128)
    True
    >>> avgspec.check_COLA(np.hanning(256), 256, 128)
    False
    >>> avgspec.check_COLA("hann", 256, 100)
    False
    """
    nperseg = int(nperseg)
    if nperseg < 1:
        raise ValueError(MSG_NPERSEG)
    if noverlap >= nperseg:
        raise ValueError(MSG_NOVERLAP)
    noverlap = int(noverlap)
    win = _check_window(window, nperseg)
    binsums = _overlap_sums(win, nperseg, nperseg - noverlap)
    deviation = binsums - np.median(binsums)
    return bool(np.max(np.abs(deviation)) < tol)


def check_NOLA(window: Window, nperseg: int, noverlap: int, tol: float = 1e-10) -> bool:
    """Check whether the Nonzero Overlap Add (NOLA) constraint is met, as
    `scipy.signal.check_NOLA`.

    Parameters
    ----------
    window : str or tuple or array_like
        Desired window to use, or its values (of length nperseg).
    nperseg : int
        Length of each segment.
    noverlap : int
        Number of points to overlap between segments.
    tol : float, optional
        The allowed variance of a bin's weighted sum from the median bin sum. Defaults to 1e-10.

    Returns
    -------
    verdict : bool
        True if the chosen combination satisfies NOLA within `tol`.

    See Also
    --------
    check_COLA : the stronger condition, a constant sum of the windows.
    istft : the inverse that needs NOLA.
    scipy.signal.check_NOLA : the same verdicts.

    Examples
    --------
    The periodic Hann window is zero at its first sample, so without overlap that sample of
    every segment is lost; any overlap, even one where COLA fails, brings it back:

    >>> import numpy as np
    >>> import avgspec
    >>> avgspec.check_NOLA("hann", 256, 0)
    False
    >>> avgspec.check_NOLA("hann", 256, 100), avgspec.check_COLA("hann", 256, 100)
    (True, False)
    >>> avgspec.check_NOLA(np.ones(256), 256, 0)
    True
    """
    nperseg = int(nperseg)
    if nperseg < 1:
        raise ValueError(MSG_NPERSEG)
    if noverlap >= nperseg:
        raise ValueError(MSG_NOVERLAP_NOLA)
    if noverlap < 0:
        raise ValueError(MSG_NOVERLAP_NEGATIVE)
    noverlap = int(noverlap)
    win = _check_window(window, nperseg)
    binsums = _overlap_sums(np.asarray(win) ** 2, nperseg, nperseg - noverlap)
    return bool(np.min(binsums) > tol)


# ---- cross and coherence spectrograms -----------------------------------------------------------
def _pair(x: ArrayLike, y: ArrayLike, name: str, fs: float, window: Window,
          nperseg: Optional[int], noverlap: Optional[int], nfft: Optional[int],
          detrend: Detrend, return_onesided: bool, scaling: str, axis: int) -> _Resolved:
    xa, ya = np.asarray(x), np.asarray(y)
    if np.iscomplexobj(xa) or np.iscomplexobj(ya):
        raise ValueError(MSG_REAL_ONLY.format(name))
    length = xa.shape[int(axis)]
    win, nperseg = _triage_segments(window, nperseg, length, stacklevel=3)
    if noverlap is None:
        noverlap = nperseg // 8
    r = _helper(xa, ya, fs, win, nperseg, noverlap, nfft, detrend, return_onesided, scaling,
                axis, "psd")
    if r is None:
        raise ValueError(MSG_REAL_ONLY.format(name) + " (nor a callable detrend, an empty input "
                         "or a complex window)")
    return r


def csd_spectrogram(x: ArrayLike, y: ArrayLike, fs: float = 1.0,
                    window: Window = ("tukey_periodic", .25), nperseg: Optional[int] = None,
                    noverlap: Optional[int] = None, nfft: Optional[int] = None,
                    detrend: Detrend = "constant", return_onesided: bool = True,
                    scaling: str = "density", axis: int = -1, *, average: int = 1,
                    workers: Optional[int] = None, planning: Optional[str] = None
                    ) -> Tuple[NDArray[np.float64], NDArray[np.float64], NDArray[Any]]:
    """Cross spectral density over time: ``conj(X) * Y`` of each segment pair, scaled as
    `scipy.signal.csd` scales it, one column per `average` consecutive segments (their mean).

    Parameters
    ----------
    x, y : array_like
        Real time series of the same length along `axis`; the other axes broadcast.
    fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling, axis
        As for `spectrogram` (the same defaults: a periodic Tukey window, noverlap
        ``nperseg // 8``).
    average : int, optional
        Segment pairs per column. Defaults to 1.
    workers : int, optional
        Threads over the columns (-1: one per core). Defaults to None (one).
    planning : {'estimate', 'measure', 'patient'}, optional
        FFTW's planning effort. Defaults to None, the process-wide choice.

    Returns
    -------
    f : ndarray
        Array of sample frequencies.
    t : ndarray
        The middle of each column's segments, in seconds.
    Sxy : ndarray
        Complex cross spectrogram, frequency at `axis` and time last (complex64 for float32
        x and y).

    See Also
    --------
    spectrogram : the power spectral density of one signal over time.
    coherence_spectrogram : the coherence of the two over time.
    csd : the average of all the segments, one cross spectrum.
    scipy.signal.csd : the numbers of one column (times ``average``), from its segments.

    Examples
    --------
    A 125 Hz tone sampled at 1 kHz and the same tone 2 ms (a quarter period) later: at 125 Hz
    (bin 32 of 256 samples) the cross spectrum's phase is -90 degrees in every column:

    >>> import numpy as np
    >>> import avgspec
    >>> fs = 1000.0
    >>> t = np.arange(4096) / fs
    >>> x = np.sin(2 * np.pi * 125.0 * t)
    >>> y = np.sin(2 * np.pi * 125.0 * (t - 0.002))
    >>> f, tc, Sxy = avgspec.csd_spectrogram(x, y, fs=fs, nperseg=256)
    >>> Sxy.shape
    (129, 18)
    >>> float(f[32])
    125.0
    >>> np.unique(np.round(np.degrees(np.angle(Sxy[32])), 1))
    array([-90.])
    """
    k = _check_average(average, "mean")
    r = _pair(x, y, "csd_spectrogram", fs, window, nperseg, noverlap, nfft, detrend,
              return_onesided, scaling, axis)
    half_bins = r.nfft // 2 + 1
    factors = _onesided_factors(half_bins, r.nfft) if r.onesided else np.ones(half_bins)
    order = "onesided" if r.onesided else "twosided"
    plan = _plan(r, order, r.scale * factors / k, k, workers, planning)
    ncols = plan.columns(r.sources[0].length)
    out, view = _columns.layout(r.outer, ncols, plan.nbins, r.freq_axis, _complex_dtype(r.work))
    _columns.run_columns(plan, r.sources, [view, None, None], _columns.cross_call)
    return r.freqs, _column_times(r, k, ncols, fs), out


def coherence_spectrogram(x: ArrayLike, y: ArrayLike, fs: float = 1.0,
                          window: Window = ("tukey_periodic", .25),
                          nperseg: Optional[int] = None, noverlap: Optional[int] = None,
                          nfft: Optional[int] = None, detrend: Detrend = "constant",
                          axis: int = -1, *, average: int = 8, workers: Optional[int] = None,
                          planning: Optional[str] = None
                          ) -> Tuple[NDArray[np.float64], NDArray[np.float64], NDArray[Any]]:
    """Magnitude-squared coherence over time: each column
    ``|mean conj(X) Y|**2 / (mean |X|**2 * mean |Y|**2)`` over `average` consecutive segment
    pairs, as `scipy.signal.coherence` of those segments gives it.

    Parameters
    ----------
    x, y : array_like
        Real time series of the same length along `axis`; the other axes broadcast.
    fs, window, nperseg, noverlap, nfft, detrend, axis
        As for `spectrogram`.
    average : int, optional
        Segment pairs per column; one pair gives coherence 1 everywhere, so a few are needed.
        Defaults to 8.
    workers : int, optional
        Threads over the columns (-1: one per core). Defaults to None (one).
    planning : {'estimate', 'measure', 'patient'}, optional
        FFTW's planning effort. Defaults to None, the process-wide choice.

    Returns
    -------
    f : ndarray
        Array of sample frequencies (one-sided).
    t : ndarray
        The middle of each column's segments, in seconds.
    Cxy : ndarray
        Coherence between 0 and 1, frequency at `axis` and time last (float32 for float32
        x and y).

    See Also
    --------
    csd_spectrogram : the cross spectral density over time.
    spectrogram : the power spectral density of one signal over time.
    coherence : one coherence of all the segments.
    scipy.signal.coherence : the numbers of one column, from that column's segments.

    Examples
    --------
    y is x plus independent noise of a quarter of its power, so the coherence is about
    ``1 / 1.25 = 0.8`` at every frequency and time; 16 segments of 128 samples a column:

    >>> import numpy as np
    >>> import avgspec
    >>> rng = np.random.default_rng(0)
    >>> x = rng.standard_normal(16384)
    >>> y = x + 0.5 * rng.standard_normal(16384)
    >>> f, t, Cxy = avgspec.coherence_spectrogram(x, y, nperseg=128, average=16)
    >>> Cxy.shape
    (65, 9)
    >>> round(float(np.median(Cxy)), 1)
    0.8
    """
    k = _check_average(average, "mean")
    r = _pair(x, y, "coherence_spectrogram", fs, window, nperseg, noverlap, nfft, detrend,
              True, "density", axis)
    plan = _plan(r, "onesided", np.full(r.nfft // 2 + 1, 1.0 / k), k, workers, planning)
    ncols = plan.columns(r.sources[0].length)
    out, view = _columns.layout(r.outer, ncols, plan.nbins, r.freq_axis, r.work)

    def call(plan: ColumnPlan, blocks: Any, outs: Any, workers: int, code: int) -> None:
        target = outs[0]
        xy = np.empty(target.shape, _complex_dtype(r.work))
        xx = np.empty(target.shape, r.work)
        yy = np.empty(target.shape, r.work)
        _columns.cross_call(plan, blocks, [xy, xx, yy], workers, code)
        target[...] = (xy.real ** 2 + xy.imag ** 2) / xx / yy

    _columns.run_columns(plan, r.sources, [view], call)
    return r.freqs, _column_times(r, k, ncols, fs), out

