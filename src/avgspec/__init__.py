"""avgspec: averaged power and cross spectra of long signals (Welch's method) on FFTW.

An estimator is configured once and then applied to as many signals as you like::

    >>> import numpy as np, avgspec
    >>> x = np.random.default_rng(0).standard_normal(1_000_000)
    >>> w = avgspec.CWelcher(Nft=1024, rate=1000.0, window="hann", step=0.5, threads=4)
    >>> Pxx = w.psd(x)                 # one-sided power spectral density, w.Nout values
    >>> f = w.f                        # its frequencies, 0 to rate / 2
    >>> w.Navg                         # segments averaged by the last call
    1952
    >>> Pxx, Pyy, Pxy = w.cross(x, np.roll(x, 3))   # Pxy = X * conj(Y), complex

`CWelcher` works on float64 samples and `CWelcher32` on float32 samples; the input is used in
place when it already is a one-dimensional contiguous writable array of that type, and no
other type is converted. The interpreter lock is released while the spectrum is computed, and
``threads`` spreads the segments of one call over that many worker threads.

A signal that arrives in pieces (a file read block by block, an acquisition loop) goes to
``chunked_psd(w, chunks)`` or ``chunked_cross(w, pairs)``, which return what one call on the
whole signal returns, together with the segment count, in memory bounded by one chunk.

Constructor keywords (all optional): ``Nft`` segment length, or ``rbw`` resolution bandwidth
with ``Nft = int(rate / rbw)``; ``rate`` sample rate (1); ``window`` any window
``scipy.signal.get_window`` understands, or ``"box"`` for none ("hann"); ``step`` hop as a
fraction of ``Nft`` (0.5); ``threads`` (1); ``dtype`` (float64 for `CWelcher`, float32 for
`CWelcher32`).

``periodogram``, ``welch``, ``csd`` and ``coherence`` are drop-ins for scipy.signal's functions
of the same names (same arguments, defaults and numbers to rounding), computed by the same
engine's kernels; they add the keywords ``workers``, ``nan_policy`` and ``return_counts``.

Relation to scipy: with ``window="box"``, ``psd`` gives the numbers of
``scipy.signal.welch(x, fs=rate, window="boxcar", nperseg=Nft, noverlap=Nft - Nstep,
detrend=False)``, except that the Nyquist bin of an even ``Nft`` is doubled like every bin
but bin 0. With a window ``w`` the estimate is ``Nft * sum(w**2) / sum(w)**2`` times scipy's
(1.5 for "hann"): the window is divided by its mean, so a sine centred on a bin peaks at the
same height under every window.
"""

from ._version import __version__ as __version__

# Not typing's: importing typing costs the command-line tool's start-up 20 ms, a window in
# which Ctrl-C met Python's default handler. Type checkers take any TYPE_CHECKING as true.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from .averager import Averager as Averager
    from .chunked import chunked_cross as chunked_cross, chunked_psd as chunked_psd
    from .cwelcher import CWelcher as CWelcher, CWelcher32 as CWelcher32
    from ._front import (coherence as coherence, coherence_matrix as coherence_matrix,
                         csd as csd, csd_matrix as csd_matrix, periodogram as periodogram,
                         transfer as transfer, welch as welch)
    from .stats import (coherence_interval as coherence_interval,
                        coherence_significance as coherence_significance,
                        confidence_interval as confidence_interval, edof as edof,
                        overlap_correlation as overlap_correlation, plan_dof as plan_dof,
                        transfer_bounds as transfer_bounds,
                        transfer_random_error as transfer_random_error)
    from .units import (asd as asd, band_power as band_power, db as db, enbw as enbw,
                        from_db as from_db, octave_band_levels as octave_band_levels,
                        octave_bands as octave_bands)
    from . import plot as plot, stats as stats, units as units
    from .spectrograms import (ShortTimeFFT as ShortTimeFFT, check_COLA as check_COLA,
                              check_NOLA as check_NOLA,
                              coherence_spectrogram as coherence_spectrogram,
                              csd_spectrogram as csd_spectrogram, istft as istft,
                              stft as stft)
    from ._front import spectrogram as spectrogram
    from ._front import lpsd as lpsd, lpsd_csd as lpsd_csd
    from .lpsd_averager import LPSDAverager as LPSDAverager

__all__ = ["CWelcher", "CWelcher32", "Averager", "chunked_psd", "chunked_cross",
           "periodogram", "welch", "csd", "coherence",
           "csd_matrix", "coherence_matrix", "transfer",
           "get_planning", "set_planning", "using_planning",
           "edof", "overlap_correlation", "plan_dof", "confidence_interval",
           "coherence_significance", "coherence_interval", "transfer_random_error",
           "transfer_bounds",
           "enbw", "asd", "db", "from_db", "band_power", "octave_bands", "octave_band_levels",
           "spectrogram", "stft", "istft", "check_COLA", "check_NOLA", "ShortTimeFFT",
           "csd_spectrogram", "coherence_spectrogram",
           "lpsd", "lpsd_csd", "LPSDAverager"]

# The extension imports numpy and scipy.signal when it loads; the names are bound on first
# use so that `import avgspec` (and the command-line tool's --help) stays quick.
_HOME = {"CWelcher": "cwelcher", "CWelcher32": "cwelcher", "Averager": "averager",
         "chunked_psd": "chunked", "chunked_cross": "chunked",
         "periodogram": "_front", "welch": "_front", "csd": "_front",
         "coherence": "_front",
         "csd_matrix": "_front", "coherence_matrix": "_front",
         "transfer": "_front",
         "get_planning": "planning", "set_planning": "planning", "using_planning": "planning",
         **{name: "stats" for name in ("edof", "overlap_correlation", "plan_dof",
                                       "confidence_interval", "coherence_significance",
                                       "coherence_interval", "transfer_random_error",
                                       "transfer_bounds")},
         **{name: "units" for name in ("enbw", "asd", "db", "from_db", "band_power",
                                       "octave_bands", "octave_band_levels")},
         "spectrogram": "_front", "stft": "spectrograms", "istft": "spectrograms",
         "check_COLA": "spectrograms", "check_NOLA": "spectrograms",
         "ShortTimeFFT": "spectrograms", "csd_spectrogram": "spectrograms",
         "coherence_spectrogram": "spectrograms",
         "lpsd": "_front", "lpsd_csd": "_front", "LPSDAverager": "lpsd_averager"}
# Submodules reached as attributes (avgspec.plot.psd) without an import of their own.
_SUBMODULES = ("plot", "stats", "units")


def __getattr__(name: str) -> "Any":
    import importlib
    if name in _SUBMODULES:
        return importlib.import_module(f"{__name__}.{name}")
    home = _HOME.get(name)
    if home is None:
        raise AttributeError(f"module 'avgspec' has no attribute '{name}'")
    value = getattr(importlib.import_module(f"{__name__}.{home}"), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__) | set(_SUBMODULES))
