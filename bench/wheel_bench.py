"""Two binary wheels side by side: their sizes, and csd_matrix's speed in each, in one run.

    python bench/wheel_bench.py BEFORE.whl AFTER.whl [--repeat 5] [--out bench/wheel_results.md]

Each wheel is installed into a fresh venv of its own (under build/bench-wheel/), with what it
requires from the package index; the sizes are the wheel's file and what installing it added
beside numpy and scipy (avgspec, its bundled libraries, and any package it requires that numpy
and scipy do not). csd_matrix (float64, nperseg 1024, 2^20 samples a channel) is timed in each
venv in turn, one child process a turn, so that a shared machine's load falls on both; each
turn's best call counts and the best turn is reported, with after/before as a ratio.
"""

import argparse
import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

CHANNELS = (16, 64)
SAMPLES = 1 << 20
NPERSEG = 1024
WORKERS = (1, 4)

CHILD = """
import json, sys, time
import numpy as np
import avgspec
channels, samples, nperseg, workers, calls = map(int, sys.argv[1:6])
x = np.random.default_rng(5).standard_normal((channels, samples))
times = []
for _ in range(calls):
    t0 = time.perf_counter()
    avgspec.csd_matrix(x, nperseg=nperseg, workers=workers)
    times.append(time.perf_counter() - t0)
print(json.dumps(min(times)))
"""

SIZE = """
import json, os, sys, importlib.metadata as m
def size(dist):
    files = [f for f in (dist.files or []) if not str(f).endswith(".pyc")]
    return sum(os.path.getsize(f.locate()) for f in files if os.path.isfile(f.locate()))
base = {"numpy", "scipy"}
for d in ("numpy", "scipy"):
    base |= {r.split(";")[0].split(">")[0].split("=")[0].split("<")[0].strip().lower()
             for r in (m.requires(d) or []) if "extra ==" not in r}
own = {"avgspec": size(m.distribution("avgspec"))}
for r in m.requires("avgspec") or []:
    if "extra ==" in r:
        continue
    name = r.split(";")[0].split(">")[0].split("=")[0].split("<")[0].strip().lower()
    if name not in base and name not in ("tqdm", "platformdirs"):
        own[name] = size(m.distribution(name))
print(json.dumps(own))
"""


def venv_for(wheel, where):
    where.mkdir(parents=True, exist_ok=True)
    py = where / "bin" / "python"
    if not py.exists():
        subprocess.run([sys.executable, "-m", "venv", str(where)], check=True)
    subprocess.run([str(py), "-m", "pip", "install", "-q", "--disable-pip-version-check",
                    "--force-reinstall", "--no-deps", str(wheel)], check=True)
    subprocess.run([str(py), "-m", "pip", "install", "-q", "--disable-pip-version-check", str(wheel)],
                   check=True)
    return py


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("before", type=Path)
    parser.add_argument("after", type=Path)
    parser.add_argument("--repeat", type=int, default=5, help="turns per venv and case")
    parser.add_argument("--calls", type=int, default=2, help="calls per turn")
    parser.add_argument("--out", type=Path, default=Path("bench/wheel_results.md"))
    parser.add_argument("--venvs", type=Path, default=Path("build/bench-wheel"))
    args = parser.parse_args()

    sides = {"before": args.before, "after": args.after}
    pys = {name: venv_for(wheel, args.venvs / name) for name, wheel in sides.items()}
    sizes = {name: json.loads(subprocess.run([str(py), "-c", SIZE], check=True, capture_output=True,
                                             text=True).stdout) for name, py in pys.items()}

    best = {}
    for channels in CHANNELS:
        for workers in WORKERS:
            case = (channels, workers)
            for _ in range(args.repeat):
                for name, py in pys.items():
                    out = subprocess.run([str(py), "-c", CHILD, str(channels), str(SAMPLES), str(NPERSEG),
                                          str(workers), str(args.calls)], check=True, capture_output=True,
                                         text=True, env=dict(os.environ, OPENBLAS_NUM_THREADS="1")).stdout
                    t = json.loads(out)
                    best[name, case] = min(best.get((name, case), t), t)
            print(f"{channels} channels, {workers} workers: before {best['before', case]:.3f} s, "
                  f"after {best['after', case]:.3f} s", flush=True)

    mb = 1e6
    lines = [
        "# The binary wheel: size and csd_matrix speed, before and after",
        "",
        f"Machine: {platform.machine()}, {os.cpu_count()} logical cores, Python {platform.python_version()}; "
        f"written by `bench/wheel_bench.py` on {time.strftime('%Y-%m-%d')}.",
        f"before: `{args.before.name}`; after: `{args.after.name}`.",
        "",
        "| | before | after |",
        "| --- | ---: | ---: |",
        f"| wheel file | {args.before.stat().st_size / mb:.1f} MB | {args.after.stat().st_size / mb:.1f} MB |",
    ]
    for name in sorted(set(sizes["before"]) | set(sizes["after"])):
        cells = [f"{sizes[s][name] / mb:.1f} MB" if name in sizes[s] else "-" for s in ("before", "after")]
        lines.append(f"| installed: {name} | {cells[0]} | {cells[1]} |")
    total = {s: sum(sizes[s].values()) / mb for s in sizes}
    lines.append(f"| installed beside numpy and scipy | {total['before']:.1f} MB | {total['after']:.1f} MB |")
    lines += [
        "",
        f"csd_matrix, float64, 2^20 samples a channel, nperseg {NPERSEG}: best of {args.repeat} turns "
        f"of {args.calls} calls, the two venvs in turn.",
        "",
        "| channels | workers | before (s) | after (s) | after / before |",
        "| ---: | ---: | ---: | ---: | ---: |",
    ]
    for channels in CHANNELS:
        for workers in WORKERS:
            b, a = best["before", (channels, workers)], best["after", (channels, workers)]
            lines.append(f"| {channels} | {workers} | {b:.3f} | {a:.3f} | {a / b:.2f} |")
    args.out.write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
