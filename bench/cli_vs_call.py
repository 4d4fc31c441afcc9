"""The command-line tool against one direct `CWelcher.psd` call on the same .npy file.

    python bench/cli_vs_call.py [--log2n 28] [--nft 20 24] [--threads 1 4] [--repeat 3]

For each segment length and thread count, runs ``avgspec FILE --nft ... --threads ...
--out o.npy`` in a subprocess and, in another, loads the file memory-mapped and calls `psd`
once on all of it and saves the result; the two alternate, the file is in the page cache for
both, and the best of `--repeat` runs is kept. Both are timed as whole processes (start-up,
the estimator's construction, reading, writing the result: "run" columns), and the tool
against the bare `psd` call too ("call" column). Prints the ratios: the goal is 1.2 at
most. The two spectra are compared as well.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

CALL = """
import sys, time, numpy as np, avgspec
x = np.load(sys.argv[1], mmap_mode="c")
w = avgspec.CWelcher(Nft=int(sys.argv[2]), rate=1.0, threads=int(sys.argv[3]))
t = time.perf_counter()
P = w.psd(x)
print(time.perf_counter() - t)
np.save(sys.argv[4], P)
"""


def tool_time(path, nft, threads, out):
    t = time.perf_counter()
    subprocess.run([sys.executable, "-m", "avgspec", path, "--rate", "1", "--nft", str(nft),
                    "--threads", str(threads), "-q", "--out", out], check=True)
    return time.perf_counter() - t


def call_time(path, nft, threads, out):
    """(the whole process, the psd call alone) in seconds"""
    t = time.perf_counter()
    p = subprocess.run([sys.executable, "-c", CALL, path, str(nft), str(threads), out],
                       check=True, capture_output=True, text=True)
    return time.perf_counter() - t, float(p.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--log2n", type=int, default=28, help="samples in the file, as a power of two")
    ap.add_argument("--nft", type=int, nargs="+", default=[20, 24], help="log2 of the segment lengths")
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", default=None, help="where the input file is made (default: a temporary directory)")
    a = ap.parse_args()

    with tempfile.TemporaryDirectory(dir=a.dir) as tmp:
        path = os.path.join(tmp, "x.npy")
        x = np.lib.format.open_memmap(path, mode="w+", dtype=np.float64, shape=(1 << a.log2n,))
        rng = np.random.default_rng(0)
        step = 1 << 22
        for i in range(0, len(x), step):
            x[i:i + step] = rng.standard_normal(min(step, len(x) - i))
        x.flush()
        del x
        print(f"{1 << a.log2n} float64 samples (2^{a.log2n}), Hann, step 0.5, best of {a.repeat}")
        print(f"{'Nft':>6} {'threads':>7} {'tool run':>9} {'direct run':>10} {'psd call':>9} "
              f"{'run/run':>8} {'run/call':>9}  max rel. diff")
        for lg in a.nft:
            nft = 1 << lg
            for threads in a.threads:
                ta, tr, tc = [], [], []
                for _ in range(a.repeat):
                    ta.append(tool_time(path, nft, threads, os.path.join(tmp, "tool.npy")))
                    run, call = call_time(path, nft, threads, os.path.join(tmp, "call.npy"))
                    tr.append(run)
                    tc.append(call)
                got = np.load(os.path.join(tmp, "tool.npy"))[:, 1]
                ref = np.load(os.path.join(tmp, "call.npy"))
                diff = float(np.max(np.abs(got - ref) / np.abs(ref)))
                print(f"  2^{lg:<3} {threads:>7} {min(ta):8.2f}s {min(tr):9.2f}s {min(tc):8.2f}s "
                      f"{min(ta) / min(tr):8.2f} {min(ta) / min(tc):9.2f}  {diff:.1e}", flush=True)


if __name__ == "__main__":
    main()
