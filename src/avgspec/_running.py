"""The engine's running estimator, made from a resolved plan: the one place that turns a plan's
segment layout into the kernel object every spectral function pushes its samples through.

Only argument values already checked by the plan arrive here; the kernels check sizes only.
"""

from typing import Any, Optional

import numpy as np

from . import _kernels

# The kinds and averages as the kernels number them.
KINDS = {"power": 0, "cross": 1, "matrix": 2}
AVERAGES = {"mean": 0, "exp": 1, "max": 2, "min": 3, "median": 4}
# Bytes the median may keep of its periodograms (one double per segment, bin and term).
MEDIAN_LIMIT = 1 << 33

_CLASSES = {np.dtype(np.float64): _kernels.RunningEstimator64,
            np.dtype(np.float32): _kernels.RunningEstimator32}


def open_estimator(*, window: np.ndarray, channels: int, nfft: int, step: int, detrend: int,
                   kind: str, average: str = "mean", tau: float = 1.0, nan_omit: bool = False,
                   workers: int = 1, planning: int = 0, dtype: Any = np.float64,
                   capacity: int = 0, auto_spectra: bool = True,
                   median_limit: Optional[int] = None, columns: int = 0) -> Any:
    """A running estimator of the kernels for samples of `dtype` (float64 or float32); with
    `columns` K > 0 it hands out a column (take_columns) every K segments."""
    dt = np.dtype(dtype)
    # a window unpickled from another process may lie at any byte offset
    win = window
    if win.dtype != dt or not (win.flags.c_contiguous and win.flags.aligned):
        win = np.require(window, dt, ("C", "A"))
    return _CLASSES[dt](win, channels, nfft, step, detrend, KINDS[kind], AVERAGES[average],
                        float(tau), bool(nan_omit), workers, planning, capacity,
                        MEDIAN_LIMIT if median_limit is None else median_limit, auto_spectra,
                        columns)
