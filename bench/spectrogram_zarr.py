"""A long-term averaged spectrogram of 2^30 float32 samples from a zarr store on 4 dask
workers, with each worker's peak memory; writes bench/spectrogram_zarr_results.md.

    python bench/spectrogram_zarr.py [--samples N] [--chunks C [C ...]] [--keep]

The store (white noise at 48 kHz, no compression: 4 GiB) is written under build/ and deleted
at the end unless --keep. A LocalCluster(n_workers=4, threads_per_worker=1) on 127.0.0.1 runs
`avgspec.spectrogram(da.from_zarr(store), fs=48000, nperseg=4096, average=K)`, K the segments
of one minute, once per chunk size. Each worker's peak resident set size is reset (Linux:
/proc/self/clear_refs) before the run and read after it (VmHWM); the figure is the rise over
the worker's resident set before the run, against two chunks plus a few segments. Three
columns are checked against scipy.signal.welch of their own samples.
"""

import argparse
import shutil
import time
from pathlib import Path

import numpy as np

FS = 48_000
NPERSEG = 4096
NOVERLAP = NPERSEG // 8  # scipy's default for spectrogram
STEP = NPERSEG - NOVERLAP
# the segments of one minute: K segments span 60 s
K = (60 * FS - NPERSEG) // STEP + 1
MiB = 1 << 20


def write_store(path, n, chunk):
    import zarr
    z = zarr.create_array(store=str(path), shape=(n,), chunks=(chunk,), dtype="f4",
                          compressors=None, overwrite=True)
    rng = np.random.default_rng(0)
    for a in range(0, n, chunk):
        z[a:a + chunk] = rng.standard_normal(min(chunk, n - a), dtype=np.float32)


def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
    return 0


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return status("VmRSS")


def peak():
    return status("VmHWM")


def warm_up():
    """The modules loaded and the transform planned, as a worker has them after its first
    task, so that the figure is the run's own memory."""
    import scipy.signal  # noqa: F401
    import zarr  # noqa: F401
    import avgspec
    avgspec.spectrogram(np.zeros(4 * NPERSEG, np.float32), fs=FS, nperseg=NPERSEG, average=2)


def read_rise(path):
    """The peak rise of reading the store's first chunk alone: zarr's own copies of it."""
    import zarr
    z = zarr.open_array(str(path), mode="r")
    base = reset_peak()
    x = z[:z.chunks[0]]
    return peak() - base, x.nbytes


def run_once(client, path, n, chunk):
    import dask.array as da
    import avgspec
    lazy = da.from_zarr(str(path))
    client.run(warm_up)
    before = client.run(reset_peak)
    t0 = time.perf_counter()
    f, t, s = avgspec.spectrogram(lazy, fs=FS, nperseg=NPERSEG, average=K)
    out = s.compute()
    elapsed = time.perf_counter() - t0
    peaks = client.run(peak)
    rise = {w: peaks[w] - before[w] for w in peaks}
    first = next(iter(client.scheduler_info()["workers"]))
    read = client.run(read_rise, str(path), workers=[first])[first][0]
    return f, out, elapsed, rise, before, read


def check(path, f, out):
    """Three columns against scipy's welch of their samples (float32: 1e-5 of the largest)."""
    import scipy.signal as ss
    import zarr
    z = zarr.open_array(str(path), mode="r")
    hop, span = K * STEP, (K - 1) * STEP + NPERSEG
    worst = 0.0
    for j in (0, out.shape[1] // 2, out.shape[1] - 1):
        x = np.asarray(z[j * hop:j * hop + span])
        fw, p = ss.welch(x, fs=FS, window=("tukey", 0.25), nperseg=NPERSEG, noverlap=NOVERLAP)
        worst = max(worst, float(np.max(np.abs(out[:, j] - p)) / np.max(p)))
    np.testing.assert_allclose(f, fw)
    assert worst < 1e-5, worst
    return worst


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=1 << 30)
    parser.add_argument("--chunks", type=int, nargs="+", default=[1 << 24, 1 << 23])
    parser.add_argument("--keep", action="store_true", help="keep the store under build/")
    args = parser.parse_args()
    from dask.distributed import Client, LocalCluster

    root = Path(__file__).resolve().parents[1] / "build" / "spectrogram_zarr"
    rows = []
    try:
        # every server on 127.0.0.1, the HTTP one on a free port
        with LocalCluster(n_workers=4, threads_per_worker=1, host="127.0.0.1",
                          dashboard_address="127.0.0.1:0", processes=True,
                          silence_logs=40) as cluster, \
                Client(cluster) as client:
            for chunk in args.chunks:
                path = root / f"noise-{chunk}.zarr"
                t0 = time.perf_counter()
                write_store(path, args.samples, chunk)
                written = time.perf_counter() - t0
                f, out, elapsed, rise, before, read = run_once(client, path, args.samples, chunk)
                worst = check(path, f, out)
                shutil.rmtree(path, ignore_errors=True)
                budget = 2 * chunk * 4 + 8 * NPERSEG * 4
                most = max(rise.values())
                rows.append((chunk, elapsed, written, out.shape, most, budget, worst,
                             max(before.values()), read))
                print(f"chunk {chunk} samples ({chunk * 4 / MiB:.0f} MiB): {elapsed:.1f} s, "
                      f"output {out.shape}, peak rise per worker "
                      f"{', '.join(f'{v / MiB:.0f}' for v in rise.values())} MiB "
                      f"(two chunks and 8 segments: {budget / MiB:.0f} MiB), "
                      f"agrees with welch to {worst:.1e}; reading one chunk alone "
                      f"{read / MiB:.0f} MiB", flush=True)
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    lines = [
        "# A long-term averaged spectrogram from zarr on 4 dask workers",
        "",
        f"`python bench/spectrogram_zarr.py`: {args.samples} float32 samples of white noise "
        f"at {FS} Hz in an uncompressed zarr store, `avgspec.spectrogram(da.from_zarr(...), "
        f"fs={FS}, nperseg={NPERSEG}, average={K})` (K segments of {NPERSEG} samples, "
        f"{STEP} apart, span one minute) on a LocalCluster of 4 worker processes of one "
        "thread. Peak memory: the rise of each worker's peak resident set size (VmHWM, reset "
        "before the run) over its resident set before the run; the largest of the four is "
        "given, against two chunks plus eight segments, beside the rise of reading one chunk "
        "from the store alone (zarr's copies of it). Three columns agree with "
        "scipy.signal.welch of their own samples to the figure given.",
        "",
        "| chunk (samples) | chunk (MiB) | segment (KiB) | columns | time (s) "
        "| peak rise, largest worker (MiB) | in chunks | two chunks + 8 segments (MiB) "
        "| reading one chunk alone (MiB) | worker before the run (MiB) | agree to |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for chunk, elapsed, written, shape, most, budget, worst, base, read in rows:
        lines.append(f"| {chunk} | {chunk * 4 / MiB:.0f} | {NPERSEG * 4 / 1024:.0f} | "
                     f"{shape[1]} | {elapsed:.1f} | {most / MiB:.0f} | {most / (4 * chunk):.1f} | "
                     f"{budget / MiB:.0f} | {read / MiB:.0f} | {base / MiB:.0f} | {worst:.0e} |")
    if args.samples == 1 << 30:
        Path(__file__).with_name("spectrogram_zarr_results.md").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
