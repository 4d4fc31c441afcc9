"""Both extension modules plan under the one planner mutex of the process: FFTW's planner is
one per process, so a module that planned under a mutex of its own could run it on two threads
at once."""

import ctypes
import threading
from pathlib import Path

import numpy as np

import avgspec
from avgspec import _kernels, cwelcher

PLANNER = Path(avgspec.__file__).with_name("libavgspec_planner.so")
MUTEX_SYMBOL = "_ZN13engine_detail13planner_mutexEv"  # engine_detail::planner_mutex()


def test_both_modules_load_one_planner_library():
    assert cwelcher and _kernels
    mapped = {line.split()[-1] for line in Path("/proc/self/maps").read_text().splitlines()
              if "libavgspec_planner" in line}
    assert len(mapped) == 1


def test_planning_in_either_module_waits_for_the_planner_mutex():
    lib = ctypes.CDLL(str(PLANNER))
    get = getattr(lib, MUTEX_SYMBOL)
    get.restype = ctypes.c_void_p
    mutex = get()  # std::mutex holds its pthread_mutex_t at its start
    libc = ctypes.CDLL(None)
    done = {}
    w = cwelcher.CWelcher(Nft=4093, window="box")
    samples = np.ones(4093)

    def estimator():  # its first cross plans, without the interpreter lock
        w.cross(samples, samples)
        done["cwelcher"] = True

    def kernel():
        x = np.ones((1, 7919))  # a length no other test plans: the kernels keep their plans
        out = np.zeros((1, 7919 // 2 + 1))
        _kernels.psd_sum(x, np.ones(7919), 1, 7919, 0, False, 1, out)
        done["kernels"] = True

    assert libc.pthread_mutex_lock(ctypes.c_void_p(mutex)) == 0
    threads = [threading.Thread(target=f) for f in (estimator, kernel)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(0.5)
        waiting = not done  # neither could plan while the mutex was held
    finally:
        libc.pthread_mutex_unlock(ctypes.c_void_p(mutex))
    for t in threads:
        t.join(60)
    assert waiting and done == {"cwelcher": True, "kernels": True}
