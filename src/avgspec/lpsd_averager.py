"""LPSD of a signal that arrives in blocks: push them in order, read `lpsd`'s result at the end.

    >>> import numpy as np, avgspec
    >>> x = np.random.default_rng(0).standard_normal(20_000)
    >>> avg = avgspec.LPSDAverager(20_000, fs=10.0, Jdes=100)
    >>> for block in np.split(x, 8):
    ...     avg.push(block)                      # any lengths, one sample up
    >>> res = avg.result()                       # what lpsd(x, fs=10.0, Jdes=100) gives
    >>> bool(np.allclose(res.P, avgspec.lpsd(x, fs=10.0, Jdes=100).P, rtol=1e-12))
    True

The frequency grid of LPSD depends on the signal's length, which is therefore given first.
A point's segments may cross any number of blocks: each push leaves the segments it does not
hold whole as partial sums (a few numbers per segment), which the next pushes complete, so
no samples are kept between pushes and memory stays a few numbers per point and channel.
"""

from typing import Any, Optional, Union, cast

import numpy as np
from numpy.typing import ArrayLike, DTypeLike, NDArray

from . import logfreq
from ._lpsd_sums import LPSDStretchSums
from .spectral import MSG_NAN_RAISE

__all__ = ["LPSDAverager"]

MSG_LENGTH = "n={!r} must be an integer of at least 2 (the signal's samples)"
MSG_DTYPE = "dtype={!r} must be float64 or float32"
MSG_CHANNELS = "channels={!r} must be None (one-dimensional pushes) or a positive integer"
MSG_BLOCK_SHAPE = "a block must have the shape {} with time last, not {}"
MSG_BLOCK_DTYPE = ("samples of dtype {} do not convert safely to the averager's {}: convert "
                   "them first, or make the averager with that dtype")
MSG_SECOND = "cross={} takes {} signal(s) per push"
MSG_OVERFLOW = "the block's {} samples run past the signal's n={} ({} pushed so far)"
MSG_UNFINISHED = "{} of the signal's n={} samples pushed: push the rest before result()"


class LPSDAverager:
    """`lpsd` (or `lpsd_csd`) of a signal of `n` samples pushed in blocks, in order.

    Parameters
    ----------
    n : int
        The signal's length, which fixes the frequency grid.
    fs, fmin, fmax, Jdes, Kdes, Kmin, window, overlap, detrend, scaling, workers : optional
        As for `lpsd`.
    nan_policy : {'propagate', 'omit', 'raise'}, optional
        As for `lpsd`; 'raise' raises ValueError in the push whose block holds a non-finite
        sample, naming its index in the whole signal. Defaults to 'propagate'.
    channels : int, optional
        None: every push is one signal, one-dimensional. C: every push has the shape (C, k).
        Defaults to None.
    cross : bool, optional
        False: pushes ``push(x)`` and `result` as `lpsd`. True: pushes ``push(x, y)`` and
        `result` as `lpsd_csd`. Defaults to False.
    dtype : {float64, float32}, optional
        The samples' type; blocks convert to it only safely. Defaults to float64.

    See Also
    --------
    lpsd : the same spectrum of a signal in memory, or of a dask array.
    Averager : Welch's spectra of a signal that arrives in blocks.

    Examples
    --------
    Two channels, and their cross spectrum with a second pair, in blocks of 1000 samples:

    >>> import numpy as np, avgspec
    >>> rng = np.random.default_rng(1)
    >>> x = rng.standard_normal((2, 8000))
    >>> y = 0.5 * x + rng.standard_normal((2, 8000))
    >>> avg = avgspec.LPSDAverager(8000, Jdes=40, channels=2, cross=True)
    >>> for k in range(0, 8000, 1000):
    ...     avg.push(x[:, k:k + 1000], y[:, k:k + 1000])
    >>> avg.pushed
    8000
    >>> res = avg.result()
    >>> res.H1.shape
    (2, 40)
    """

    def __init__(self, n: int, fs: float = 1.0, fmin: Optional[float] = None,
                 fmax: Optional[float] = None, Jdes: int = 1000, Kdes: int = 100,
                 Kmin: int = 2, window: logfreq.Window = "hann", overlap: Optional[float] = None,
                 detrend: Union[str, bool, None] = "constant", scaling: str = "density",
                 workers: Optional[int] = None, nan_policy: str = "propagate",
                 channels: Optional[int] = None, cross: bool = False,
                 dtype: DTypeLike = np.float64):
        if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 2:
            raise ValueError(MSG_LENGTH.format(n))
        dt = np.dtype(dtype)
        if dt not in (np.dtype(np.float64), np.dtype(np.float32)):
            raise ValueError(MSG_DTYPE.format(dtype))
        if channels is not None and (isinstance(channels, bool)
                                     or not isinstance(channels, (int, np.integer))
                                     or channels < 1):
            raise ValueError(MSG_CHANNELS.format(channels))
        self._shape = (int(n),) if channels is None else (int(channels), int(n))
        self._grid, self._plan = logfreq._stretch_plan(
            logfreq._Input(dt, self._shape), -1, fs, fmin, fmax, Jdes, Kdes, Kmin, window,
            overlap, detrend, scaling, nan_policy, workers)
        self._fs, self._scaling, self._dtype = float(fs), scaling, dt
        self._raise = nan_policy == "raise"
        self._cross = bool(cross)
        self.reset()

    @property
    def n(self) -> int:
        """The signal's length."""
        return self._shape[-1]

    @property
    def pushed(self) -> int:
        """Samples pushed so far."""
        return self._pushed

    @property
    def frequencies(self) -> NDArray[np.float64]:
        """The frequencies of the points (known before any push)."""
        return self._grid.f.copy()

    def reset(self) -> None:
        """Forget every push."""
        self._pushed = 0
        self._sums: Optional[LPSDStretchSums] = None

    def _block(self, block: ArrayLike) -> NDArray[Any]:
        b = np.asarray(block)
        if b.ndim != len(self._shape) or b.shape[:-1] != self._shape[:-1]:
            want = "(k,)" if len(self._shape) == 1 else f"({self._shape[0]}, k)"
            raise ValueError(MSG_BLOCK_SHAPE.format(want, b.shape))
        if not np.can_cast(b.dtype, self._dtype, "safe"):
            raise TypeError(MSG_BLOCK_DTYPE.format(b.dtype, self._dtype))
        b = b.astype(self._dtype, copy=False).reshape(-1, b.shape[-1])
        if self._raise:
            bad = ~np.isfinite(b)
            if bad.any():
                c, t = (int(i) for i in np.argwhere(bad)[0])
                at = t + self._pushed
                raise ValueError(MSG_NAN_RAISE.format(at if len(self._shape) == 1 else (c, at)))
        return b if b.flags.aligned else np.ascontiguousarray(b)

    def push(self, x: ArrayLike, y: Optional[ArrayLike] = None) -> None:
        """Add the next block of samples (and of y, with ``cross=True``), time last."""
        if (y is not None) != self._cross:
            raise TypeError(MSG_SECOND.format(self._cross, 2 if self._cross else 1))
        xb = self._block(x)
        yb = self._block(y) if y is not None else None
        if yb is not None and yb.shape != xb.shape:
            raise ValueError(logfreq.MSG_SHAPES.format(np.shape(x), np.shape(y)))
        k = xb.shape[1]
        if self._pushed + k > self.n:
            raise ValueError(MSG_OVERFLOW.format(k, self.n, self._pushed))
        if yb is not None and xb.strides[1] != yb.strides[1]:
            xb, yb = np.ascontiguousarray(xb), np.ascontiguousarray(yb)
        part = self._plan.stretch(xb, yb, self._pushed)
        self._sums = part if self._sums is None else self._plan.combine(self._sums, part)
        self._pushed += k

    def result(self) -> Union["logfreq.LPSDResult", "logfreq.LPSDCrossResult"]:
        """`lpsd`'s result (`lpsd_csd`'s with ``cross=True``) of the whole signal, once all
        `n` samples are pushed."""
        if self._pushed != self.n or self._sums is None:
            raise ValueError(MSG_UNFINISHED.format(self._pushed, self.n))
        wsums = cast(NDArray[np.float64], self._plan.window_sums)
        return logfreq._stretch_result(self._sums, wsums, self._grid, self._fs, self._scaling,
                                       self._dtype, self._shape[:-1], -1, len(self._shape))

    def __repr__(self) -> str:
        kind = "lpsd_csd" if self._cross else "lpsd"
        return (f"LPSDAverager({kind}, n={self.n}, points={self._grid.f.size}, "
                f"pushed={self._pushed})")
