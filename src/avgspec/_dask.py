"""Averaged spectra of dask arrays: the same numbers as in memory, for any chunking.

Segment starts lie on multiples of the hop counted from the first sample of the whole signal.
The blocks along time are taken in runs of consecutive blocks, one task each: a run holds at
least a segment and, where chunks are small, enough samples that a task's work outweighs the
scheduler's cost per task. A run's task computes the segments wholly inside it and keeps two
copies of fewer than a segment's samples: its head and its tail (from its first segment that
runs past its end). A tree reduction joins consecutive runs: each of its tasks adds its
children's partial results (unscaled sums and segment counts) and the few segments that start
in one child's tail and end in the next one's head, and passes on the first child's head and
the last child's tail. Only those pieces travel, so no task holds more than a run and a
segment of each signal, and the graph grows with the number of chunks, never with the number
of segments. The sums come from the function the in-memory path uses, and so does the finish.

Every task is a pure function of its inputs (nothing is accumulated in place into an input),
so a task lost with a worker can be run again and the result stays exact.

dask is imported here only; `avgspec` imports this module when it meets a dask array.
"""

import contextlib
import operator
import os
from collections.abc import Iterator, Sequence
from itertools import count
from typing import TYPE_CHECKING, Any, Optional

import numpy as np

if TYPE_CHECKING:
    from dask.array import Array

    from .spectral import Detrend, Window

__all__ = ["welch", "csd", "coherence", "csd_matrix", "coherence_matrix", "transfer",
           "segment_ranges", "reduce_spectra", "StoreChangedError", "zarr_store_state",
           "store_changes", "unchanged_zarr_store"]

# partial results added per task of the tree reduction
SPLIT_EVERY = 8
# Values (samples times channels) a task takes at least: chunks smaller than this are grouped,
# so that a task's work (some milliseconds) outweighs the scheduler's cost of about a
# millisecond per task.
TASK_VALUES = 1 << 21
_names = count()


def segment_ranges(chunks: Sequence[int], nperseg: int,
                   step: int) -> list[Optional[tuple[int, int]]]:
    """Which samples each block needs for the segments that start in it.

    Parameters
    ----------
    chunks : sequence of int
        Lengths of the blocks along the time axis, in order.
    nperseg, step : int
        Segment length and hop; segment ``s`` covers samples ``[s*step, s*step + nperseg)``
        of the whole signal.

    Returns
    -------
    list of (int, int) or None
        Per block, the global range ``[lo, hi)`` from its first segment's start to its last
        segment's end, or None when no segment starts in the block.
    """
    total = int(sum(chunks))
    nseg = (total - nperseg) // step + 1 if total >= nperseg else 0
    ranges = []
    offset = 0
    for c in chunks:
        first = -(-offset // step)
        last = min(nseg - 1, (offset + c - 1) // step)
        ranges.append((first * step, last * step + nperseg) if first <= last else None)
        offset += c
    return ranges


def _runs(chunks: Sequence[int], least: int) -> list[tuple[int, int]]:
    """Runs ``[first, stop)`` of consecutive blocks holding at least `least` samples each (a
    short remainder joins the run before it): a block shorter than a segment only hands its
    samples on, and many small blocks would make many small tasks."""
    runs: list[tuple[int, int]] = []
    first, held = 0, 0
    for b, c in enumerate(chunks):
        held += c
        if held >= least:
            runs.append((first, b + 1))
            first, held = b + 1, 0
    if first < len(chunks):
        runs[-1:] = [(runs[-1][0] if runs else 0, len(chunks))]
    return runs


def _joined(blocks):
    return blocks[0] if len(blocks) == 1 else np.concatenate(blocks, axis=-1)


def _leaf(estimate, lo, cut, *signals):
    """One run of blocks (a list of blocks per signal) as a node of the reduction: the partial
    result of the segments wholly inside it, from sample `lo` (run-relative) on, and copies of
    its first ``nperseg - 1`` samples and of its samples from `cut` on, the start of its first
    segment that runs past its end. The copies keep no block alive."""
    runs = [_joined(blocks) for blocks in signals]
    partial = estimate.accumulate(*(r[..., lo:] for r in runs))
    head = tuple(np.array(r[..., :estimate.nperseg - 1]) for r in runs)
    tail = tuple(np.array(r[..., cut:]) for r in runs)
    return partial, head, tail


def _combine(estimate, *nodes):
    """Consecutive nodes as one: their partials, and between each two the segments that start
    in the first one's tail and end in the second one's head (a segment ends at most
    ``nperseg - 1`` samples past its node, and every node holds a segment's samples)."""
    partial, head, tail = nodes[0]
    for p, h, t in nodes[1:]:
        border = estimate.accumulate(*(np.concatenate((a, b), axis=-1) for a, b in zip(tail, h)))
        partial = estimate.combine(estimate.combine(partial, border), p)
        tail = t
    return partial, head, tail


def _finish(estimate, node, shape):
    return tuple(estimate.finish(node[0], shape))


def reduce_spectra(estimate: Any, signals: Sequence["Array"], dtypes: Sequence[np.dtype[Any]],
                   tails: Sequence[tuple[int, ...]]) -> tuple["Array", ...]:
    """Lazy spectra of dask arrays whose last axis is time.

    Parameters
    ----------
    estimate : object
        ``nperseg`` and ``step`` (ints); ``accumulate(*arrays)`` giving the additive partial
        result of the segments of arrays of one shape, time last (any length, none when
        shorter than a segment); ``combine(a, b)`` giving a new partial result, the sum of
        `a` and `b`; ``finish(partial, shape)`` giving one array of shape ``shape + tail``
        per entry of `tails`, for a block of channels of shape `shape`.
    signals : list of dask.array.Array
        One or two arrays of one shape and one chunking, time along the last axis.
    dtypes : sequence of numpy.dtype
        The types of the arrays that ``finish`` returns.
    tails : sequence of tuple of int
        Their shapes after the channels' axes: ``(frequencies,)`` for a spectrum, ``()`` for
        a segment count.

    Returns
    -------
    tuple of dask.array.Array
        The arrays of shape ``signals[0].shape[:-1] + tail``, chunked like the signals along
        the leading axes, in one chunk along the others.
    """
    import dask.array as da
    from dask.highlevelgraph import HighLevelGraph

    nperseg, step = estimate.nperseg, estimate.step
    x = signals[0]
    tchunks = x.chunks[-1]
    offsets = np.concatenate(([0], np.cumsum(tchunks))).astype(int)
    tag = f"{next(_names)}-{x.name}"
    leaf_name = "avgspec-leaf-" + tag
    sum_name = "avgspec-sum-" + tag
    fin_name = "avgspec-finish-" + tag
    out_names = [f"avgspec-out{i}-" + tag for i in range(len(dtypes))]
    est_name = "avgspec-estimate-" + tag
    graph = {}
    for idx in np.ndindex(*x.numblocks[:-1]):
        shape = tuple(x.chunks[a][i] for a, i in enumerate(idx))
        channels = int(np.prod(shape))
        nodes = []
        for first, stop in _runs(tchunks, max(nperseg, -(-TASK_VALUES // max(channels, 1)))):
            start, end = int(offsets[first]), int(offsets[stop])
            # the run's first segment starts on the hop grid of the whole signal; the first
            # that does not end inside the run starts its tail
            lo = -(-start // step) * step
            cut = max(lo, -(-(end - nperseg + 1) // step) * step)
            key = (leaf_name, *idx, len(nodes))
            graph[key] = (_leaf, est_name, lo - start, cut - start,
                          *([(s.name, *idx, b) for b in range(first, stop)] for s in signals))
            nodes.append(key)
        level = 0
        while len(nodes) > 1:
            nodes = [_add_node(graph, (sum_name, *idx, level, k), est_name,
                               nodes[k:k + SPLIT_EVERY])
                     for k in range(0, len(nodes), SPLIT_EVERY)]
            level += 1
        graph[(fin_name, *idx)] = (_finish, est_name, nodes[0], shape)
        for i, (name, tail) in enumerate(zip(out_names, tails)):
            graph[(name, *idx, *(0,) * len(tail))] = (operator.getitem, (fin_name, *idx), i)

    core = "avgspec-" + tag
    core_graph = {k: v for k, v in graph.items() if k[0] not in out_names}
    core_graph[est_name] = estimate
    deps = list({s.name: s for s in signals}.values())
    hlg = HighLevelGraph.from_collections(core, core_graph, dependencies=deps)
    outs = []
    for name, dt, tail in zip(out_names, dtypes, tails):
        layers = dict(hlg.layers)
        layers[name] = {k: v for k, v in graph.items() if k[0] == name}
        dependencies = dict(hlg.dependencies)
        dependencies[name] = {core}
        chunks = x.chunks[:-1] + tuple((d,) for d in tail)
        outs.append(da.Array(HighLevelGraph(layers, dependencies), name, chunks, dtype=dt))
    return tuple(outs)


def _add_node(graph, key, est_name, children):
    # a single child (the last of an odd level) is passed on, not wrapped in a task of its own
    if len(children) == 1:
        return children[0]
    graph[key] = (_combine, est_name, *children)
    return key


# ---- avgspec's functions on dask arrays ------------------------------------------------------
MSG_MEDIAN = ("average='median' is not available for dask arrays: the exact median needs "
              "every segment's periodogram of a channel at once, which the blocks do not "
              "share; use average='mean', or compute the array into memory first")
MSG_NAN_RAISE = ("nan_policy='raise' is not available for dask arrays: it would read the "
                 "whole array before the spectra; use 'omit' or 'propagate'")


class _Estimate:
    """The plan of the in-memory functions, as `reduce_spectra` drives it."""

    def __init__(self, plan):
        self.plan = plan
        self.nperseg = plan.nperseg
        self.step = plan.step

    def accumulate(self, x, y=None):
        from . import spectral

        if x.shape[-1] < self.nperseg:
            return spectral.SpectralPartial.zeros(self.plan, int(np.prod(x.shape[:-1])))
        return spectral._accumulate(self.plan, x, y)

    def combine(self, a, b):
        return a + b

    def finish(self, partial, shape):
        from . import spectral

        out = spectral._finish(self.plan, partial, shape)
        return [out[t] for t in self.plan.terms] + [partial.counts.reshape(shape)]


MSG_UNKNOWN_CHUNKS = ("the dask array's chunk sizes are unknown (as after boolean indexing): "
                      "call its compute_chunk_sizes() first")


def _require_known_chunks(arrays):
    if any(np.isnan(c) for a in arrays for sizes in a.chunks for c in sizes):
        raise ValueError(MSG_UNKNOWN_CHUNKS)


def _moved(a, source, destination):
    """`da.moveaxis`, without the task per block that it makes even when the axis stays."""
    import dask.array as da

    if source % a.ndim == destination % a.ndim:
        return a
    return da.moveaxis(a, source, destination)


def _pad_to(a, n):
    import dask.array as da

    if a.shape[-1] == n:
        return a
    pad = da.zeros(a.shape[:-1] + (n - a.shape[-1],), dtype=a.dtype,
                   chunks=a.chunks[:-1] + ((n - a.shape[-1],),))
    return da.concatenate([a, pad], axis=-1)


def _spectra(arrays, *, terms, fs, window, nperseg, noverlap, nfft, detrend, return_onesided,
             scaling, axis, average, nan_policy, workers, planning=None, dim=None):
    """Lazy finished spectra (a dict term -> dask array), the frequencies and the counts."""
    import dask.array as da

    from . import spectral

    if nan_policy == "raise":
        raise ValueError(MSG_NAN_RAISE)
    arrays = [da.asarray(a) for a in arrays]
    _require_known_chunks(arrays)
    axis = int(axis)
    n = max(a.shape[axis] for a in arrays)
    plan = spectral._resolve_plan(
        n, arrays[0].dtype, arrays[1].dtype if len(arrays) > 1 else None, terms=terms, fs=fs,
        window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft, detrend=detrend,
        return_onesided=return_onesided, scaling=scaling, average=average,
        nan_policy=nan_policy, workers=workers, planning=planning, stacklevel=5)
    if plan.average == "median":
        raise ValueError(MSG_MEDIAN)
    signals = [_moved(a, axis, -1) for a in arrays]
    if len(signals) == 2:
        signals = [_pad_to(s, n) for s in signals]
        outer = np.broadcast_shapes(signals[0].shape[:-1], signals[1].shape[:-1])
        signals = [da.broadcast_to(s, outer + (n,)) for s in signals]
        signals[1] = signals[1].rechunk(signals[0].chunks)
    real = np.empty(0, plan.out_dtype).real.dtype
    dtypes = [plan.out_dtype if t == "xy" else real for t in terms] + [np.dtype(np.int64)]
    tails = [(len(plan.freqs),)] * len(terms) + [()]
    *spectra, counts = reduce_spectra(_Estimate(plan), signals, dtypes, tails)
    ndim = signals[0].ndim
    at = axis if axis >= 0 else ndim + axis
    return plan.freqs.copy(), {t: _moved(s, -1, at) for t, s in zip(terms, spectra)}, counts


def _empty(func, arrays, kw):
    # scipy's empty results, as dask arrays
    import dask.array as da

    from . import spectral

    kw = dict(kw, dim=None)
    kw.pop("dim")
    out = getattr(spectral, func)(*(np.empty(a.shape, a.dtype) for a in arrays), **kw)
    return tuple(da.asarray(o) if i else o for i, o in enumerate(out))


def welch(x: "Array", fs: Optional[float] = None, window: "Window" = "hann_periodic",
          nperseg: Optional[int] = None, noverlap: Optional[int] = None,
          nfft: Optional[int] = None, detrend: "Detrend" = "constant",
          return_onesided: bool = True, scaling: str = "density", axis: int = -1,
          average: str = "mean", *, workers: Optional[int] = None,
          nan_policy: str = "propagate", planning: Optional[str] = None,
          return_counts: bool = False, dim: Optional[str] = None) -> tuple[Any, ...]:
    """`avgspec.welch` of a dask array: `f` as numpy, the spectrum (and counts) lazy.

    The tasks carry `planning` (None: each worker's own process-wide choice).
    """
    kw = dict(locals())
    del kw["x"]
    if x.size == 0:
        return _empty("welch", [x], kw)
    f, out, counts = _spectra([x], terms=("xx",), fs=fs, window=window, nperseg=nperseg,
                              noverlap=noverlap, nfft=nfft, detrend=detrend,
                              return_onesided=return_onesided, scaling=scaling, axis=axis,
                              average=average, nan_policy=nan_policy, workers=workers,
                              planning=planning, dim=dim)
    return (f, out["xx"], counts) if return_counts else (f, out["xx"])


def csd(x: "Array", y: "Array", fs: Optional[float] = None, window: "Window" = "hann_periodic",
        nperseg: Optional[int] = None, noverlap: Optional[int] = None, nfft: Optional[int] = None,
        detrend: "Detrend" = "constant", return_onesided: bool = True, scaling: str = "density",
        axis: int = -1, average: str = "mean", *, workers: Optional[int] = None,
        nan_policy: str = "propagate", planning: Optional[str] = None,
        return_counts: bool = False, dim: Optional[str] = None) -> tuple[Any, ...]:
    """`avgspec.csd` of dask arrays: `f` as numpy, the cross spectrum (and counts) lazy."""
    kw = dict(locals())
    del kw["x"], kw["y"]
    import dask.array as da

    if y is x:
        # as in memory: the power spectrum, real
        return welch(x, **kw)
    x, y = da.asarray(x), da.asarray(y)
    if x.size == 0 or y.size == 0:
        return _empty("csd", [x, y], kw)
    f, out, counts = _spectra([x, y], terms=("xy",), fs=fs, window=window, nperseg=nperseg,
                              noverlap=noverlap, nfft=nfft, detrend=detrend,
                              return_onesided=return_onesided, scaling=scaling, axis=axis,
                              average=average, nan_policy=nan_policy, workers=workers,
                              planning=planning, dim=dim)
    return (f, out["xy"], counts) if return_counts else (f, out["xy"])


def coherence(x: "Array", y: "Array", fs: Optional[float] = None,
              window: "Window" = "hann_periodic", nperseg: Optional[int] = None,
              noverlap: Optional[int] = None, nfft: Optional[int] = None,
              detrend: "Detrend" = "constant", axis: int = -1, *, workers: Optional[int] = None,
              nan_policy: str = "propagate", planning: Optional[str] = None,
              return_counts: bool = False, dim: Optional[str] = None) -> tuple[Any, ...]:
    """`avgspec.coherence` of dask arrays: `f` as numpy, the coherence (and counts) lazy."""
    kw = dict(locals())
    del kw["x"], kw["y"]
    import dask.array as da

    x, y = da.asarray(x), da.asarray(y)
    if x.size == 0 or y.size == 0:
        return _empty("coherence", [x, y], kw)
    common = dict(fs=fs, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft,
                  detrend=detrend, axis=axis, average="mean", nan_policy=nan_policy,
                  workers=workers, planning=planning, dim=dim)
    if x.shape[axis] == y.shape[axis] and np.iscomplexobj(x) == np.iscomplexobj(y):
        f, out, counts = _spectra([x, y], terms=("xy", "xx", "yy"), return_onesided=True,
                                  scaling="density", **common)
        Pxy, Pxx, Pyy = out["xy"], out["xx"], out["yy"]
    else:
        # scipy's composition: each power spectrum of its own signal, the cross one padded
        f, Pxx, _ = welch(x, return_counts=True, **common)
        _, Pyy, _ = welch(y, return_counts=True, **common)
        _, Pxy, counts = csd(x, y, return_counts=True, **common)
    real = np.empty(0, Pxy.dtype).real.dtype
    Cxy = (abs(Pxy.astype(np.complex128)) ** 2 / Pxx.astype(np.float64)
           / Pyy.astype(np.float64)).astype(real)
    return (f, Cxy, counts) if return_counts else (f, Cxy)


# ---- many channels ---------------------------------------------------------------------------
class _MatrixEstimate:
    """The cross-spectral matrix of all channels, summed block by block like the spectra."""

    def __init__(self, plan):
        self.plan = plan
        self.nperseg = plan.nperseg
        self.step = plan.step

    def accumulate(self, x):
        from .multichannel import _matrix_partial

        if x.shape[-1] < self.nperseg:
            c = x.shape[0]
            return np.zeros((c, c, self.plan.nbins), np.complex128), 0
        return _matrix_partial(self.plan, x)

    def combine(self, a, b):
        return a[0] + b[0], a[1] + b[1]

    def finish(self, partial, shape):
        from . import spectral

        from .multichannel import _require_segments

        sums, count = partial
        c = sums.shape[0]
        _require_segments(count, c)
        # every pair is one "channel" of the shared finish, all with the same count
        pairs = spectral.SpectralPartial(counts=np.full(c * c, count, np.int64),
                                         xy=sums.reshape(c * c, self.plan.nbins))
        S = spectral._finish(self.plan, pairs, (c, c))["xy"]
        return [S, np.full(shape, count, np.int64)]


def _matrix(x, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling, axis,
            average, workers, nan_policy, caller, planning=None):
    import dask.array as da

    from . import multichannel, spectral

    x = da.asarray(x)
    _require_known_chunks([x])
    if x.ndim != 2:
        raise ValueError(multichannel.MSG_MATRIX_SHAPE.format(x.shape))
    if average != "mean":
        raise ValueError(multichannel.MSG_MEDIAN.format(caller))
    if nan_policy == "raise":
        raise ValueError(MSG_NAN_RAISE)
    # every task needs all channels of its stretch of time
    xt = _moved(x, int(axis), -1).rechunk({0: -1})
    channels, n = xt.shape
    plan = spectral._resolve_plan(
        n, x.dtype, x.dtype, terms=("xy",), fs=fs, window=window, nperseg=nperseg,
        noverlap=noverlap, nfft=nfft, detrend=detrend, return_onesided=return_onesided,
        scaling=scaling, average=average, nan_policy=nan_policy, workers=workers,
        planning=planning, stacklevel=5)
    S, counts = reduce_spectra(_MatrixEstimate(plan), [xt], [plan.out_dtype, np.dtype(np.int64)],
                               [(channels, len(plan.freqs)), ()])
    return plan.freqs.copy(), S, counts[0]


def _coherences(S):
    real = S.real.dtype
    S = S.astype(np.complex128, copy=False)
    power = np.diagonal(S).real.T
    return (np.abs(S) ** 2 / power[:, None, :] / power[None, :, :]).astype(real)


def csd_matrix(x: "Array", fs: float = 1.0, window: "Window" = "hann",
               nperseg: Optional[int] = None, noverlap: Optional[int] = None,
               nfft: Optional[int] = None, detrend: "Detrend" = "constant",
               return_onesided: bool = True, scaling: str = "density", axis: int = -1,
               average: str = "mean", workers: Optional[int] = None,
               nan_policy: str = "propagate", return_counts: bool = False, *,
               planning: Optional[str] = None) -> tuple[Any, ...]:
    """`avgspec.csd_matrix` of a dask array (C, N): `f` as numpy, the matrix (one chunk) lazy."""
    f, S, count = _matrix(x, fs, window, nperseg, noverlap, nfft, detrend, return_onesided,
                          scaling, axis, average, workers, nan_policy, "csd_matrix", planning)
    return (f, S, count) if return_counts else (f, S)


def coherence_matrix(x: "Array", fs: float = 1.0, window: "Window" = "hann",
                     nperseg: Optional[int] = None, noverlap: Optional[int] = None,
                     nfft: Optional[int] = None, detrend: "Detrend" = "constant", axis: int = -1,
                     workers: Optional[int] = None, nan_policy: str = "propagate",
                     return_counts: bool = False, *,
                     planning: Optional[str] = None) -> tuple[Any, ...]:
    """`avgspec.coherence_matrix` of a dask array (C, N): the coherences lazy."""
    f, S, count = _matrix(x, fs, window, nperseg, noverlap, nfft, detrend, True, "density",
                          axis, "mean", workers, nan_policy, "coherence_matrix", planning)
    Cxy = S.map_blocks(_coherences, dtype=np.empty(0, S.dtype).real.dtype)
    return (f, Cxy, count) if return_counts else (f, Cxy)


def transfer(x: "Array", y: "Array", fs: float = 1.0, window: "Window" = "hann",
             nperseg: Optional[int] = None, noverlap: Optional[int] = None,
             nfft: Optional[int] = None, detrend: "Detrend" = "constant", axis: int = -1,
             average: str = "mean", workers: Optional[int] = None,
             nan_policy: str = "propagate", return_counts: bool = False, *,
             planning: Optional[str] = None) -> tuple[Any, ...]:
    """`avgspec.transfer` of dask arrays: `f` as numpy, the response and coherence lazy."""
    import dask.array as da

    from . import multichannel

    x, y = da.asarray(x), da.asarray(y)
    if x.ndim != 1:
        raise ValueError(multichannel.MSG_TRANSFER_INPUT.format(x.shape))
    if average != "mean":
        raise ValueError(multichannel.MSG_MEDIAN.format("transfer"))
    if y.ndim == 2:
        y = _moved(y, int(axis), -1)
    xb = x if y.ndim == 1 else da.broadcast_to(x, (y.shape[0], x.shape[-1]))
    f, out, counts = _spectra([xb, y], terms=("xy", "xx", "yy"), fs=fs, window=window,
                              nperseg=nperseg, noverlap=noverlap, nfft=nfft, detrend=detrend,
                              return_onesided=True, scaling="density", axis=-1, average="mean",
                              nan_policy=nan_policy, workers=workers, planning=planning)
    Pxy = out["xy"]
    P = Pxy.astype(np.complex128)
    Pxx = out["xx"].astype(np.float64)
    H = (P / Pxx).astype(Pxy.dtype)
    Cxy = (abs(P) ** 2 / Pxx / out["yy"].astype(np.float64)).astype(np.empty(0, Pxy.dtype).real.dtype)
    return (f, H, Cxy, counts) if return_counts else (f, H, Cxy)


# ---- a zarr store read while it may be rewritten ----------------------------------------------
class StoreChangedError(RuntimeError):
    """A zarr store changed while a result was computed from it: the result may mix the old
    samples with the new, and is refused."""


def zarr_store_state(path: str) -> dict[str, tuple[int, int, int, int]]:
    """Every file of the zarr store (a directory) at `path`, as (inode, size, modification and
    change time in ns) by its path inside the store: a chunk rewritten in place or replaced by
    a new file, and metadata written anew, all change it."""
    state = {}
    root = os.path.abspath(path)
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in files:
            full = os.path.join(folder, name)
            try:
                st = os.stat(full, follow_symlinks=False)
            except FileNotFoundError:  # removed while listed: the change is seen in the second look
                continue
            state[os.path.relpath(full, root)] = (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
    return state


def store_changes(path: str, before: dict[str, tuple[int, int, int, int]]) -> list[str]:
    """The files of the zarr store at `path` (by their paths inside it, sorted) that changed,
    appeared or went since `before`, a `zarr_store_state` of it."""
    after = zarr_store_state(path)
    return sorted(k for k in before.keys() | after.keys() if before.get(k) != after.get(k))


def _listed(names: Sequence[str], shown: int = 3) -> str:
    """The first `shown` of `names`, and how many more."""
    more = len(names) - shown
    return ", ".join(names[:shown]) + (f" and {more} more" if more > 0 else "")


@contextlib.contextmanager
def unchanged_zarr_store(path: str) -> Iterator[None]:
    """Around reading a zarr store and computing from it: `StoreChangedError` at the end if any
    of its files changed since the start.

    ::

        with unchanged_zarr_store(store):
            x = dask.array.from_zarr(store)
            f, p = avgspec.welch(x)
            p = p.compute()

    The state is recorded on this machine, so the store must be a directory here; an exception
    from inside the block goes on unchanged.
    """
    before = zarr_store_state(path)
    yield
    changed = store_changes(path, before)
    if changed:
        raise StoreChangedError(f"the zarr store {path} changed while it was read "
                                f"({_listed(changed)}): the result may mix old and new samples; "
                                "compute it again once the store is written")
