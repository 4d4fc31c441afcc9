"""The column machinery under avgspec's spectrograms: a signal seen with its padding, the
output laid out as scipy lays it, and the block loop that hands whole columns to the kernels.

- `Padded`: the caller's samples (a view, never copied whole) between two short arrays of
  padding (boundary extension, zeros); a block of samples is a view of the samples, or a small
  copy where it reaches into the padding.
- `ColumnPlan`: what every kernel call of one estimate shares (window, hop, nfft, detrending,
  bin order and factors, averaging, threads).
- `layout`: the output array in scipy's shape (frequency at a given axis, time last) and its
  (..., columns, bins) view, which the kernels write in place.
- `run_columns`: blocks of whole columns, one kernel call each, so that Ctrl-C is seen between
  calls and the copies of a block never grow with the signal.
- `run_averaged`: columns of K segments each (a long-term average) from the running
  estimator, which keeps the segments that straddle its pushes and hands out each column as
  its K-th segment ends.
"""

from dataclasses import dataclass
from typing import Any, Callable, Iterator, List, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import NDArray

from . import _kernels, _running
from . import planning as _planning
from .spectral import _channels, _kernel_view

# Transform values per kernel call, times the workers: as for welch, a block takes some tens of
# milliseconds at most, so that a pending Ctrl-C is seen soon.
BLOCK_VALUES = 1 << 22

ORDERS = {"onesided": 0, "twosided": 1, "centered": 2}
KINDS = {"power": 1, "magnitude": 2}


class Padded:
    """`mid` (..., n) along the last axis with `left` (..., a) before it and `right` (..., b)
    after it; the padding arrays are small and of the work dtype."""

    def __init__(self, mid: NDArray[Any], left: Optional[NDArray[Any]] = None,
                 right: Optional[NDArray[Any]] = None) -> None:
        lead = mid.shape[:-1]
        self.mid = mid
        self.left = left if left is not None else np.zeros(lead + (0,), mid.dtype)
        self.right = right if right is not None else np.zeros(lead + (0,), mid.dtype)
        self.a = self.left.shape[-1]
        self.n = mid.shape[-1]
        self.length = self.a + self.n + self.right.shape[-1]

    @property
    def lead(self) -> Tuple[int, ...]:
        return tuple(self.mid.shape[:-1])

    def __getitem__(self, i: int) -> "Padded":
        return Padded(self.mid[i], self.left[i], self.right[i])

    def flat(self) -> Optional["Padded"]:
        """The same as (C, length) without copying the samples, or None."""
        mid = _channels(self.mid)
        if mid is None:
            return None
        c = mid.shape[0]
        return Padded(mid, self.left.reshape(c, self.a), self.right.reshape(c, self.length - self.a - self.n))

    def edges(self) -> Tuple[int, int]:
        return self.a, self.a + self.n

    def block(self, start: int, stop: int) -> NDArray[Any]:
        """Samples start .. stop-1 of the padded signal."""
        a, end = self.edges()
        if a <= start and stop <= end:
            return self.mid[..., start - a:stop - a]
        pieces = []
        for lo, hi, arr in ((0, a, self.left), (a, end, self.mid), (end, self.length, self.right)):
            s, e = max(start, lo), min(stop, hi)
            if s < e:
                pieces.append(arr[..., s - lo:e - lo])
        return np.concatenate(pieces, axis=-1)


@dataclass(frozen=True)
class ColumnPlan:
    """One spectrogram's layout: segments of `nperseg` samples `step` apart, transformed at
    `nfft` points after detrending (0 none, 1 constant, 2 linear), windowing and a left
    rotation by `shift`; a column is `average` consecutive segments; bin k of the transform is
    multiplied by `bin_scale[k]` (nfft // 2 + 1 factors) and placed by `order`."""

    window: NDArray[Any]
    nperseg: int
    nfft: int
    step: int
    detrend: int
    order: str
    bin_scale: NDArray[np.float64]
    work_dtype: np.dtype[Any]
    average: int = 1
    shift: int = 0
    workers: int = 1
    planning: Optional[str] = None

    @property
    def nbins(self) -> int:
        return self.nfft // 2 + 1 if self.order == "onesided" else self.nfft

    @property
    def span(self) -> int:
        """Samples one column covers."""
        return (self.average - 1) * self.step + self.nperseg

    def columns(self, length: int) -> int:
        nseg = (length - self.nperseg) // self.step + 1 if length >= self.nperseg else 0
        return nseg // self.average


def layout(outer: Sequence[int], ncols: int, nbins: int, freq_axis: int,
           dtype: Any) -> Tuple[NDArray[Any], NDArray[Any]]:
    """The output in scipy's shape (the outer axes and time in order, frequency inserted at
    `freq_axis`, which may be negative) and its (*outer, ncols, nbins) view."""
    shape = list(outer) + [ncols]
    p = freq_axis % (len(shape) + 1)
    shape.insert(p, nbins)
    full = np.empty(shape, dtype)
    return full, np.moveaxis(full, p, -1)


def _column_blocks(plan: ColumnPlan, ncols: int, channels: int,
                   edges: Sequence[int]) -> Iterator[Tuple[int, int]]:
    """(first column, column count) of each kernel call: enough columns for every worker, a
    bounded number of transforms, and no block that runs across an edge of the padding except
    the few columns that straddle it (those are copied)."""
    hop = plan.average * plan.step
    breaks = {0, ncols}
    for b in edges:
        lo = max(0, (b - plan.span) // hop + 1)
        hi = -(-b // hop)
        breaks |= {min(ncols, lo), min(ncols, max(lo, hi))}
    segments = plan.average * channels
    per_block = max(-(-4 * plan.workers // channels),
                    BLOCK_VALUES * plan.workers // (plan.nfft * segments), 1)
    edges_sorted = sorted(breaks)
    for lo, hi in zip(edges_sorted[:-1], edges_sorted[1:]):
        for j0 in range(lo, hi, per_block):
            yield j0, min(per_block, hi - j0)


def _flat_groups(sources: Sequence[Padded], outs: Sequence[Optional[NDArray[Any]]]
                 ) -> Iterator[Tuple[List[Padded], List[Optional[NDArray[Any]]]]]:
    """The sources as (C, length) and the outputs as (C, ncols, nbins), views only: one group,
    or one per index of the first outer axis where the axes do not merge."""
    flat = [s.flat() for s in sources]
    outs_flat = [None if o is None else _merge_outer(o) for o in outs]
    if all(f is not None for f in flat) and all(
            o is None or f is not None for o, f in zip(outs, outs_flat)):
        yield [f for f in flat if f is not None], outs_flat
        return
    for i in range(sources[0].lead[0]):
        yield from _flat_groups([s[i] for s in sources], [None if o is None else o[i] for o in outs])


def _merge_outer(o: NDArray[Any]) -> Optional[NDArray[Any]]:
    if o.ndim == 2:
        return o[np.newaxis]
    try:
        return np.reshape(o, (-1,) + o.shape[-2:], copy=False)
    except ValueError:
        return None
    except TypeError:  # numpy before 2.1
        v = o.view()
        try:
            v.shape = (-1,) + o.shape[-2:]
        except AttributeError:
            return None
        return v


Call = Callable[[ColumnPlan, Sequence[NDArray[Any]], Sequence[Optional[NDArray[Any]]], int, int], None]


def run_columns(plan: ColumnPlan, sources: Sequence[Padded],
                outs: Sequence[Optional[NDArray[Any]]], call: Call,
                ncols: Optional[int] = None) -> None:
    """Every whole column of the sources into the (..., ncols, nbins) views `outs`.

    `call(plan, blocks, out_blocks, workers, planning_code)` runs one kernel call on blocks
    of samples (C, samples) in the work dtype and the matching (C, columns, nbins) slices of
    the outputs. `ncols` (at most what the sources hold) leaves out the columns after it."""
    if ncols is None:
        ncols = plan.columns(sources[0].length)
    if ncols == 0:
        return
    hop = plan.average * plan.step
    with _planning.planned(plan.planning) as code:
        for group, group_outs in _flat_groups(sources, outs):
            channels = group[0].mid.shape[0]
            if channels == 0:
                continue
            for j0, m in _column_blocks(plan, ncols, channels, group[0].edges()):
                start = j0 * hop
                stop = start + (m - 1) * hop + plan.span
                blocks = [_kernel_view(s.block(start, stop), plan.work_dtype) for s in group]
                workers = max(1, min(plan.workers, m * channels * plan.average * plan.nfft >> 15))
                call(plan, blocks, [None if o is None else o[:, j0:j0 + m] for o in group_outs],
                     workers, code)


def _output_bins(plan: ColumnPlan) -> NDArray[np.intp]:
    """The transform bin of each output position (one- or two-sided; a power is the same at
    -f as at f)."""
    k = np.arange(plan.nbins)
    return np.where(k <= plan.nfft // 2, k, plan.nfft - k)


def run_averaged(plan: ColumnPlan, sources: Sequence[Padded], out: NDArray[Any],
                 average_mode: str, bias: float = 1.0) -> None:
    """Every whole column of `plan.average` segments of the sources into the
    (..., ncols, nbins) view `out`: the mean (or median, divided by `bias`) of the segments'
    powers times `plan.bin_scale`, from the running estimator's columns."""
    for group, (view,) in _flat_groups(sources, [out]):
        src = group[0]
        if src.mid.shape[0] and view is not None:
            average_columns(plan, (src.left, src.mid, src.right), view, average_mode, bias)


def average_columns(plan: ColumnPlan, pieces: Sequence[NDArray[Any]], view: NDArray[Any],
                    average_mode: str, bias: float = 1.0) -> None:
    """The columns of the signal made of `pieces` (C, n_i) one after the other into `view`
    (C, ncols, nbins), as run_averaged does. The pieces are pushed in blocks, so that Ctrl-C is
    seen between pushes; what is held between them is the estimator's few segments and the
    columns of one block, never a copy of a piece."""
    bins = _output_bins(plan)
    scale = plan.bin_scale[bins] / bias
    channels = view.shape[0]
    # samples per push: about as many transform values as a kernel call of run_columns
    block = max(plan.span, BLOCK_VALUES * plan.workers // (channels * plan.nfft) * plan.step)
    done = 0
    with _planning.planned(plan.planning) as code:
        est = _running.open_estimator(
            window=plan.window, channels=channels, nfft=plan.nfft, step=plan.step,
            detrend=plan.detrend, kind="power", average=average_mode, workers=plan.workers,
            planning=code, dtype=plan.work_dtype, columns=plan.average)

        def take() -> int:
            xx = est.take_columns()[0]
            m = min(xx.shape[0], view.shape[1] - done)
            if m > 0:
                view[:, done:done + m] = np.moveaxis(xx[:m, :, bins] * scale, 0, 1)
            return done + m

        for piece in pieces:
            for a in range(0, piece.shape[-1], block):
                est.push(_kernel_view(piece[..., a:a + block], plan.work_dtype))
                done = take()
        done = take()
    assert done == view.shape[1]


# ---- the kernel calls -------------------------------------------------------------------------
def _first(outs: Sequence[Optional[NDArray[Any]]]) -> NDArray[Any]:
    out = outs[0]
    assert out is not None
    return out


def power_call(kind: str) -> Call:
    def call(plan: ColumnPlan, blocks: Sequence[NDArray[Any]], outs: Sequence[Optional[NDArray[Any]]],
             workers: int, code: int) -> None:
        _kernels.spectrogram_columns(blocks[0], plan.window, plan.step, plan.nfft, plan.detrend,
                                     plan.average, plan.shift, ORDERS[plan.order], KINDS[kind],
                                     plan.bin_scale, workers, _first(outs), planning=code)
    return call


def stft_call(plan: ColumnPlan, blocks: Sequence[NDArray[Any]], outs: Sequence[Optional[NDArray[Any]]],
              workers: int, code: int) -> None:
    _kernels.stft_columns(blocks[0], plan.window, plan.step, plan.nfft, plan.detrend, plan.shift,
                          ORDERS[plan.order], plan.bin_scale, workers, _first(outs), planning=code)


def cross_call(plan: ColumnPlan, blocks: Sequence[NDArray[Any]], outs: Sequence[Optional[NDArray[Any]]],
               workers: int, code: int) -> None:
    _kernels.cross_columns(blocks[0], blocks[1], plan.window, plan.step, plan.nfft, plan.detrend,
                           plan.average, plan.shift, ORDERS[plan.order], plan.bin_scale, workers,
                           _first(outs), outs[1], outs[2], planning=code)
