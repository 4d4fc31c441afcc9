"""A quick look at avgspec._kernels.psd_sum against scipy.signal.welch, side by side.

Not the benchmark harness: one signal of 2**24 float64 samples, Hann window, half overlap,
constant detrend (scipy's defaults), best of a few runs each, ratios printed.

    python bench/kernels_quick.py [--repeat 3] [--workers 1 4]
"""

import argparse
import time

import numpy as np
import scipy.signal

from avgspec import _kernels


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--log2n", type=int, default=24)
    args = parser.parse_args()

    x = np.random.default_rng(0).standard_normal(2**args.log2n)
    for nperseg in (4096, 256):
        window = scipy.signal.get_window("hann", nperseg)
        step = nperseg - nperseg // 2
        peer = best_of(args.repeat, lambda: scipy.signal.welch(x, window=window, nperseg=nperseg))
        line = f"nperseg {nperseg:5d}: scipy.signal.welch {peer * 1e3:8.1f} ms"
        for workers in args.workers:
            out = np.zeros((1, nperseg // 2 + 1))
            ours = best_of(
                args.repeat,
                lambda: _kernels.psd_sum(x[np.newaxis], window, step, nperseg, 1, False, workers, out),
            )
            line += f" | psd_sum workers={workers} {ours * 1e3:7.1f} ms, {peer / ours:5.1f}x"
        print(line)


if __name__ == "__main__":
    main()
