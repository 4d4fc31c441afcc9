"""Averaged spectra of xarray DataArrays: the time axis by name, the rate from its coordinate.

`avgspec` imports this module when it meets a DataArray; xarray is not needed otherwise. The
data (numpy or dask) goes to the same functions as any array, so a dask-backed DataArray
gives a lazy result.
"""

import numpy as np

# relative spread of the coordinate's steps still taken as evenly spaced
_EVEN = 1e-9


def is_dataarray(x):
    """True for an xarray DataArray, without importing xarray when it is not imported."""
    t = type(x)
    return t.__name__ == "DataArray" and t.__module__.split(".")[0] == "xarray"


def sample_rate(x, dim):
    """The sample rate read from `x`'s coordinate along `dim`, in samples per unit of it.

    A numeric coordinate gives samples per its unit; a datetime64 or timedelta64 one gives
    samples per second. Without a coordinate the rate is 1, as for a plain array.
    """
    if dim not in x.coords:
        return 1.0
    t = np.asarray(x.coords[dim].values)
    if t.size < 2:
        raise ValueError(f"the coordinate {dim!r} has fewer than two values: give fs")
    if t.dtype.kind in "mM":
        d = np.diff(t).astype("timedelta64[ns]").astype(np.float64) * 1e-9
    elif t.dtype.kind in "iuf":
        d = np.diff(t.astype(np.float64))
    else:
        raise ValueError(f"the coordinate {dim!r} is neither numeric nor a time: give fs")
    step = d.mean()
    if not np.isfinite(step) or step <= 0 or np.max(np.abs(d - step)) > _EVEN * abs(step):
        raise ValueError(f"the coordinate {dim!r} is not evenly increasing: give fs")
    return 1.0 / step


def spectrum(func, x, others=(), dim=None, fs=None, **kwargs):
    """Apply `func` (welch, csd, coherence, ...) along the dimension `dim` of DataArrays.

    Parameters
    ----------
    func : callable
        ``func(*arrays, fs=..., axis=..., **kwargs)`` returning ``(f, *spectra)``.
    x : xarray.DataArray
        The first signal.
    others : sequence of xarray.DataArray or array_like
        Further signals; DataArrays are aligned exactly with `x` and put in its order of
        dimensions.
    dim : str, optional
        The time dimension; the last one when not given.
    fs : float, optional
        Sample rate; read from the coordinate of `dim` when not given.

    Returns
    -------
    xarray.DataArray or tuple of them
        Each spectrum with `dim` replaced by ``frequency`` at the same place, its coordinate
        the frequencies, and the coordinates of the other dimensions kept.
    """
    import xarray as xr

    if "axis" in kwargs:
        raise TypeError("give the time dimension of a DataArray as dim=, not axis=")
    dim = x.dims[-1] if dim is None else dim
    if dim not in x.dims:
        raise ValueError(f"{dim!r} is not a dimension of the DataArray (it has {x.dims})")
    arrays = [x.data]
    for o in others:
        if is_dataarray(o):
            o = xr.align(x, o, join="exact")[1].transpose(*x.dims)
            arrays.append(o.data)
        else:
            arrays.append(o)
    if fs is None:
        fs = sample_rate(x, dim)
    axis = x.get_axis_num(dim)
    f, *spectra = func(*arrays, fs=fs, axis=axis, **kwargs)
    dims = tuple("frequency" if d == dim else d for d in x.dims)
    coords = {k: c for k, c in x.coords.items() if dim not in c.dims}
    coords["frequency"] = np.asarray(f)
    out = tuple(xr.DataArray(s, dims=dims, coords=coords) for s in spectra)
    return out[0] if len(out) == 1 else out
