"""Spectrograms of dask arrays: the in-memory numbers for any chunking, lazy output chunked
along time.

Columns are independent, so each output chunk of columns is one task on the samples its
columns cover: the slice of the input from its first column's first sample to its last
column's last, gathered into one piece along time (the few samples of the overlap with the
next chunk are read twice), on which the in-memory `spectrogram` runs. An output chunk holds
about as many columns as an input chunk spans, so no task holds much more than a chunk.

A long-term averaged spectrogram (average=K) takes its columns from the running estimator:
the task of the columns that start in an input chunk pushes that chunk and the head of the
next as they are, never joined into one piece, so a worker holds those two chunks, the
estimator's few segments and the columns.

dask is imported here only; `avgspec.spectrogram` imports this module when it meets a dask
array.
"""

from typing import Any, Optional, Tuple

import numpy as np

from . import _columns
from .spectrograms import _averaged_setup, _check_average, _triage_segments, spectrogram as _memory


def spectrogram(x: Any, fs: float, window: Any, nperseg: Optional[int],
                noverlap: Optional[int], nfft: Optional[int], detrend: Any,
                return_onesided: bool, scaling: str, axis: int, mode: str, average: int,
                average_mode: str, workers: Optional[int], planning: Optional[str]
                ) -> Tuple[Any, Any, Any]:
    import dask.array as da

    k = _check_average(average, average_mode)
    axis = int(axis)
    xt = da.moveaxis(x, axis, -1) if x.ndim > 1 else x
    n = int(xt.shape[-1])
    win, nperseg = _triage_segments(window, nperseg, n, stacklevel=3)
    noverlap = nperseg // 8 if noverlap is None else int(noverlap)
    kwargs = dict(fs=fs, window=win, nperseg=nperseg, noverlap=noverlap, nfft=nfft,
                  detrend=detrend, return_onesided=return_onesided, scaling=scaling, axis=-1,
                  mode=mode, average=k, average_mode=average_mode, workers=workers,
                  planning=planning)
    step = nperseg - noverlap
    hop, span = k * step, (k - 1) * step + nperseg
    # the frequencies, the dtype and the bins from a probe of one column
    f, _, probe = _memory(np.zeros(span, x.dtype), **kwargs)
    nbins = probe.shape[0]
    nseg = (n - nperseg) // step + 1 if n >= nperseg else 0
    ncols = nseg // k
    per_chunk = max(1, max(xt.chunks[-1]) // hop)
    outer = xt.shape[:-1]

    def columns(block: np.ndarray) -> np.ndarray:
        return _memory(block, **kwargs)[2]

    pieces = []
    if k > 1:
        plan, bias = _averaged_setup(np.zeros(outer + (span,), x.dtype), fs, win, nperseg,
                                     noverlap, nfft, detrend, return_onesided, scaling, k,
                                     average_mode, workers, planning)
        pieces = _averaged_pieces(da, xt, plan, bias, average_mode, ncols, nbins, probe.dtype)
    for j0 in range(0, ncols if k == 1 else 0, per_chunk):
        m = min(per_chunk, ncols - j0)
        piece = xt[..., j0 * hop:(j0 + m - 1) * hop + span].rechunk({xt.ndim - 1: -1})
        pieces.append(da.map_blocks(  # type: ignore[no-untyped-call]
            columns, piece, dtype=probe.dtype, new_axis=xt.ndim - 1,
            chunks=piece.chunks[:-1] + ((nbins,), (m,)),
            meta=np.empty((0,) * (xt.ndim + 1), probe.dtype)))
    if pieces:
        s = da.concatenate(pieces, axis=-1)  # type: ignore[no-untyped-call]
    else:
        s = da.zeros(outer + (nbins, 0), dtype=probe.dtype)
    # scipy's layout: frequency at `axis` (one lower when negative), time last
    freq_axis = (axis - 1 if axis < 0 else axis) % (len(outer) + 2)
    s = da.moveaxis(s, -2, freq_axis)
    if k == 1:
        t = np.arange(nperseg / 2, n - nperseg / 2 + 1, step) / float(fs)
    else:
        t = (np.arange(ncols) * k + (k - 1) / 2) * step + nperseg / 2
        t = np.asarray(t / float(fs), np.float64)
    return f, t[:ncols], s


def _averaged_pieces(da: Any, xt: Any, plan: Any, bias: float, average_mode: str, ncols: int,
                     nbins: int, dtype: Any) -> list:
    """One lazy (..., nbins, m) piece per input chunk in which columns start: its columns
    from the running estimator, fed the blocks of the samples they cover one after the other
    (the chunk's own samples and the head of the next, which alone travels to another
    worker)."""
    import dask

    outer = tuple(xt.shape[:-1])
    xt = xt.rechunk({i: -1 for i in range(xt.ndim - 1)})  # channels whole, time as it is
    hop = plan.average * plan.step
    edges = np.cumsum((0,) + tuple(xt.chunks[-1]))
    pieces = []
    for lo, hi in zip(edges[:-1], edges[1:]):
        j0, j1 = -(-int(lo) // hop), min(ncols, -(-int(hi) // hop))
        if j0 >= j1:
            continue
        blocks = xt[..., j0 * hop:(j1 - 1) * hop + plan.span].to_delayed().reshape(-1)
        task = dask.delayed(_columns_of_blocks, pure=True)(
            plan, bias, average_mode, j1 - j0, nbins, dtype, *blocks)
        pieces.append(da.from_delayed(task, outer + (nbins, j1 - j0), dtype=dtype))
    return pieces


def _columns_of_blocks(plan: Any, bias: float, average_mode: str, m: int, nbins: int,
                       dtype: Any, *blocks: np.ndarray) -> np.ndarray:
    """The m columns of the blocks (..., n_i) one after the other along time, as
    (..., nbins, m)."""
    outer = blocks[0].shape[:-1]
    c = int(np.prod(outer, dtype=np.int64))
    flat = [np.reshape(b, (c, b.shape[-1])) for b in blocks]
    out = np.empty((c, nbins, m), dtype)
    _columns.average_columns(plan, flat, np.swapaxes(out, 1, 2), average_mode, bias)
    return out.reshape(outer + (nbins, m))
