"""avgspec.welch across transform lengths against a vectorised numpy Welch over scipy.fft
(pocketfft), with scipy.signal.welch for reference, side by side in one run.

    python bench/lengths_bench.py [--quick] [--sweep N] [--out bench/lengths_results.md]

The numpy Welch is what a savvy user writes: the signal framed with stride tricks, the mean of
each segment removed, the window applied, one ``scipy.fft.rfft`` over all segments, the mean
of |X|^2, scaled as scipy scales it. All three run on one thread (avgspec's default), float64
and float32, at the lengths 1000, 4099, 10007, 12288 and 44100, then at `--sweep` lengths from
16 to 2^20 (powers of two, primes next to them, and lengths drawn at random on a logarithmic
scale), each result checked against the numpy one before it is timed. Calls alternate and the
best of several is kept, so that a burst of load elsewhere on the machine hits every peer.

At 2^20 it also times the default (estimated) plans against the same call once wisdom holds a
measured plan for the length (after one call with ``planning='measure'``, the default call
takes the measured plan from wisdom), and, where pyFFTW is installed, a hand-written loop over
a measured pyFFTW plan. The wisdom goes to a temporary cache directory, not the user's.

Run it as a script with the installed avgspec (not from the source tree).
"""

import argparse
import os
import platform
import tempfile
import time
import warnings

import numpy as np
import scipy
import scipy.fft
import scipy.signal
from numpy.lib.stride_tricks import as_strided

# the wisdom this run measures stays out of the user's cache
os.environ["AVGSPEC_CACHE_DIR"] = tempfile.mkdtemp(prefix="avgspec-lengths-bench-")

import avgspec  # noqa: E402
from avgspec import _lengths  # noqa: E402
from avgspec.spectral import SlowLengthWarning  # noqa: E402

TOLERANCE = {np.float64: 1e-12, np.float32: 1e-5}  # relative to the largest value
NAMED = (1000, 4099, 10007, 12288, 44100)
TARGET = 1.5  # avgspec at least this many times the numpy version's speed


def numpy_welch(x, nperseg):
    """scipy.signal.welch(x, nperseg=nperseg) (hann, half overlap, mean removed, density)."""
    w = scipy.signal.get_window("hann", nperseg).astype(x.dtype)
    step = nperseg - nperseg // 2
    nseg = (len(x) - nperseg) // step + 1
    segments = as_strided(x, (nseg, nperseg), (x.strides[0] * step, x.strides[0]), writeable=False)
    segments = segments - segments.mean(axis=1, keepdims=True)
    X = scipy.fft.rfft(segments * w, axis=1)
    p = (X.real ** 2 + X.imag ** 2).mean(axis=0)
    p /= np.sum(w.astype(np.float64) ** 2)
    p[1:-1 if nperseg % 2 == 0 else None] *= 2
    return p


def signal_for(nperseg, dtype, rng):
    return rng.standard_normal(max(1 << 20, 8 * nperseg)).astype(dtype)


def relative_error(got, want):
    return float(np.max(np.abs(np.asarray(got, np.float64) - want)) / np.max(np.abs(want)))


def best_of(calls, repeats):
    """The least time of each call over `repeats` rounds in which the calls alternate."""
    best = [float("inf")] * len(calls)
    for _ in range(repeats):
        for k, call in enumerate(calls):
            t0 = time.perf_counter()
            call()
            best[k] = min(best[k], time.perf_counter() - t0)
    return best


def repeats_for(nperseg, quick):
    r = 3 if nperseg >= 1 << 18 else 7
    return max(2, r // 2) if quick else r


def one_length(nperseg, dtype, rng, quick, with_scipy=True):
    x = signal_for(nperseg, dtype, rng)
    ours = lambda: avgspec.welch(x, nperseg=nperseg)[1]  # noqa: E731
    peer = lambda: numpy_welch(x, nperseg)  # noqa: E731
    ref = lambda: scipy.signal.welch(x, nperseg=nperseg, window="hann")[1]  # noqa: E731
    want = numpy_welch(x.astype(np.float64), nperseg)  # the float64 pipeline: the oracle
    error = relative_error(ours(), want)
    if error > TOLERANCE[dtype]:
        raise SystemExit(f"avgspec differs from the numpy Welch at {nperseg} ({dtype.__name__}): {error:.2e}")
    calls = [ours, peer] + ([ref] if with_scipy else [])
    times = best_of(calls, repeats_for(nperseg, quick))
    return {"nperseg": nperseg, "dtype": dtype.__name__, "avgspec": times[0], "numpy": times[1],
            "scipy": times[2] if with_scipy else None, "error": error}


def primes_near(n):
    def is_prime(k):
        return k > 1 and all(k % f for f in range(2, int(k ** 0.5) + 1))
    below = next(k for k in range(n - 1, 1, -1) if is_prime(k))
    above = next(k for k in range(n + 1, 2 * n + 2) if is_prime(k))
    return below, above


def sweep_lengths(count, rng):
    lengths = set()
    for e in range(4, 21):
        lengths.add(1 << e)
        lengths.update(p for p in primes_near(1 << e) if p <= 1 << 20)
    lengths.update(int(v) for v in np.exp(rng.uniform(np.log(16), np.log(1 << 20), count)))
    return sorted(lengths)


def large_length_planning(quick):
    """At 2^20 (float64): the default (estimated) plans, then, once a call with
    planning='measure' has put the length in wisdom, the default call again, beside a pyFFTW
    loop over a measured plan; each checked against the numpy Welch."""
    n = 1 << 20
    x = signal_for(n, np.float64, np.random.default_rng(5))
    want = numpy_welch(x, n)
    default = lambda: avgspec.welch(x, nperseg=n)[1]  # noqa: E731
    assert relative_error(default(), want) <= TOLERANCE[np.float64]
    rows = {}
    rows["avgspec, default planning, no wisdom"], = best_of([default], 2 if quick else 3)
    avgspec.welch(x, nperseg=n, planning="measure")
    assert relative_error(default(), want) <= TOLERANCE[np.float64]
    calls = {"avgspec, default planning, wisdom cached": default}
    loop = _pyfftw_loop(x, n)
    if loop is not None:
        assert relative_error(loop(), want) <= TOLERANCE[np.float64]
        calls["pyFFTW loop, measured plan"] = loop
    times = best_of(list(calls.values()), 2 if quick else 3)
    rows.update(zip(calls, times))
    return rows


def _measured():
    from avgspec import _kernels
    return _kernels.measured_plans()


def _pyfftw_loop(x, n):
    try:
        import pyfftw
    except ImportError:
        return None
    w = scipy.signal.get_window("hann", n)
    a = pyfftw.empty_aligned(n, dtype="float64")
    b = pyfftw.empty_aligned(n // 2 + 1, dtype="complex128")
    plan = pyfftw.FFTW(a, b, flags=("FFTW_MEASURE",), threads=1)
    step = n - n // 2
    nseg = (len(x) - n) // step + 1
    scale = 1 / np.sum(w * w)

    def loop():
        acc = np.zeros(n // 2 + 1)
        for s in range(nseg):
            seg = x[s * step:s * step + n]
            np.subtract(seg, seg.mean(), out=a)
            np.multiply(a, w, out=a)
            plan()
            acc += b.real ** 2 + b.imag ** 2
        acc *= scale / nseg
        acc[1:-1] *= 2
        return acc
    return loop


def table(rows, title):
    lines = [f"### {title}", "",
             "| nperseg | largest prime factor | dtype | avgspec ms | numpy ms | scipy ms | numpy / avgspec | met |",
             "|---:|---:|:--|---:|---:|---:|---:|:--|"]
    for r in rows:
        ratio = r["numpy"] / r["avgspec"]
        scipy_ms = f"{r['scipy'] * 1e3:.2f}" if r["scipy"] is not None else "-"
        lines.append(f"| {r['nperseg']} | {_lengths.largest_prime_factor(r['nperseg'])} | {r['dtype']} "
                     f"| {r['avgspec'] * 1e3:.2f} | {r['numpy'] * 1e3:.2f} | {scipy_ms} | {ratio:.2f} "
                     f"| {'yes' if ratio >= TARGET else 'no'} |")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats and sweep lengths")
    parser.add_argument("--sweep", type=int, default=None, help="random lengths in the sweep (default 24, quick 6)")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "lengths_results.md"))
    args = parser.parse_args()
    count = args.sweep if args.sweep is not None else (6 if args.quick else 24)
    warnings.simplefilter("ignore", SlowLengthWarning)
    rng = np.random.default_rng(2026)

    named = [one_length(n, d, rng, args.quick) for d in (np.float64, np.float32) for n in NAMED]
    for r in named:
        print(f"{r['dtype']:8} {r['nperseg']:8}  numpy/avgspec {r['numpy'] / r['avgspec']:.2f}", flush=True)
    lengths = sweep_lengths(count, np.random.default_rng(7))
    if args.quick:
        lengths = [n for n in lengths if n <= 1 << 16]
    swept = []
    for d in (np.float64, np.float32):
        for n in lengths:
            swept.append(one_length(n, d, rng, args.quick, with_scipy=False))
            r = swept[-1]
            print(f"{r['dtype']:8} {n:8}  numpy/avgspec {r['numpy'] / r['avgspec']:.2f}", flush=True)
    large = large_length_planning(args.quick)

    lines = ["# avgspec.welch across transform lengths", "",
             f"avgspec {avgspec.__version__}, numpy {np.__version__}, scipy {scipy.__version__}, "
             f"Python {platform.python_version()}, {platform.machine()}, {os.cpu_count()} CPUs "
             f"(load average {os.getloadavg()[0]:.1f} at the end); one thread each; signal of "
             f"max(2^20, 8 nperseg) samples; best of alternating calls. Target: numpy / avgspec "
             f">= {TARGET}.", ""]
    lines += table(named, "The lengths of make bench") + [""]
    lines += table(swept, f"The sweep from 16 to 2^20 ({len(lengths)} lengths)") + [""]
    worst = {d: min((r for r in swept + named if r["dtype"] == d), key=lambda r: r["numpy"] / r["avgspec"])
             for d in ("float64", "float32")}
    for d, r in worst.items():
        lines.append(f"Least ratio, {d}: {r['numpy'] / r['avgspec']:.2f} at nperseg {r['nperseg']}.")
    lines += ["", "### 2^20 points, float64: default planning once wisdom holds the length", ""]
    lines.append("| call | ms |")
    lines.append("|:--|---:|")
    for name, value in large.items():
        lines.append(f"| {name} | {value * 1e3:.1f} |")
    ours = large["avgspec, default planning, wisdom cached"]
    lines += ["", f"no wisdom / wisdom cached: {large['avgspec, default planning, no wisdom'] / ours:.2f}"]
    if "pyFFTW loop, measured plan" in large:
        lines += [f"pyFFTW loop / avgspec with wisdom cached: {large['pyFFTW loop, measured plan'] / ours:.2f}"]
    text = "\n".join(lines) + "\n"
    with open(args.out + ".tmp", "w") as f:
        f.write(text)
    os.replace(args.out + ".tmp", args.out)
    print(text)


if __name__ == "__main__":
    main()
