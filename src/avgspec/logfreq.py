"""Spectra on a logarithmic frequency axis: the LPSD method of Tröbs and Heinzel.

(The module is not called ``lpsd``: a submodule of that name would replace the function
``avgspec.lpsd`` on the package as soon as it was imported.)

M. Tröbs and G. Heinzel, "Improved spectrum estimation from digitized time series on a
logarithmic frequency axis", Measurement 39 (2006) 120-129. Every frequency point of a
logarithmic grid gets its own segment length, chosen so that the point has the resolution the
grid needs and as many averages as the data allow; the spectrum at that point is Welch's
average over those segments of the windowed DFT at that one frequency. The equation numbers
in the comments are the paper's.

The grid is worked out here; the engine's kernel sums ``|X|**2`` (and ``conj(X) * Y``) over
each point's segments without copying them, a few points per call so that the interpreter
sees Ctrl-C between calls (`_lpsd_sums`: the whole signal is one stretch; a signal in chunks,
`LPSDAverager` and dask arrays, is many, whose sums add).
"""

import math
import operator
from typing import Any, Callable, NamedTuple, Optional, Tuple, Union, cast

import numpy as np
from numpy.typing import ArrayLike, NDArray
from scipy import signal as sp_signal  # type: ignore[import-untyped]

from ._lpsd_sums import LPSDPlan, LPSDPoints, LPSDStretchSums, stretch_sums
from .spectral import _check_finite, _resolve_workers

__all__ = ["lpsd", "lpsd_csd", "LPSDResult", "LPSDCrossResult"]

MSG_FS = "fs={!r} must be a positive finite number"
MSG_JDES = "Jdes={!r} must be an integer of at least 2"
MSG_KDES = "Kdes={!r} and Kmin={!r} must be integers with 1 <= Kmin <= Kdes"
MSG_OVERLAP = "overlap={!r} must be a fraction in [0, 1)"
MSG_FRANGE = "fmin={!r} and fmax={!r} must satisfy fs / N = {!r} <= fmin < fmax <= fs / 2 = {!r}"
MSG_SHORT = "the signal needs at least 2 samples along axis, not {}"
MSG_SCALING = "scaling={!r} must be 'density' or 'spectrum'"
MSG_DETREND = "detrend={!r} must be 'constant', 'linear', False or None"
MSG_NAN_POLICY = "nan_policy={!r} must be 'propagate', 'omit' or 'raise'"
MSG_WINDOW = "window({}) must return {} finite real values, not an array of shape {}"
MSG_COMPLEX = "lpsd takes real signals only, not {}"
MSG_SHAPES = "x and y must have the same shape, not {} and {}"

# w[l] = sum_k c[k] cos(2 pi k l / L), the periodic (DFT-even) windows of
# scipy.signal.get_window, formed in the kernel; any other window is evaluated here per point.
_COSINE_SUMS = {
    "boxcar": (1.0,),
    "hann": (0.5, -0.5),
    "hamming": (0.54, -0.46),
    "blackman": (0.42, -0.50, 0.08),
    "blackmanharris": (0.35875, -0.48829, 0.14128, -0.01168),
    "nuttall": (0.3635819, -0.4891775, 0.1365995, -0.0106411),
    "flattop": (0.21557895, -0.41663158, 0.277263158, -0.083578947, 0.006947368),
}
_ALIASES = {"box": "boxcar", "ones": "boxcar", "rect": "boxcar", "rectangular": "boxcar",
            "hanning": "hann", "han": "hann", "hann_periodic": "hann",
            "hamm": "hamming", "ham": "hamming", "black": "blackman", "blk": "blackman",
            "blackharr": "blackmanharris", "bkh": "blackmanharris",
            "nutl": "nuttall", "nut": "nuttall", "flat": "flattop", "flt": "flattop"}

# The recommended overlap of a window (Heinzel, Rüdiger and Schilling, "Spectrum and spectral
# density estimation by the DFT", 2002): where the flatness of the data's weighting and the
# correlation of neighbouring segments balance. 0.5 for a window not listed.
_RECOMMENDED_OVERLAP = {"boxcar": 0.0, "hann": 0.5, "hamming": 0.5, "bartlett": 0.5,
                        "triang": 0.5, "blackmanharris": 0.661}
_DEFAULT_OVERLAP = 0.5

_DETREND_CODES = {"constant": 1, "linear": 2, False: 0, None: 0}

Window = Union[str, Tuple[Any, ...], Callable[[int], ArrayLike]]


class LPSDResult(NamedTuple):
    """What `lpsd` returns, a named tuple: ``f, P, rbw, navg, edof, L, enbw``.

    The fields are described in the Returns section of `lpsd`.
    """

    f: NDArray[np.float64]
    P: NDArray[Any]
    rbw: NDArray[np.float64]
    navg: NDArray[np.int64]
    edof: NDArray[np.float64]
    L: NDArray[np.int64]
    enbw: NDArray[np.float64]


class LPSDCrossResult(NamedTuple):
    """What `lpsd_csd` returns, a named tuple: ``f, Pxy, Pxx, Pyy, Cxy, H1, rbw, navg, edof,
    L, enbw``.

    The fields are described in the Returns section of `lpsd_csd`.
    """

    f: NDArray[np.float64]
    Pxy: NDArray[Any]
    Pxx: NDArray[Any]
    Pyy: NDArray[Any]
    Cxy: NDArray[Any]
    H1: NDArray[Any]
    rbw: NDArray[np.float64]
    navg: NDArray[np.int64]
    edof: NDArray[np.float64]
    L: NDArray[np.int64]
    enbw: NDArray[np.float64]


class _Grid(NamedTuple):
    f: NDArray[np.float64]
    L: NDArray[np.int64]
    m: NDArray[np.float64]
    shift: NDArray[np.float64]
    K: NDArray[np.int64]


# ---- the frequency grid -------------------------------------------------------------------------

def _check_grid_args(N: int, fs: float, Jdes: int, Kdes: int, Kmin: int, xi: float) -> None:
    if N < 2:
        raise ValueError(MSG_SHORT.format(N))
    if not (isinstance(fs, (int, float, np.integer, np.floating)) and math.isfinite(fs) and fs > 0):
        raise ValueError(MSG_FS.format(fs))
    if isinstance(Jdes, bool) or not isinstance(Jdes, (int, np.integer)) or Jdes < 2:
        raise ValueError(MSG_JDES.format(Jdes))
    if (isinstance(Kdes, bool) or isinstance(Kmin, bool) or not isinstance(Kdes, (int, np.integer))
            or not isinstance(Kmin, (int, np.integer)) or not 1 <= Kmin <= Kdes):
        raise ValueError(MSG_KDES.format(Kdes, Kmin))
    if not (isinstance(xi, (int, float, np.integer, np.floating)) and 0 <= xi < 1):
        raise ValueError(MSG_OVERLAP.format(xi))


def lpsd_grid(N: int, fs: float, fmin: Optional[float], fmax: Optional[float], Jdes: int,
              Kdes: int, Kmin: int, xi: float) -> _Grid:
    """The points of a signal of N samples: frequency, segment length, bin, shift, averages."""
    _check_grid_args(N, fs, Jdes, Kdes, Kmin, xi)
    fs = float(fs)
    ravg = fs / N * (1 + (1 - xi) * (Kdes - 1))                              # (16)
    rmin = fs / N * (1 + (1 - xi) * (Kmin - 1))                              # (17)
    # The lowest default point is bin 1 of the longest segment that still gives Kmin averages.
    fmin = rmin if fmin is None else fmin
    fmax = fs / 2 if fmax is None else fmax
    if not (math.isfinite(fmin) and math.isfinite(fmax) and fs / N <= fmin < fmax <= fs / 2):
        raise ValueError(MSG_FRANGE.format(fmin, fmax, fs / N, fs / 2))
    j = np.arange(Jdes, dtype=np.float64)
    g = math.log(fmax) - math.log(fmin)                                      # (12)
    f = fmin * np.exp(j * g / (Jdes - 1))                                    # (13)
    rp = f * math.expm1(g / (Jdes - 1))                                      # (15)
    rpp = np.where(rp >= ravg, rp,                                           # (18)
                   np.where(np.sqrt(ravg * rp) > rmin, np.sqrt(ravg * rp), rmin))
    L = np.clip(np.round(fs / rpp), 1, N).astype(np.int64)                   # (19)
    # Rounding L and D can leave a point at rmin one segment short of Kmin (L = round(N / 1.5)
    # fits one segment of half overlap, not two): such a point's L is shortened by the few
    # samples that give Kmin back.
    short = np.flatnonzero(_segments(N, L, xi) < Kmin)
    for p in short:
        while L[p] > 1 and _segments(N, L[p:p + 1], xi)[0] < Kmin:
            L[p] -= 1
    r = fs / L                                                               # (20)
    m = f / r                                                                # (7)
    D = np.maximum(np.round((1 - xi) * L), 1)                                # (2)
    K = _segments(N, L, xi)                                                  # (3)
    return _Grid(f, L, m, D.astype(np.float64), K)


def _segments(N: int, L: NDArray[np.int64], xi: float) -> NDArray[np.int64]:
    D = np.maximum(np.round((1 - xi) * L), 1)                                # (2)
    return cast(NDArray[np.int64], np.floor((N - L) / D + 1).astype(np.int64))  # (3)


# ---- windows ----------------------------------------------------------------------------------

def _window_name(window: Window) -> Optional[str]:
    if isinstance(window, str):
        return _ALIASES.get(window.lower(), window.lower())
    return None


class _WindowSource:
    """The kernel's window arguments for a set of points: a cosine sum it forms itself, or the
    values of every point's window (scipy's get_window, or the caller's function of L)."""

    def __init__(self, window: Window, symmetric: bool = False):
        self.window = window
        # the cosine sums DFT-even (scipy's get_window) or, for a peer's convention, symmetric
        self.symmetric = symmetric
        name = _window_name(window)
        self.coef = np.asarray(_COSINE_SUMS.get(name, ()), dtype=np.float64) if name else \
            np.zeros(0)
        if self.coef.size == 0 and not callable(window):
            sp_signal.get_window(window, 16)  # a bad name raises scipy's ValueError now
        self._last: Tuple[int, Optional[NDArray[np.float64]]] = (-1, None)

    @property
    def recommended_overlap(self) -> float:
        name = _window_name(self.window)
        return _RECOMMENDED_OVERLAP.get(name, _DEFAULT_OVERLAP) if name else _DEFAULT_OVERLAP

    def values_of(self, L: int) -> NDArray[np.float64]:
        if self._last[0] == L and self._last[1] is not None:
            return self._last[1]
        if callable(self.window):
            w = np.asarray(self.window(L))
        else:
            w = sp_signal.get_window(self.window, L)
        if w.shape != (L,) or w.dtype.kind not in "fiu" or not np.all(np.isfinite(w)):
            raise ValueError(MSG_WINDOW.format(L, L, w.shape))
        w = np.ascontiguousarray(w, dtype=np.float64)
        self._last = (L, w)
        return w

    def arguments(self, L: NDArray[np.int64]
                  ) -> Tuple[Optional[NDArray[np.float64]], Optional[NDArray[np.int64]]]:
        if self.coef.size:
            return None, None
        windows = [self.values_of(int(n)) for n in L]
        offsets = np.concatenate(([0], np.cumsum(L)[:-1])).astype(np.int64)
        return np.concatenate(windows), offsets


# ---- sums over the points -----------------------------------------------------------------------

def _as_rows(a: NDArray[Any], axis: int) -> Tuple[NDArray[Any], Tuple[int, ...]]:
    """`a` with time last as (channels, N) rows the kernel can read, and the outer shape."""
    moved = np.moveaxis(a, axis, -1)
    rows = moved.reshape(-1, moved.shape[-1])
    if not rows.flags.aligned or any(s < 0 for s in rows.strides):
        rows = np.ascontiguousarray(rows)
    return rows, moved.shape[:-1]


def _lags(grid: _Grid) -> int:
    """Segments past the first that overlap it (of those there are), at the point with the
    most: Welch's sum for the degrees of freedom needs no others."""
    if not grid.L.size:
        return 0
    overlapping = np.ceil(grid.L / grid.shift) - 1
    return int(np.max(np.minimum(overlapping, grid.K - 1)))


def _points(grid: _Grid, window: _WindowSource, detrend: int, nan_omit: bool,
            workers: int) -> LPSDPoints:
    return LPSDPoints(grid.L, grid.m, grid.shift, grid.K, window, detrend, nan_omit, workers)


def _sums(x: NDArray[Any], y: Optional[NDArray[Any]], grid: _Grid, window: _WindowSource,
          detrend: int, nan_omit: bool, workers: int) -> dict[str, NDArray[Any]]:
    """The kernel's sums over every point of `grid`, for (channels, N) rows x (and y): the
    whole signal as one stretch, in which every segment lies."""
    points = _points(grid, window, detrend, nan_omit, workers)
    wsums = np.zeros((grid.f.size, 2 + _lags(grid)))
    sums = stretch_sums(points, x, y, 0, x.shape[1], window_sums=wsums)
    out = {"xx": sums.xx, "counts": sums.counts, "window": wsums}
    if sums.yy is not None and sums.xy is not None:
        out["yy"], out["xy"] = sums.yy, sums.xy
    return out


def _edof(K: NDArray[np.int64], grid: _Grid, wsums: NDArray[np.float64]) -> NDArray[np.float64]:
    """Welch's equivalent degrees of freedom for K overlapping segments of each point:
    2K / (1 + 2 sum_{i<K} (1 - i/K) rho_i), rho_i the squared correlation of the window with
    itself moved by segment i's start, from the window's products the kernel returned."""
    rho = (wsums[:, 2:] / wsums[:, 1:2]) ** 2                 # (J, lags)
    i = np.arange(1, rho.shape[1] + 1, dtype=np.float64)
    Kf = K.astype(np.float64)[..., None]                      # (..., J, 1)
    weight = np.clip(1 - i / np.maximum(Kf, 1), 0, None)      # 0 for i >= K
    denom = 1 + 2 * np.sum(weight * rho, axis=-1)
    return np.where(K > 0, 2 * K / denom, 0.0)


def _resolve(x: Any, axis: int, fs: float, fmin: Optional[float], fmax: Optional[float],
             Jdes: int, Kdes: int, Kmin: int, window: Window, overlap: Optional[float],
             detrend: Any, scaling: str, nan_policy: str, workers: Optional[int]
             ) -> Tuple[_Grid, _WindowSource, int, int]:
    """The grid, window, detrend code and workers of a call on `x` (anything with numpy's
    dtype, ndim and shape: an array, a dask array, an `_Input`)."""
    if x.dtype.kind == "c":
        raise ValueError(MSG_COMPLEX.format(x.dtype))
    if scaling not in ("density", "spectrum"):
        raise ValueError(MSG_SCALING.format(scaling))
    if nan_policy not in ("propagate", "omit", "raise"):
        raise ValueError(MSG_NAN_POLICY.format(nan_policy))
    if isinstance(detrend, str):
        detrend = detrend.lower()
    if not isinstance(detrend, (str, bool, type(None))) or detrend not in _DETREND_CODES:
        raise ValueError(MSG_DETREND.format(detrend))
    axis = operator.index(axis)
    if x.ndim == 0 or not -x.ndim <= axis < x.ndim:
        raise ValueError(f"axis={axis} is out of range for an input of {x.ndim} dimensions")
    source = _WindowSource(window)
    xi = source.recommended_overlap if overlap is None else overlap
    grid = lpsd_grid(x.shape[axis], fs, fmin, fmax, Jdes, Kdes, Kmin, xi)
    return grid, source, _DETREND_CODES[detrend], _resolve_workers(workers)


class _Input(NamedTuple):
    """The type and shape of a signal not at hand (one that arrives in blocks)."""

    dtype: np.dtype[Any]
    shape: Tuple[int, ...]

    @property
    def ndim(self) -> int:
        return len(self.shape)


def _stretch_plan(x: Any, axis: int, fs: float, fmin: Optional[float], fmax: Optional[float],
                  Jdes: int, Kdes: int, Kmin: int, window: Window, overlap: Optional[float],
                  detrend: Any, scaling: str, nan_policy: str, workers: Optional[int],
                  tables: bool = True) -> Tuple[_Grid, LPSDPlan]:
    """The grid of a signal like `x` and the plan its stretches share, for input in chunks
    (`tables`: as for `LPSDPlan`)."""
    grid, source, code, nworkers = _resolve(x, axis, fs, fmin, fmax, Jdes, Kdes, Kmin, window,
                                            overlap, detrend, scaling, nan_policy, workers)
    points = _points(grid, source, code, nan_policy == "omit", nworkers)
    return grid, LPSDPlan(points, _lags(grid), x.shape[axis], tables)


def _stretch_result(sums: LPSDStretchSums, window_sums: NDArray[np.float64], grid: _Grid,
                    fs: float, scaling: str, dtype: np.dtype[Any], outer: Tuple[int, ...],
                    axis: int, ndim: int) -> Union[LPSDResult, LPSDCrossResult]:
    """The result of a signal's stretches, their sums combined (no segment left open), and
    the window's sums."""
    rows = {"xx": sums.xx, "counts": sums.counts, "window": window_sums}
    if sums.yy is None or sums.xy is None:
        return _psd_result(rows, grid, float(fs), scaling, dtype, outer, axis, ndim)
    rows["yy"], rows["xy"] = sums.yy, sums.xy
    return _csd_result(rows, grid, float(fs), scaling, dtype, outer, axis, ndim)


def _work_dtype(*arrays: NDArray[Any]) -> np.dtype[Any]:
    return np.dtype(np.float32) if all(a.dtype == np.float32 for a in arrays) else \
        np.dtype(np.float64)


def _scaled(sums: NDArray[Any], counts: NDArray[np.int64], wsums: NDArray[np.float64], fs: float,
            scaling: str) -> NDArray[Any]:
    """The mean over segments, one-sided: 2 / (fs S2) for a density (29), 2 / S1^2 for a
    spectrum (28). A point with no segment left is NaN."""
    norm = 2.0 / (fs * wsums[:, 1]) if scaling == "density" else 2.0 / wsums[:, 0] ** 2
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = sums / np.where(counts > 0, counts, 1)
    return np.where(counts > 0, mean * norm, np.nan)


def _place(a: NDArray[Any], outer: Tuple[int, ...], axis: int, ndim: int) -> NDArray[Any]:
    """Rows of (channels, J) back to the input's shape, the frequency axis at `axis`."""
    shaped = a.reshape(outer + a.shape[-1:])
    return np.moveaxis(shaped, -1, axis) if ndim > 1 else shaped.reshape(-1)


def _psd_result(sums: dict[str, NDArray[Any]], grid: _Grid, fs: float, scaling: str,
                dtype: np.dtype[Any], outer: Tuple[int, ...], axis: int,
                ndim: int) -> LPSDResult:
    """`lpsd`'s result from the sums (xx, counts, window) of (channels, J) rows."""
    counts, wsums = sums["counts"], sums["window"]
    P = _scaled(sums["xx"], counts, wsums, fs, scaling).astype(dtype, copy=False)
    edof = _edof(counts, grid, wsums)
    enbw = fs * wsums[:, 1] / wsums[:, 0] ** 2
    return LPSDResult(grid.f, _place(P, outer, axis, ndim), fs / grid.L,
                      _place(counts, outer, axis, ndim), _place(edof, outer, axis, ndim),
                      grid.L, enbw)


def _csd_result(sums: dict[str, NDArray[Any]], grid: _Grid, fs: float, scaling: str,
                dtype: np.dtype[Any], outer: Tuple[int, ...], axis: int,
                ndim: int) -> LPSDCrossResult:
    """`lpsd_csd`'s result from the sums (xx, yy, xy, counts, window) of (channels, J) rows."""
    counts, wsums = sums["counts"], sums["window"]
    cdtype = np.result_type(dtype, np.complex64)
    Pxx = _scaled(sums["xx"], counts, wsums, fs, scaling)
    Pyy = _scaled(sums["yy"], counts, wsums, fs, scaling)
    Pxy = _scaled(sums["xy"], counts, wsums, fs, scaling)
    with np.errstate(invalid="ignore", divide="ignore"):
        Cxy = np.abs(Pxy) ** 2 / (Pxx * Pyy)
        H1 = Pxy / Pxx
    edof = _edof(counts, grid, wsums)
    enbw = fs * wsums[:, 1] / wsums[:, 0] ** 2

    def place(a: NDArray[Any], dt: Any = None) -> NDArray[Any]:
        return _place(a.astype(dt, copy=False) if dt is not None else a, outer, axis, ndim)

    return LPSDCrossResult(grid.f, place(Pxy, cdtype), place(Pxx, dtype), place(Pyy, dtype),
                           place(Cxy, dtype), place(H1, cdtype), fs / grid.L,
                           place(counts), place(edof), grid.L, enbw)


def lpsd(x: ArrayLike, fs: float = 1.0, fmin: Optional[float] = None,
         fmax: Optional[float] = None, Jdes: int = 1000, Kdes: int = 100, Kmin: int = 2,
         window: Window = "hann", overlap: Optional[float] = None,
         detrend: Union[str, bool, None] = "constant", scaling: str = "density", axis: int = -1,
         workers: Optional[int] = None, nan_policy: str = "propagate") -> LPSDResult:
    """Power spectral density on a logarithmic frequency axis (LPSD).

    Tröbs and Heinzel's method: Jdes frequencies spaced logarithmically from fmin to fmax, each
    with its own segment length L(j), chosen so that its resolution is the spacing of the grid
    where the data allow Kdes averages, and finer (never fewer than Kmin averages) where they do
    not. At each point, the windowed DFT at that one frequency of every (overlapping) segment is
    averaged as in Welch's method.

    Parameters
    ----------
    x : array_like
        Real signal, float32 or float64 (other types are computed in float64). A dask array
        is computed on its scheduler, one task per chunk (a point's segments cross chunks
        freely), and the result returned as numpy; a signal in blocks goes to
        `LPSDAverager`.
    fs : float, optional
        Sample rate. Defaults to 1.0.
    fmin, fmax : float, optional
        Lowest and highest frequency, ``fs / N <= fmin < fmax <= fs / 2``. fmin defaults to
        ``fs / N * (1 + (1 - overlap) * (Kmin - 1))``, bin 1 of the longest segment that gives
        Kmin averages; fmax to ``fs / 2``.
    Jdes : int, optional
        Number of frequency points (at least 2). Defaults to 1000.
    Kdes : int, optional
        Desired number of averages. Defaults to 100.
    Kmin : int, optional
        Smallest number of averages, ``1 <= Kmin <= Kdes``. Defaults to 2.
    window : str, tuple or callable, optional
        A window scipy.signal.get_window understands (evaluated DFT-even, of length L(j) at
        every point), or a function of L returning L values. The cosine sums boxcar, hann,
        hamming, blackman, blackmanharris, nuttall and flattop are formed in the kernel; other
        windows are evaluated here, point by point, which is slower. Defaults to 'hann'.
    overlap : float, optional
        Fraction of a segment shared with the next, the paper's xi, in [0, 1). Defaults to the
        window's recommended overlap: 0 for boxcar, 0.5 for hann, hamming, bartlett and triang,
        0.661 for blackmanharris, and 0.5 for any other window.
    detrend : {'constant', 'linear', False, None}, optional
        Trend taken off every segment before it is windowed: its mean (the paper's choice), its
        least-squares line, or nothing. Defaults to 'constant'.
    scaling : {'density', 'spectrum'}, optional
        Power spectral density (V**2/Hz) or power spectrum (V**2, a sine of amplitude A at a
        point reads A**2 / 2). Defaults to 'density'.
    axis : int, optional
        The time axis. Defaults to -1.
    workers : int, optional
        Threads the points are spread over; -1 for every processor this process may use.
        Defaults to 1.
    nan_policy : {'propagate', 'omit', 'raise'}, optional
        'propagate' lets a non-finite sample make every point whose segments hold it NaN;
        'omit' leaves such segments out, point by point and channel by channel (a point left
        with none is NaN, its navg 0); 'raise' raises ValueError naming the first non-finite
        sample. Defaults to 'propagate'.

    Returns
    -------
    LPSDResult
        A named tuple (``avgspec.logfreq.LPSDResult``) that unpacks as
        ``f, P, rbw, navg, edof, L, enbw``:

        - ``f``: the frequencies of the points, (J,).
        - ``P``: the density (or power spectrum) at them, float32 for float32 input, with the
          frequency axis where the time axis was.
        - ``rbw``: the resolution ``fs / L`` of each point (the paper's r), (J,).
        - ``navg``: the segments averaged, shaped like ``P`` (per channel, since
          nan_policy='omit' may leave out different segments in each).
        - ``edof``: the equivalent degrees of freedom, shaped like ``P``.
        - ``L``: the segment length of each point, (J,).
        - ``enbw``: the equivalent noise bandwidth ``fs * sum(w**2) / sum(w)**2``, (J,).

    See Also
    --------
    lpsd_csd : the cross spectrum, coherence and transfer function on the same grid.
    LPSDAverager : the same of a signal pushed in blocks.
    welch : one segment length, frequencies evenly spaced.
    scipy.signal.welch : the same average on a linear frequency axis.

    Notes
    -----
    The paper's names are kept (Jdes, Kdes, Kmin, L, r); its xi is called ``overlap`` and its
    r is returned as ``rbw``. Segment k of point j starts at ``k * D(j)``, with
    ``D = round((1 - overlap) * L)`` and ``K = floor((N - L) / D + 1)`` segments, so the last
    samples of the signal may be left out at a point, as in the paper. Where the rounding of
    L and D would leave a point with fewer than Kmin segments, its L is shortened by the few
    samples that give Kmin back. Every point is scaled as
    one-sided (twice the two-sided value), as in the paper, including a point at fs / 2.
    ``edof`` is Welch's equivalent degrees of freedom 2K / (1 + 2 sum (1 - i/K) rho_i), with
    rho_i the squared normalised correlation of the window with itself shifted by i segment
    shifts; under nan_policy='omit' it counts the segments kept as if they were contiguous.

    Examples
    --------
    White noise of unit variance sampled at 10 Hz has the one-sided density
    ``2 / fs = 0.2`` at every point; the low points, with long segments, have a fine
    resolution and few averages, the high ones a coarse resolution and many:

    >>> import numpy as np
    >>> import avgspec
    >>> rng = np.random.default_rng(0)
    >>> x = rng.standard_normal(20_000)
    >>> res = avgspec.lpsd(x, fs=10.0, Jdes=100)
    >>> res.P.shape
    (100,)
    >>> round(float(np.median(res.P)), 2)
    0.2
    >>> bool(res.rbw[0] < res.rbw[-1]), bool(res.navg[0] < res.navg[-1])
    (True, True)
    """
    xa = np.asarray(x)
    grid, source, code, nworkers = _resolve(xa, axis, fs, fmin, fmax, Jdes, Kdes, Kmin, window,
                                            overlap, detrend, scaling, nan_policy, workers)
    if nan_policy == "raise":
        _check_finite(xa, axis)
    dtype = _work_dtype(xa)
    rows, outer = _as_rows(xa.astype(dtype, copy=False), axis)
    sums = _sums(rows, None, grid, source, code, nan_policy == "omit", nworkers)
    return _psd_result(sums, grid, float(fs), scaling, dtype, outer, axis, xa.ndim)


def lpsd_csd(x: ArrayLike, y: ArrayLike, fs: float = 1.0, fmin: Optional[float] = None,
             fmax: Optional[float] = None, Jdes: int = 1000, Kdes: int = 100, Kmin: int = 2,
             window: Window = "hann", overlap: Optional[float] = None,
             detrend: Union[str, bool, None] = "constant", scaling: str = "density",
             axis: int = -1, workers: Optional[int] = None,
             nan_policy: str = "propagate") -> LPSDCrossResult:
    """Cross spectral density, both power spectral densities, the coherence and the transfer
    function H1 on a logarithmic frequency axis, from one pass over x and y.

    The points are those `lpsd` chooses for a signal of the same length; at each, the segments
    of x and y are transformed together and ``conj(X) * Y``, ``|X|**2`` and ``|Y|**2`` averaged.

    Parameters
    ----------
    x, y : array_like
        Real signals of the same shape; dask arrays as for `lpsd`.
    fs, fmin, fmax, Jdes, Kdes, Kmin, window, overlap, detrend, scaling, axis, workers : optional
        As for `lpsd`.
    nan_policy : {'propagate', 'omit', 'raise'}, optional
        As for `lpsd`; under 'omit' a segment is left out when x's or y's samples in it are
        not all finite. Defaults to 'propagate'.

    Returns
    -------
    LPSDCrossResult
        A named tuple (``avgspec.logfreq.LPSDCrossResult``) that unpacks as
        ``f, Pxy, Pxx, Pyy, Cxy, H1, rbw, navg, edof, L, enbw``: ``Pxy`` the cross spectral
        density of ``conj(X) * Y`` (scipy's convention), ``Pxx`` and ``Pyy`` the two
        densities, ``Cxy = |Pxy|**2 / (Pxx * Pyy)`` the magnitude-squared coherence and
        ``H1 = Pxy / Pxx`` the transfer function from x to y (neither depends on
        ``scaling``); the other fields as in `lpsd`.

    See Also
    --------
    lpsd : the power spectral density of one signal.
    csd : the cross spectral density on a linear frequency axis.
    transfer : the transfer function on a linear frequency axis.
    scipy.signal.csd : the cross spectral density on a linear frequency axis.
    scipy.signal.coherence : the coherence on a linear frequency axis.

    Examples
    --------
    y is twice x plus independent noise of the power of x: H1 is 2 at every point (the
    output's noise does not bias it) and the coherence ``4 / (4 + 1) = 0.8``:

    >>> import numpy as np
    >>> import avgspec
    >>> rng = np.random.default_rng(0)
    >>> x = rng.standard_normal(20_000)
    >>> y = 2 * x + rng.standard_normal(20_000)
    >>> res = avgspec.lpsd_csd(x, y, fs=10.0, Jdes=100)
    >>> round(float(np.median(res.H1.real)), 1)
    2.0
    >>> round(float(np.median(res.Cxy)), 1)
    0.8
    """
    xa, ya = np.asarray(x), np.asarray(y)
    if xa.shape != ya.shape:
        raise ValueError(MSG_SHAPES.format(xa.shape, ya.shape))
    if ya.dtype.kind == "c":
        raise ValueError(MSG_COMPLEX.format(ya.dtype))
    grid, source, code, nworkers = _resolve(xa, axis, fs, fmin, fmax, Jdes, Kdes, Kmin, window,
                                            overlap, detrend, scaling, nan_policy, workers)
    if nan_policy == "raise":
        _check_finite(xa, axis)
        _check_finite(ya, axis)
    dtype = _work_dtype(xa, ya)
    xr, outer = _as_rows(xa.astype(dtype, copy=False), axis)
    yr, _ = _as_rows(ya.astype(dtype, copy=False), axis)
    if xr.strides[1] != yr.strides[1]:  # the kernel walks both with one sample stride
        xr, yr = np.ascontiguousarray(xr), np.ascontiguousarray(yr)
    sums = _sums(xr, yr, grid, source, code, nan_policy == "omit", nworkers)
    return _csd_result(sums, grid, float(fs), scaling, dtype, outer, axis, xa.ndim)
