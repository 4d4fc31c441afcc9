"""LPSD of dask arrays: the in-memory numbers for any chunking, computed where the chunks are.

Every chunk along time is one task: the kernel's sums over the chunk as a stretch of the
signal (`avgspec._lpsd_sums`), the segments inside it finished and those running over its ends
left open as partial dot products. A point's segment may span many chunks, yet no task reads
another's samples: the partial sums of the chunks of a channel block are added by a tree
reduction, which closes each segment once its parts cover it with the table's sums that a
few tasks of their own form beside the chunks'. Chunks of fewer than `MIN_TASK_SAMPLES` are
joined with their neighbours first. The output (a few numbers per point) is small, so it is
computed and returned as numpy, like `lpsd`'s.

Every task is a pure function of its inputs, so a task lost with a worker can be run again.
dask is imported here only; `avgspec.lpsd` imports this module when it meets a dask array.
"""

from typing import Any, Optional

import numpy as np

from . import logfreq
from ._dask import _runs
from ._lpsd_sums import LPSDStretchSums, table_runs, window_and_table
from .spectral import MSG_NAN_RAISE

__all__ = ["lpsd", "lpsd_csd"]

# partial sums added per task of the tree reduction
SPLIT_EVERY = 8
# chunks shorter than this along time are joined with their neighbours first: a task's cost
# is mostly its own overhead below it
MIN_TASK_SAMPLES = 1 << 12
# tasks that form the points' windows and tables (a pass over every point's length), in runs
# of about equal length
TABLE_TASKS = 8
MSG_UNKNOWN_CHUNKS = ("the dask array's chunk sizes are unknown (as after boolean indexing): "
                      "call its compute_chunk_sizes() first")


def _rows(block: np.ndarray) -> np.ndarray:
    rows = block.reshape(-1, block.shape[-1])
    # unpickled blocks may sit at any byte offset
    return rows if rows.flags.aligned else np.require(rows, requirements=["C", "A"])


def _check_block(block: np.ndarray, corner: tuple[int, ...], axis: int) -> None:
    """nan_policy='raise': ValueError naming the block's first non-finite sample by its index
    in the whole input (`corner` the block's first index, time last)."""
    bad = ~np.isfinite(block)
    if not bad.any():
        return
    at = [int(i) + c for i, c in zip(np.argwhere(bad)[0], corner)]
    index = at[:-1]
    index.insert(axis, at[-1])
    raise ValueError(MSG_NAN_RAISE.format(tuple(index) if len(index) > 1 else index[0]))


def _stretch(plan, corner, axis, check, x, y=None):
    if check:
        _check_block(x, corner, axis)
        if y is not None:
            _check_block(y, corner, axis)
    xr, yr = _rows(x), None if y is None else _rows(y)
    if yr is not None and xr.strides[1] != yr.strides[1]:  # the kernel walks both with one stride
        xr, yr = np.ascontiguousarray(xr), np.ascontiguousarray(yr)
    return plan.stretch(xr, yr, corner[-1])


def _combine(plan, tables, *parts):
    total = parts[0]
    for p in parts[1:]:
        total = plan.combine(total, p, tables[1])
    return total


def _tables(plan, j0, j1):
    return window_and_table(plan.points, plan.lags, plan.total, j0, j1)


def _joined(*parts):
    return tuple(np.concatenate(t) for t in zip(*parts))


def _compute(arrays: list[Any], cross: bool, fs: float, fmin: Optional[float],
             fmax: Optional[float], Jdes: int, Kdes: int, Kmin: int, window: Any,
             overlap: Optional[float], detrend: Any, scaling: str, axis: int,
             workers: Optional[int], nan_policy: str) -> Any:
    import dask
    import dask.array as da

    arrays = [da.asarray(a) for a in arrays]
    if any(np.isnan(c) for a in arrays for sizes in a.chunks for c in sizes):
        raise ValueError(MSG_UNKNOWN_CHUNKS)
    x = arrays[0]
    if cross:
        if x.shape != arrays[1].shape:
            raise ValueError(logfreq.MSG_SHAPES.format(x.shape, arrays[1].shape))
        if arrays[1].dtype.kind == "c":
            raise ValueError(logfreq.MSG_COMPLEX.format(arrays[1].dtype))
    # the window's and the table's sums are tasks too, beside the chunks' (only the combines
    # that close segments wait for them)
    grid, plan = logfreq._stretch_plan(x, axis, fs, fmin, fmax, Jdes, Kdes, Kmin, window,
                                       overlap, detrend, scaling, nan_policy, workers,
                                       tables=False)
    axis = int(axis) % x.ndim
    dtype = logfreq._work_dtype(*arrays)
    moved = [da.moveaxis(a, axis, -1).astype(dtype, copy=False) for a in arrays]
    if min(moved[0].chunks[-1]) < MIN_TASK_SAMPLES:
        tchunks = moved[0].chunks[-1]
        joined = tuple(sum(tchunks[a:b]) for a, b in _runs(tchunks, MIN_TASK_SAMPLES))
        moved[0] = moved[0].rechunk({moved[0].ndim - 1: joined})
    if cross:
        moved[1] = moved[1].rechunk(moved[0].chunks)
    xt = moved[0]
    outer, J = xt.shape[:-1], grid.f.size
    if xt.size == 0:  # no channel: the in-memory call's empty result
        empty = [np.zeros(a.shape, a.dtype) for a in arrays]
        return (logfreq.lpsd_csd if cross else logfreq.lpsd)(
            *empty, fs, fmin, fmax, Jdes, Kdes, Kmin, window, overlap, detrend, scaling, axis,
            workers, nan_policy)
    blocks = [m.to_delayed() for m in moved]
    starts = [np.concatenate(([0], np.cumsum(c)[:-1])).astype(int) for c in xt.chunks]
    shared = dask.delayed(plan, pure=True)
    stretch, combine = dask.delayed(_stretch, pure=True), dask.delayed(_combine, pure=True)
    tables = dask.delayed(_joined, pure=True)(*(
        dask.delayed(_tables, pure=True)(shared, j0, j1)
        for j0, j1 in table_runs(plan.points, TABLE_TASKS)))
    check = nan_policy == "raise"
    leads = list(np.ndindex(*xt.numblocks[:-1]))
    roots = []
    for lead in leads:
        parts = []
        for b in range(xt.numblocks[-1]):
            idx = lead + (b,)
            corner = tuple(int(starts[a][i]) for a, i in enumerate(idx))
            parts.append(stretch(shared, corner, axis, check, *(bl[idx] for bl in blocks)))
        while len(parts) > 1:
            parts = [combine(shared, tables, *parts[k:k + SPLIT_EVERY])
                     for k in range(0, len(parts), SPLIT_EVERY)]
        roots.append(parts[0])
    *done, (window_sums, _) = dask.compute(*roots, tables)
    # the channel blocks' rows into rows of every channel, in the input's order
    xx = np.zeros(outer + (J,))
    counts = np.zeros(outer + (J,), np.int64)
    yy = np.zeros(outer + (J,)) if cross else None
    xy = np.zeros(outer + (J,), np.complex128) if cross else None
    for lead, sums in zip(leads, done):
        at = tuple(slice(int(starts[a][i]), int(starts[a][i]) + xt.chunks[a][i])
                   for a, i in enumerate(lead))
        shape = tuple(s.stop - s.start for s in at) + (J,)
        xx[at], counts[at] = sums.xx.reshape(shape), sums.counts.reshape(shape)
        if cross:
            yy[at], xy[at] = sums.yy.reshape(shape), sums.xy.reshape(shape)
    none = np.zeros(0, np.int64)
    merged = LPSDStretchSums(xx.reshape(-1, J), None if yy is None else yy.reshape(-1, J),
                             None if xy is None else xy.reshape(-1, J), counts.reshape(-1, J),
                             none, none, none, np.zeros((0, 0, 4)))
    return logfreq._stretch_result(merged, window_sums, grid, fs, scaling, dtype, outer, axis,
                                   x.ndim)


def lpsd(x: Any, fs: float = 1.0, fmin: Optional[float] = None, fmax: Optional[float] = None,
         Jdes: int = 1000, Kdes: int = 100, Kmin: int = 2, window: Any = "hann",
         overlap: Optional[float] = None, detrend: Any = "constant", scaling: str = "density",
         axis: int = -1, workers: Optional[int] = None,
         nan_policy: str = "propagate") -> "logfreq.LPSDResult":
    """`avgspec.lpsd` of a dask array, computed on its scheduler, returned as numpy."""
    return _compute([x], False, fs, fmin, fmax, Jdes, Kdes, Kmin, window, overlap, detrend,
                    scaling, axis, workers, nan_policy)


def lpsd_csd(x: Any, y: Any, fs: float = 1.0, fmin: Optional[float] = None,
             fmax: Optional[float] = None, Jdes: int = 1000, Kdes: int = 100, Kmin: int = 2,
             window: Any = "hann", overlap: Optional[float] = None, detrend: Any = "constant",
             scaling: str = "density", axis: int = -1, workers: Optional[int] = None,
             nan_policy: str = "propagate") -> "logfreq.LPSDCrossResult":
    """`avgspec.lpsd_csd` of dask arrays (either may be numpy), computed on the scheduler of
    the first, returned as numpy."""
    return _compute([x, y], True, fs, fmin, fmax, Jdes, Kdes, Kmin, window, overlap, detrend,
                    scaling, axis, workers, nan_policy)
