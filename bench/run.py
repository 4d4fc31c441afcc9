"""avgspec against scipy.signal, matplotlib.mlab and a plain pyFFTW loop, side by side.

    python bench/run.py [--quick] [--engine-bench PATH] [--cpus A,B]

Run it as a script (not with -m from the repository root), so that the installed avgspec is
imported, not the source tree. Each measurement runs in a fresh process; single-threaded
ones are pinned to the idlest CPU, two-threaded ones to the two idlest. Every method's
spectra are checked against avgspec's single-threaded float64 result (or scipy's where
avgspec is left out); the drop-in functions (avgspec.welch, csd, coherence) against scipy's
function of the same name on the same input; a mismatch makes the run fail. Writes
results.md, results.png and results.json (the raw figures) beside this file. A run limited
with --only keeps the other cases' rows of the previous results.json in the report.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import peers  # noqa: E402
import report  # noqa: E402
import workloads  # noqa: E402

TOLERANCE = {"float64": 1e-9, "float32": 1e-4}
# the drop-in functions: largest deviation from scipy relative to the result's largest value
DROPIN_TOLERANCE = {"float64": 1e-12, "float32": 1e-5}


# ---- cases --------------------------------------------------------------------------------

def cases(wls, methods, skip_missing):
    out = []
    for wl in wls:
        for m in methods:
            if m.key in skip_missing or not m.applies_to(wl):
                continue
            for dtype in m.dtypes:
                for threads in m.threads:
                    out.append({"workload": wl.key, "method": m.key, "dtype": dtype,
                                "threads": threads})
    return out


def case_id(c):
    return f"{c['workload']}/{c['method']}/{c['dtype']}/t{c['threads']}"


def pin_prefix(threads, cpus):
    if not shutil.which("taskset") or threads > len(cpus):
        return []
    return ["taskset", "-c", ",".join(str(c) for c in cpus[:threads])]


def run_case(c, args, tmp, all_threads, inputs, cpus):
    spec = dict(c, repeats=args.repeats, min_seconds=args.min_seconds, all_threads=all_threads,
                inputs=inputs, out=str(Path(tmp) / (case_id(c).replace("/", "_") + ".npz")))
    spec["fit"] = c["method"] == "avgspec-psd" and c["threads"] == 1 and \
        workloads.BY_KEY[c["workload"]].small
    cmd = pin_prefix(c["threads"], cpus) + [sys.executable, str(HERE / "measure.py"),
                                            json.dumps(spec)]
    proc = subprocess.run(cmd, capture_output=True, text=True, cwd=HERE)
    if proc.returncode != 0:
        raise RuntimeError(f"{case_id(c)} failed:\n{proc.stderr}")
    res = json.loads(proc.stdout.strip().splitlines()[-1])
    res.update(c)
    res["min"], res["median"] = float(np.min(res["times"])), float(np.median(res["times"]))
    res["pinned"] = pin_prefix(c["threads"], cpus)[2:3]
    with np.load(spec["out"]) as z:
        res["spectra"] = {k: z[k] for k in z.files}
    return res


# ---- the check ----------------------------------------------------------------------------

def references(rows):
    """Per workload, the float64 spectra the others are held against."""
    refs = {}
    order = [("avgspec-psd", "Pxx"), ("avgspec-cross", "Pyy"), ("avgspec-cross", "Pxy"),
             ("scipy-welch", "Pxx"), ("scipy-csd", "Pyy"), ("scipy-csd", "Pxy")]
    for method, q in order:
        for r in rows:
            if (r["method"] == method and r["dtype"] == "float64" and r["threads"] == 1
                    and q in r["spectra"]):
                refs.setdefault(r["workload"], {}).setdefault(q, (method, r["spectra"][q]))
    return refs


def deviation(q, a, ref):
    """Largest error of `a`, per bin relative to the reference's size there."""
    r = ref[q][1]
    if q == "Pxy" and "Pxx" in ref and "Pyy" in ref:
        scale = np.sqrt(ref["Pxx"][1] * ref["Pyy"][1])
    else:
        scale = np.abs(r)
    scale = scale + 0.01 * np.mean(scale)
    if a.shape != r.shape:
        return float("inf")
    return float(np.max(np.abs(a.astype(r.dtype) - r) / scale))


def is_dropin(r):
    return workloads.BY_KEY[r["workload"]].op is not None


def check(rows):
    """The estimator's own workloads: every method against the reference of `references`."""
    rows = [r for r in rows if not is_dropin(r)]
    refs = references(rows)
    failures = []
    for r in rows:
        ref = refs.get(r["workload"], {})
        devs = {}
        is_ref = r["dtype"] == "float64" and r["threads"] == 1
        for q, a in r["spectra"].items():
            if q in ref and not (is_ref and ref[q][0] == r["method"]):
                devs[q] = deviation(q, a, ref)
        r["deviation"] = max(devs.values()) if devs else None
        r["checked_against"] = sorted({ref[q][0] for q in devs})
        if not all(np.all(np.isfinite(a)) for a in r["spectra"].values()):
            r["deviation"] = float("inf")
        if r["deviation"] is not None and not r["deviation"] <= TOLERANCE[r["dtype"]]:
            failures.append(f"{case_id(r)}: deviation {r['deviation']:.3g} from "
                            f"{', '.join(r['checked_against'])} (tolerance "
                            f"{TOLERANCE[r['dtype']]:g})")
    return failures


def check_dropin(rows):
    """Each avgspec drop-in result against scipy's on the same input and dtype: the largest
    deviation relative to the largest value of scipy's result, per returned array."""
    rows = [r for r in rows if is_dropin(r)]
    ref = {(r["workload"], r["dtype"]): r for r in rows if r["method"].startswith("scipy.")}
    failures = []
    for r in rows:
        if not r["method"].startswith("avgspec."):
            r["deviation"], r["checked_against"] = None, []
            continue
        s = ref.get((r["workload"], r["dtype"]))
        if s is None:
            # scipy filtered out of this run: nothing to hold the result against
            r["deviation"], r["checked_against"] = None, []
            continue
        devs = []
        for q, a in r["spectra"].items():
            b = s["spectra"].get(q)
            if b is None or a.shape != b.shape or a.dtype != b.dtype:
                devs.append(float("inf"))
                continue
            big = np.max(np.abs(b)) if b.size else 0.0
            err = np.max(np.abs(a.astype(np.complex128) - b)) if a.size else 0.0
            devs.append(float(err / big) if big > 0 else float(err))
        r["deviation"] = max(devs) if devs else float("inf")
        r["checked_against"] = [s["method"]]
        if not r["deviation"] <= DROPIN_TOLERANCE[r["dtype"]]:
            failures.append(f"{case_id(r)}: deviation {r['deviation']:.3g} from {s['method']} "
                            f"(tolerance {DROPIN_TOLERANCE[r['dtype']]:g})")
    return failures


RUN_FIELDS = ("started", "date", "commit", "load_start", "load_end", "others_cores", "wall")


def carried_rows(path, measured, mode):
    """The rows of the previous run at `path` (same mode) that this run did not measure
    again, each with the circumstances of the run that measured it, and their mismatches."""
    try:
        saved = json.loads(Path(path).read_text())
    except (OSError, ValueError):
        return [], []
    meta = saved.get("meta", {})
    if meta.get("mode") != mode:
        return [], []
    rows = [r for r in saved["rows"] if case_id(r) not in measured]
    for r in rows:
        r.setdefault("run", {k: meta.get(k) for k in RUN_FIELDS})
    ids = {case_id(r) for r in rows}
    return rows, [f for f in meta.get("failures", []) if f.split(":")[0] in ids]


def self_check():
    """The peers' scaling against a few lines of numpy, before anything is timed."""
    rng = np.random.default_rng(7)
    for Nft in (16, 15):
        Nstep = Nft // 2
        x = rng.standard_normal(10 * Nft)
        y = 0.5 * x + rng.standard_normal(10 * Nft)
        w = peers.window(Nft)
        wn = w / np.mean(w)
        Navg = (len(x) - Nft) // Nstep + 1
        idx = np.arange(Navg)[:, None] * Nstep + np.arange(Nft)
        X, Y = np.fft.rfft(x[idx] * wn), np.fft.rfft(y[idx] * wn)
        s = 2.0 / (Navg * Nft * workloads.RATE)
        Pxx = np.sum(np.abs(X) ** 2, axis=0) * s
        Pxy = np.sum(X * np.conj(Y), axis=0) * s
        Pxx[0] *= 0.5
        Pxy[0] *= 0.5
        wl = workloads.Workload("self-check", len(x), Nft, Nstep / Nft)
        got = {}
        for prep in (peers.prepare_welch, peers.prepare_csd, peers.prepare_mlab):
            call, convert = prep(wl, "float64", 1)
            got.update(convert(call(x, y), x, y))
        ok = np.allclose(got["Pxx"], Pxx, rtol=1e-12) and np.allclose(got["Pxy"], Pxy,
                                                                      rtol=1e-12, atol=1e-15)
        if not ok:
            raise SystemExit(f"peer scaling differs from the numpy oracle at Nft {Nft}")


# ---- machine ------------------------------------------------------------------------------

def cpu_jiffies():
    with open("/proc/stat") as f:
        v = [int(t) for t in f.readline().split()[1:]]
    idle = v[3] + v[4]
    return sum(v[:8]) - idle, sum(v[:8])


def idlest_cpus(allowed, n=2, seconds=1.0):
    """The `n` CPUs that were the least busy over a short sample, for pinning."""
    def sample():
        busy = {}
        with open("/proc/stat") as f:
            for line in f:
                name, *v = line.split()
                if name.startswith("cpu") and name != "cpu":
                    v = [int(t) for t in v[:8]]
                    busy[int(name[3:])] = (sum(v) - v[3] - v[4], sum(v))
        return busy
    a = sample()
    time.sleep(seconds)
    b = sample()
    frac = {c: (b[c][0] - a[c][0]) / max(1, b[c][1] - a[c][1]) for c in allowed if c in a}
    # near-ties go to the lowest numbers but CPU 0, which takes most interrupts
    return sorted(sorted(frac, key=lambda c: (round(frac[c], 2), c == 0, c))[:n])


def engine_bench(path, tmp, cpus):
    """The engine's own time for one segment of 1024 samples, from its Google Benchmark."""
    if not path:
        return None
    out = Path(tmp) / "engine.json"
    cmd = [path, "--benchmark_filter=^psd_one_segment", "--benchmark_format=json",
           f"--benchmark_out={out}", "--benchmark_out_format=json",
           "--benchmark_repetitions=5"]
    cmd = pin_prefix(1, cpus) + cmd
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        print(f"engine benchmark failed, left out:\n{proc.stderr}", file=sys.stderr)
        return None
    return json.loads(out.read_text())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="small workloads, 3 repeats")
    ap.add_argument("--repeats", type=int, default=None, help="timed calls per measurement")
    ap.add_argument("--min-seconds", type=float, default=None,
                    help="repeat short calls until about this much time is measured")
    ap.add_argument("--cpus", default=None,
                    help="two CPUs to pin 1- and 2-thread runs to (default: the two idlest)")
    ap.add_argument("--engine-bench", default=None,
                    help="the engine's Google Benchmark program, for the per-call overhead")
    ap.add_argument("--peers-only", action="store_true",
                    help="leave avgspec out (to try the harness without the extension)")
    ap.add_argument("--only", default=None, help="measure only cases whose id contains this")
    ap.add_argument("--out-dir", default=str(HERE))
    ap.add_argument("--report-from", default=None, metavar="JSON",
                    help="only write the report again from a run's results.json")
    args = ap.parse_args()
    if args.report_from:
        saved = json.loads(Path(args.report_from).read_text())
        out_dir = Path(args.out_dir)
        out_dir.mkdir(parents=True, exist_ok=True)
        report.write(saved["rows"], saved["meta"], saved["engine"], out_dir / "results.md",
                     out_dir / "results.png")
        return
    mode = "quick" if args.quick else "full"
    if args.repeats is None:
        args.repeats = 3 if args.quick else 5
    if args.min_seconds is None:
        args.min_seconds = 0.3 if args.quick else 1.0
    allowed = sorted(os.sched_getaffinity(0))
    # without --cpus, the two idlest CPUs are chosen anew for each workload
    args.cpus = [int(c) for c in args.cpus.split(",")] if args.cpus else None
    all_threads = len(allowed)

    methods = peers.methods(all_threads)
    versions = {m.module: m.version() for m in methods}
    missing = {m.key for m in methods if not m.available()}
    if args.peers_only:
        missing |= {m.key for m in methods if m.module == "avgspec"}
    elif versions["avgspec"] is None:
        raise SystemExit("avgspec does not import here: install it first (or --peers-only)")
    for m in sorted(missing):
        print(f"left out: {m}")
    self_check()

    wls = workloads.QUICK if args.quick else workloads.FULL
    todo = [c for c in cases(wls, methods, missing) if not args.only or args.only in case_id(c)]
    load_start = os.getloadavg()
    busy0, total0 = cpu_jiffies()
    t_start = time.time()
    rows = []
    with tempfile.TemporaryDirectory(prefix="avgspec-bench-") as tmp:
        inputs, cpus, used = {}, {}, set()
        for i, c in enumerate(todo, 1):
            wl = workloads.BY_KEY[c["workload"]]
            if wl.total not in inputs:
                inputs[wl.total] = workloads.save_signals(wl.total, tmp)
            if wl.key not in cpus:
                cpus[wl.key] = args.cpus or idlest_cpus(allowed)
                used.update(cpus[wl.key])
            r = run_case(c, args, tmp, all_threads, inputs[wl.total], cpus[wl.key])
            rows.append(r)
            print(f"[{i}/{len(todo)}] {case_id(c):45s} median {r['median'] * 1e3:10.3f} ms  "
                  f"extra {r['extra_bytes'] / 2**20:8.2f} MiB", flush=True)
        engine = engine_bench(args.engine_bench, tmp, args.cpus or idlest_cpus(allowed))
    wall = time.time() - t_start
    busy1, total1 = cpu_jiffies()
    ours = os.times()
    own_cpu = ours.children_user + ours.children_system + ours.user + ours.system
    tick = os.sysconf("SC_CLK_TCK")
    others = max(0.0, ((busy1 - busy0) / tick - own_cpu) / wall)
    failures = check(rows) + check_dropin(rows)
    out_dir = Path(args.out_dir)
    carried, carried_failures = [], []
    if args.only:
        carried, carried_failures = carried_rows(out_dir / "results.json",
                                                 {case_id(r) for r in rows}, mode)

    meta = report.machine(versions)
    meta.update(mode=mode, repeats=args.repeats, min_seconds=args.min_seconds, cpus=sorted(used),
                all_threads=all_threads,
                load_start=load_start, load_end=os.getloadavg(), others_cores=others,
                started=t_start, wall=wall, main_key=workloads.MAIN_KEY[mode],
                large_nft_key=workloads.LARGE_NFT_KEY[mode], tolerance=TOLERANCE,
                dropin_total=workloads.DROPIN_TOTAL[mode], dropin_tolerance=DROPIN_TOLERANCE,
                failures=failures + carried_failures, left_out=sorted(missing),
                only=args.only)
    for r in rows:
        r["run"] = {k: meta.get(k) for k in RUN_FIELDS}
    order = {w.key: i for i, w in enumerate(wls)}
    rows = sorted(carried + rows, key=lambda r: order.get(r["workload"], len(order)))
    out_dir.mkdir(parents=True, exist_ok=True)
    report.write(rows, meta, engine, out_dir / "results.md", out_dir / "results.png")
    plain = [{k: v for k, v in r.items() if k != "spectra"} for r in rows]
    (out_dir / "results.json").write_text(
        json.dumps({"rows": plain, "meta": meta, "engine": engine}, indent=1))
    print(f"wrote results.md, results.png and results.json to {out_dir} in {wall:.0f} s")
    if failures:
        print("results differ:\n  " + "\n  ".join(failures), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
