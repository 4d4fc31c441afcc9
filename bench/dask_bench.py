"""avgspec.welch on dask arrays: a local cluster of worker processes against one process.

    python bench/dask_bench.py [--quick] [--persist-log2 27 30] [--chunk-log2 18 22]
                               [--zarr-log2 30] [--out bench/dask_results.md]

1. Samples persisted on 4 single-threaded worker processes: 2^27 float64 (1 GiB) and 2^30
   float32 (4 GiB: float64 would be 8 GiB there and as much again in this process), in
   chunks of 2^18 (small: the scheduler's cost per task shows) and 2^22 samples, against one
   in-memory call on the same samples with 4 threads and with 1 thread. At 2^27 the three
   run side by side, repeat by repeat; at 2^30 the in-memory calls run first and their
   samples are freed before the cluster holds its copy, so that the machine's memory holds
   one copy at a time.
2. 2^30 float32 samples (4 GiB) in a zarr store written under build/ (deleted afterwards):
   the throughput of 4 workers reading it and their peak memory each (goal: within 2 chunks
   plus a few segments), against one process reading the same store (dask's synchronous
   scheduler, in a fresh process). ``--zarr-log2 0`` leaves it out.

Every result is checked against the in-memory one; a mismatch fails the run. Run it as a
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
    if err > (1e-9 if ref.dtype == np.float64 else 1e-5):
        raise SystemExit(f"{what}: deviates from the in-memory result by {err:.3g}")
    return err


def _generated(n, dtype):
    import dask.array as da

    # made in chunks of one size, so that every chunking below holds the same samples
    return da.random.default_rng(1).standard_normal(n, chunks=1 << CHUNK_LOG2, dtype=dtype)


def persisted(log2, dtype, chunk_log2s, repeat, side_by_side):
    """dask on 4 workers against one in-memory call with 4 threads and with 1, per chunking."""
    import dask.array as da
    from dask.distributed import wait

    import avgspec

    n = 1 << log2
    source = _generated(n, dtype)
    # the samples in this process, made here: gathering them from the workers leaves the
    # cluster's later runs two to three times slower
    local = np.empty(n, dtype)  # filled block by block: no second copy while it is made
    da.store(source, local, scheduler="threads", lock=False)

    def memory(threads):
        return avgspec.welch(local, nperseg=NPERSEG, workers=threads)[1]

    t_mem = {1: [], 4: []}
    ref = memory(1)
    if not side_by_side:
        for threads in (4, 1):
            t_mem[threads].append(best_of(lambda: memory(threads), repeat)[0])
        del local
    rows = []
    lc, client = cluster(WORKERS)
    try:
        warm_up(client)
        for c in chunk_log2s:
            x = client.persist(source.rechunk(1 << c))
            wait(x)
            _, P = avgspec.welch(x, nperseg=NPERSEG)
            tasks = len(P.__dask_graph__()) - x.npartitions
            client.compute(P).result()  # every worker has planned and warmed up
            t_dask = []
            for _ in range(repeat):
                if side_by_side:
                    for threads in (4, 1):
                        t_mem[threads].append(best_of(lambda: memory(threads), 1)[0])
                t, got = best_of(lambda: client.compute(P).result(), 1)
                t_dask.append(t)
            # dask's own cost of one pass over the same blocks, the floor of any computation
            t_sum, _ = best_of(lambda: client.compute(x.sum()).result(), repeat)
            err = check(got, ref, f"persisted 2^{log2}, chunks 2^{c}")
            rows.append(dict(chunk=1 << c, blocks=x.npartitions, tasks=tasks,
                             t_cluster=min(t_dask), t_sum=t_sum, deviation=err))
            client.cancel(x)
            del x, P
    finally:
        client.close()
        lc.close()
    t4, t1 = min(t_mem[4]), min(t_mem[1])
    for r in rows:
        r.update(ratio_4=r["t_cluster"] / t4, ratio_1=r["t_cluster"] / t1)
    return dict(samples=n, dtype=np.dtype(dtype).name, workers=WORKERS, t_memory_4=t4,
                t_memory_1=t1, side_by_side=side_by_side, rows=rows)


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


def report(cases, z, load, out):
    lines = [
        "# avgspec on dask: a local cluster against one process",
        "",
        f"Machine: {os.cpu_count()} cores, load average {load[0]:.2f} / {load[1]:.2f} at the "
        f"start (the machine is shared); nperseg {NPERSEG}, Hann, 50 % overlap; "
        f"{WORKERS} single-threaded worker processes. Written by bench/dask_bench.py.",
        "",
        "Samples persisted on the workers against one in-memory call on the same samples; "
        "ratio: the cluster's time over the call's (below 1: the cluster is faster).",
        "",
        "| samples | chunks | tasks | cluster | one call, 4 threads | ratio | one call, 1 thread "
        "| ratio | plain sum on the cluster |",
        "| --- | --- | --- | --- | --- | --- | --- | --- | --- |",
    ]
    for p in cases:
        for r in p["rows"]:
            lines.append(
                f"| 2^{int(np.log2(p['samples']))} {p['dtype']} | 2^{int(np.log2(r['chunk']))} "
                f"({r['blocks']}) | {r['tasks']} | {r['t_cluster']:.3f} s | "
                f"{p['t_memory_4']:.3f} s | **{r['ratio_4']:.2f}** | {p['t_memory_1']:.3f} s | "
                f"**{r['ratio_1']:.2f}** | {r['t_sum']:.3f} s |")
    lines += [
        "",
        "Tasks: those the spectrum adds to the persisted blocks. The plain sum (dask's own "
        "reduction over the same blocks) is the floor of any computation that reads every "
        "block once. "
        + " ".join(f"At 2^{int(np.log2(p['samples']))} the in-memory calls ran "
                   + ("side by side with the cluster, repeat by repeat." if p["side_by_side"]
                      else "first, and their samples were freed before the cluster held its "
                           "copy (one copy in memory at a time).")
                   for p in cases),
        "Largest deviation from the in-memory result: "
        + ", ".join(f"{max(r['deviation'] for r in p['rows']):.2g} "
                    f"(2^{int(np.log2(p['samples']))})" for p in cases) + ".",
    ]
    if z is not None:
        lines += [
            "",
            "| case | one process | cluster | ratio |",
            "| --- | --- | --- | --- |",
            f"| 2^{int(np.log2(z['samples']))} float32 zarr ({mib(z['store_bytes'])}), chunks "
            f"2^{CHUNK_LOG2} | {z['t_single']:.2f} s, {z['throughput_single'] / 1e6:.0f} M "
            f"samples/s (synchronous scheduler) | {z['t_cluster']:.2f} s, "
            f"{z['throughput_cluster'] / 1e6:.0f} M samples/s | {z['speedup']:.2f}x |",
            "",
            f"Peak memory per worker on the zarr store (resident, from the worker's start): "
            f"{', '.join(mib(b) for b in z['worker_peak'])}; growth over the idle worker "
            f"{', '.join(mib(b) for b in z['worker_growth'])}; budget 2 chunks plus 4 segments "
            f"= {mib(z['budget'])}: "
            f"{'met' if max(z['worker_growth']) <= z['budget'] else 'not met'}. "
            f"The single process peaked at {mib(z['single_peak'])} "
            f"({mib(z['single_peak'] - z['single_base'])} over its start). Reading the store "
            f"chunk by chunk with zarr alone, and nothing else, grows a process by "
            f"{mib(z['read_only_growth'])} by the same measure (zarr's buffers). Writing the "
            f"store took {z['t_write']:.1f} s; deviation from the single process: "
            f"{z['deviation']:.2g}.",
        ]
    text = "\n".join(lines) + "\n"
    Path(out).write_text(text)
    print(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true",
                    help="2^24 samples, chunks 2^18, a 2^26 zarr store, one repeat")
    ap.add_argument("--persist-log2", type=int, nargs="+", default=[27, 30])
    ap.add_argument("--chunk-log2", type=int, nargs="+", default=[18, 22])
    ap.add_argument("--zarr-log2", type=int, default=None,
                    help="the zarr store's samples, 2^30 (2^26 with --quick); 0: no store")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--keep", action="store_true", help="keep the zarr store")
    ap.add_argument("--out", default=str(HERE / "dask_results.md"))
    a = ap.parse_args()
    if a.quick:
        a.persist_log2, a.chunk_log2, a.repeat = [24], [18], 1
    if a.zarr_log2 is None:
        a.zarr_log2 = 26 if a.quick else 30
    load = os.getloadavg()
    # float64 while it fits beside the cluster's copy; float32 beyond
    cases = [persisted(log2, np.float64 if log2 <= 27 else np.float32, a.chunk_log2, a.repeat,
                       side_by_side=log2 <= 27)
             for log2 in a.persist_log2]
    z = from_zarr(a.zarr_log2, a.keep) if a.zarr_log2 else None
    Path(a.out).with_suffix(".json").write_text(json.dumps(dict(persisted=cases, zarr=z,
                                                                 load=load), indent=1))
    report(cases, z, load, a.out)


if __name__ == "__main__":
    main()
