"""avgspec's spectrograms side by side with scipy.signal's, in one run; writes
bench/spectrogram_results.md.

    python bench/spectrogram_bench.py [--samples N] [--repeat R] [--quick]

2^24 float64 samples of white noise, scipy's defaults otherwise: spectrogram at nperseg 256 and
4096, ShortTimeFFT(hann 256, hop 128).spectrogram, stft (complex output) and istft of scipy's
stft; avgspec at its defaults (one worker, estimated plans), then at 4 workers, then with
measured plans on one worker. Each case runs avgspec and scipy alternately, R times, best of each; the results are
checked to agree (largest difference over the largest value) before a ratio is written. The
extra memory is the rise of the peak resident set size during one call in a fresh process
(Linux: VmHWM reset through /proc/self/clear_refs), less everything the call returns.
"""

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

SETUP = """
import numpy as np, scipy.signal as ss, avgspec as av
x = np.random.default_rng(0).standard_normal({n})
win = ss.windows.hann(256, sym=False)
def case(lib, name, x=x, workers=None, planning=None):
    m = av if lib == "avgspec" else ss
    kw = dict(workers=workers) if workers else dict()
    if planning and name != "istft":  # istft inverts with scipy.fft, which has no planning
        kw["planning"] = planning
    if name == "spectrogram-256":
        return lambda: m.spectrogram(x, nperseg=256, **kw)
    if name == "spectrogram-4096":
        return lambda: m.spectrogram(x, nperseg=4096, **kw)
    if name == "ShortTimeFFT.spectrogram":
        sft = m.ShortTimeFFT(win, hop=128, fs=1.0, **kw)
        return lambda: sft.spectrogram(x)
    if name == "stft":
        return lambda: m.stft(x, **kw)
    if name == "istft":
        z = ss.stft(x)[2]
        return lambda: m.istft(z, **kw)
"""

CASES = ("spectrogram-256", "spectrogram-4096", "ShortTimeFFT.spectrogram", "stft", "istft")
TARGETS = {"spectrogram-256": 8, "spectrogram-4096": 8, "ShortTimeFFT.spectrogram": 6,
           "stft": 5, "istft": 4}

MEMORY_CHILD = SETUP + """
case({lib!r}, {name!r}, x[:1 << 14])()  # modules loaded, transforms planned
run = case({lib!r}, {name!r})
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
out = run()
nbytes = sum(a.nbytes for a in (out if isinstance(out, tuple) else (out,)))
print(status("VmHWM") - before - nbytes, nbytes)
"""


def main(result):
    """The spectrogram or signal of a call's result (the last of a tuple)."""
    return result[-1] if isinstance(result, tuple) else result


def timings(n, repeat, workers, planning=None):
    env = {}
    exec(SETUP.format(n=n), env)
    rows = []
    for name in CASES:
        ours = env["case"]("avgspec", name, workers=workers, planning=planning)
        theirs = env["case"]("scipy", name)
        a, b = main(ours()), main(theirs())
        err = float(np.max(np.abs(a - b)) / np.max(np.abs(b)))
        assert a.shape == b.shape and a.dtype == b.dtype and err < 1e-10, (name, err)
        del a, b
        t_ours, t_theirs = [], []
        for _ in range(repeat):
            t0 = time.perf_counter()
            ours()
            t_ours.append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            theirs()
            t_theirs.append(time.perf_counter() - t0)
        rows.append((name, min(t_ours), min(t_theirs), err))
        print(f"{name:26} workers {workers or 1} {planning or 'estimate':8} avgspec {min(t_ours):8.3f} s  scipy {min(t_theirs):8.3f} s  "
              f"ratio {min(t_theirs) / min(t_ours):6.1f}  (agree to {err:.1e})", flush=True)
    return rows


def memory(n, lib, name):
    code = MEMORY_CHILD.format(n=n, lib=lib, name=name)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True)
    extra, nbytes = (int(v) for v in out.stdout.split()[-2:])
    return extra, nbytes


def run():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=1 << 24)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="2^20 samples, one repeat")
    args = parser.parse_args()
    n, repeat = (1 << 20, 1) if args.quick else (args.samples, args.repeat)
    print(f"{n} float64 samples, best of {repeat} (scipy's defaults otherwise)")
    rows = timings(n, repeat, None)
    rows4 = timings(n, repeat, 4)
    # FFTW's measured plans (planned once, kept as wisdom), one worker
    rows_measured = timings(n, repeat, None, "measure")
    mem = {}
    for name in CASES:
        mem[name] = (memory(n, "avgspec", name), memory(n, "scipy", name))
        (ours, out_bytes), (theirs, _) = mem[name]
        print(f"{name:26} extra memory beyond the results ({out_bytes / 2**20:.1f} MiB): "
              f"avgspec {ours / 2**20:8.1f} MiB  scipy {theirs / 2**20:8.1f} MiB", flush=True)
    if args.quick:
        return
    lines = [
        "# Spectrograms: avgspec against scipy.signal",
        "",
        f"`python bench/spectrogram_bench.py` on {os.cpu_count()} cores: {n} float64 samples "
        f"of white noise, scipy's defaults otherwise, best of {repeat} runs, "
        "avgspec and scipy alternating in one process; the results agree to the figure given "
        "(largest difference over the largest value). Extra memory: the rise of the peak "
        "resident set size during one call in a fresh process, less all it returns (for istft "
        "the times too, as long as the signal). avgspec's default is one worker (`workers=None`, "
        "as scipy.fft's default is one), so the 1-worker column is also the default's.",
        "",
        "| case | avgspec, 1 worker (s) | scipy (s) | ratio | target | 4 workers (s) "
        "| ratio | 1 worker, planning='measure' (s) | ratio | agree to | results (MiB) "
        "| extra, avgspec (MiB) | extra, scipy (MiB) |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for (name, t_ours, t_theirs, err), (_, t4, t_theirs4, err4), (_, tm, t_theirsm, errm) in zip(
            rows, rows4, rows_measured):
        (ours, out_bytes), (theirs, _) = mem[name]
        lines.append(f"| {name} | {t_ours:.3f} | {t_theirs:.3f} | {t_theirs / t_ours:.1f}x | "
                     f"{TARGETS[name]}x | {t4:.3f} | {t_theirs4 / t4:.1f}x | {tm:.3f} | "
                     f"{t_theirsm / tm:.1f}x | {max(err, err4, errm):.0e} | "
                     f"{out_bytes / 2**20:.1f} | {ours / 2**20:.1f} | {theirs / 2**20:.1f} |")
    lines += [
        "",
        "Where the time of one worker goes: `spectrogram_pieces` (bench/spectrogram_pieces.cpp, "
        "built with the engine's benchmarks) times the column kernel against its pieces and "
        "against FFTW's batched plans (bench/spectrogram_pieces.txt). The long-term averaged "
        "spectrogram from zarr on 4 dask workers: bench/spectrogram_zarr.py, "
        "bench/spectrogram_zarr_results.md.",
    ]
    Path(__file__).with_name("spectrogram_results.md").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    run()
