"""LPSD's sums over a stretch of the signal, and how the sums of two stretches add.

A stretch is samples ``[origin, origin + n)`` of a signal of ``total`` samples. The kernel
(``_kernels.lpsd_stretch_sum``) sums every segment that lies inside the stretch and returns
the others it touches open: their partial dot products and the samples of them it held. Two
stretches' sums add (`LPSDStretchSums.combine`): the open parts of one segment are added,
and a segment whose parts cover it is closed by the kernel (``_kernels.lpsd_close``) as if it
had been seen whole. Which segments a stretch touches is the kernel's business alone; here a
segment is known only by its point, its index and the samples covered, so the stretches may be
combined in any order and grouping (a running average, a dask tree).

The whole signal in one stretch is the in-memory call: every segment lies inside it.
"""

import dataclasses
from typing import Any, NamedTuple, Optional

import numpy as np
from numpy.typing import NDArray

from . import _kernels

__all__ = ["LPSDPoints", "LPSDPlan", "LPSDStretchSums", "stretch_sums", "table_runs",
           "window_and_table"]

# A kernel call sums about this many products per worker, so Ctrl-C is seen within a second.
_CALL_PRODUCTS = 1 << 27
# Window values of every point (a window that is not a cosine sum) are kept between stretches
# up to this many; beyond, each call evaluates its points' windows again.
_KEPT_WINDOW_VALUES = 1 << 22


class LPSDPoints(NamedTuple):
    """What the kernel needs of a grid: per point its segment length L, bin m, shift and
    segment count K (arrays of one length), the window source (``coef``, ``symmetric`` and
    ``arguments(L)``), the detrend code, nan_omit and the worker threads."""

    L: NDArray[np.int64]
    m: NDArray[np.float64]
    shift: NDArray[np.float64]
    K: NDArray[np.int64]
    window: Any
    detrend: int
    nan_omit: bool
    workers: int


@dataclasses.dataclass
class LPSDStretchSums:
    """The unscaled sums of one or more stretches: per channel and point ``xx`` (and ``yy``,
    ``xy``) and ``counts`` of the segments summed, and the segments still open (``point``,
    ``segment``, ``covered``, ``acc`` of shape (open, channels, 4 or 8))."""

    xx: NDArray[np.float64]
    yy: Optional[NDArray[np.float64]]
    xy: Optional[NDArray[np.complex128]]
    counts: NDArray[np.int64]
    point: NDArray[np.int64]
    segment: NDArray[np.int64]
    covered: NDArray[np.int64]
    acc: NDArray[np.float64]

    @property
    def complete(self) -> bool:
        """Whether no segment is left open (every stretch of the signal is in)."""
        return self.point.size == 0

    def combine(self, other: "LPSDStretchSums", points: LPSDPoints,
                table: NDArray[np.float64]) -> "LPSDStretchSums":
        """The sums of both stretches (new arrays): open parts of a segment added, and a
        segment made whole closed with the table's sums `table` (points, 4)."""
        xx, counts = self.xx + other.xx, self.counts + other.counts
        yy = None if self.yy is None or other.yy is None else self.yy + other.yy
        xy = None if self.xy is None or other.xy is None else self.xy + other.xy
        point = np.concatenate((self.point, other.point))
        segment = np.concatenate((self.segment, other.segment))
        covered = np.concatenate((self.covered, other.covered))
        acc = np.concatenate((self.acc, other.acc))
        if point.size:
            span = int(points.K.max()) if points.K.size else 1
            keys, where = np.unique(point * span + segment, return_inverse=True)
            where = where.reshape(-1)
            covered_sum = np.zeros(keys.size, np.int64)
            np.add.at(covered_sum, where, covered)
            acc_sum = np.zeros((keys.size,) + acc.shape[1:])
            with np.errstate(invalid="ignore"):  # a gap's inf and -inf in one segment
                np.add.at(acc_sum, where, acc)
            point, segment, covered, acc = keys // span, keys % span, covered_sum, acc_sum
            whole = covered == points.L[point]
            if whole.any():
                _kernels.lpsd_close(points.detrend, points.nan_omit, _packed(point[whole]),
                                    _packed(acc[whole]), _packed(points.L), _packed(table),
                                    xx, yy, xy, counts)
                keep = ~whole
                point, segment, covered = point[keep], segment[keep], covered[keep]
                acc = np.ascontiguousarray(acc[keep])
        return LPSDStretchSums(xx, yy, xy, counts, point, segment, covered, acc)


class _WindowCache:
    """The window arguments of slices of the points, kept when they are small."""

    def __init__(self, points: LPSDPoints):
        self.points = points
        self.keep = int(points.L.sum()) <= _KEPT_WINDOW_VALUES
        self.kept: dict[tuple[int, int], Any] = {}

    def __call__(self, j0: int, j1: int) -> Any:
        got = self.kept.get((j0, j1))
        if got is None:
            got = self.points.window.arguments(self.points.L[j0:j1])
            if self.keep:
                self.kept[(j0, j1)] = got
        return got


def _blocks(points: LPSDPoints, cost: NDArray[Any]) -> list[tuple[int, int]]:
    """The points in runs of about `_CALL_PRODUCTS` products per worker, at least one point per
    worker, so the interpreter sees Ctrl-C between kernel calls."""
    J = cost.size
    budget = _CALL_PRODUCTS * points.workers
    runs = []
    j0 = 0
    while j0 < J:
        j1 = j0 + 1
        total = cost[j0]
        while j1 < J and (j1 - j0 < points.workers or total + cost[j1] <= budget):
            total += cost[j1]
            j1 += 1
        runs.append((j0, j1))
        j0 = j1
    return runs


def _packed(a: Any) -> Any:
    """`a` contiguous and aligned, as the kernel reads it (unpickled arrays may be neither)."""
    return None if a is None else np.require(a, requirements=["C", "A"])


def stretch_sums(points: LPSDPoints, x: NDArray[Any], y: Optional[NDArray[Any]], origin: int,
                 total: int, window_sums: Optional[NDArray[np.float64]] = None,
                 table: Optional[NDArray[np.float64]] = None,
                 windows: Optional[_WindowCache] = None) -> LPSDStretchSums:
    """The sums of the stretch x (and y), (channels, n) rows of samples ``[origin, origin +
    n)`` of a signal of `total`. `window_sums` (J, 2 + lags) and `table` (J, 4), when given,
    receive the window's sums and the table's (the same for every stretch)."""
    channels, n = x.shape
    J = points.L.size
    two = y is not None
    xx = np.zeros((channels, J))
    counts = np.zeros((channels, J), dtype=np.int64)
    yy = np.zeros((channels, J)) if two else None
    xy = np.zeros((channels, J), dtype=np.complex128) if two else None
    windows = windows or _WindowCache(points)
    # the products of the segments that touch the stretch, about n / shift of them per point
    reach = np.minimum(points.K, n / np.maximum(points.shift, 1) + 2)
    cost = np.maximum(reach * points.L, 1) * max(channels, 1) * (2 if two else 1)
    opens = []
    for j0, j1 in _blocks(points, cost):
        sl = slice(j0, j1)
        k = j1 - j0
        values, offsets = windows(j0, j1)
        bx, bc = np.empty((channels, k)), np.empty((channels, k), dtype=np.int64)
        by = np.empty((channels, k)) if two else None
        bxy = np.empty((channels, k), dtype=np.complex128) if two else None
        ws = np.empty((k, window_sums.shape[1])) if window_sums is not None else None
        tb = np.empty((k, 4)) if table is not None else None
        point, segment, covered, acc = _kernels.lpsd_stretch_sum(
            x, y, origin, total, _packed(points.L[sl]), _packed(points.m[sl]),
            _packed(points.shift[sl]), _packed(points.K[sl]), _packed(points.window.coef),
            points.window.symmetric, _packed(values), _packed(offsets), points.detrend,
            points.nan_omit, points.workers, bx, by, bxy, bc, ws, tb)
        xx[:, sl], counts[:, sl] = bx, bc
        if two:
            yy[:, sl], xy[:, sl] = by, bxy  # type: ignore[index]
        if window_sums is not None:
            window_sums[sl] = ws
        if table is not None:
            table[sl] = tb
        if point.size:
            opens.append((point + j0, segment, covered, acc))
    per = 8 if two else 4
    if opens:
        point, segment, covered, acc = (np.concatenate(a) for a in zip(*opens))
    else:
        point = segment = covered = np.zeros(0, np.int64)
        acc = np.zeros((0, channels, per))
    return LPSDStretchSums(xx, yy, xy, counts, point, segment, covered, acc)


def window_and_table(points: LPSDPoints, lags: int, total: int, j0: int = 0,
                     j1: Optional[int] = None
                     ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """The window's sums (points, 2 + lags) and the table's (points, 4) of points j0 to j1 for
    a signal of `total` samples, from a stretch of no samples."""
    sl = slice(j0, j1)
    some = points._replace(L=points.L[sl], m=points.m[sl], shift=points.shift[sl],
                           K=points.K[sl])
    J = some.L.size
    wsums, table = np.zeros((J, 2 + lags)), np.zeros((J, 4))
    stretch_sums(some, np.zeros((0, 0)), None, 0, total, wsums, table)
    return wsums, table


def table_runs(points: LPSDPoints, parts: int) -> list[tuple[int, int]]:
    """The points in up to `parts` runs of about equal window and table work (their lengths),
    for `window_and_table` in parallel."""
    J = points.L.size
    cost = np.cumsum(points.L.astype(np.float64))
    edges = np.searchsorted(cost, cost[-1] * np.arange(1, parts) / parts) if J else []
    bounds = np.unique(np.concatenate(([0], edges, [J]))).astype(int)
    return [(int(a), int(b)) for a, b in zip(bounds[:-1], bounds[1:])]


class LPSDPlan:
    """What every stretch of one signal of `total` samples shares: the points, and the
    windows' values kept between stretches; with `tables`, the window's sums (J, 2 + lags)
    and the table's (J, 4) that closing a segment needs, made now (without, the caller makes
    them, as `window_and_table` over `table_runs`, and hands the table to `combine`). Its
    stretches' sums combine in any order."""

    def __init__(self, points: LPSDPoints, lags: int, total: int, tables: bool = True):
        self.points = points
        self.lags = lags
        self.total = int(total)
        self.window_sums: Optional[NDArray[np.float64]] = None
        self.table: Optional[NDArray[np.float64]] = None
        if tables:
            self.window_sums, self.table = window_and_table(points, lags, self.total)
        self._windows = _WindowCache(points)

    def stretch(self, x: NDArray[Any], y: Optional[NDArray[Any]],
                origin: int) -> LPSDStretchSums:
        """The sums of (channels, n) rows of samples ``[origin, origin + n)``."""
        return stretch_sums(self.points, x, y, origin, self.total, windows=self._windows)

    def combine(self, a: LPSDStretchSums, b: LPSDStretchSums,
                table: Optional[NDArray[np.float64]] = None) -> LPSDStretchSums:
        """a and b added; `table` the table's sums, by default the plan's own."""
        return a.combine(b, self.points, self.table if table is None else table)
