"""Speed of avgspec._kernels side by side with scipy, with measured plans, over threads.

Each part prints its figures as ratios, the load average beside them (the machine may be
shared; the figures are only as good as the load allows). Threads are pinned with
sched_setaffinity to distinct physical cores read from the CPU topology.

    python bench/speed_bench.py [--parts planning scipy threads small] [--repeat 3]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np
import scipy.signal

import avgspec
from avgspec import _kernels


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def paired(repeat, first, second):
    """`first` and `second` timed alternately: their best times and the median of the ratios
    first/second of each pair. On a machine whose speed drifts (a shared virtual machine), a
    pair sees the same conditions where two series timed one after the other need not."""
    a, b, ratios = [], [], []
    for _ in range(repeat):
        ta = best_of(1, first)
        tb = best_of(1, second)
        a.append(ta)
        b.append(tb)
        ratios.append(ta / tb)
    return min(a), min(b), float(np.median(ratios))


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def physical_cores():
    """One logical CPU per physical core, lowest first, CPU 0 last (it takes the interrupts)."""
    seen, cores = set(), []
    for cpu in sorted(os.sched_getaffinity(0)):
        path = f"/sys/devices/system/cpu/cpu{cpu}/topology/thread_siblings_list"
        try:
            with open(path) as f:
                siblings = f.read().strip()
        except OSError:
            siblings = str(cpu)
        if siblings not in seen:
            seen.add(siblings)
            cores.append(cpu)
    return sorted(cores, key=lambda c: (c == 0, c))


def pin(cores):
    """Every thread of this process onto `cores`: the kernels' kept threads were started under an
    earlier mask, and a thread keeps the mask it was started with."""
    for task in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(task), set(cores))
        except OSError:
            pass  # a thread that ended meanwhile


def signal(log2n, dtype=np.float64, count=1):
    rng = np.random.default_rng(0)
    return [rng.standard_normal(2**log2n).astype(dtype) for _ in range(count)]


def psd_call(x, nfft, workers, planning=0):
    window = scipy.signal.get_window("hann", nfft).astype(x.dtype)
    out = np.zeros((1, nfft // 2 + 1))
    return lambda: _kernels.psd_sum(x[np.newaxis], window, nfft // 2, nfft, 1, False, workers, out, planning=planning)


def cross_call(x, y, nfft, workers):
    window = scipy.signal.get_window("hann", nfft).astype(x.dtype)
    xy = np.zeros((1, nfft // 2 + 1), complex)
    xx, yy = np.zeros((1, nfft // 2 + 1)), np.zeros((1, nfft // 2 + 1))
    return lambda: _kernels.cross_sum(x[np.newaxis], y[np.newaxis], window, nfft // 2, nfft, 1, False, workers, xy,
                                      xx, yy)


PLANNING_RUN = """
    import json, time, numpy as np
    from avgspec import _kernels, planning
    x = np.random.default_rng(0).standard_normal(2**{log2n})
    w = np.hanning({nfft})
    res, codes, out = {{}}, {{}}, np.zeros((1, {nfft} // 2 + 1))
    for name in ("estimate", "measure"):
        t0 = time.perf_counter()
        with planning.planned(name) as code:   # one segment: the planning and one transform
            _kernels.psd_sum(x[np.newaxis, :{nfft}], w, {nfft} // 2, {nfft}, 1, False, 1, out, planning=code)
        res[name + "_plan"] = time.perf_counter() - t0
        codes[name] = code
    times = {{"estimate": [], "measure": []}}
    for _ in range({repeat}):   # in alternation, so that a slow spell falls on both
        for name in times:
            t0 = time.perf_counter()
            _kernels.psd_sum(x[np.newaxis], w, {nfft} // 2, {nfft}, 1, False, 1, out, planning=codes[name])
            times[name].append(time.perf_counter() - t0)
    for name, t in times.items():
        res[name] = min(t)
    res["ratio"] = float(np.median([e / m for e, m in zip(times["estimate"], times["measure"])]))
    res["measured"] = _kernels.measured_plans()
    print(json.dumps(res))
"""


def part_planning(args, cores):
    import json

    print(f"\n== planning='measure' against 'estimate', psd_sum on 2^24 samples, one thread ({load()})")
    with tempfile.TemporaryDirectory() as cache:
        env = dict(os.environ, AVGSPEC_CACHE_DIR=cache)
        for nfft_log2 in (18, 20):
            nfft = 2**nfft_log2
            code = textwrap.dedent(PLANNING_RUN.format(log2n=24, nfft=nfft, repeat=args.repeat))
            for run in ("first process", "second process, wisdom cached"):
                out = subprocess.run(["taskset", "-c", str(cores[0]), sys.executable, "-c", code], env=env,
                                     capture_output=True, text=True, check=True)
                r = json.loads(out.stdout)
                print(f"nfft 2^{nfft_log2} {run:31s}: estimate {r['estimate'] * 1e3:7.1f} ms "
                      f"(planned in {r['estimate_plan'] * 1e3:6.1f} ms) | measure {r['measure'] * 1e3:7.1f} ms "
                      f"(planned in {r['measure_plan'] * 1e3:8.1f} ms, plans measured {r['measured']}) | "
                      f"{r['ratio']:4.2f}x  [goal >= 1.6x] ({load()})")


def part_scipy(args, cores):
    pin({cores[0]})
    x, y = signal(26, count=2)
    print(f"\n== against scipy.signal on 2^26 float64 samples, one thread, Hann, half overlap ({load()})")
    peer, ours, ratio = paired(args.repeat, lambda: scipy.signal.welch(x, nperseg=4096), psd_call(x, 4096, 1))
    print(f"psd   nfft  4096: scipy.signal.welch {peer * 1e3:8.1f} ms | psd_sum {ours * 1e3:7.1f} ms | "
          f"{ratio:5.1f}x [goal >= 10x] ({load()})")
    for nfft, goal in ((4096, 8), (65536, 3.5)):
        peer, ours, ratio = paired(args.repeat, lambda: scipy.signal.csd(x, y, nperseg=nfft),
                                   cross_call(x, y, nfft, 1))
        print(f"cross nfft {nfft:5d}: scipy.signal.csd   {peer * 1e3:8.1f} ms | cross_sum {ours * 1e3:7.1f} ms | "
              f"{ratio:5.1f}x [goal >= {goal}x] ({load()})")
    pin(cores)


def part_threads(args, cores):
    x, y = signal(26, count=2)
    print(f"\n== threads on distinct physical cores, 2^26 float64 samples, nfft 4096 ({load()})")
    print(f"{'workers':>7s} {'psd ms':>8s} {'speed-up':>8s} {'cross ms':>9s} {'speed-up':>8s}  load")
    counts = args.workers or range(1, len(cores) + 1)
    one = {"psd": psd_call(x, 4096, 1), "cross": cross_call(x, y, 4096, 1)}
    for workers in counts:
        pin(cores[:workers])
        row = f"{workers:7d}"
        for name, call in (("psd", psd_call(x, 4096, workers)), ("cross", cross_call(x, y, 4096, workers))):
            # each time beside one of a single worker, on the same cores, just before it
            _, t, speedup = paired(args.repeat, one[name], call)
            row += f" {t * 1e3:8.1f} {speedup:8.2f}" + (" " if name == "psd" else "")
        print(f"{row}  {load()}")
    pin(cores)
    print("goals: 2 workers >= 1.85x, 8 workers >= 6.5x (speed-up: the median of a single worker's time over\n"
          "      this row's, timed in alternation)")


def part_small(args, cores):
    pin(cores[:2])
    print(f"\n== a call of one and of two segments, nfft 4096, mean of 2000 calls ({load()})")
    x = signal(13)[0]
    for segments, n in ((1, 4096), (2, 8192)):
        line = f"{segments} segment(s):"
        for workers in (1, 2):
            call = psd_call(x[:n].copy() if segments == 1 else x[: 4096 + 2048 * (segments - 1)].copy(), 4096, workers)
            call()
            t = best_of(3, lambda: [call() for _ in range(2000)]) / 2000
            line += f" workers={workers} {t * 1e6:6.1f} us"
        print(line)
    # avgspec.welch wakes a kept thread only for a share of at least a few segments' transforms
    for segments in (1, 2, 8, 32):
        line = f"avgspec.welch, {segments:2d} segment(s):"
        xs = x[: 4096 + 2048 * (segments - 1)].copy() if segments <= 3 else signal(12 + (segments - 1).bit_length())[0][: 4096 + 2048 * (segments - 1)]
        for workers in (1, 2):
            call = lambda: avgspec.welch(xs, nperseg=4096, workers=workers)
            call()
            t = best_of(3, lambda: [call() for _ in range(500)]) / 500
            line += f" workers={workers} {t * 1e6:7.1f} us"
        print(line)
    pin(cores)


PARTS = {"planning": part_planning, "scipy": part_scipy, "threads": part_threads, "small": part_small}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--parts", nargs="+", choices=PARTS, default=list(PARTS))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--workers", type=int, nargs="+", help="the thread counts of the table (default 1 to all)")
    args = parser.parse_args()
    cores = physical_cores()
    print(f"{len(cores)} physical cores: {cores}; {load()}")
    for part in args.parts:
        PARTS[part](args, cores)


if __name__ == "__main__":
    main()
