"""avgspec.welch, csd and coherence against scipy.signal's, side by side in one run.

    python bench/spectral_vs_scipy.py [--quick]

Run it as a script so that the installed avgspec is imported. Each case times scipy and
avgspec alternately (best of a few repetitions each), checks that the spectra agree, and
prints the ratio scipy time / avgspec time.
"""

import argparse
import os
import sys
import time

import numpy as np
from scipy import signal

import avgspec


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t)
    return best, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short signals, one repetition")
    args = parser.parse_args()
    n = 1 << (20 if args.quick else 24)
    repeat = 1 if args.quick else 3
    rng = np.random.default_rng(0)
    x64 = rng.standard_normal(n)
    y64 = x64 + rng.standard_normal(n)
    signals = {"float64": (x64, y64), "float32": (x64.astype(np.float32), y64.astype(np.float32))}
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"{n} samples, {cores} cores available, numpy {np.__version__}, "
          f"scipy {sys.modules['scipy'].__version__}")
    print(f"{'function':10} {'dtype':8} {'nperseg':>7} {'workers':>7} {'scipy s':>9} "
          f"{'avgspec s':>9} {'ratio':>7}")
    for name in ("welch", "csd", "coherence"):
        for dtype, (x, y) in signals.items():
            for nperseg in (256, 4096):
                inputs = (x,) if name == "welch" else (x, y)
                ref_t, ref = best_time(lambda: getattr(signal, name)(*inputs, nperseg=nperseg),
                                       repeat)
                for workers in (1, 4):
                    t, ours = best_time(lambda: getattr(avgspec, name)(
                        *inputs, nperseg=nperseg, workers=workers), repeat)
                    scale = np.abs(ref[1]).max()
                    tol = 1e-5 if dtype == "float32" else 1e-12
                    assert np.abs(ours[1] - ref[1]).max() <= tol * scale, (name, dtype)
                    print(f"{name:10} {dtype:8} {nperseg:7} {workers:7} {ref_t:9.3f} "
                          f"{t:9.3f} {ref_t / t:7.1f}")


if __name__ == "__main__":
    main()
