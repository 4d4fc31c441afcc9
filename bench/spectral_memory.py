"""Extra memory of one avgspec.welch call (and scipy's, for comparison), from peak RSS.

    python bench/spectral_memory.py [--samples N] [--nperseg M]

Each measurement runs in a fresh process: the input is made and a short call on the same
settings plans the transforms first; the figure is the rise of the peak resident set size
during the call (Linux: VmHWM, reset through /proc/self/clear_refs just before it), which includes the C++ buffers that tracemalloc does not see,
less the output. "cold" leaves the short call out, so that planning and the first
allocations of the kernels count too.
"""

import argparse
import subprocess
import sys

CHILD = """
import numpy as np
import {module} as m
n, nperseg, dtype = {n}, {nperseg}, np.{dtype}
x = np.random.default_rng(0).standard_normal(n).astype(dtype)
kw = {kw}
if {warm}:
    m.welch(x[:4 * nperseg], nperseg=nperseg, **kw)
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak resident set size starts again from the current one
before = status("VmRSS")
f, p = m.welch(x, nperseg=nperseg, **kw)
print(status("VmHWM") - before - p.nbytes - f.nbytes)
"""


def extra_bytes(module, n, nperseg, dtype, warm, workers):
    kw = {} if workers is None else {"workers": workers}
    code = CHILD.format(module=module, n=n, nperseg=nperseg, dtype=dtype, warm=warm, kw=kw)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return int(out.stdout.split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=1 << 25)
    parser.add_argument("--nperseg", type=int, default=4096)
    args = parser.parse_args()
    print(f"{args.samples} samples, nperseg {args.nperseg}: extra memory beyond the output")
    print("(cold: the first call of the process, transforms planned inside it)")
    for dtype in ("float64", "float32"):
        for module, workers in (("avgspec", 1), ("avgspec", 4), ("scipy.signal", None)):
            for warm in (True, False):
                extra = extra_bytes(module, args.samples, args.nperseg, dtype, warm, workers)
                label = module + ("" if workers is None else f" workers={workers}")
                print(f"{label:20} {dtype:8} {'warm' if warm else 'cold':5} "
                      f"{extra / 2**20:10.2f} MiB")


if __name__ == "__main__":
    main()
