"""Averaged spectra of dask arrays: the same numbers as in memory, for any chunking.

Each block of the time axis computes the segments that start in it. A segment that runs past
the block's end reads the samples it lacks from the heads of the following blocks (several,
when chunks are shorter than a segment); only those heads travel, so no task holds more than a
chunk and a segment of each signal. Segment starts lie on multiples of the hop counted from
the first sample of the whole signal, so each block places its first segment from its global
offset. The partial results (unscaled sums and segment counts) of the blocks of one channel
block are added by a tree reduction and finished by the function the in-memory path uses;
the graph grows with the number of chunks, never with the number of segments.

Every task is a pure function of its inputs (nothing is accumulated in place into an input),
so a task lost with a worker can be run again and the result stays exact.

dask is imported here only; `avgspec` imports this module when it meets a dask array.
"""

import operator
from itertools import count

import numpy as np

__all__ = ["is_dask_array", "segment_ranges", "reduce_spectra"]

# partial results added per task of the tree reduction
SPLIT_EVERY = 8
_names = count()


def is_dask_array(x):
    """True for a dask array, without importing dask when it is not imported already."""
    return type(x).__module__.split(".")[0] == "dask" and hasattr(x, "dask") and hasattr(x, "chunks")


def segment_ranges(chunks, nperseg, step):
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


def _block_partial(estimate, own, heads, lo, hi, *others):
    """Partial result of the segments starting in one block.

    `own` is the block itself from sample `lo` (block-relative) on; `heads` are the leading
    samples of the following blocks, in order, together reaching the end `hi` of the last
    segment (block-relative). `others` repeats (own, heads) for a second signal.
    """
    signals = [(own, heads)]
    for i in range(0, len(others), 2):
        signals.append((others[i], others[i + 1]))
    n = own.shape[-1]
    nperseg, step = estimate.nperseg, estimate.step
    # segments lying wholly inside the block are read in place
    inner = max(0, (n - lo - nperseg) // step + 1)
    nseg = (hi - lo - nperseg) // step + 1
    views = [_as_2d(s[..., lo:]) for s, _ in signals]
    partial = estimate.accumulate(*views) if inner else None
    if inner < nseg:
        start = lo + inner * step
        tails = [_as_2d(np.concatenate([s[..., start:], *h], axis=-1)[..., :hi - start])
                 for s, h in signals]
        tail = estimate.accumulate(*tails)
        partial = tail if partial is None else estimate.combine(partial, tail)
    return partial


def _as_2d(a):
    return a.reshape(int(np.prod(a.shape[:-1])), a.shape[-1])


def _combine_all(estimate, *partials):
    total = partials[0]
    for p in partials[1:]:
        total = estimate.combine(total, p)
    return total


def _finish(estimate, partial, shape):
    return tuple(np.asarray(r).reshape(*shape, -1) for r in estimate.finish(partial))


def _empty_partial(estimate, block, *others):
    # a channel block in which no segment starts anywhere (a signal shorter than a segment)
    return estimate.accumulate(_as_2d(block[..., :0]), *(_as_2d(o[..., :0]) for o in others))


def reduce_spectra(estimate, signals, nout, dtypes, nfreq):
    """Lazy spectra of dask arrays whose last axis is time.

    Parameters
    ----------
    estimate : object
        ``nperseg`` and ``step`` (ints); ``accumulate(*x2d)`` giving the additive partial
        result of the segments of 2-D (channels, time) arrays; ``combine(a, b)`` giving a
        new partial result, the sum of `a` and `b`; ``finish(partial)`` giving a tuple of
        `nout` arrays of shape (channels, frequencies).
    signals : list of dask.array.Array
        One or two arrays of one shape and one chunking, time along the last axis.
    nout : int
        Number of arrays that ``finish`` returns.
    dtypes : sequence of numpy.dtype
        Their types.
    nfreq : int
        Their length along the last axis.

    Returns
    -------
    tuple of dask.array.Array
        `nout` arrays of shape ``signals[0].shape[:-1] + (nfreq,)``, chunked like the
        signals along the leading axes.
    """
    import dask.array as da
    from dask.highlevelgraph import HighLevelGraph

    x = signals[0]
    tchunks = x.chunks[-1]
    ranges = segment_ranges(tchunks, estimate.nperseg, estimate.step)
    offsets = np.concatenate(([0], np.cumsum(tchunks))).astype(int)
    tag = f"{next(_names)}-{x.name}"
    head_name = "avgspec-head-" + tag
    part_name = "avgspec-partial-" + tag
    sum_name = "avgspec-sum-" + tag
    fin_name = "avgspec-finish-" + tag
    out_names = [f"avgspec-out{i}-" + tag for i in range(nout)]
    est_name = "avgspec-estimate-" + tag
    graph = {}
    lead_blocks = list(np.ndindex(*x.numblocks[:-1]))
    for idx in lead_blocks:
        parts = []
        for b, r in enumerate(ranges):
            if r is None:
                continue
            lo, hi = r
            args = []
            for s in signals:
                heads = []
                j = b + 1
                while j < len(tchunks) and offsets[j] < hi:
                    key = (head_name + s.name, *idx, b, j)
                    take = min(tchunks[j], hi - offsets[j])
                    graph[key] = (operator.getitem, (s.name, *idx, j),
                                  (Ellipsis, slice(0, take)))
                    heads.append(key)
                    j += 1
                args += [(s.name, *idx, b), heads]
            key = (part_name, *idx, b)
            graph[key] = (_block_partial, est_name, args[0], args[1],
                          lo - offsets[b], hi - offsets[b], *args[2:])
            parts.append(key)
        if not parts:
            key = (part_name, *idx, 0)
            graph[key] = (_empty_partial, est_name, *((s.name, *idx, 0) for s in signals))
            parts.append(key)
        level = 0
        while len(parts) > 1:
            nxt = []
            for k in range(0, len(parts), SPLIT_EVERY):
                key = (sum_name, *idx, level, k)
                graph[key] = (_combine_all, est_name, *parts[k:k + SPLIT_EVERY])
                nxt.append(key)
            parts = nxt
            level += 1
        shape = tuple(x.chunks[a][i] for a, i in enumerate(idx))
        graph[(fin_name, *idx)] = (_finish, est_name, parts[0], shape)
        for i, name in enumerate(out_names):
            graph[(name, *idx, 0)] = (operator.getitem, (fin_name, *idx), i)

    core = "avgspec-" + tag
    core_graph = {k: v for k, v in graph.items() if k[0] not in out_names}
    core_graph[est_name] = estimate
    deps = list({s.name: s for s in signals}.values())
    hlg = HighLevelGraph.from_collections(core, core_graph, dependencies=deps)
    outs = []
    for name, dt in zip(out_names, dtypes):
        layers = dict(hlg.layers)
        layers[name] = {k: v for k, v in graph.items() if k[0] == name}
        dependencies = dict(hlg.dependencies)
        dependencies[name] = {core}
        outs.append(da.Array(HighLevelGraph(layers, dependencies), name,
                             x.chunks[:-1] + ((nfreq,),), dtype=dt))
    return tuple(outs)
