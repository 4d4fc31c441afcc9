"""The benchmark's report: results.md (tables, goals, machine) and results.png (bars).

The estimator's own workloads and the drop-in functions' get sections of their own; the plot
shows the former.
"""

import ctypes
import ctypes.util
import datetime
import os
import platform
import subprocess
from pathlib import Path

import numpy as np

import workloads

MiB = 2.0 ** 20
ORDER = ["avgspec-psd", "scipy-welch", "mlab-psd", "pyfftw-loop", "avgspec-cross", "scipy-csd"]
LABEL = {"avgspec-psd": "avgspec psd", "avgspec-cross": "avgspec cross",
         "scipy-welch": "scipy.signal.welch", "scipy-csd": "scipy.signal.csd",
         "mlab-psd": "matplotlib.mlab.psd", "pyfftw-loop": "pyFFTW loop"}
BASE = {"psd": "avgspec-psd", "cross": "avgspec-cross"}
OP = {"avgspec-psd": "psd", "scipy-welch": "psd", "mlab-psd": "psd", "pyfftw-loop": "psd",
      "avgspec-cross": "cross", "scipy-csd": "cross"}


# ---- machine and versions -----------------------------------------------------------------

def _fftw_version():
    name = ctypes.util.find_library("fftw3")
    if not name:
        return None
    try:
        return (ctypes.c_char * 64).in_dll(ctypes.CDLL(name), "fftw_version").value.decode()
    except (OSError, ValueError):
        return None


def _cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def _mem_total():
    try:
        with open("/proc/meminfo") as f:
            return int(f.readline().split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        return None


def _git_commit():
    try:
        return subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, cwd=Path(__file__).parent, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None


def machine(versions):
    import numpy
    v = dict(versions)
    v["numpy"] = numpy.__version__
    v["python"] = platform.python_version()
    v["FFTW"] = _fftw_version()
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "cpu": _cpu_model(), "cores": os.cpu_count(), "memory": _mem_total(),
        "system": f"{platform.system()} {platform.release()}", "versions": v,
        "commit": _git_commit(),
    }


# ---- figures from the rows ----------------------------------------------------------------

class Table:
    def __init__(self, rows):
        self.rows = rows
        self.index = {(r["workload"], r["method"], r["dtype"], r["threads"]): r for r in rows}

    def get(self, wl, method, dtype="float64", threads=1):
        return self.index.get((wl, method, dtype, threads))

    def base(self, r):
        return self.get(r["workload"], BASE[OP[r["method"]]], r["dtype"], 1)

    def ratio(self, r):
        """The row's median time over avgspec single-threaded's, same operation and dtype."""
        b = self.base(r)
        return r["median"] / b["median"] if b else None

    def speedup(self, wl, peer, dtype="float64", threads=1, stat="median"):
        """How many times faster avgspec (`threads`) is than `peer`, by medians or minima."""
        p = self.get(wl, peer, dtype)
        a = self.get(wl, BASE[OP[peer]], dtype, threads)
        return p[stat] / a[stat] if p and a else None


def _fmt_time(t, small):
    return f"{t * 1e6:.1f} µs" if small else f"{t * 1e3:.1f} ms"


def _fmt_ratio(x):
    return "–" if x is None else f"{x:.2f}×"


def _fmt_mem(b):
    if b < MiB:
        return f"{b / 1024:.0f} KiB"
    return f"{b / MiB:.2f} MiB" if b < 100 * MiB else f"{b / MiB:.0f} MiB"


def _sorted(rows):
    return sorted(rows, key=lambda r: (ORDER.index(r["method"]), r["dtype"] != "float64",
                                       r["threads"]))


def _threads_label(r, meta):
    t = r["threads"]
    if t == 1:
        return f"1 (CPU {r['pinned'][0]})" if r.get("pinned") else "1"
    if t == meta["all_threads"] and t > 2:
        return f"{t} (all cores)"
    return f"{t} (CPUs {r['pinned'][0]})" if r.get("pinned") else str(t)


# ---- goals --------------------------------------------------------------------------------

def goals(tab, meta, engine_overhead):
    main, big = meta["main_key"], meta["large_nft_key"]
    wl_main, wl_big = workloads.BY_KEY[main], workloads.BY_KEY[big]
    out = []

    def add(text, value, target, met, shown):
        out.append((text, shown, target, "–" if met is None else ("yes" if met else "**no**")))

    def at_least(text, value, goal, by_min=None):
        """Judged by the ratio of medians; the ratio of minima is shown beside it."""
        shown = "–" if value is None else _fmt_ratio(value)
        if value is not None and by_min is not None:
            shown += f" ({_fmt_ratio(by_min)})"
        add(text, value, f"≥ {goal}×", None if value is None else value >= goal, shown)

    def faster(wl, peer, goal, text):
        at_least(text, tab.speedup(wl, peer), goal, tab.speedup(wl, peer, stat="min"))

    m = f"{wl_main.label}, float64, 1 thread"
    faster(main, "scipy-welch", 7, f"psd vs scipy.signal.welch ({m})")
    faster(main, "scipy-csd", 8, f"cross vs scipy.signal.csd ({m})")
    b = f"{wl_big.label}, float64, 1 thread"
    faster(big, "scipy-welch", 3.5, f"psd vs scipy.signal.welch ({b})")
    faster(big, "scipy-csd", 3.5, f"cross vs scipy.signal.csd ({b})")
    faster(main, "pyfftw-loop", 1.3, f"psd vs a plain pyFFTW loop ({m})")
    for op in ("psd", "cross"):
        one, two = tab.get(main, BASE[op]), tab.get(main, BASE[op], threads=2)
        at_least(f"{op}: 2 threads vs 1 ({wl_main.label}, float64, 2 pinned cores)",
                 one["median"] / two["median"] if one and two else None, 1.85,
                 one["min"] / two["min"] if one and two else None)
    extra = [r for r in tab.rows if r["method"].startswith("avgspec")
             and workloads.BY_KEY[r["workload"]].Nft == 4096]
    if extra:
        worst = max(extra, key=lambda r: r["extra_bytes"])
        add(f"largest extra memory of avgspec at Nft 4096 (all workloads, dtypes, threads; "
            f"{worst['method'][8:]} {worst['dtype']}, {worst['threads']} threads)",
            worst["extra_bytes"], "≤ 3 MiB", worst["extra_bytes"] <= 3 * MiB,
            _fmt_mem(worst["extra_bytes"]))
    for op in ("psd", "cross"):
        r64, r32 = tab.get(main, BASE[op]), tab.get(main, BASE[op], "float32")
        if r64 and r32:
            t = r32["median"] / r64["median"]
            add(f"{op}: float32 time / float64 time ({wl_main.label}, 1 thread)", t, "≤ 1",
                t <= 1.0, f"{t:.2f}")
            mem = (r32["input_bytes"] + r32["extra_bytes"]) / (r64["input_bytes"] +
                                                               r64["extra_bytes"])
            add(f"{op}: float32 memory / float64 memory (input + extra)", mem, "≈ 0.5",
                mem <= 0.51, f"{mem:.3f}")
    if engine_overhead is not None:
        add("per-call overhead of psd on one segment of 1024 samples", engine_overhead[0],
            "< 5 µs", engine_overhead[0] < 5e-6,
            f"{engine_overhead[0] * 1e6:.2f} µs ({engine_overhead[1]})")
    return out


def overhead(tab, engine):
    """psd's per-call overhead at Nft 1024: call time less the engine's time for the segment."""
    small = [w for w in workloads.BY_KEY.values() if w.small]
    r = next((tab.get(w.key, "avgspec-psd") for w in small if tab.get(w.key, "avgspec-psd")),
             None)
    if r is None:
        return None, []
    notes = [f"avgspec psd on exactly 1024 samples (Nft 1024): {r['min'] * 1e6:.2f} µs per "
             f"call (minimum), {r['median'] * 1e6:.2f} µs (median)"]
    result = None
    fit = r.get("fit")
    if fit:
        notes.append(f"a line fitted to the call time over 1 to {fit['segments'][-1]} "
                     f"cache-hot segments rises {fit['per_segment'] * 1e6:.2f} µs per segment")
        result = (r["min"] - fit["per_segment"], "call time less the fitted per-segment time")
    seg = _engine_segment_time(engine)
    if seg is not None:
        name, t = seg
        notes.append(f"engine's own time for that segment (Google Benchmark `{name}`, "
                     f"minimum over repetitions): {t * 1e6:.2f} µs")
        result = (r["min"] - t, "call time less the engine's own time")
    return result, notes


def _engine_segment_time(engine):
    """The engine benchmark's psd of one 1024-sample segment (double), in seconds."""
    if not engine:
        return None
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    name = "psd_one_segment<double>/1024"
    times = [b["real_time"] * unit[b.get("time_unit", "ns")] for b in engine.get("benchmarks", [])
             if b.get("run_name", b.get("name")) == name and b.get("run_type") != "aggregate"]
    return (name, min(times)) if times else None


# ---- results.md ---------------------------------------------------------------------------

# Sections written by hand from the other benchmarks (bench/speed_bench.py), kept from the file
# being replaced.
KEPT_SECTION = "## The kernels, second round"


def kept_sections(md_path):
    try:
        text = Path(md_path).read_text()
    except OSError:
        return []
    at = text.find(KEPT_SECTION)
    return [] if at < 0 else ["", text[at:].rstrip("\n"), ""]

def _is_dropin(r):
    return workloads.BY_KEY[r["workload"]].op is not None


def _run_text(run):
    return (f"measured {run['date']} at commit {run['commit'] or '?'}, load average "
            f"{run['load_start'][0]:.2f} at the start and {run['load_end'][0]:.2f} at the end, "
            f"other processes {run['others_cores']:.2f} cores on average")


def write(rows, meta, engine, md_path, png_path):
    dropin_rows = [r for r in rows if _is_dropin(r)]
    rows = [r for r in rows if not _is_dropin(r)]
    tab = Table(rows)
    ovh, ovh_notes = overhead(tab, engine)
    gl = goals(tab, meta, ovh)
    lines = []
    w = lines.append
    v = meta["versions"]
    mem = f", {meta['memory'] / 2**30:.0f} GiB" if meta["memory"] else ""
    w("# avgspec benchmark: against scipy.signal, matplotlib.mlab and pyFFTW")
    w("")
    w(f"Measured {meta['date']} on {meta['cpu']}, {meta['cores']} cores{mem}, "
      f"{meta['system']}; avgspec at commit {meta['commit'] or '?'}"
      + (" (**quick smoke run**: small workloads, not for quoting)" if meta["mode"] == "quick"
         else "") + ".")
    w("")
    w("Versions: " + ", ".join(f"{k} {v[k]}" for k in
                               ("python", "avgspec", "numpy", "scipy", "matplotlib", "pyfftw",
                                "FFTW") if v.get(k)) + ".")
    w("")
    w(f"Machine load: load average {meta['load_start'][0]:.2f} at the start and "
      f"{meta['load_end'][0]:.2f} at the end (1 minute); other processes used "
      f"{meta['others_cores']:.2f} cores on average during the {meta['wall']:.0f} s run. "
      "Single-threaded runs are pinned to one CPU and two-threaded ones to two, the least busy "
      "over a second before each workload (the *threads* column names them); all-core runs "
      "are not pinned.")
    w("")
    if meta.get("only"):
        w(f"This run measured only the cases matching `--only {meta['only']}`.")
        w("")
    earlier = {}
    for r in rows + dropin_rows:
        if r.get("run") and r["run"].get("started") != meta.get("started"):
            earlier.setdefault(_run_text(r["run"]), []).append(r["workload"])
    for text, keys in earlier.items():
        w("Carried over from an earlier run (" + text + "): the rows of "
          + "; ".join(workloads.BY_KEY[k].label for k in dict.fromkeys(keys)) + ".")
        w("")
    w("Method: each measurement runs in a fresh process that builds the input, sets up the "
      "estimator (or plan, or window) untimed, makes a first call with the peak resident "
      "size reset just before it (`/proc/self/clear_refs`), then at least "
      f"{meta['repeats']} timed calls, more for short calls (up to 50, about "
      f"{meta['min_seconds']:g} s in all; the one-segment case: each timed repeat averages "
      "many calls). *Extra memory* is the first call's peak resident size above the size "
      "before it: the first touch of an estimator's buffers and every scratch array count, "
      "and *× input* divides it by the bytes of the input arrays (both for cross spectra). "
      "*÷ avgspec 1 thread* is the row's median time over that of avgspec's single-threaded "
      "call of the same operation and dtype: above 1 the method is slower than avgspec. "
      "scipy runs `welch`/`csd` with `nperseg=Nft`, `noverlap=Nft-Nstep`, `detrend=False`, "
      "the Hann window, `scaling=\"density\"`; mlab `psd` with `detrend=\"none\"` and the same "
      "window; the pyFFTW loop is a Python loop over segments around one planned "
      "(FFTW_MEASURE) transform. Rate 1000, 50 % overlap throughout.")
    w("")
    w("Every result is checked: the peers' densities are brought to avgspec's scaling (times "
      "Nft·Σw²/(Σw)² per bin, times 2 more on the Nyquist bin of an even Nft, and the "
      "conjugate of scipy's cross spectrum) and compared bin by bin with avgspec's "
      "single-threaded float64 result; the *check* column gives the largest deviation "
      "relative to the bin's size (for Pxy: to √(Pxx·Pyy)), tolerance "
      + ", ".join(f"{k} {t:g}" for k, t in meta["tolerance"].items()) + ".")
    w("")
    if meta["failures"]:
        w("**Mismatches (the run failed):**")
        w("")
        for f in meta["failures"]:
            w(f"- {f}")
        w("")
    if meta["left_out"]:
        w("Left out (did not import): " + ", ".join(meta["left_out"]) + ".")
        w("")
    w("## Goals")
    w("")
    w("Speed ratios are of medians (of minima in parentheses); a goal is judged by the "
      "medians.")
    w("")
    w("| goal | measured | target | met |")
    w("|---|---:|---:|:---:|")
    for text, shown, target, met in gl:
        w(f"| {text} | {shown} | {target} | {met} |")
    w("")
    if ovh_notes:
        w("Per-call overhead: " + "; ".join(ovh_notes) + ".")
        w("")
    w("![avgspec benchmark](results.png)")
    w("")
    w("## All measurements")
    for wl in [workloads.BY_KEY[k] for k in dict.fromkeys(r["workload"] for r in rows)]:
        sel = _sorted([r for r in rows if r["workload"] == wl.key])
        w("")
        w(f"### {wl.label} ({wl.Navg} segments)")
        w("")
        w("| method | dtype | threads | min | median | ÷ avgspec 1 thread | extra memory "
          "| × input | check |")
        w("|---|---|---|---:|---:|---:|---:|---:|---:|")
        for r in sel:
            dev = "reference" if r["deviation"] is None else f"{r['deviation']:.1e}"
            w(f"| {LABEL[r['method']]} | {r['dtype']} | {_threads_label(r, meta)} | "
              f"{_fmt_time(r['min'], wl.small)} | {_fmt_time(r['median'], wl.small)} | "
              f"{_fmt_ratio(tab.ratio(r))} | {_fmt_mem(r['extra_bytes'])} | "
              f"{r['extra_bytes'] / r['input_bytes']:.3g} | {dev} |")
    w("")
    if dropin_rows:
        lines += dropin_section(Table(dropin_rows), meta)
    lines += kept_sections(md_path)
    Path(md_path).write_text("\n".join(lines))
    plot(tab, meta, png_path)


# ---- the drop-in functions ----------------------------------------------------------------

def _dropin_threads_label(r, meta):
    if not r["method"].startswith("avgspec."):
        return f"(1 thread, CPU {r['pinned'][0]})" if r.get("pinned") else "(1 thread)"
    if r["threads"] == 1:
        return f"1 (CPU {r['pinned'][0]})" if r.get("pinned") else "1"
    return f"-1 ({r['threads']} cores)"


def _peer_of(r):
    return "scipy.signal." + r["method"].split(".")[-1]


def _avgspec_of(r):
    return "avgspec." + r["method"].split(".")[-1]


def dropin_goals(tab, meta):
    total = meta["dropin_total"]
    n = total.bit_length() - 1
    out = []

    def row(text, shown, target, met):
        out.append((text, shown, target, "–" if met is None else ("yes" if met else "**no**")))

    def ratio(num, den):
        if not (num and den):
            return None, None
        return num["median"] / den["median"], num["min"] / den["min"]

    def at_least(text, pair, goal):
        med, mn = pair
        shown = "–" if med is None else f"{_fmt_ratio(med)} ({_fmt_ratio(mn)})"
        row(text, shown, f"≥ {goal}×", None if med is None else med >= goal)

    for op, goal_by_nperseg, channels in (("welch", {4096: 7, 256: 8}, 1),
                                          ("csd", {4096: 7, 256: 7}, 1),
                                          ("coherence", {4096: 12, 256: 12}, 1),
                                          ("welch", {4096: 7, 256: 7}, 16)):
        for nperseg, goal in goal_by_nperseg.items():
            key = workloads.dropin_key(op, total, nperseg, channels)
            wl = workloads.BY_KEY[key]
            what = (f"{channels} channels × 2^{(wl.N).bit_length() - 1}, axis=-1"
                    if channels > 1 else f"2^{n} samples")
            at_least(f"avgspec.{op} vs scipy.signal.{op} ({what}, nperseg {nperseg}, float64, "
                     "1 worker)",
                     ratio(tab.get(key, f"scipy.signal.{op}"), tab.get(key, f"avgspec.{op}")),
                     goal)
    key = workloads.dropin_key("welch", total, 4096)
    one = tab.get(key, "avgspec.welch")
    many = next((r for r in tab.rows if r["workload"] == key and r["method"] == "avgspec.welch"
                 and r["dtype"] == "float64" and r["threads"] > 1), None)
    cores = f"{many['threads']} cores" if many else "all cores"
    at_least(f"avgspec.welch workers=-1 vs workers=1 (2^{n} samples, nperseg 4096, float64, "
             f"{cores})", ratio(one, many), 5)

    mine = [r for r in tab.rows if r["method"].startswith("avgspec.")
            and workloads.BY_KEY[r["workload"]].Nft == 4096]
    if mine:
        worst = max(mine, key=lambda r: r["extra_bytes"] - r["output_bytes"])
        over = worst["extra_bytes"] - worst["output_bytes"]
        wl = workloads.BY_KEY[worst["workload"]]
        row(f"largest extra memory of a drop-in call at nperseg 4096, beyond its output (every "
            f"function, dtype and workers; worst: {wl.label}, {worst['dtype']}, "
            f"workers {_dropin_threads_label(worst, meta)})",
            f"{_fmt_mem(max(0, over))} ({_fmt_mem(worst['extra_bytes'])} in all, output "
            f"{_fmt_mem(worst['output_bytes'])})", "≤ 3 MiB", over <= 3 * MiB)
    peers_mem = [r for r in tab.rows if r["method"].startswith("scipy.")
                 and workloads.BY_KEY[r["workload"]].Nft == 4096 and r["dtype"] == "float64"]
    if peers_mem:
        lo = min(r["extra_bytes"] / r["input_bytes"] for r in peers_mem)
        hi = max(r["extra_bytes"] / r["input_bytes"] for r in peers_mem)
        row("scipy's extra memory at nperseg 4096, float64 (for comparison), × input",
            f"{lo:.2g} to {hi:.2g}", "–", None)
    for dtype, tol in meta["dropin_tolerance"].items():
        devs = [r["deviation"] for r in tab.rows if r["method"].startswith("avgspec.")
                and r["dtype"] == dtype and r["deviation"] is not None]
        if devs:
            worst = max(devs)
            row(f"largest deviation from scipy, {dtype}, relative to the result's largest value",
                f"{worst:.1e}", f"≤ {tol:g}", worst <= tol)
    return out


def dropin_section(tab, meta):
    lines = []
    w = lines.append
    w("## The drop-in functions against scipy.signal")
    w("")
    w("`avgspec.welch`, `avgspec.csd` and `avgspec.coherence` against the scipy.signal "
      "functions of the same name, in the same run, on the same float64 samples (float32: the "
      "same rounded), both called as `f(x[, y], fs=1000, nperseg=…, axis=-1)` and so on "
      "scipy's defaults otherwise: the Hann window, `detrend=\"constant\"`, `noverlap = "
      "nperseg // 2`, `scaling=\"density\"`, `average=\"mean\"`; avgspec with `workers=1` or "
      "`workers=-1`. The multichannel case is one (16, N) C-contiguous array. Before the "
      "measured first call, each process makes one untimed call on 64 samples with nperseg 16, "
      "so that the first call's memory is its own and not that of importing modules; it "
      "still plans its own transform. Timing and memory as above; *output* is the bytes of "
      "the returned arrays (frequencies included), and the memory goal is the extra memory "
      "less the output. *scipy ÷ this* divides scipy's time by the row's (medians, and "
      "minima in parentheses). Every avgspec result is checked against scipy's on the same "
      "input and dtype: the *check* column is the largest absolute deviation over every "
      "returned array (frequencies too) divided by the largest absolute value of scipy's "
      "array, tolerance " + ", ".join(f"{k} {t:g}" for k, t in
                                     meta["dropin_tolerance"].items()) + ".")
    w("")
    w("### Goals")
    w("")
    w("Speed ratios are of medians (of minima in parentheses); a goal is judged by the "
      "medians.")
    w("")
    w("| goal | measured | target | met |")
    w("|---|---:|---:|:---:|")
    for text, shown, target, met in dropin_goals(tab, meta):
        w(f"| {text} | {shown} | {target} | {met} |")
    w("")
    w("### All drop-in measurements")
    for wl in [workloads.BY_KEY[k] for k in dict.fromkeys(r["workload"] for r in tab.rows)]:
        sel = sorted([r for r in tab.rows if r["workload"] == wl.key],
                     key=lambda r: (r["dtype"] != "float64", not r["method"].startswith("avgspec"),
                                    r["threads"]))
        w("")
        w(f"#### {wl.label} ({wl.Navg} segments per channel)")
        w("")
        w("| function | dtype | workers | min | median | scipy ÷ this | extra memory | × input "
          "| output | check |")
        w("|---|---|---|---:|---:|---:|---:|---:|---:|---:|")
        for r in sel:
            p = tab.get(r["workload"], _peer_of(r), r["dtype"])
            ratio = (f"{_fmt_ratio(p['median'] / r['median'])} "
                     f"({_fmt_ratio(p['min'] / r['min'])})") if p else "–"
            if r["method"].startswith("scipy."):
                dev = "reference"
            elif r["deviation"] is None:
                dev = "not checked"
            else:
                dev = f"{r['deviation']:.1e}"
            w(f"| {r['method']} | {r['dtype']} | {_dropin_threads_label(r, meta)} | "
              f"{_fmt_time(r['min'], False)} | {_fmt_time(r['median'], False)} | {ratio} | "
              f"{_fmt_mem(r['extra_bytes'])} | {r['extra_bytes'] / r['input_bytes']:.3g} | "
              f"{_fmt_mem(r.get('output_bytes', 0))} | {dev} |")
    w("")
    return lines


# ---- results.png --------------------------------------------------------------------------

PEER_BARS = [("scipy-welch", "float64", "welch f64"), ("scipy-welch", "float32", "welch f32"),
             ("scipy-csd", "float64", "csd f64"), ("scipy-csd", "float32", "csd f32"),
             ("mlab-psd", "float64", "mlab f64"), ("pyfftw-loop", "float64", "pyFFTW f64"),
             ("pyfftw-loop", "float32", "pyFFTW f32")]


def _bar_labels(ax, bars, fmt, horizontal=False):
    for b in bars:
        val = b.get_width() if horizontal else b.get_height()
        if not np.isfinite(val) or val <= 0:
            continue
        if horizontal:
            ax.annotate(fmt(val), (val, b.get_y() + b.get_height() / 2), xytext=(3, 0),
                        textcoords="offset points", va="center", fontsize=7)
        else:
            ax.annotate(fmt(val), (b.get_x() + b.get_width() / 2, val), xytext=(0, 2),
                        textcoords="offset points", ha="center", fontsize=7, rotation=90)


def _empty(ax):
    ax.text(0.5, 0.5, "not measured in this run", ha="center", va="center",
            transform=ax.transAxes)
    ax.set_xticks([])
    ax.set_yticks([])


def plot(tab, meta, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    big = [k for k in dict.fromkeys(r["workload"] for r in tab.rows)
           if not workloads.BY_KEY[k].small]
    small = [k for k in dict.fromkeys(r["workload"] for r in tab.rows)
             if workloads.BY_KEY[k].small]
    fig, axes = plt.subplots(2, 2, figsize=(15, 10.5), gridspec_kw={"width_ratios": [1.5, 1]})
    title = f"avgspec vs peers — {meta['cpu']}, {meta['cores']} cores, {meta['date']}"
    if meta["mode"] == "quick":
        title += " (quick smoke run)"
    fig.suptitle(title + "\nmedian times; 1- and 2-thread runs pinned to idle cores",
                 fontsize=11)
    colors = plt.get_cmap("tab10").colors

    # (a) how many times faster avgspec single-threaded is than each peer
    ax = axes[0, 0]
    bars = [(m, d, lab) for m, d, lab in PEER_BARS if any(tab.get(k, m, d) for k in big)]
    width = 0.8 / max(1, len(bars))
    for i, (m, d, lab) in enumerate(bars):
        vals = [tab.speedup(k, m, d) or np.nan for k in big]
        xs = np.arange(len(big)) + (i - (len(bars) - 1) / 2) * width
        _bar_labels(ax, ax.bar(xs, vals, width, label=lab, color=colors[i]), "{:.1f}".format)
    ax.axhline(1.0, color="k", lw=0.8)
    ax.set_xticks(np.arange(len(big)), [workloads.BY_KEY[k].label for k in big], fontsize=9)
    ax.set_ylabel("peer time ÷ avgspec time (1 thread, same dtype)")
    ax.set_title("(a) avgspec single-threaded is N× faster than … (higher is better)")
    if bars:
        ax.legend(fontsize=8, ncol=4, loc="upper right")
    ax.set_ylim(0, ax.get_ylim()[1] * 1.15)

    # (b) thread scaling
    ax = axes[0, 1]
    series = [("avgspec-psd", 2, "psd, 2 threads"), ("avgspec-cross", 2, "cross, 2 threads"),
              ("avgspec-psd", meta["all_threads"], f"psd, {meta['all_threads']} threads"),
              ("avgspec-cross", meta["all_threads"], f"cross, {meta['all_threads']} threads")]
    series = [s for s in dict.fromkeys(series) if any(tab.get(k, s[0], "float64", s[1])
                                                      for k in big)]
    width = 0.8 / max(1, len(series))
    for i, (m, t, lab) in enumerate(series):
        vals = []
        for k in big:
            one, many = tab.get(k, m), tab.get(k, m, threads=t)
            vals.append(one["median"] / many["median"] if one and many else np.nan)
        xs = np.arange(len(big)) + (i - (len(series) - 1) / 2) * width
        _bar_labels(ax, ax.bar(xs, vals, width, label=lab, color=colors[i]), "{:.2f}".format)
    if series:
        ax.axhline(1.85, color="r", ls="--", lw=0.8, label="goal for 2 threads: 1.85")
    ax.set_xticks(np.arange(len(big)), [workloads.BY_KEY[k].label.replace(", ", "\n")
                                        for k in big], fontsize=8)
    ax.set_ylabel("speed-up over 1 thread (float64)")
    ax.set_title("(b) avgspec threads (higher is better)")
    if series:
        ax.legend(fontsize=8)
    ax.set_ylim(0, ax.get_ylim()[1] * 1.15)

    # (c) extra memory at the headline workload
    ax = axes[1, 0]
    main = meta["main_key"]
    sel = _sorted([r for r in tab.rows if r["workload"] == main])
    if not sel:
        _empty(ax)
    labels = [f"{LABEL[r['method']]} {r['dtype'][5:]}-bit, {r['threads']} thr" for r in sel]
    vals = [max(r["extra_bytes"], 4096) / r["input_bytes"] for r in sel]
    cols = [colors[0] if r["method"].startswith("avgspec") else colors[3] for r in sel]
    hb = ax.barh(np.arange(len(sel)), vals, color=cols)
    for b, r in zip(hb, sel):
        if not r["extra_bytes"]:
            b.set_alpha(0.25)
        text = (f"{r['extra_bytes'] / r['input_bytes']:.3g}× ({_fmt_mem(r['extra_bytes'])})"
                if r["extra_bytes"] else "none measured (< 4 KiB)")
        ax.annotate(text,
                    (b.get_width(), b.get_y() + b.get_height() / 2), xytext=(3, 0),
                    textcoords="offset points", va="center", fontsize=7)
    ax.set_yticks(np.arange(len(sel)), labels, fontsize=7)
    ax.invert_yaxis()
    if vals:
        ax.set_xscale("log")
        ax.set_xlim(min(vals) / 2, max(vals) * 30)
    ax.set_xlabel("peak extra resident memory of the call ÷ input size (log scale)")
    ax.set_title(f"(c) extra memory, {workloads.BY_KEY[main].label} (lower is better)")

    # (d) per-call time on one segment
    ax = axes[1, 1]
    sel = _sorted([r for r in tab.rows if r["workload"] in small and r["threads"] == 1])
    if not sel:
        _empty(ax)
    labels = [f"{LABEL[r['method']]} {r['dtype'][5:]}-bit" for r in sel]
    vals = [r["median"] * 1e6 for r in sel]
    cols = [colors[0] if r["method"].startswith("avgspec") else colors[3] for r in sel]
    hb = ax.barh(np.arange(len(sel)), vals, color=cols)
    _bar_labels(ax, hb, lambda v: f"{v:.1f} µs", horizontal=True)
    ax.set_yticks(np.arange(len(sel)), labels, fontsize=8)
    ax.invert_yaxis()
    if vals:
        ax.set_xscale("log")
        ax.set_xlim(min(vals) / 2, max(vals) * 6)
    ax.set_xlabel("median time per call, µs (log scale)")
    ax.set_title("(d) one segment, Nft 1024, 1 thread (lower is better)")

    fig.tight_layout(rect=(0, 0, 1, 0.96))
    fig.savefig(path, dpi=90)
    plt.close(fig)
