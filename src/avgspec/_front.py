"""The public spectral functions: each picks the path its inputs take, and nothing below it
knows of the choice.

numpy arrays (and whatever numpy takes) go to the in-memory functions of `spectral`,
`multichannel`, `spectrograms` and `logfreq`; dask arrays to `_dask` (`_dask_spectrogram`,
`_dask_lpsd`), xarray DataArrays (or a call given ``dim``) to
`_xarray`. The adapters import the in-memory modules, never this one; dask and xarray are
imported only when an input of theirs arrives.
"""

import functools
import inspect
from typing import Any, Callable, Optional, TypeVar

from . import logfreq, multichannel, spectral, spectrograms

__all__ = ["periodogram", "welch", "csd", "coherence", "csd_matrix", "coherence_matrix",
           "transfer", "spectrogram", "lpsd", "lpsd_csd"]

_Function = TypeVar("_Function", bound=Callable[..., Any])

MSG_NOT_FOR = ("{}= is not available for {}: compute the input into memory first (a numpy "
               "array), or leave it out")


def adapter_for(*arrays: object, dim: Optional[str] = None, dask: Optional[str] = "_dask",
                xarray: Optional[str] = "_xarray") -> Any:
    """The module (of the names given) that computes on xarray DataArrays (or given `dim`) or
    on dask arrays, or None for anything numpy takes; neither library is imported for other
    inputs, and an input whose adapter is None goes to numpy as it is."""
    import importlib

    tops = {type(a).__module__.partition(".")[0] for a in arrays}
    if xarray and ("xarray" in tops or dim is not None):
        return importlib.import_module(f"{__package__}.{xarray}")
    if dask and "dask" in tops:
        return importlib.import_module(f"{__package__}.{dask}")
    return None


def _accepted(arguments: dict[str, Any], in_memory: Callable[..., Any],
              target: Callable[..., Any], adapter: Any) -> dict[str, Any]:
    """The arguments the adapter's function takes: one it does not take is dropped at its
    default and refused otherwise."""
    taken = inspect.signature(target).parameters
    if any(p.kind is inspect.Parameter.VAR_KEYWORD for p in taken.values()):
        return arguments
    defaults = inspect.signature(in_memory).parameters
    kept = {}
    for key, value in arguments.items():
        if key in taken:
            kept[key] = value
        elif value is not defaults[key].default:
            inputs = "dask arrays" if adapter.__name__.endswith("_dask") else "DataArrays"
            raise TypeError(MSG_NOT_FOR.format(key, inputs))
    return kept


def _front(in_memory: _Function, signals: int, dask: Optional[str] = "_dask",
           xarray: Optional[str] = "_xarray") -> _Function:
    """`in_memory` for numpy input, its adapter's function of the same name otherwise (called
    with every argument by name, defaults filled in)."""
    name = in_memory.__name__
    names = list(inspect.signature(in_memory).parameters)[:signals]

    @functools.wraps(in_memory)
    def front(*args: Any, **kwargs: Any) -> Any:
        arrays = list(args[:signals]) + [kwargs[n] for n in names[len(args):] if n in kwargs]
        adapter = adapter_for(*arrays, dim=kwargs.get("dim"), dask=dask, xarray=xarray)
        if adapter is None:
            return in_memory(*args, **kwargs)
        bound = inspect.signature(in_memory).bind(*args, **kwargs)
        bound.apply_defaults()
        target = getattr(adapter, name)
        return target(**_accepted(bound.arguments, in_memory, target, adapter))

    return front  # type: ignore[return-value]


periodogram = spectral.periodogram
welch = _front(spectral.welch, 1)
csd = _front(spectral.csd, 2)
coherence = _front(spectral.coherence, 2)
csd_matrix = _front(multichannel.csd_matrix, 1)
coherence_matrix = _front(multichannel.coherence_matrix, 1)
transfer = _front(multichannel.transfer, 2)
spectrogram = _front(spectrograms.spectrogram, 1, dask="_dask_spectrogram", xarray=None)
lpsd = _front(logfreq.lpsd, 1, dask="_dask_lpsd", xarray=None)
lpsd_csd = _front(logfreq.lpsd_csd, 2, dask="_dask_lpsd", xarray=None)
