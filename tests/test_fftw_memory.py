"""FFTW aborts the process when one of its own allocations fails while it plans or executes.
Under address-space limits the estimators refuse such lengths with MemoryError first.

Every length from 2^20 to 2^31 - 1 of the sweep (powers of two, odd and prime lengths, which
FFTW transforms by Rader's algorithm with buffers of its own) is built and, where it fits,
computed once, each in a subprocess under RLIMIT_AS; none may end by a signal. Address-space
limits and sanitizers do not mix: the test's name keeps it out of the ASan run.
"""

import concurrent.futures
import subprocess
import sys
import textwrap

import pytest

pytestmark = [pytest.mark.memory_sweep,
              pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")]

CHILD = textwrap.dedent("""
    import resource, sys
    import numpy as np
    import avgspec.cwelcher as cw

    nft, headroom, name, threads = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    with open("/proc/self/status") as status:
        used = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (used + headroom, used + headroom))
    cls = getattr(cw, name)
    try:
        e = cls(Nft=nft, window="box", threads=threads)
    except MemoryError:
        print("MemoryError in construction")
        sys.exit()
    try:
        x = np.ones(nft, np.float32 if cls is cw.CWelcher32 else np.float64)
    except MemoryError:
        print("constructed")
        sys.exit()
    try:
        p = e.psd(x)
        print("computed" if abs(p[0] / nft - 1) < 1e-3 else f"wrong {p[0]}")
    except MemoryError:
        print("MemoryError in psd")
""")

GiB = 1 << 30
LENGTHS = [2**20, 2**22, 16777213, 2**24, 2**25, 3 * 2**25, 67108859, 2**26, 2**27 - 1, 2**27,
           2**28, 2**29, 2**30, 2**31 - 1]
ESTIMATORS = [("CWelcher", 1), ("CWelcher", 15), ("CWelcher32", 1)]
HEADROOMS = [GiB // 2, 3 * GiB // 2, 5 * GiB // 2]


def run_child(nft, headroom, name, threads):
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, str(nft), str(headroom), name,
                               str(threads)], capture_output=True, text=True, timeout=600)
    except subprocess.TimeoutExpired:
        return "timeout"
    if done.returncode < 0:
        return f"signal {-done.returncode}: {done.stderr.strip()[-120:]}"
    if done.returncode:
        return f"exit {done.returncode}: {done.stderr.strip()[-200:]}"
    return done.stdout.strip()


@pytest.mark.parametrize("headroom", HEADROOMS, ids=lambda h: f"{h / GiB:g}GiB")
def test_out_of_memory_sweep_never_aborts(headroom):
    cases = [(nft, name, threads) for name, threads in ESTIMATORS for nft in LENGTHS]
    # three at a time: each is bounded by its own limit
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        outcomes = list(pool.map(lambda c: run_child(c[0], headroom, c[1], c[2]), cases))
    table = [f"{name} threads={threads} Nft={nft}: {out}"
             for (nft, name, threads), out in zip(cases, outcomes)]
    print("\n".join(table))
    allowed = {"computed", "constructed", "MemoryError in construction", "MemoryError in psd"}
    assert all(out in allowed for out in outcomes), "\n".join(table)
