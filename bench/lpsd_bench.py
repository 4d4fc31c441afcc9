"""avgspec.lpsd against the `lpsd` package from PyPI (its C core), side by side in one run.

    python bench/lpsd_bench.py [--n 10000000] [--workers N] [--out bench/lpsd_results.md]

The package plans its frequencies as LTPDA does (each point one resolution above the last,
segments spread evenly over the signal with a fractional shift), not by the paper's equations
that avgspec.lpsd follows, so the two grids differ for the same Jdes and Kdes. Three runs:

* the package with its own plan (hann window, overlap 0.5, mean removed, Jdes 1000, Kdes 100);
* avgspec's kernel on exactly that plan (the package's frequencies, segment lengths, bins,
  segment counts and shifts, its symmetric hann window), one thread and all: the like-for-like
  ratio, and the check that both give the same densities;
* avgspec.lpsd with the paper's grid for the same Jdes and Kdes, one thread and all;
* avgspec.lpsd of the same signal as a dask array made on the workers of a local cluster of
  as many single-threaded processes (one task per chunk, a tree of partial sums), beside the
  in-memory call with as many threads: the ratio, the check that both agree, and each
  worker's peak memory beyond its own before the call.

Run it as a script with the installed avgspec (not from the source tree).
"""

import argparse
import os
import platform
import resource
import time

import numpy as np

import avgspec
from avgspec import logfreq

# Largest deviation from the package's density, relative to the largest value: the package
# keeps its results in complex64.
TOLERANCE = 1e-5


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def _start_sampling(dask_worker):
    """A thread in the worker that keeps the largest resident memory it sees: the peak of
    the process's life (ru_maxrss) may date from before the call."""
    import threading

    stop, seen = threading.Event(), [rss_mb(), rss_mb()]  # before, largest since

    def sample():
        while not stop.wait(0.002):
            seen[1] = max(seen[1], rss_mb())

    dask_worker.lpsd_bench_sampler = (stop, seen, threading.Thread(target=sample, daemon=True))
    dask_worker.lpsd_bench_sampler[2].start()


def _stop_sampling(dask_worker):
    stop, seen, thread = dask_worker.lpsd_bench_sampler
    stop.set()
    thread.join()
    return seen[1] - seen[0]


def timed(call):
    t0 = time.perf_counter()
    out = call()
    return time.perf_counter() - t0, out


def peer_plan(N, fs, Jdes, Kdes, overlap):
    from lpsd._helpers import _ltf_plan  # the package's own planner
    f, r, m, L, K = (np.asarray(v) for v in _ltf_plan(N, fs, overlap, 1, 0, Jdes, Kdes))
    L = L.astype(np.int64)
    K = K.astype(np.int64)
    # its segments: K spread evenly, shift (N - L) / (K - 1), starts rounded half up
    shift = np.where(K > 1, (N - L) / np.maximum(K - 1, 1), 1.0)
    return logfreq._Grid(f.astype(np.float64), L, m.astype(np.float64), shift.astype(np.float64), K)


def on_grid(x, fs, grid, workers):
    """Densities on a given plan with avgspec's kernel: the same scale as avgspec.lpsd."""
    source = logfreq._WindowSource("hann", symmetric=True)
    sums = logfreq._sums(x[None, :], None, grid, source, 1, False, workers)
    return logfreq._scaled(sums["xx"], sums["counts"], sums["window"], fs, "density")[0]


def as_the_package_averages(x, fs, grid, P):
    """The package's C core averages the segments after the first (its running mean divides
    segment j's update by j, not j + 1, so the first segment's weight goes to the second):
    its value is (K P - P_0) / (K - 1), P_0 the first segment's alone."""
    first = logfreq._Grid(grid.f, grid.L, grid.m, grid.shift, np.ones_like(grid.K))
    P0 = on_grid(x, fs, first, 1)
    K = grid.K.astype(np.float64)
    return np.where(grid.K > 1, (K * P - P0) / np.maximum(K - 1, 1), P)


def piece(i, chunk, N):
    """Samples [i chunk, (i + 1) chunk) of the signal: white noise and a line."""
    n = min(chunk, N - i * chunk)
    t = i * chunk + np.arange(n)
    return np.random.default_rng(i).standard_normal(n) + 0.5 * np.sin(2 * np.pi * 0.01234 * t)


def signal(N, chunk):
    return np.concatenate([piece(i, chunk, N) for i in range(-(-N // chunk))])


def _chunk(block_id, chunk, N):
    # made by the task that reads it: no sample leaves the client
    return piece(block_id[0], chunk, N)


def dask_run(x, fs, Jdes, Kdes, workers, chunk):
    """avgspec.lpsd of x as a dask array on a local cluster of `workers` processes, and the
    in-memory call with `workers` threads: (seconds on the cluster, in memory, deviation, peak
    memory growth per worker in MB, tasks)."""
    import dask.array as da
    from dask.distributed import Client, LocalCluster

    N = x.size
    chunks = tuple(min(chunk, N - k) for k in range(0, N, chunk))
    xd = da.map_blocks(_chunk, chunk=chunk, N=N, chunks=(chunks,), dtype=np.float64,
                       meta=np.empty(0))
    t_mem, want = timed(lambda: avgspec.lpsd(x, fs, Jdes=Jdes, Kdes=Kdes, workers=workers))
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=None, silence_logs=40, host="127.0.0.1") as lc, \
            Client(lc) as client:
        client.run(lambda: avgspec.lpsd(np.arange(4096.0) % 7, Jdes=8, fmax=0.25))  # loaded
        client.run(_start_sampling)
        t_dask, got = timed(lambda: avgspec.lpsd(xd, fs, Jdes=Jdes, Kdes=Kdes, workers=1))
        growth = max(client.run(_stop_sampling).values())
    dev = float(np.max(np.abs(got.P - want.P)) / np.max(np.abs(want.P)))
    if dev > 1e-10 or not np.array_equal(got.navg, want.navg):
        raise SystemExit(f"avgspec.lpsd of the dask array disagrees with memory's: {dev:.3g}")
    return t_dask, t_mem, dev, growth, len(chunks)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=10_000_000)
    ap.add_argument("--jdes", type=int, default=1000)
    ap.add_argument("--kdes", type=int, default=100)
    ap.add_argument("--workers", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--chunk", type=int, default=1_000_000,
                    help="samples of a dask chunk in the cluster run")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "lpsd_results.md"))
    args = ap.parse_args()

    import lpsd as peer
    import pandas as pd

    N, fs, Jdes, Kdes = args.n, 1.0, args.jdes, args.kdes
    x = signal(N, args.chunk)
    rows = []
    base_rss = peak_rss_mb()

    grid = peer_plan(N, fs, Jdes, Kdes, 0.5)
    products = int(np.sum(grid.L * grid.K))
    t_ours_1, P_ours = timed(lambda: on_grid(x, fs, grid, 1))
    t_ours_n, P_ours_n = timed(lambda: on_grid(x, fs, grid, args.workers))
    ours_rss = peak_rss_mb() - base_rss

    paper = logfreq.lpsd_grid(N, fs, None, None, Jdes, Kdes, 2, 0.5)
    paper_products = int(np.sum(paper.L * paper.K))
    t_lpsd_1, r1 = timed(lambda: avgspec.lpsd(x, fs, Jdes=Jdes, Kdes=Kdes, workers=1))
    t_lpsd_n, rn = timed(lambda: avgspec.lpsd(x, fs, Jdes=Jdes, Kdes=Kdes, workers=args.workers))
    assert np.array_equal(r1.P, rn.P), "threads changed avgspec.lpsd's result"

    series = pd.Series(x, index=np.arange(N) / fs)
    t_peer, res = timed(lambda: peer.lpsd(series, sample_rate=fs, window_function=np.hanning,
                                          overlap=0.5, detrending_order=0, n_frequencies=Jdes,
                                          n_averages=Kdes, use_c_core=True))
    P_peer = np.asarray(res["psd"], dtype=np.float64)
    f_peer = np.asarray(res.index, dtype=np.float64)
    assert np.array_equal(f_peer, grid.f), "the package's frequencies are not its plan's"
    dev_paper = float(np.max(np.abs(P_ours - P_peer)) / np.max(np.abs(P_peer)))
    P_like = as_the_package_averages(x, fs, grid, P_ours)
    dev = float(np.max(np.abs(P_like - P_peer)) / np.max(np.abs(P_peer)))
    dev_n = float(np.max(np.abs(P_ours_n - P_ours)))
    if dev > TOLERANCE or dev_n != 0.0:
        raise SystemExit(f"avgspec and the lpsd package disagree: {dev:.3g} (threads: {dev_n:.3g})")

    t_dask, t_mem, dev_dask, worker_mb, tasks = dask_run(x, fs, Jdes, Kdes, args.workers,
                                                         args.chunk)

    rows.append(("lpsd package (C core), its plan", len(grid.f), products, t_peer, 1.0))
    rows.append(("avgspec kernel, the package's plan, 1 thread", len(grid.f), products, t_ours_1,
                 t_peer / t_ours_1))
    rows.append((f"avgspec kernel, the package's plan, {args.workers} threads", len(grid.f),
                 products, t_ours_n, t_peer / t_ours_n))
    rows.append(("avgspec.lpsd, the paper's grid, 1 thread", len(paper.f), paper_products,
                 t_lpsd_1, t_peer / t_lpsd_1))
    rows.append((f"avgspec.lpsd, the paper's grid, {args.workers} threads", len(paper.f),
                 paper_products, t_lpsd_n, t_peer / t_lpsd_n))

    lines = [
        "# LPSD: avgspec against the lpsd package",
        "",
        f"{N:.0e} float64 samples (white noise and a line), Jdes {Jdes}, Kdes {Kdes}, hann, "
        f"overlap 0.5, mean removed per segment. Written by `bench/lpsd_bench.py`, one run, "
        f"the peer's time as measured in the same run.",
        "",
        f"Machine: {platform.processor() or platform.machine()}, "
        f"{len(os.sched_getaffinity(0))} processors available, load average "
        f"{os.getloadavg()[0]:.1f} at the end (a shared machine). avgspec {avgspec.__version__}, "
        f"lpsd {getattr(peer, '__version__', '?')}.",
        "",
        "| run | points | products (sum K*L) | seconds | speed-up over the package |",
        "|---|---:|---:|---:|---:|",
    ]
    for name, pts, prods, t, ratio in rows:
        lines.append(f"| {name} | {pts} | {prods:.3g} | {t:.2f} | {ratio:.1f}x |")
    chunk_mb = args.chunk * 8 / 2**20
    lines += [
        "",
        "## The same call on a dask array",
        "",
        f"avgspec.lpsd of the signal as a dask array of {tasks} chunks of {args.chunk:.0e} "
        f"samples, each made by the worker that reads it, on a local cluster of "
        f"{args.workers} single-threaded worker processes, beside the in-memory call with "
        f"{args.workers} threads in the same run (the paper's grid, Jdes {Jdes}, Kdes {Kdes}):",
        "",
        "| run | seconds | in-memory time / this |",
        "|---|---:|---:|",
        f"| avgspec.lpsd, numpy, {args.workers} threads | {t_mem:.2f} | 1.00 |",
        f"| avgspec.lpsd, dask, {args.workers} workers | {t_dask:.2f} | {t_mem / t_dask:.2f} |",
        "",
        f"The results agree to {dev_dask:.1e} of the largest value (checked in the run), the "
        f"segment counts exactly. No task reads another chunk's samples: a segment that "
        f"crosses chunks leaves its partial sums (4 numbers a segment) to the tree of "
        f"combines. A worker's resident memory (sampled every 2 ms) rose by at most "
        f"{worker_mb:.0f} MB over its memory before the call, which includes making its "
        f"chunks (a chunk is {chunk_mb:.0f} MB, its noise and line a few temporaries of that "
        f"size) and keeping them until a task reads them; a task's partial sums are a few "
        f"numbers per point and per segment crossing its chunk's ends.",
        "",
    ]
    lines += [
        "",
        f"The package's C core averages every segment of a point but the first (its running "
        f"mean divides the update of segment j by j, not j + 1) and keeps its results in "
        f"complex64, so its parameters cannot be matched exactly. With the first segment "
        f"taken out the same way, avgspec's densities on the package's plan deviate from the "
        f"package's by at most {dev:.1e} of the largest value (checked in the run; tolerance "
        f"{TOLERANCE:g}); averaged over all segments, as the paper does, by {dev_paper:.1e}. "
        f"The threaded run gives the single-threaded bits.",
        "",
        "The paper's grid puts its lowest points where the data allow fewer than Kdes averages, "
        "with segments of up to two thirds of the signal, so it sums more products than the "
        "package's plan, which steps over that decade in a few wide points.",
        "",
        f"The avgspec runs on the package's plan raised the process's peak resident memory by "
        f"{ours_rss:.0f} MB over its peak while the signal was made ({base_rss:.0f} MB): the "
        f"kernel keeps a table chunk of 2048 values and one group's accumulators per thread, "
        f"and reads the signal in place.",
        "",
    ]
    tmp = args.out + ".tmp"
    with open(tmp, "w") as fh:
        fh.write("\n".join(lines))
    os.replace(tmp, args.out)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
