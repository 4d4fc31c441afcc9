# Types of the extension module avgspec.cwelcher (written in C, so mypy and editors read them
# from here). The two estimators differ only in their sample type.

from typing import Any, NoReturn, final

import numpy as np
import numpy.typing as npt

_Window = str | tuple[Any, ...] | npt.ArrayLike

class CWelcher:
    """Averaged power and cross spectra of float64 signals (Welch's method).

    The estimator is configured once and applied to as many signals as you like. The
    interpreter lock is released while a spectrum is computed, and ``threads`` spreads the
    segments of one call over that many worker threads.

    Parameters
    ----------
    Nft : int, optional
        Segment (transform) length in samples. When None it is ``int(rate / rbw)``.
    rbw : float, optional
        Resolution bandwidth, used only when `Nft` is None.
    rate : float, optional
        Sample rate, in samples per unit of time. Defaults to 1.
    window : str or tuple, optional
        A window as `scipy.signal.get_window` understands it, or ``"box"`` for none. It is
        divided by its mean. Defaults to ``"hann"``.
    step : float, optional
        Hop between segment starts as a fraction of `Nft`: ``Nstep = int(Nft * step)``.
        Defaults to 0.5.
    threads : int, optional
        Number of worker threads; 1 (the default) computes in the calling thread.
    dtype : dtype, optional
        Must be float64, the only sample type of this class.

    Raises
    ------
    RuntimeError
        "Invalid number of threads (...)" for a thread count below 1, or "This Welcher only
        supports 64 bit floats" for another `dtype`.
    TypeError, ZeroDivisionError
        Neither `Nft` nor `rbw` given, or `rbw` 0.

    See Also
    --------
    CWelcher32 : the same for float32 samples.
    chunked_psd, chunked_cross : signals that arrive in pieces.

    Notes
    -----
    The one-sided density is ``2 / (Navg * Nft * rate) * sum_i |F_i[k]|**2`` over the
    windowed segments' transforms ``F_i``, with bin 0 halved once at the end; the Nyquist bin
    of an even `Nft` keeps the factor 2. With a window the estimate is the window's noise
    bandwidth in bins, ``Nft * sum(w**2) / sum(w)**2``, times that of `scipy.signal.welch`.

    Examples
    --------
    >>> import numpy as np, avgspec
    >>> x = np.random.default_rng(0).standard_normal(100_000)
    >>> w = avgspec.CWelcher(Nft=1024, rate=1000.0)
    >>> Pxx = w.psd(x)
    >>> w.Nout, w.Navg
    (513, 194)
    """

    def __new__(
        cls,
        Nft: float | None = None,
        rbw: float | None = None,
        rate: float = 1,
        window: _Window = "hann",
        step: float = 0.5,
        threads: int = 1,
        dtype: npt.DTypeLike = np.float64,
    ) -> CWelcher: ...
    @property
    def Nft(self) -> int: ...
    @property
    def Nout(self) -> int: ...
    @property
    def Nstep(self) -> int: ...
    @property
    def Navg(self) -> int: ...
    @property
    def rate(self) -> float: ...
    @property
    def f(self) -> npt.NDArray[np.float64]: ...
    @property
    def is_complex(self) -> bool: ...
    def psd(self, X: npt.NDArray[np.float64], /) -> npt.NDArray[np.float64]:
        """Averaged one-sided power spectral density of `X` over all whole segments.

        Parameters
        ----------
        X : ndarray
            One-dimensional writable array of the sample type with at least `Nft` samples;
            it is read in place when C-contiguous, copied once otherwise. Samples after the
            last whole segment are not used.

        Returns
        -------
        Pxx : ndarray
            `Nout` values at the frequencies `f`; `Navg` then reports the segment count.

        Raises
        ------
        RuntimeError
            "array not long enough for 1 fft" when `X` is shorter than one segment.
        ValueError
            An array of another sample type ("Buffer dtype mismatch, ..."): nothing is
            converted behind your back.
        """

    def cross(
        self, X: npt.NDArray[np.float64], Y: npt.NDArray[np.float64]
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.complex128]]:
        """Power spectral densities of `X` and `Y` and their cross spectrum.

        Parameters
        ----------
        X, Y : ndarray
            One-dimensional arrays of the sample type and of the same length.

        Returns
        -------
        Pxx, Pyy : ndarray
            The power spectral densities of `X` and `Y`, as `psd` returns them.
        Pxy : ndarray
            The cross spectrum, built from the transform of `X` times the conjugate
            transform of `Y` (`scipy.signal.csd` forms the conjugate of this).
        """

    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: object, /) -> NoReturn: ...

class CWelcher32:
    """Averaged power and cross spectra of float32 signals (Welch's method).

    The same as `CWelcher`, computing in single precision at half the memory: `psd` and
    `cross` take float32 arrays and return float32 (complex64 for the cross spectrum). The
    window is computed in double precision and then rounded to float32.

    Parameters
    ----------
    Nft : int, optional
        Segment (transform) length in samples. When None it is ``int(rate / rbw)``.
    rbw : float, optional
        Resolution bandwidth, used only when `Nft` is None.
    rate : float, optional
        Sample rate. Defaults to 1.
    window : str or tuple, optional
        A window as `scipy.signal.get_window` understands it, or ``"box"`` for none.
        Defaults to ``"hann"``.
    step : float, optional
        Hop between segment starts as a fraction of `Nft`. Defaults to 0.5.
    threads : int, optional
        Number of worker threads. Defaults to 1.
    dtype : dtype, optional
        Must be float32.

    See Also
    --------
    CWelcher : the same for float64 samples, with the full description.
    """

    def __new__(
        cls,
        Nft: float | None = None,
        rbw: float | None = None,
        rate: float = 1,
        window: _Window = "hann",
        step: float = 0.5,
        threads: int = 1,
        dtype: npt.DTypeLike = np.float32,
    ) -> CWelcher32: ...
    @property
    def Nft(self) -> int: ...
    @property
    def Nout(self) -> int: ...
    @property
    def Nstep(self) -> int: ...
    @property
    def Navg(self) -> int: ...
    @property
    def rate(self) -> float: ...
    @property
    def f(self) -> npt.NDArray[np.float64]: ...
    @property
    def is_complex(self) -> bool: ...
    def psd(self, X: npt.NDArray[np.float32], /) -> npt.NDArray[np.float32]:
        """Averaged one-sided power spectral density of `X` over all whole segments.

        Parameters
        ----------
        X : ndarray
            One-dimensional writable array of the sample type with at least `Nft` samples;
            it is read in place when C-contiguous, copied once otherwise. Samples after the
            last whole segment are not used.

        Returns
        -------
        Pxx : ndarray
            `Nout` values at the frequencies `f`; `Navg` then reports the segment count.

        Raises
        ------
        RuntimeError
            "array not long enough for 1 fft" when `X` is shorter than one segment.
        ValueError
            An array of another sample type ("Buffer dtype mismatch, ..."): nothing is
            converted behind your back.
        """

    def cross(
        self, X: npt.NDArray[np.float32], Y: npt.NDArray[np.float32]
    ) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32], npt.NDArray[np.complex64]]:
        """Power spectral densities of `X` and `Y` and their cross spectrum.

        Parameters
        ----------
        X, Y : ndarray
            One-dimensional arrays of the sample type and of the same length.

        Returns
        -------
        Pxx, Pyy : ndarray
            The power spectral densities of `X` and `Y`, as `psd` returns them.
        Pxy : ndarray
            The cross spectrum, built from the transform of `X` times the conjugate
            transform of `Y` (`scipy.signal.csd` forms the conjugate of this).
        """

    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: object, /) -> NoReturn: ...
