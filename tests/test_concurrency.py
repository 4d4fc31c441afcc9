"""Many Python threads at once on shared and separate estimators of both types.

Every result must equal, bit for bit, what the same configuration gives when called alone,
while other threads build estimators, make their first cross spectrum (which plans a second
transform with the interpreter lock released) and drop them. Waits are bounded: a deadlock
fails the test instead of hanging it.
"""

import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from avgspec.cwelcher import CWelcher, CWelcher32

pytestmark = pytest.mark.concurrency

CONFIGS = [
    (CWelcher, np.float64, dict(Nft=256)),
    (CWelcher, np.float64, dict(Nft=200, threads=3, window=("kaiser", 8.0), step=0.3)),
    (CWelcher32, np.float32, dict(Nft=256, threads=2)),
    (CWelcher32, np.float32, dict(Nft=129, window="box", step=1.0)),
]
WORKERS = 12
CHURNERS = 4  # 16 Python threads in all
CALLS = 30
DEADLINE = 300.0  # seconds for everything; only a hang comes near it


def signals():
    rng = np.random.default_rng(11)
    out = []
    for cls, real, kw in CONFIGS:
        n = 17 * kw["Nft"] + 5
        out.append((rng.standard_normal(n).astype(real), rng.standard_normal(n).astype(real)))
    return out


def sequential_references(sig):
    refs = []
    for (cls, _, kw), (x, y) in zip(CONFIGS, sig):
        est = cls(**kw)
        refs.append((est.psd(x), est.cross(x, y), est.Navg))
    return refs


def same(result, expected):
    if isinstance(expected, tuple):
        return all(np.array_equal(r, e) for r, e in zip(result, expected))
    return np.array_equal(result, expected)


def run_threads(targets):
    """Starts every target at once and waits at most DEADLINE; returns the threads still alive."""
    start = threading.Barrier(len(targets), timeout=DEADLINE)
    threads = [threading.Thread(target=lambda t=t: (start.wait(), t()), daemon=True)
               for t in targets]
    for t in threads:
        t.start()
    end = time.monotonic() + DEADLINE
    for t in threads:
        t.join(max(0.0, end - time.monotonic()))
    return [t.name for t in threads if t.is_alive()]


def test_mixed_calls_equal_sequential_results():
    sig = signals()
    refs = sequential_references(sig)
    shared = [cls(**kw) for cls, _, kw in CONFIGS]
    failures = []
    churn_stop = threading.Event()

    def worker(seed):
        rng = np.random.default_rng(seed)
        own = [cls(**kw) for cls, _, kw in CONFIGS]
        try:
            for _ in range(CALLS):
                k = int(rng.integers(len(CONFIGS)))
                x, y = sig[k]
                psd_ref, cross_ref, navg = refs[k]
                est = shared[k] if rng.random() < 0.5 else own[k]
                if rng.random() < 0.5:
                    result, expected = est.psd(x), psd_ref
                else:
                    result, expected = est.cross(x, y), cross_ref
                if not same(result, expected):
                    failures.append(f"worker {seed}: config {k} differs")
                if est is own[k] and est.Navg != navg:
                    failures.append(f"worker {seed}: Navg {est.Navg} != {navg}")
                shared[k].Navg  # read while others compute on it
        except Exception as e:  # noqa: BLE001 - reported below, with the thread it came from
            failures.append(f"worker {seed}: {type(e).__name__}: {e}")

    def churner(seed):
        rng = np.random.default_rng(100 + seed)
        try:
            while not churn_stop.is_set():
                k = int(rng.integers(len(CONFIGS)))
                cls, _, kw = CONFIGS[k]
                x, y = sig[k]
                est = cls(**kw)
                # The first cross plans the second transform without the interpreter lock.
                if not same(est.cross(x, y), refs[k][1]):
                    failures.append(f"churner {seed}: first cross of config {k} differs")
                del est
                for bad in (dict(Nft=-1), dict(Nft=64, threads=0), dict(Nft=64, window="nope")):
                    try:
                        cls(**bad)
                    except Exception:  # noqa: BLE001 - the refusal is the point
                        pass
                    else:
                        failures.append(f"churner {seed}: {bad} constructed")
        except Exception as e:  # noqa: BLE001
            failures.append(f"churner {seed}: {type(e).__name__}: {e}")

    workers_done = threading.Event()
    remaining = [WORKERS]
    lock = threading.Lock()

    def counted(seed):
        worker(seed)
        with lock:
            remaining[0] -= 1
            if remaining[0] == 0:
                workers_done.set()
                churn_stop.set()

    targets = [lambda s=s: counted(s) for s in range(WORKERS)]
    targets += [lambda s=s: churner(s) for s in range(CHURNERS)]
    alive = run_threads(targets)
    churn_stop.set()
    assert not alive, f"threads still running after {DEADLINE} s: {alive}"
    assert workers_done.is_set()
    assert not failures, "\n".join(failures[:20])


def test_properties_while_computing():
    """Reading every property of an estimator while other threads compute on it."""
    sig = signals()
    cls, real, kw = CONFIGS[1]
    est = cls(**kw)
    x, y = sig[1]
    psd_ref = est.psd(x)
    navg = est.Navg
    failures = []
    stop = threading.Event()

    def compute():
        try:
            for _ in range(CALLS):
                if not np.array_equal(est.psd(x), psd_ref):
                    failures.append("psd differs")
        except Exception as e:  # noqa: BLE001
            failures.append(f"{type(e).__name__}: {e}")
        finally:
            stop.set()

    def read():
        try:
            while not stop.is_set():
                assert est.Navg == navg
                assert (est.Nft, est.Nstep, est.Nout) == (200, 60, 101)
                assert est.f.shape == (101,)
        except Exception as e:  # noqa: BLE001
            failures.append(f"{type(e).__name__}: {e}")

    alive = run_threads([compute, compute, read, read])
    stop.set()
    assert not alive, f"threads still running after {DEADLINE} s: {alive}"
    assert not failures, "\n".join(failures[:20])


# A daemon thread that computes in a loop while the interpreter exits. The global whose
# finalizer sleeps holds the exit open, so the thread's call ends, and it asks for the lock
# back, while the interpreter is finalizing: the interpreter then ends the thread.
DAEMON = """
import threading, time, numpy as np
from avgspec.cwelcher import {cls}
est = {cls}(1024, threads={threads})
x = np.random.default_rng(0).standard_normal(2**20).astype(np.{real})
started = threading.Event()
def work():
    started.set()
    while True:
        est.{call}
threading.Thread(target=work, daemon=True).start()
started.wait()
time.sleep(0.05)
class HoldsExitOpen:
    def __del__(self, sleep=time.sleep):
        sleep(1.0)
holder = HoldsExitOpen()
"""
# A sanitizer's report on a thread other than the main one may lose the race with the
# process's normal exit, so the report itself fails the run, whatever the exit status.
REPORTS = ("runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
           "WARNING: ThreadSanitizer")


@pytest.mark.parametrize("cls, real, threads, call", [
    ("CWelcher", "float64", 1, "psd(x)"),
    ("CWelcher32", "float32", 3, "cross(x, x)"),
])
def test_exit_while_a_daemon_thread_computes(cls, real, threads, call, tmp_path):
    code = DAEMON.format(cls=cls, real=real, threads=threads, call=call)
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                          text=True, timeout=DEADLINE)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert not any(r in proc.stderr for r in REPORTS), proc.stderr[-3000:]
