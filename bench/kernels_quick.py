"""A quick look at avgspec._kernels.psd_sum (cross_sum) against scipy.signal.welch (csd).

Not the benchmark harness: signals of 2**24 float64 samples, Hann window, half overlap,
constant detrend (scipy's defaults), best of a few runs each, side by side, ratios printed.

    python bench/kernels_quick.py [--repeat 3] [--workers 1 4] [--csd]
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
    parser.add_argument("--csd", action="store_true", help="cross_sum against scipy.signal.csd too")
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    x = rng.standard_normal(2**args.log2n)
    y = rng.standard_normal(2**args.log2n) if args.csd else None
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
        if y is None:
            continue
        peer = best_of(args.repeat, lambda: scipy.signal.csd(x, y, window=window, nperseg=nperseg))
        line = f"nperseg {nperseg:5d}: scipy.signal.csd   {peer * 1e3:8.1f} ms"
        for workers in args.workers:
            out_xy = np.zeros((1, nperseg // 2 + 1), complex)
            ours = best_of(
                args.repeat,
                lambda: _kernels.cross_sum(x[np.newaxis], y[np.newaxis], window, step, nperseg, 1, False, workers,
                                           out_xy, None, None),
            )
            line += f" | cross_sum workers={workers} {ours * 1e3:7.1f} ms, {peer / ours:5.1f}x"
        print(line)


if __name__ == "__main__":
    main()
