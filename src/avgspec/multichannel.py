"""Spectra of many channels at once: the cross-spectral matrix, its coherences, and the
frequency response of a system from its input and outputs.

Each function resolves scipy's arguments with the same plan as `avgspec.csd` and scales with
the same finish, so ``csd_matrix(x)[1][i, j]`` is ``avgspec.csd(x[i], x[j])[1]`` to rounding.
The matrix is summed by one kernel that transforms every channel once per segment and adds
the products of all pairs for a block of segments at once.
"""

import warnings
from typing import Any, Callable, Literal, Optional, Tuple, TypeVar, cast, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _running
from . import planning as _planning
from . import stats as _stats
from ._fork_guard import blas_calls
from .spectral import (
    Counts,
    Cross,
    Cross32,
    Cross64,
    Detrend,
    Freqs,
    Real,
    Real32,
    Real64,
    SpectralPlan,
    Window,
    SpectralPartial,
    _Double,
    _Single,
    _check_finite,
    _finish,
    _finite_segments,
    _kernel_view,
    _workers_for,
    _resolve_plan,
    _slow_blocks,
    _spectra,
    _transforms,
)

__all__ = ["csd_matrix", "coherence_matrix", "transfer"]

MSG_MATRIX_SHAPE = "x must have two axes, channels and time, not {}"
MSG_MEDIAN = "average='median' is not available for {}: use average='mean'"
MSG_TRANSFER_INPUT = "x must be one signal (one axis), not of shape {}"
MSG_TRANSFER_OUTPUT = "y must be one signal or several (outputs, time), not of shape {}"
MSG_EMPTY = "x holds no samples along axis {}"
MSG_NO_MATRIX_SEGMENT = ("no whole segment finite in all {} channels at once is left "
                         "(nan_policy='omit'): the matrix uses only the segments finite in every "
                         "channel")

# Segments per kernel call: enough to amortise the kernel's set-up, few enough that a pending
# Ctrl-C is seen between calls.
_MATRIX_BLOCK_SEGMENTS = 512


def _matrix_partial(plan: SpectralPlan,
                    x: NDArray[Any]) -> Tuple[NDArray[np.complex128], int]:
    """The (C, C, nbins) sum of conj(X_i) X_j over the segments of `x` (C, N), and its count."""
    channels, n = x.shape
    nseg = (n - plan.nperseg) // plan.step + 1
    sums = np.zeros((channels, channels, plan.nbins), np.complex128)
    count = 0
    if plan.fast:
        end = (nseg - 1) * plan.step + plan.nperseg
        per_block = max(_MATRIX_BLOCK_SEGMENTS, 4 * plan.workers)
        with _planning.planned(plan.planning, plan.nfft, plan.work_dtype) as effort:
            est = _running.open_estimator(
                window=plan.window, channels=channels, nfft=plan.nfft, step=plan.step,
                detrend=cast(int, plan.detrend), kind="matrix",
                nan_omit=plan.nan_policy == "omit", workers=plan.workers, planning=effort,
                dtype=plan.work_dtype, capacity=2 * plan.nperseg + plan.step)
            # stretches of whole segments, the interpreter seeing Ctrl-C between them; a
            # fork waits for the calls in flight (OpenBLAS's locks)
            for start in range(0, end, per_block * plan.step):
                stop = min(end, start + per_block * plan.step)
                with blas_calls():
                    est.push(_kernel_view(x[:, start:stop], plan.work_dtype))
            with blas_calls():
                matrix, taken = est.take_matrix()  # handed over, not copied
        return matrix, int(taken)
    for s0, k in _slow_blocks(plan, nseg, channels):
        X = _transforms(plan, x, s0, k)  # (C, k, nbins)
        if plan.nan_policy == "omit":
            ok = _finite_segments(plan, (x,), s0, k).all(axis=0)
            X = X[:, ok]
        count += X.shape[1]
        sums += np.einsum("ikf,jkf->ijf", X.conj(), X)
    # the kernel's guarantee, kept on this path too: exactly Hermitian, a real diagonal
    upper = np.triu_indices(channels, 1)
    sums[upper[1], upper[0]] = sums[upper].conj()
    diag = np.arange(channels)
    sums[diag, diag] = sums[diag, diag].real
    return sums, count


def _require_segments(count: int, channels: int) -> None:
    # said of the channels: the shared finish would count the C * C pairs as signals
    if count == 0:
        raise ValueError(MSG_NO_MATRIX_SEGMENT.format(channels))


def _matrix(x: ArrayLike, fs: float, window: Window, nperseg: Optional[int],
            noverlap: Optional[int], nfft: Optional[int], detrend: Detrend,
            return_onesided: bool, scaling: str, axis: int, average: str,
            workers: Optional[int], nan_policy: str, caller: str,
            planning: Optional[str] = None) -> Tuple[Freqs, NDArray[Any], int]:
    """Frequencies, the scaled (C, C, len(f)) matrix and the count of segments used."""
    x = np.asarray(x)
    if x.ndim != 2:
        raise ValueError(MSG_MATRIX_SHAPE.format(x.shape))
    if average != "mean":
        raise ValueError(MSG_MEDIAN.format(caller))
    axis = int(axis)
    xt = np.moveaxis(x, axis, -1)
    channels, n = xt.shape
    if n == 0:
        raise ValueError(MSG_EMPTY.format(axis))
    plan = _resolve_plan(n, x.dtype, x.dtype, terms=("xy",), fs=fs, window=window,
                         nperseg=nperseg, noverlap=noverlap, nfft=nfft, detrend=detrend,
                         return_onesided=return_onesided, scaling=scaling, average=average,
                         nan_policy=nan_policy, workers=workers, planning=planning,
                         stacklevel=4)
    if nan_policy == "raise":
        _check_finite(x, axis)
    sums, count = _matrix_partial(plan, xt)
    _require_segments(count, channels)
    # every pair is one "channel" of the shared finish, all with the same count
    partial = SpectralPartial(counts=np.full(channels * channels, count, np.int64),
                              xy=sums.reshape(channels * channels, plan.nbins))
    S = _finish(plan, partial, (channels, channels), axis=-1, consume=True)["xy"]
    return plan.freqs.copy(), S, count


_PARAMETERS = """
    fs : float, optional
        Sampling frequency. Defaults to 1.0.
    window : str or tuple or array_like, optional
        Window for `scipy.signal.get_window`, or its values, `nperseg` of them.
        Defaults to 'hann'.
    nperseg : int, optional
        Length of each segment. Defaults to 256 for a named window.
    noverlap : int, optional
        Samples shared by consecutive segments. Defaults to ``nperseg // 2``.
    nfft : int, optional
        Length of the transform; segments are zero-padded to it. Defaults to `nperseg`.
    detrend : {'constant', 'linear'} or callable or False, optional
        How each segment is detrended before the window is applied. Defaults to 'constant'."""

_NAN_PARAMETERS = """
    workers : int, optional
        Threads: None or 1 one thread, -1 every core available, n >= 1 n threads. The numbers
        do not depend on it beyond rounding.
    nan_policy : {'propagate', 'omit', 'raise'}, optional
        'propagate' (scipy's behaviour): a NaN reaches every estimate it touches. 'omit': a
        segment holding a NaN or an infinity in ANY channel is left out of every estimate and
        the others are averaged; ValueError when no segment is left. 'raise': ValueError
        naming the index of the first non-finite sample. Defaults to 'propagate'.
    planning : {'estimate', 'measure', 'patient'}, optional
        How hard FFTW plans the transforms, for this call (see `avgspec.set_planning`); the
        numbers do not depend on it beyond rounding. Defaults to None, the process-wide
        choice.
    return_counts : bool, optional
        Also return the number of segments averaged. Defaults to False."""


_Function = TypeVar("_Function", bound=Callable[..., Any])


def _shared_parameters(function: _Function) -> _Function:
    """Completes a docstring with the parameters the three functions share (a docstring must be
    a literal, so they are filled in here)."""
    if function.__doc__:  # None under python -OO
        function.__doc__ = (function.__doc__.replace("@PARAMETERS@", _PARAMETERS)
                            .replace("@NAN_PARAMETERS@", _NAN_PARAMETERS))
    return function


@overload
def csd_matrix(x: _Single, fs: float = ..., window: Window = ...,  # type: ignore[overload-overlap]
               nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
               nfft: Optional[int] = ..., detrend: Detrend = ..., return_onesided: bool = ...,
               scaling: str = ..., axis: int = ..., average: str = ...,
               workers: Optional[int] = ..., nan_policy: str = ...,
               return_counts: Literal[False] = ..., *,
               planning: Optional[str] = ...) -> Tuple[Freqs, Cross32]: ...
@overload
def csd_matrix(x: _Double, fs: float = ..., window: Window = ..., nperseg: Optional[int] = ...,
               noverlap: Optional[int] = ..., nfft: Optional[int] = ..., detrend: Detrend = ...,
               return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
               average: str = ..., workers: Optional[int] = ..., nan_policy: str = ...,
               return_counts: Literal[False] = ..., *,
               planning: Optional[str] = ...) -> Tuple[Freqs, Cross64]: ...
@overload
def csd_matrix(x: ArrayLike, fs: float = ..., window: Window = ..., nperseg: Optional[int] = ...,
               noverlap: Optional[int] = ..., nfft: Optional[int] = ..., detrend: Detrend = ...,
               return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
               average: str = ..., workers: Optional[int] = ..., nan_policy: str = ...,
               return_counts: Literal[False] = ..., *,
               planning: Optional[str] = ..., confidence: None = ...) -> Tuple[Freqs, Cross]: ...
@overload
def csd_matrix(x: _Single, fs: float = ..., window: Window = ...,  # type: ignore[overload-overlap]
               nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
               nfft: Optional[int] = ..., detrend: Detrend = ..., return_onesided: bool = ...,
               scaling: str = ..., axis: int = ..., average: str = ...,
               workers: Optional[int] = ..., nan_policy: str = ..., *,
               return_counts: Literal[True],
               planning: Optional[str] = ...) -> Tuple[Freqs, Cross32, int]: ...
@overload
def csd_matrix(x: _Double, fs: float = ..., window: Window = ..., nperseg: Optional[int] = ...,
               noverlap: Optional[int] = ..., nfft: Optional[int] = ..., detrend: Detrend = ...,
               return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
               average: str = ..., workers: Optional[int] = ..., nan_policy: str = ..., *,
               return_counts: Literal[True],
               planning: Optional[str] = ...) -> Tuple[Freqs, Cross64, int]: ...
@overload
def csd_matrix(x: ArrayLike, fs: float = ..., window: Window = ..., nperseg: Optional[int] = ...,
               noverlap: Optional[int] = ..., nfft: Optional[int] = ..., detrend: Detrend = ...,
               return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
               average: str = ..., workers: Optional[int] = ..., nan_policy: str = ..., *,
               return_counts: Literal[True],
               planning: Optional[str] = ...,
               confidence: None = ...) -> Tuple[Freqs, Cross, int]: ...
@overload
def csd_matrix(x: ArrayLike, fs: float = ..., window: Window = ..., nperseg: Optional[int] = ...,
               noverlap: Optional[int] = ..., nfft: Optional[int] = ..., detrend: Detrend = ...,
               return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
               average: str = ..., workers: Optional[int] = ..., nan_policy: str = ...,
               return_counts: Literal[False] = ..., *, planning: Optional[str] = ...,
               confidence: float) -> Tuple[Freqs, Cross, Real, Real]: ...
@overload
def csd_matrix(x: ArrayLike, fs: float = ..., window: Window = ..., nperseg: Optional[int] = ...,
               noverlap: Optional[int] = ..., nfft: Optional[int] = ..., detrend: Detrend = ...,
               return_onesided: bool = ..., scaling: str = ..., axis: int = ...,
               average: str = ..., workers: Optional[int] = ..., nan_policy: str = ..., *,
               return_counts: Literal[True], planning: Optional[str] = ...,
               confidence: float) -> Tuple[Freqs, Cross, Real, Real, int]: ...


@_shared_parameters
def csd_matrix(x: ArrayLike, fs: float = 1.0, window: Window = "hann",
               nperseg: Optional[int] = None, noverlap: Optional[int] = None,
               nfft: Optional[int] = None, detrend: Detrend = "constant",
               return_onesided: bool = True, scaling: str = "density", axis: int = -1,
               average: str = "mean", workers: Optional[int] = None,
               nan_policy: str = "propagate", return_counts: bool = False, *,
               planning: Optional[str] = None, confidence: Optional[float] = None) -> Any:
    """Cross power spectral density of every pair of channels, by Welch's method.

    ``S[i, j]`` is what ``avgspec.csd(x[i], x[j])`` gives (scipy's convention: the average of
    ``conj(X_i) * X_j``), each channel transformed once per segment. `S` is exactly Hermitian:
    ``S[j, i]`` is the exact conjugate of ``S[i, j]`` and the diagonal, the power spectral
    densities, is exactly real.

    Parameters
    ----------
    x : array_like
        Two axes: channels and time (time along `axis`).@PARAMETERS@
    return_onesided : bool, optional
        One-sided spectra for real data. Defaults to True.
    scaling : {'density', 'spectrum'}, optional
        Cross spectral density (V**2/Hz) or cross spectrum (V**2). Defaults to 'density'.
    axis : int, optional
        Axis of time. Defaults to -1.
    average : {'mean'}, optional
        Only 'mean': 'median' raises ValueError (it would keep every segment's matrix).
        Defaults to 'mean'.@NAN_PARAMETERS@
    confidence : float, optional
        A probability in (0, 1): return as well the bounds of the confidence interval of
        each channel's power spectral density, the diagonal of `S` (as
        ``welch(..., confidence=...)`` gives them; under 'omit' from the segments every
        channel used). Not for dask arrays. Defaults to None.

    Returns
    -------
    f : ndarray
        Sample frequencies.
    S : ndarray
        Shape (C, C, len(f)), complex64 for float32 input, complex128 otherwise.
    lower, upper : ndarray
        Only with `confidence`: real, shape (C, len(f)), bounds of ``S[i, i].real``.
    count : int
        Segments averaged; only with ``return_counts=True``, last.

    See Also
    --------
    csd : one pair of signals.
    coherence_matrix : the coherences of every pair.
    transfer : the frequency response from one input.

    Examples
    --------
    >>> import numpy as np
    >>> import avgspec
    >>> rng = np.random.default_rng(2)
    >>> x = rng.standard_normal((3, 20_000))
    >>> f, S = avgspec.csd_matrix(x, nperseg=256)
    >>> S.shape, S.dtype
    ((3, 3, 129), dtype('complex128'))
    >>> bool(np.array_equal(S[0, 1], S[1, 0].conj()))
    True
    """
    if confidence is not None:
        confidence = _stats._check_confidence(confidence)
    f, S, count = _matrix(x, fs, window, nperseg, noverlap, nfft, detrend, return_onesided,
                          scaling, axis, average, workers, nan_policy, "csd_matrix", planning)
    if confidence is not None:
        lower, upper = _diagonal_bounds(x, S, count, confidence, axis, nan_policy, fs=fs,
                                        window=window, nperseg=nperseg, noverlap=noverlap,
                                        nfft=nfft, detrend=detrend,
                                        return_onesided=return_onesided, scaling=scaling)
        return (f, S, lower, upper, count) if return_counts else (f, S, lower, upper)
    return (f, S, count) if return_counts else (f, S)


def _diagonal_bounds(x: ArrayLike, S: NDArray[Any], count: int, confidence: float, axis: int,
                     nan_policy: str, **args: Any) -> Tuple[NDArray[Any], NDArray[Any]]:
    """Bounds of the power spectra on the diagonal of `S`, every channel with the segments
    the matrix used (under 'omit', those finite in every channel)."""
    x = np.moveaxis(np.asarray(x), int(axis), -1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        plan = _resolve_plan(x.shape[-1], x.dtype, x.dtype, terms=("xy",),
                             nan_policy=nan_policy, **args)
    power = np.diagonal(S).real.T  # (C, len(f))
    channels = x.shape[0]
    used = None
    if nan_policy == "omit" and count < plan.nseg:
        used = np.ones((1, plan.nseg), bool)
        for c in range(channels):
            used &= _stats._used_segments(x[c:c + 1], plan.nperseg, plan.step, plan.nseg)
        used = np.repeat(used, channels, axis=0)
    dof = _stats.plan_dof(plan, np.full(channels, count), used)
    lower, upper = _stats.confidence_interval(power, dof, confidence)
    return lower.astype(power.dtype), upper.astype(power.dtype)


@overload
def coherence_matrix(x: _Single,  # type: ignore[overload-overlap]
                     fs: float = ..., window: Window = ...,
                     nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
                     nfft: Optional[int] = ..., detrend: Detrend = ..., axis: int = ...,
                     workers: Optional[int] = ..., nan_policy: str = ...,
                     return_counts: Literal[False] = ..., *,
                     planning: Optional[str] = ...) -> Tuple[Freqs, Real32]: ...
@overload
def coherence_matrix(x: _Double, fs: float = ..., window: Window = ...,
                     nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
                     nfft: Optional[int] = ..., detrend: Detrend = ..., axis: int = ...,
                     workers: Optional[int] = ..., nan_policy: str = ...,
                     return_counts: Literal[False] = ..., *,
                     planning: Optional[str] = ...) -> Tuple[Freqs, Real64]: ...
@overload
def coherence_matrix(x: ArrayLike, fs: float = ..., window: Window = ...,
                     nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
                     nfft: Optional[int] = ..., detrend: Detrend = ..., axis: int = ...,
                     workers: Optional[int] = ..., nan_policy: str = ...,
                     return_counts: Literal[False] = ..., *,
                     planning: Optional[str] = ...) -> Tuple[Freqs, Real]: ...
@overload
def coherence_matrix(x: _Single,  # type: ignore[overload-overlap]
                     fs: float = ..., window: Window = ...,
                     nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
                     nfft: Optional[int] = ..., detrend: Detrend = ..., axis: int = ...,
                     workers: Optional[int] = ..., nan_policy: str = ..., *,
                     return_counts: Literal[True],
                     planning: Optional[str] = ...) -> Tuple[Freqs, Real32, int]: ...
@overload
def coherence_matrix(x: _Double, fs: float = ..., window: Window = ...,
                     nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
                     nfft: Optional[int] = ..., detrend: Detrend = ..., axis: int = ...,
                     workers: Optional[int] = ..., nan_policy: str = ..., *,
                     return_counts: Literal[True],
                     planning: Optional[str] = ...) -> Tuple[Freqs, Real64, int]: ...
@overload
def coherence_matrix(x: ArrayLike, fs: float = ..., window: Window = ...,
                     nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
                     nfft: Optional[int] = ..., detrend: Detrend = ..., axis: int = ...,
                     workers: Optional[int] = ..., nan_policy: str = ..., *,
                     return_counts: Literal[True],
                     planning: Optional[str] = ...) -> Tuple[Freqs, Real, int]: ...


@_shared_parameters
def coherence_matrix(x: ArrayLike, fs: float = 1.0, window: Window = "hann",
                     nperseg: Optional[int] = None, noverlap: Optional[int] = None,
                     nfft: Optional[int] = None, detrend: Detrend = "constant", axis: int = -1,
                     workers: Optional[int] = None, nan_policy: str = "propagate",
                     return_counts: bool = False, *, planning: Optional[str] = None) -> Any:
    """Magnitude-squared coherence of every pair of channels, from one pass over `x`.

    ``C[i, j] = |S[i, j]|**2 / (S[i, i] * S[j, j])`` with `S` the matrix of `csd_matrix`; it
    equals ``scipy.signal.coherence(x[i], x[j])`` to rounding.

    Parameters
    ----------
    x : array_like
        Two axes: channels and time (time along `axis`).@PARAMETERS@
    axis : int, optional
        Axis of time. Defaults to -1.@NAN_PARAMETERS@

    Returns
    -------
    f : ndarray
        Sample frequencies.
    Cxy : ndarray
        Shape (C, C, len(f)), real, symmetric.
    count : int
        Segments averaged; only with ``return_counts=True``.

    See Also
    --------
    coherence : one pair of signals.
    csd_matrix : the cross-spectral matrix it is taken from.

    Examples
    --------
    Two channels share a source, the third does not:

    >>> import numpy as np
    >>> import avgspec
    >>> rng = np.random.default_rng(3)
    >>> s = rng.standard_normal(50_000)
    >>> x = np.stack([s, s + 0.1 * rng.standard_normal(s.size), rng.standard_normal(s.size)])
    >>> f, C = avgspec.coherence_matrix(x, nperseg=256)
    >>> np.round(C.mean(axis=-1), 1)
    array([[1., 1., 0.],
           [1., 1., 0.],
           [0., 0., 1.]])
    """
    f, S, count = _matrix(x, fs, window, nperseg, noverlap, nfft, detrend, True, "density",
                          axis, "mean", workers, nan_policy, "coherence_matrix", planning)
    real = S.real.dtype
    S = S.astype(np.complex128, copy=False)
    power = np.diagonal(S).real.T  # (C, len(f))
    Cxy = (np.abs(S) ** 2 / power[:, None, :] / power[None, :, :]).astype(real)
    return (f, Cxy, count) if return_counts else (f, Cxy)


@overload
def transfer(x: _Single, y: _Single, fs: float = ..., window: Window = ...,
             nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
             nfft: Optional[int] = ..., detrend: Detrend = ..., axis: int = ...,
             average: str = ..., workers: Optional[int] = ..., nan_policy: str = ...,
             return_counts: Literal[False] = ..., *,
             planning: Optional[str] = ...) -> Tuple[Freqs, Cross32, Real32]: ...
@overload
def transfer(x: _Double, y: ArrayLike, fs: float = ..., window: Window = ...,
             nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
             nfft: Optional[int] = ..., detrend: Detrend = ..., axis: int = ...,
             average: str = ..., workers: Optional[int] = ..., nan_policy: str = ...,
             return_counts: Literal[False] = ..., *,
             planning: Optional[str] = ...) -> Tuple[Freqs, Cross64, Real64]: ...
@overload
def transfer(x: ArrayLike, y: _Double, fs: float = ..., window: Window = ...,
             nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
             nfft: Optional[int] = ..., detrend: Detrend = ..., axis: int = ...,
             average: str = ..., workers: Optional[int] = ..., nan_policy: str = ...,
             return_counts: Literal[False] = ..., *,
             planning: Optional[str] = ...) -> Tuple[Freqs, Cross64, Real64]: ...
@overload
def transfer(x: ArrayLike, y: ArrayLike, fs: float = ..., window: Window = ...,
             nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
             nfft: Optional[int] = ..., detrend: Detrend = ..., axis: int = ...,
             average: str = ..., workers: Optional[int] = ..., nan_policy: str = ...,
             return_counts: Literal[False] = ..., *,
             planning: Optional[str] = ...) -> Tuple[Freqs, Cross, Real]: ...
@overload
def transfer(x: _Single, y: _Single, fs: float = ..., window: Window = ...,
             nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
             nfft: Optional[int] = ..., detrend: Detrend = ..., axis: int = ...,
             average: str = ..., workers: Optional[int] = ..., nan_policy: str = ..., *,
             return_counts: Literal[True],
             planning: Optional[str] = ...) -> Tuple[Freqs, Cross32, Real32, Counts]: ...
@overload
def transfer(x: _Double, y: ArrayLike, fs: float = ..., window: Window = ...,
             nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
             nfft: Optional[int] = ..., detrend: Detrend = ..., axis: int = ...,
             average: str = ..., workers: Optional[int] = ..., nan_policy: str = ..., *,
             return_counts: Literal[True],
             planning: Optional[str] = ...) -> Tuple[Freqs, Cross64, Real64, Counts]: ...
@overload
def transfer(x: ArrayLike, y: _Double, fs: float = ..., window: Window = ...,
             nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
             nfft: Optional[int] = ..., detrend: Detrend = ..., axis: int = ...,
             average: str = ..., workers: Optional[int] = ..., nan_policy: str = ..., *,
             return_counts: Literal[True],
             planning: Optional[str] = ...) -> Tuple[Freqs, Cross64, Real64, Counts]: ...
@overload
def transfer(x: ArrayLike, y: ArrayLike, fs: float = ..., window: Window = ...,
             nperseg: Optional[int] = ..., noverlap: Optional[int] = ...,
             nfft: Optional[int] = ..., detrend: Detrend = ..., axis: int = ...,
             average: str = ..., workers: Optional[int] = ..., nan_policy: str = ..., *,
             return_counts: Literal[True],
             planning: Optional[str] = ...) -> Tuple[Freqs, Cross, Real, Counts]: ...


@_shared_parameters
def transfer(x: ArrayLike, y: ArrayLike, fs: float = 1.0, window: Window = "hann",
             nperseg: Optional[int] = None, noverlap: Optional[int] = None,
             nfft: Optional[int] = None, detrend: Detrend = "constant", axis: int = -1,
             average: str = "mean", workers: Optional[int] = None,
             nan_policy: str = "propagate", return_counts: bool = False, *,
             planning: Optional[str] = None) -> Any:
    """Frequency response (the H1 estimate) of a system from its input `x` to its output(s) `y`,
    and the coherence, from one pass over the signals.

    ``H = Pxy / Pxx`` with ``Pxy = csd(x, y)`` (scipy's convention, the average of
    ``conj(X) * Y``, i.e. the cross spectrum from input to output) and ``Pxx = welch(x)``:
    for ``y = h * x`` (a filter) it tends to the filter's response ``Y / X``. The estimate is
    unbiased by noise on the output; noise on the input biases it low, which the coherence
    ``|Pxy|**2 / (Pxx * Pyy)`` below 1 shows.

    Parameters
    ----------
    x : array_like
        The input: one signal.
    y : array_like
        The output, one signal like `x`, or several outputs of that input: two axes,
        outputs and time (time along `axis`).@PARAMETERS@
    axis : int, optional
        Axis of time in `y`. Defaults to -1.
    average : {'mean'}, optional
        Only 'mean': 'median' raises ValueError (a median of cross spectra is no ratio
        estimate). Defaults to 'mean'.@NAN_PARAMETERS@
        Under 'omit' a segment is left out of an output's estimate when the input or that
        output holds a non-finite sample in it.

    Returns
    -------
    f : ndarray
        Sample frequencies.
    H : ndarray
        Complex frequency response, shape ``(len(f),)`` or ``(outputs, len(f))``;
        ``np.abs(H)`` is the gain, ``np.angle(H)`` the phase.
    Cxy : ndarray
        Magnitude-squared coherence, the shape of `H`.
    counts : int or ndarray
        Segments averaged (per output); only with ``return_counts=True``.

    See Also
    --------
    csd : the cross spectral density of input and output.
    coherence : how much of the output the input explains.

    Examples
    --------
    The gain of a system that halves its input:

    >>> import numpy as np
    >>> import avgspec
    >>> rng = np.random.default_rng(4)
    >>> x = rng.standard_normal(50_000)
    >>> f, H, Cxy = avgspec.transfer(x, 0.5 * x, nperseg=256)
    >>> bool(np.allclose(np.abs(H), 0.5) and np.allclose(Cxy, 1.0))
    True
    """
    x = np.asarray(x)
    y = np.asarray(y)
    if x.ndim != 1:
        raise ValueError(MSG_TRANSFER_INPUT.format(x.shape))
    if y.ndim not in (1, 2):
        raise ValueError(MSG_TRANSFER_OUTPUT.format(y.shape))
    if average != "mean":
        raise ValueError(MSG_MEDIAN.format("transfer"))
    axis = int(axis)
    if nan_policy == "raise":
        # each signal's own index, not that of the input repeated for every output
        _check_finite(x, -1)
        _check_finite(y, axis)
    if y.ndim == 2:
        y = np.moveaxis(y, axis, -1)
    xb = x if y.ndim == 1 else np.broadcast_to(x, (y.shape[0], x.shape[-1]))
    f, result, counts = _spectra(
        xb, y, terms=("xy", "xx", "yy"), fs=fs, window=window, nperseg=nperseg,
        noverlap=noverlap, nfft=nfft, detrend=detrend, return_onesided=True,
        scaling="density", axis=-1, average=average, nan_policy=nan_policy,
        workers=workers, stacklevel=3, planning=planning)
    Pxy = result["xy"]
    real = Pxy.real.dtype
    Pxx = result["xx"].astype(np.float64)
    Pyy = result["yy"].astype(np.float64)
    P = Pxy.astype(np.complex128)
    H = (P / Pxx).astype(Pxy.dtype)
    Cxy = (np.abs(P) ** 2 / Pxx / Pyy).astype(real)
    return (f, H, Cxy, counts) if return_counts else (f, H, Cxy)
