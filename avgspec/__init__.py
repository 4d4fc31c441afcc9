"""avgspec: averaged power and cross spectra of long signals (Welch's method) on FFTW.

    >>> import numpy as np, avgspec
    >>> w = avgspec.CWelcher(Nft=1024, rate=1000.0, window="hann", step=0.5, threads=4)
    >>> Pxx = w.psd(np.random.default_rng(0).standard_normal(1_000_000))
    >>> f = w.f      # frequency axis of Pxx

`CWelcher` works on float64 samples, `CWelcher32` on float32 samples.
"""

from .cwelcher import CWelcher, CWelcher32
from .chunked import chunked_cross, chunked_psd

__all__ = ["CWelcher", "CWelcher32", "chunked_psd", "chunked_cross"]
