"""csd_matrix, transfer and nan_policy='omit' against scipy.signal, side by side in one run.

    python bench/multichannel_bench.py [--workers N] [--quick] [--out bench/multichannel_results.md]

Every avgspec result is checked against scipy's in the same run. The scipy loop over all
C(C+1)/2 pairs is timed on a subset of the pairs (the diagonal and evenly spread others) and
scaled to all pairs: every pair costs scipy the same, two transforms of the whole signal.

csd_matrix is also set against what a user who knows numpy writes: scipy's ShortTimeFFT of
every channel at once (its transforms on every core, under ``scipy.fft.set_workers``), then
one batched product ``conj(X) @ X^T`` per bin in numpy's BLAS, averaged and scaled as scipy's
csd does. That peer is timed with numpy's BLAS on its own threads and on one thread (under a
loaded machine its threads can cost more than they bring), and its faster time is the one
compared. Then csd_matrix on 1, 2, 4 and every worker, where more workers must never be slower.
"""

import argparse
import os
import platform
import time

import numpy as np
import scipy
import scipy.fft
import scipy.signal as ss

import avgspec

try:
    from threadpoolctl import threadpool_limits
except ImportError:  # the peer then runs on numpy's BLAS threads only
    threadpool_limits = None

NPERSEG = 1024
# A time counts as slower than another only beyond this share of it (the machine is shared).
NOISE = 0.10


def best(call, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = call()
        times.append(time.perf_counter() - t0)
    return min(times), out


def best_of_pair(a, b, repeats):
    """Best times of two calls run in turn, so that a shared machine's load falls on both."""
    ta, tb = [], []
    for _ in range(repeats):
        for call, times in ((a, ta), (b, tb)):
            t0 = time.perf_counter()
            out = call()
            times.append(time.perf_counter() - t0)
            if times is ta:
                out_a = out
            else:
                out_b = out
    return min(ta), out_a, min(tb), out_b


def worst_relative(got, want):
    return float(np.max(np.abs(got - want)) / np.max(np.abs(want)))


def matrix_case(channels, n, pairs, workers, repeats, rng):
    x = rng.standard_normal((channels, n))
    t_ours, (f, S) = best(lambda: avgspec.csd_matrix(x, nperseg=NPERSEG, workers=workers), repeats)
    t_one, _ = best(lambda: avgspec.csd_matrix(x, nperseg=NPERSEG, workers=1), 1)
    all_pairs = [(i, j) for i in range(channels) for j in range(i, channels)]
    picked = sorted(set(all_pairs[k] for k in
                        np.linspace(0, len(all_pairs) - 1, pairs).astype(int)))
    err = 0.0
    t0 = time.perf_counter()
    for i, j in picked:
        _, p = ss.csd(x[i], x[j], nperseg=NPERSEG)
        err = max(err, worst_relative(S[i, j], p))
    t_scipy = (time.perf_counter() - t0) / len(picked) * len(all_pairs)
    return dict(name=f"csd_matrix, {channels} channels x 2^{int(np.log2(n))} float64",
                peer=f"scipy csd loop over {len(all_pairs)} pairs ({len(picked)} timed, scaled)",
                ours=t_ours, ours_one=t_one, peer_time=t_scipy, error=err)


def transfer_case(n, workers, repeats, rng):
    x = rng.standard_normal(n)
    y = ss.lfilter([0.2, 0.5, 0.2], [1.0, -0.6, 0.3], x) + 0.1 * rng.standard_normal(n)
    t_ours, (f, H, C) = best(lambda: avgspec.transfer(x, y, nperseg=NPERSEG, workers=workers),
                             repeats)
    t_one, _ = best(lambda: avgspec.transfer(x, y, nperseg=NPERSEG, workers=1), 1)

    def scipy_way():
        _, pxy = ss.csd(x, y, nperseg=NPERSEG)
        _, pxx = ss.welch(x, nperseg=NPERSEG)
        _, pyy = ss.welch(y, nperseg=NPERSEG)
        return pxy / pxx, np.abs(pxy) ** 2 / pxx / pyy

    t_scipy, (h, c) = best(scipy_way, max(1, repeats // 2))
    t_h_only, _ = best(lambda: (ss.csd(x, y, nperseg=NPERSEG), ss.welch(x, nperseg=NPERSEG)), 1)
    err = max(worst_relative(H, h), worst_relative(C, c))
    return [dict(name=f"transfer (H and coherence), 2^{int(np.log2(n))} float64",
                 peer="scipy csd(x, y) + welch(x) + welch(y)", ours=t_ours, ours_one=t_one,
                 peer_time=t_scipy, error=err),
            dict(name=f"transfer (H and coherence), 2^{int(np.log2(n))} float64",
                 peer="scipy csd(x, y) + welch(x) (H only)", ours=t_ours, ours_one=t_one,
                 peer_time=t_h_only, error=err)]


def gaps_case(n, workers, repeats, rng):
    """welch with nan_policy='omit' on 1 % of segments holding a NaN, against welch on the
    signal without NaN; the estimate is checked against the average over the clean segments."""
    x = rng.standard_normal(n)
    step = NPERSEG // 2
    nseg = (n - NPERSEG) // step + 1
    holed = x.copy()
    # a NaN every 200 segments, each inside two overlapping segments: 1 % of them hold one
    bad = np.arange(50, nseg - 1, 200)
    holed[bad * step + step // 2] = np.nan
    def pair(w):
        return best_of_pair(
            lambda: avgspec.welch(x, nperseg=NPERSEG, workers=w),
            lambda: avgspec.welch(holed, nperseg=NPERSEG, workers=w, nan_policy="omit",
                                  return_counts=True), 10 * repeats)

    t_clean, (_, p_clean), t_omit, (_, p_omit, count) = pair(workers)
    t_clean_one, _, t_omit_one, _ = pair(1)
    t_scipy, (_, p_scipy) = best(lambda: ss.welch(x, nperseg=NPERSEG), max(1, repeats // 2))
    # by hand: the clean estimate's sum less the dropped segments' periodograms
    dropped = sorted({s for b in bad for s in (b - 1, b) if s * step <= b * step + step // 2
                      < s * step + NPERSEG})
    seg_p = np.array([ss.welch(x[s * step:s * step + NPERSEG], nperseg=NPERSEG)[1]
                      for s in dropped])
    want = (p_scipy * nseg - seg_p.sum(axis=0)) / (nseg - len(dropped))
    err = max(worst_relative(p_omit, want), worst_relative(p_clean, p_scipy))
    assert count == nseg - len(dropped), (count, nseg, len(dropped))
    name = (f"welch nan_policy='omit', 2^{int(np.log2(n))} float64, "
            f"{len(dropped)} of {nseg} segments dropped")
    return [dict(name=name, peer="avgspec welch on the signal without NaN", ours=t_omit,
                 ours_one=None, peer_time=t_clean, error=err, slower=True),
            dict(name=name + ", 1 worker", peer="the same, 1 worker", ours=t_omit_one,
                 ours_one=t_omit_one, peer_time=t_clean_one, error=err, slower=True),
            dict(name="welch on the signal without NaN (for reference)",
                 peer="scipy welch", ours=t_clean, ours_one=None, peer_time=t_scipy,
                 error=worst_relative(p_clean, p_scipy))]


def matrix_gaps_case(channels, n, workers, repeats, rng):
    x = rng.standard_normal((channels, n))
    holed = x.copy()
    step = NPERSEG // 2
    nseg = (n - NPERSEG) // step + 1
    at = np.arange(50, nseg - 1, 200) * step + step // 2
    holed[np.arange(at.size) % channels, at] = np.nan  # 1 % of the segments, spread over channels
    t_clean, _, t_omit, (_, S, count) = best_of_pair(
        lambda: avgspec.csd_matrix(x, nperseg=NPERSEG, workers=workers),
        lambda: avgspec.csd_matrix(holed, nperseg=NPERSEG, workers=workers, nan_policy="omit",
                                   return_counts=True), 3 * repeats)
    assert np.all(np.isfinite(S)) and count < nseg
    return dict(name=f"csd_matrix nan_policy='omit', {channels} channels x 2^{int(np.log2(n))}, "
                     f"{nseg - count} of {nseg} segments dropped",
                peer="csd_matrix on the signal without NaN", ours=t_omit, ours_one=None,
                peer_time=t_clean, error=float("nan"), slower=True)


def stft_matmul(x, nperseg, blas_threads=None):
    """The cross-spectral matrix of x (C, N) as scipy's csd scales it, by ShortTimeFFT and one
    batched matrix product per bin: (C, C, nperseg // 2 + 1)."""
    win = ss.get_window("hann", nperseg).astype(x.dtype)
    hop = nperseg // 2
    nseg = (x.shape[-1] - nperseg) // hop + 1
    sft = ss.ShortTimeFFT(win, hop, fs=1.0, fft_mode="onesided", scale_to=None)
    with scipy.fft.set_workers(-1):
        X = sft.stft_detrend(x, "constant", p0=0, p1=nseg, k_offset=nperseg // 2)  # (C, F, K)
    Xf = np.ascontiguousarray(np.moveaxis(X, 1, 0))  # (F, C, K)
    if blas_threads is not None and threadpool_limits is not None:
        with threadpool_limits(limits=blas_threads, user_api="blas"):
            S = Xf.conj() @ np.swapaxes(Xf, 1, 2)
    else:
        S = Xf.conj() @ np.swapaxes(Xf, 1, 2)  # (F, C, C): sum over segments of conj(X_i) X_j
    S = np.moveaxis(S, 0, -1) / (nseg * float(np.sum(win.astype(np.float64) ** 2)))
    S[..., 1:-1 if nperseg % 2 == 0 else None] *= 2
    return S


def peer_case(channels, n, nperseg, dtype, repeats, rng):
    """csd_matrix on every core against the STFT-and-matmul peer at its best, both checked
    against scipy's csd on a few pairs before they are timed."""
    x = rng.standard_normal((channels, n)).astype(dtype)
    tol = 1e-5 if dtype == np.float32 else 1e-12
    ours = lambda: avgspec.csd_matrix(x, nperseg=nperseg, workers=-1)[1]
    pairs = [(0, 0), (0, channels - 1), (channels // 2, channels // 3), (channels - 1, 1)]
    S, P = ours(), stft_matmul(x, nperseg)
    err = err_peer = 0.0
    for i, j in pairs:
        _, want = ss.csd(x[i], x[j], nperseg=nperseg)
        err = max(err, worst_relative(S[i, j], want))
        err_peer = max(err_peer, worst_relative(P[i, j], want))
    assert err < tol and err_peer < tol, (err, err_peer)
    del S, P
    t_ours, _, t_threads, _ = best_of_pair(ours, lambda: stft_matmul(x, nperseg), repeats)
    t_one = float("inf")
    if threadpool_limits is not None:
        _, _, t_one, _ = best_of_pair(ours, lambda: stft_matmul(x, nperseg, 1), max(1, repeats - 1))
    peer = min(t_threads, t_one)
    how = "one BLAS thread" if t_one < t_threads else "numpy's BLAS threads"
    name = (f"csd_matrix, {channels} channels x 2^{int(np.log2(n))} {np.dtype(dtype).name}, "
            f"nperseg {nperseg}, every worker")
    return dict(name=name, peer=f"ShortTimeFFT + batched matmul ({how}; "
                f"{t_threads:.3f} s on numpy's threads, {t_one:.3f} s on one)",
                ours=t_ours, ours_one=None, peer_time=peer, error=max(err, err_peer))


def workers_sweep(channels, n, nperseg, repeats, rng):
    """csd_matrix on 1, 2, 4 and every worker, run in turn so that the load falls on all."""
    x = rng.standard_normal((channels, n))
    counts = sorted({1, 2, 4, len(os.sched_getaffinity(0))})
    times = {w: [] for w in counts}
    for _ in range(repeats):
        for w in counts:
            t0 = time.perf_counter()
            avgspec.csd_matrix(x, nperseg=nperseg, workers=w)
            times[w].append(time.perf_counter() - t0)
    best_times = {w: min(t) for w, t in times.items()}
    # slower: more than NOISE beyond the best time of any smaller count of workers
    slower = any(best_times[w] > (1 + NOISE) * min(best_times[v] for v in counts if v < w)
                 for w in counts[1:])
    return dict(channels=channels, n=n, nperseg=nperseg, times=best_times, slower=slower)


def write_sweeps(sweeps):
    counts = sorted(sweeps[0]["times"])
    lines = ["", f"csd_matrix on more workers (best of the runs, in turn; 'slower' means more "
             f"than {NOISE:.0%} beyond the time on fewer workers):", "",
             "| channels | samples | nperseg | " + " | ".join(f"{w} workers" for w in counts)
             + " | speed-up on all | slower with more? |",
             "|---|---|---|" + "---|" * len(counts) + "---|---|"]
    for s in sweeps:
        t = s["times"]
        lines.append(f"| {s['channels']} | 2^{int(np.log2(s['n']))} | {s['nperseg']} | "
                     + " | ".join(f"{t[w] * 1e3:.1f} ms" for w in counts)
                     + f" | {t[counts[0]] / t[counts[-1]]:.2f}x | {'yes' if s['slower'] else 'no'} |")
    return lines


def write(rows, args, path, sweeps=()):
    load = os.getloadavg()
    lines = [
        "# csd_matrix, transfer and gaps against scipy.signal",
        "",
        f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; {platform.processor() or platform.machine()}, "
        f"{os.cpu_count()} cores, load average at the end {load[0]:.2f} (the machine is shared); "
        f"numpy {np.__version__}, scipy {scipy.__version__}; nperseg {NPERSEG}, hop 512, "
        f"workers={args.workers} unless said.",
        "",
        "| case | peer | avgspec | avgspec, 1 worker | peer | ratio | largest deviation |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        one = "" if r["ours_one"] is None else f"{r['ours_one']:.3f} s"
        if r.get("slower"):
            ratio = f"{r['ours'] / r['peer_time']:.2f}x the time"
        else:
            ratio = f"{r['peer_time'] / r['ours']:.1f}x faster"
        lines.append(f"| {r['name']} | {r['peer']} | {r['ours']:.3f} s | {one} | "
                     f"{r['peer_time']:.3f} s | {ratio} | {r['error']:.1e} |")
    if sweeps:
        lines += write_sweeps(sweeps)
    text = "\n".join(lines) + "\n"
    print(text)
    if path:
        with open(path + ".tmp", "w") as f:
            f.write(text)
        os.replace(path + ".tmp", path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--workers", type=int, default=8)
    ap.add_argument("--quick", action="store_true", help="smaller signals, one repeat")
    ap.add_argument("--out", default="bench/multichannel_results.md")
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    shrink = 4 if args.quick else 1
    repeats = 1 if args.quick else 5
    rows = [matrix_case(16, (1 << 20) // shrink, 16, args.workers, repeats, rng),
            matrix_case(64, (1 << 18) // shrink, 32, args.workers, repeats, rng)]
    rows += transfer_case((1 << 22) // shrink, args.workers, repeats, rng)
    rows += gaps_case((1 << 22) // shrink, args.workers, repeats, rng)
    rows.append(matrix_gaps_case(16, (1 << 20) // shrink, args.workers, repeats, rng))
    for nperseg in (NPERSEG, 4096):
        for channels, n in ((16, 1 << 20), (64, 1 << 18), (128, 1 << 17)):
            rows.append(peer_case(channels, n // shrink, nperseg, np.float64, min(repeats, 3), rng))
    for channels, n in ((16, 1 << 20), (128, 1 << 17)):
        rows.append(peer_case(channels, n // shrink, NPERSEG, np.float32, min(repeats, 3), rng))
    sweeps = [workers_sweep(channels, n // shrink, nperseg, repeats, rng)
              for channels, n, nperseg in ((2, 1 << 14, 1024), (2, 1 << 22, 1024),
                                           (4, 1 << 14, 1024), (4, 1 << 20, 1024),
                                           (4, 1 << 20, 4096), (16, 1 << 14, 1024),
                                           (16, 1 << 20, 1024), (16, 1 << 20, 4096),
                                           (128, 1 << 14, 1024), (128, 1 << 17, 1024))]
    write(rows, args, args.out, sweeps)


if __name__ == "__main__":
    main()
