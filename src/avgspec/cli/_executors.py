"""Where an estimator runs: in this process, reading the sources block by block, or on a dask
cluster (--workers, --scheduler), each worker reading its own blocks.

In this process a signal longer than a block is read a block at a time and pushed to running
estimators (`avgspec.Averager`), which complete the segments that straddle two blocks: the
functions' numbers for the whole signal while holding about one block. `--average median` and `--nan omit` need every segment at once (the
median of all of them; which segments are left out), so they read the whole signal first, as
do --lpsd and --spectrogram (one call on the whole signal). On a cluster every mode is one call
on dask arrays of the sources, each chunk read by the worker that computes it.
"""

import sys
import uuid

import numpy as np

from ._errors import InputError, UsageError, warn

BLOCK = 1 << 22          # samples read and handed to the functions at a time, at least
SEGMENTS_PER_THREAD = 32  # per worker in one block, at least
COPIED_BLOCK = 1 << 25   # samples of a block that is converted, at most where that leaves work
CLUSTER_CHUNK = 1 << 22  # a dask task's samples, for files without chunks of their own


class Signal:
    """One array the estimator takes: `channels` of `source`, as (channels, time), or as one
    signal (time) when `single`."""

    def __init__(self, source, channels, single, dtype):
        self.source, self.channels, self.single = source, list(channels), single
        self.dtype = np.dtype(dtype)
        self.labels = [source.label(c) for c in self.channels]

    def read(self, start, stop):
        a = self.source.read(start, stop, self.channels, self.dtype)
        return a[0] if self.single else a

    @property
    def copied(self):
        return not self.source.is_view_of(self.dtype)


def default_block(nft, nstep, threads, copied=False):
    """Whole segments from one segment start to the next block's, enough that every worker
    has several in each call, and never fewer samples than `BLOCK`.

    A block of a memory-mapped file of the estimator's own type is a view and costs no
    memory; a `copied` one (converted samples) is held to `COPIED_BLOCK` samples unless that
    leaves a worker without a segment.
    """
    def span(segments):
        return (segments - 1) * nstep + nft if nstep <= nft else segments * nstep

    segments = max(SEGMENTS_PER_THREAD * threads, 1 + -(-max(BLOCK - nft, 0) // nstep))
    if copied:
        fit = 1 + max(COPIED_BLOCK - nft, 0) // nstep if nstep <= nft else COPIED_BLOCK // nstep
        segments = max(min(segments, fit), threads, 1)
    return span(segments)


# ---- non-finite samples ----------------------------------------------------------------------

class Finite:
    """Looks at every block once: under --nan raise, refuses the first non-finite sample by
    its index; otherwise counts them, for the note at the end."""

    def __init__(self, signals, policy):
        self.policy = policy
        self.labels = [lab for s in signals for lab in s.labels]
        self.kinds = [s.source.can_hold_nonfinite for s in signals for _ in s.labels]
        self.bad = [0] * len(self.labels)

    def look(self, arrays, start):
        row, first = 0, []
        for a in arrays:
            rows = a[None] if a.ndim == 1 else a
            for r in rows:
                if self.kinds[row]:
                    # a sum that is finite proves every sample finite at the cost of one read
                    with np.errstate(over="ignore", invalid="ignore"):
                        total = np.add.reduce(r)
                    if not np.isfinite(total):
                        ok = np.isfinite(r)
                        if not ok.all():
                            first.append((start + int(np.argmin(ok)), row))
                        self.bad[row] += r.size - int(np.count_nonzero(ok))
                row += 1
        if self.policy == "raise" and first:
            self.refuse(*min(first)[::-1])

    def refuse(self, row, index):
        """The first non-finite sample in time, of any signal."""
        raise InputError(f"{self.labels[row]}: non-finite value at index {index} "
                         "(--nan raise)")

    def note(self, length):
        if self.policy != "propagate":
            return
        for label, bad in zip(self.labels, self.bad):
            if bad:
                warn(f"{label}: {bad} of {length} samples are not finite (NaN or infinite): "
                     "the spectrum is NaN")


def _progress(blocks, total, label, quiet):
    """Counts the samples on a progress bar on standard error when it is a terminal."""
    if quiet or not sys.stderr.isatty():
        return blocks
    try:
        from tqdm import tqdm
    except ImportError:
        return blocks

    def counted():
        # delay: short runs finish before any bar appears
        with tqdm(total=total, unit=" samples", unit_scale=True, desc=label, file=sys.stderr,
                  leave=False, delay=0.5, dynamic_ncols=True) as bar:
            for b in blocks:
                yield b
                bar.update(b[0].shape[-1])
    return counted()


def _unchanged(signals):
    """Refuses a result whose samples were read from a source that changed meanwhile."""
    for s in signals:
        s.source.check_unchanged()


# ---- in this process ---------------------------------------------------------------------

def run_local(est, signals, length, block, quiet=False):
    """The estimator's results on the whole signals, read `block` samples at a time."""
    finite = Finite(signals, est.o.nan)
    if est.whole_only or est.o.average == "median" or est.o.nan == "omit" or length <= block:
        arrays = [s.read(0, length) for s in signals]
        finite.look(arrays, 0)
        with np.errstate(invalid="ignore"):
            f, means, counts = est.whole(arrays)
        _unchanged(signals)
        finite.note(length)
        return (f, *est.derive(f, means, counts))

    def blocks():
        for start in range(0, length, block):
            stop = min(start + block, length)
            arrays = tuple(s.read(start, stop) for s in signals)
            finite.look(arrays, start)
            yield arrays
            del arrays
            for s in signals:
                s.source.done_with(start, stop)

    # the running estimators complete the segments that straddle two blocks
    averagers, f = None, None
    for arrays in _progress(blocks(), length, signals[0].labels[0], quiet):
        if averagers is None:
            averagers = est.averagers(list(arrays))
            # one count for a single signal, and for a matrix (every pair has the same)
            single = {name: arrays[inputs[0]].ndim == 1 or est.mode == "matrix"
                      for name, (_, inputs) in averagers.items()}
        pushed = est.pushed(list(arrays))
        for averager, inputs in averagers.values():
            averager.push(*(pushed[i] for i in inputs))
    means, counts = {}, {}
    for name, (averager, _) in averagers.items():
        with np.errstate(invalid="ignore", divide="ignore"):
            f, means[name] = averager.result()
        n = averager.counts
        counts[name] = int(n[0]) if single[name] else n
    _unchanged(signals)
    finite.note(length)
    return (f, *est.derive(f, means, counts))


# ---- on a dask cluster ---------------------------------------------------------------------

class _Reader:
    """A signal as dask reads it: sliced like an array of shape (channels, time), or (time,);
    each slice reads only its own samples, on the worker that computes it."""

    def __init__(self, signal, length):
        self.signal = signal
        rows = len(signal.channels)
        self.shape = (length,) if signal.single else (rows, length)
        self.ndim = len(self.shape)
        self.dtype = signal.dtype

    def __getitem__(self, key):
        key = key if isinstance(key, tuple) else (key,)
        start, stop, _ = key[-1].indices(self.shape[-1])
        a = self.signal.read(start, stop)
        return a if self.signal.single else a[key[0]]


def cluster_available():
    try:
        import dask.array  # noqa: F401
        import distributed  # noqa: F401
    except ImportError:
        raise UsageError("--workers and --scheduler need dask and distributed: "
                         "pip install 'avgspec[dask]'") from None


def _client(o):
    from dask.distributed import Client, LocalCluster

    if o.scheduler is not None:
        try:
            return Client(o.scheduler, timeout="10s"), None
        except (OSError, TimeoutError) as e:
            raise InputError(f"--scheduler {o.scheduler}: no dask scheduler answers there "
                             f"({e})") from None
    # a free port for the scheduler's HTTP server: the default one may be taken, and the
    # warning that says so would be the only line on standard error
    cluster = LocalCluster(n_workers=o.workers, threads_per_worker=1, processes=True,
                           dashboard_address=":0", silence_logs=40)
    return Client(cluster), cluster


def _gather(client, items, quiet):
    import contextlib

    from dask.distributed import progress

    futures = client.compute(items)
    if not quiet:
        # distributed's text bar writes to standard output, which may carry the table
        with contextlib.redirect_stdout(sys.stderr):
            progress(futures)
        print(file=sys.stderr)
    return client.gather(futures)


def run_cluster(est, signals, length, block, quiet=False):
    """The estimator's results on the whole signals, computed by dask on a cluster."""
    import dask
    import dask.array as da

    o = est.o
    arrays = []
    for s in signals:
        # (an lpsd point's segments cross chunks freely: it has no nperseg)
        chunk = block or getattr(s.source, "chunk", None) or max(CLUSTER_CHUNK, est.nperseg or 1)
        reader = _Reader(s, length)
        chunks = (chunk,) if reader.ndim == 1 else (reader.shape[0], chunk)
        arrays.append(da.from_array(reader, chunks=chunks, asarray=True,
                                    name=f"avgspec-read-{uuid.uuid4().hex}"))
    finite = Finite(signals, o.nan)
    client, cluster = _client(o)
    try:
        rows = [a[None] if a.ndim == 1 else a for a in arrays]
        bad = [~da.isfinite(r) for r in rows]
        if o.nan == "raise":
            # the functions refuse 'raise' on dask arrays: the first bad sample is found here
            firsts = _gather(client, [da.any(b, axis=-1) for b in bad]
                             + [da.argmax(b, axis=-1) for b in bad], True)
            k = len(bad)
            flat = [(any_, first) for a_, f_ in zip(firsts[:k], firsts[k:])
                    for any_, first in zip(a_, f_)]
            bad_rows = [(int(first), row) for row, (any_, first) in enumerate(flat) if any_]
            if bad_rows:
                finite.refuse(*min(bad_rows)[::-1])
            est.kw["nan_policy"] = "propagate"
        f, means, counts = est.whole(arrays)
        every = list(means.items()) + [("count/" + k, v) for k, v in counts.items()]
        lazy = [(k, v) for k, v in every if dask.is_dask_collection(v)]
        tallies = [da.count_nonzero(b, axis=-1) for b in bad] if o.nan == "propagate" else []
        values = _gather(client, [v for _, v in lazy] + tallies, quiet)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    _unchanged(signals)
    got = dict(every)
    got.update(zip([k for k, _ in lazy], values[:len(lazy)]))
    finite.bad = [int(v) for t in values[len(lazy):] for v in np.atleast_1d(t)]
    finite.note(length)
    means = {k: np.asarray(v) for k, v in got.items() if not k.startswith("count/")}
    counts = {k[6:]: (int(v) if np.ndim(v) == 0 else np.asarray(v))
              for k, v in got.items() if k.startswith("count/")}
    return (np.asarray(f), *est.derive(np.asarray(f), means, counts))
