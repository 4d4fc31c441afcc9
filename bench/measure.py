"""One measurement, in a process of its own: python measure.py '<json spec>'.

Prints one JSON line (times, peak extra resident memory) and saves the method's spectra,
brought to avgspec's scaling, for the parent to check against the other methods.
"""

import gc
import json
import re
import sys
import time

import numpy as np

import peers
import workloads

SMALL_REPEAT_SECONDS = 0.05
MAX_REPEATS = 50


def _status_kb(field):
    with open("/proc/self/status") as f:
        return int(re.search(field + r":\s+(\d+) kB", f.read()).group(1))


def _reset_peak():
    """Set the peak resident size (VmHWM) back to the current one; False where refused."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _per_call_times(call, x, y, repeats, inner):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(inner):
            call(x, y)
        times.append((time.perf_counter() - t0) / inner)
    return times


def _segment_fit(call, wl, dtype):
    """Time per call against the number of cache-hot segments: intercept and slope."""
    x, y = workloads.signals(wl.Nft + 31 * wl.Nstep, dtype)
    ks = np.array([1, 2, 4, 8, 16, 32])
    t = []
    for k in ks:
        n = wl.Nft + (k - 1) * wl.Nstep
        xs, ys = x[:n], y[:n]
        inner = max(1, int(SMALL_REPEAT_SECONDS / _one_call(call, xs, ys)))
        t.append(min(_per_call_times(call, xs, ys, 7, inner)))
    slope, intercept = np.polyfit(ks, np.array(t), 1)
    return {"segments": ks.tolist(), "times": t, "per_segment": slope, "per_call": intercept}


def _nbytes(raw):
    """Bytes of what a call returns: an array, or a tuple of them."""
    if isinstance(raw, (tuple, list)):
        return sum(_nbytes(r) for r in raw)
    return int(np.asarray(raw).nbytes)


def _one_call(call, x, y):
    t0 = time.perf_counter()
    call(x, y)
    return max(time.perf_counter() - t0, 1e-7)


def main():
    spec = json.loads(sys.argv[1])
    wl = workloads.BY_KEY[spec["workload"]]
    method = peers.by_key(spec["all_threads"])[spec["method"]]
    dtype = spec["dtype"]

    if spec.get("inputs"):
        x, y = workloads.load_signals(spec["inputs"], dtype, wl.channels)
    else:
        x, y = (s.reshape(wl.channels, -1) if wl.channels > 1 else s
                for s in workloads.signals(wl.total, dtype))
    if not method.two_inputs:
        del y
        y = None
    input_bytes = x.nbytes + (y.nbytes if y is not None else 0)
    call, convert = method.prepare(wl, dtype, spec["threads"])

    # The first call is the measured one, cold: scratch space that a warm-up call would leave
    # in the heap for reuse, and the first touch of an estimator's own buffers, are counted.
    gc.collect()
    base_kb = _status_kb("VmRSS")
    exact = _reset_peak()
    if not exact:
        base_kb = _status_kb("VmHWM")
    t0 = time.perf_counter()
    raw = call(x, y)
    first = time.perf_counter() - t0
    peak_kb = _status_kb("VmHWM")

    if wl.small:
        inner = max(1, int(SMALL_REPEAT_SECONDS / _one_call(call, x, y)))
    else:
        # short calls get more repeats, so that a burst of load elsewhere moves the median less
        inner = 1
    repeats = spec["repeats"] if wl.small else \
        min(MAX_REPEATS, max(spec["repeats"], int(spec["min_seconds"] / first)))
    times = _per_call_times(call, x, y, repeats, inner)

    result = {k: np.asarray(v) for k, v in convert(raw, x, y).items()}
    np.savez(spec["out"], **result)
    report = {
        "times": times, "inner": inner, "first": first,
        "base_kb": base_kb, "peak_kb": peak_kb, "exact_peak": exact,
        "extra_bytes": max(0, peak_kb - base_kb) * 1024, "input_bytes": input_bytes,
        "output_bytes": _nbytes(raw),
    }
    if spec.get("fit"):
        report["fit"] = _segment_fit(call, wl, dtype)
    print(json.dumps(report))


if __name__ == "__main__":
    main()
