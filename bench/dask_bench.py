"""avgspec.welch on dask arrays: a local cluster of worker processes against one process.

    python bench/dask_bench.py [--quick] [--zarr-log2 30] [--out bench/dask_results.md]

1. 2^27 float64 samples held by 4 single-threaded worker processes (persisted), chunks of
   2^22: the cluster's time against one single-threaded in-memory call on the same samples
   (goal: at least 2.5x).
2. 2^30 float32 samples (4 GiB) in a zarr store written under build/ (deleted afterwards):
   the throughput of 4 workers reading it and their peak memory each (goal: within 2 chunks
   plus a few segments), against one process reading the same store (dask's synchronous
   scheduler, in a fresh process).

Both results are checked against the in-memory one; a mismatch fails the run. Run it as a
script so that the installed avgspec is imported.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
NPERSEG = 4096
WORKERS = 4
CHUNK_LOG2 = 22


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def cluster(n):
    from dask.distributed import Client, LocalCluster

    lc = LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                      dashboard_address=None, silence_logs=40, memory_limit=0)
    return lc, Client(lc)


def warm_up(client):
    """Imports avgspec (and scipy) in every worker, outside the timings."""
    import dask.array as da

    import avgspec

    client.run(_reset_peak)
    x = da.zeros(1 << 16, chunks=1 << 12)
    client.compute(avgspec.welch(x, nperseg=256)[1]).result()


def check(got, ref, what):
    err = float(np.max(np.abs(got - ref)) / np.max(np.abs(ref)))
    if err > 1e-9:
        raise SystemExit(f"{what}: deviates from the in-memory result by {err:.3g}")
    return err


def persisted(log2, repeat):
    import dask.array as da

    import avgspec

    n = 1 << log2
    x = da.random.default_rng(1).standard_normal(n, chunks=1 << CHUNK_LOG2)
    # the same samples in this process, made here: gathering them from the workers leaves
    # the cluster's later runs two to three times slower
    local = x.compute(scheduler="threads")
    lc, client = cluster(WORKERS)
    try:
        from dask.distributed import wait

        x = client.persist(x)
        wait(x)
        warm_up(client)
        t_mem, ref = best_of(lambda: avgspec.welch(local, nperseg=NPERSEG, workers=1)[1], repeat)
        _, P = avgspec.welch(x, nperseg=NPERSEG)
        t_dask, got = best_of(lambda: client.compute(P).result(), repeat)
        # dask's own cost of one pass over the same blocks, the floor of any computation
        t_sum, _ = best_of(lambda: client.compute(x.sum()).result(), repeat)
        err = check(got, ref, "persisted")
    finally:
        client.close()
        lc.close()
    return dict(samples=n, chunk=1 << CHUNK_LOG2, workers=WORKERS, t_memory=t_mem, t_sum=t_sum,
                t_cluster=t_dask, speedup=t_mem / t_dask, deviation=err)


def _status(field):
    # VmHWM belongs to this process's own memory map; getrusage's maximum would carry the
    # parent's over fork and exec
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def _reset_peak():
    """The resident size now, after resetting the peak to it."""
    import avgspec.spectral  # noqa: F401  (imported before the baseline, as a task would)

    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return _status("VmRSS")


def _peak():
    return _status("VmHWM")


SINGLE = """
import sys, time, json
import dask, dask.array as da, numpy as np, avgspec
sys.path.insert(0, sys.argv[4])
from dask_bench import _peak, _reset_peak
base = _reset_peak()
x = da.from_zarr(sys.argv[1])
t = time.perf_counter()
_, P = avgspec.welch(x, nperseg=int(sys.argv[2]))
with dask.config.set(scheduler="sync"):
    P = P.compute()
t = time.perf_counter() - t
np.save(sys.argv[3], P)
print(json.dumps(dict(t=t, peak=_peak(), base=base)))
"""


READ_ONLY = """
import sys, json
import zarr
sys.path.insert(0, sys.argv[3])
from dask_bench import _peak, _reset_peak
z = zarr.open_array(sys.argv[1], mode="r")
step = int(sys.argv[2])
base = _reset_peak()
for start in range(0, z.shape[0], step):
    block = z[start:start + step]
    del block
print(json.dumps(dict(peak=_peak(), base=base)))
"""


def from_zarr(log2, keep):
    import dask.array as da

    import avgspec

    n = 1 << log2
    chunk = 1 << CHUNK_LOG2
    build = ROOT / "build"
    build.mkdir(exist_ok=True)
    tmp = Path(tempfile.mkdtemp(prefix="dask-bench-", dir=build))
    store = tmp / "signal.zarr"
    try:
        lc, client = cluster(WORKERS)
        try:
            t = time.perf_counter()
            x = da.random.default_rng(2).standard_normal(n, chunks=chunk, dtype=np.float32)
            da.to_zarr(x, str(store), compute=True, compressors=None)
            t_write = time.perf_counter() - t
        finally:
            client.close()
            lc.close()
        size = sum(f.stat().st_size for f in store.rglob("*") if f.is_file())

        # one process, dask's synchronous scheduler: one chunk at a time
        out = tmp / "single.npy"
        r = subprocess.run([sys.executable, "-c", SINGLE, str(store), str(NPERSEG), str(out),
                            str(HERE)],
                           capture_output=True, text=True, check=True)
        single = json.loads(r.stdout.strip().splitlines()[-1])
        # the memory that reading the store chunk by chunk takes by itself, for comparison
        r = subprocess.run([sys.executable, "-c", READ_ONLY, str(store), str(chunk), str(HERE)],
                           capture_output=True, text=True, check=True)
        read_only = json.loads(r.stdout.strip().splitlines()[-1])
        ref = np.load(out)

        lc, client = cluster(WORKERS)
        try:
            warm_up(client)
            base = client.run(_reset_peak)
            lazy = da.from_zarr(str(store))
            _, P = avgspec.welch(lazy, nperseg=NPERSEG)
            t = time.perf_counter()
            got = client.compute(P).result()
            t_cluster = time.perf_counter() - t
            peaks = client.run(_peak)
        finally:
            client.close()
            lc.close()
        err = check(got, ref, "zarr")
    finally:
        if not keep:
            shutil.rmtree(tmp, ignore_errors=True)
    grow = {w: peaks[w] - base[w] for w in peaks}
    budget = 2 * chunk * 4 + 4 * NPERSEG * 8
    return dict(samples=n, chunk=chunk, store_bytes=size, t_write=t_write,
                t_single=single["t"], single_peak=single["peak"], single_base=single["base"],
                read_only_growth=read_only["peak"] - read_only["base"],
                t_cluster=t_cluster, speedup=single["t"] / t_cluster,
                throughput_cluster=n / t_cluster, throughput_single=n / single["t"],
                worker_base=sorted(base.values()), worker_peak=sorted(peaks.values()),
                worker_growth=sorted(grow.values()), budget=budget, deviation=err)


def mib(b):
    return f"{b / 2**20:.0f} MiB"


def report(p, z, load, out):
    lines = [
        "# avgspec on dask: a local cluster against one process",
        "",
        f"Machine: {os.cpu_count()} cores, load average {load[0]:.2f} / {load[1]:.2f} at the "
        f"start (the machine is shared); nperseg {NPERSEG}, Hann, 50 % overlap; "
        f"{WORKERS} single-threaded worker processes. Written by bench/dask_bench.py.",
        "",
        "| case | one process | cluster | ratio | goal |",
        "| --- | --- | --- | --- | --- |",
        f"| 2^{int(np.log2(p['samples']))} float64 persisted, chunks 2^{CHUNK_LOG2} | "
        f"{p['t_memory']:.3f} s (one in-memory call, 1 thread) | {p['t_cluster']:.3f} s | "
        f"{p['speedup']:.2f}x | 2.5x: {'met' if p['speedup'] >= 2.5 else 'not met'} |",
        f"| 2^{int(np.log2(z['samples']))} float32 zarr ({mib(z['store_bytes'])}), chunks "
        f"2^{CHUNK_LOG2} | {z['t_single']:.2f} s, {z['throughput_single'] / 1e6:.0f} M "
        f"samples/s (synchronous scheduler) | {z['t_cluster']:.2f} s, "
        f"{z['throughput_cluster'] / 1e6:.0f} M samples/s | {z['speedup']:.2f}x | |",
        "",
        f"Peak memory per worker on the zarr store (resident, from the worker's start): "
        f"{', '.join(mib(b) for b in z['worker_peak'])}; growth over the idle worker "
        f"{', '.join(mib(b) for b in z['worker_growth'])}; budget 2 chunks plus 4 segments "
        f"= {mib(z['budget'])}: "
        f"{'met' if max(z['worker_growth']) <= z['budget'] else 'not met'}. "
        f"The single process peaked at {mib(z['single_peak'])} "
        f"({mib(z['single_peak'] - z['single_base'])} over its start). Reading the store chunk "
        f"by chunk with zarr alone, and nothing else, grows a process by "
        f"{mib(z['read_only_growth'])} by the same measure (zarr's buffers).",
        "",
        f"For scale: a plain sum of the persisted array on the same cluster takes "
        f"{p['t_sum']:.3f} s (dask's own cost of one pass over its {p['samples'] // p['chunk']} "
        "blocks).",
        "",
        f"Writing the store took {z['t_write']:.1f} s. Largest deviation from the in-memory "
        f"result: {p['deviation']:.2g} (persisted), {z['deviation']:.2g} (zarr, against the "
        "single process).",
    ]
    text = "\n".join(lines) + "\n"
    Path(out).write_text(text)
    print(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="2^24 and 2^26 samples, one repeat")
    ap.add_argument("--persist-log2", type=int, default=27)
    ap.add_argument("--zarr-log2", type=int, default=30)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--keep", action="store_true", help="keep the zarr store")
    ap.add_argument("--out", default=str(HERE / "dask_results.md"))
    a = ap.parse_args()
    if a.quick:
        a.persist_log2, a.zarr_log2, a.repeat = 24, 26, 1
    load = os.getloadavg()
    p = persisted(a.persist_log2, a.repeat)
    z = from_zarr(a.zarr_log2, a.keep)
    Path(a.out).with_suffix(".json").write_text(json.dumps(dict(persisted=p, zarr=z,
                                                                 load=load), indent=1))
    report(p, z, load, a.out)


if __name__ == "__main__":
    main()
