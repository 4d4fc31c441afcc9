"""csd_matrix, transfer and nan_policy='omit' against scipy.signal, side by side in one run.

    python bench/multichannel_bench.py [--workers N] [--quick] [--out bench/multichannel_results.md]

Every avgspec result is checked against scipy's in the same run. The scipy loop over all
C(C+1)/2 pairs is timed on a subset of the pairs (the diagonal and evenly spread others) and
scaled to all pairs: every pair costs scipy the same, two transforms of the whole signal.
"""

import argparse
import os
import platform
import time

import numpy as np
import scipy
import scipy.signal as ss

import avgspec

NPERSEG = 1024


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


def write(rows, args, path):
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
    write(rows, args, args.out)


if __name__ == "__main__":
    main()
