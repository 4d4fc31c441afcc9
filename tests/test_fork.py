"""fork() while other threads compute or plan: the child never blocks on a lock that a thread
which does not exist there held. Each scenario runs in a subprocess of its own, and every
child has a deadline after which it is killed and the test fails."""

import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.fork

COMMON = textwrap.dedent("""
    import os, signal, sys, threading, time
    import numpy as np
    import avgspec.cwelcher as cw

    rng = np.random.default_rng(5)
    x = rng.standard_normal(1 << 21)
    short = x[:1 << 13].copy()
    # busy: a long psd keeps its object's lock, without the interpreter lock, most of the time
    shared = cw.CWelcher(Nft=1024, threads=2)
    expected = shared.psd(short)
    stop = threading.Event()

    def compute():
        while not stop.is_set():
            shared.psd(x)

    def plan():
        # a first cross plans the second transforms of all workers under the planner mutex,
        # without the interpreter lock; a prime length makes the planning long, and one
        # segment keeps the computing short
        y = np.ones((1 << 18) - 5)
        while not stop.is_set():
            cw.CWelcher(Nft=len(y), window="box", threads=8).cross(y, y)

    def child_work():
        navg = shared.Navg
        ok = np.array_equal(shared.psd(short), expected) and shared.Navg == 15
        z = np.ones(4096)
        fresh = cw.CWelcher(Nft=1000, threads=2)
        pxx, pyy, pxy = fresh.cross(z, z)
        return ok and np.array_equal(pxx, pyy) and navg >= 0

    for target in (compute, plan):
        threading.Thread(target=target, daemon=True).start()
    time.sleep(0.2)
""")

FORKS = COMMON + textwrap.dedent("""
    failures = []
    for attempt in range(int(sys.argv[1])):
        time.sleep(0.01 * (attempt % 7))
        pid = os.fork()
        if pid == 0:
            try:
                os._exit(0 if child_work() else 3)
            except BaseException:
                os._exit(2)
        deadline = time.monotonic() + 20
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                status = "hung"
                break
            time.sleep(0.005)
        if status != 0:
            failures.append((attempt, status))
            break
    stop.set()
    print(failures)
""")

POOL = COMMON + textwrap.dedent("""
    import multiprocessing

    def task(i):
        return child_work()

    ctx = multiprocessing.get_context("fork")
    results = []
    for _ in range(int(sys.argv[1])):
        with ctx.Pool(3) as pool:
            results += pool.map_async(task, range(6)).get(timeout=60)
    stop.set()
    print([] if all(results) else results)
""")


@pytest.mark.skipif(not hasattr(__import__("os"), "fork"), reason="needs fork()")
@pytest.mark.parametrize("script, rounds", [(FORKS, 40), (POOL, 4)], ids=["os.fork", "multiprocessing"])
def test_children_forked_while_threads_compute_and_plan(script, rounds):
    result = subprocess.run([sys.executable, "-c", script, str(rounds)], capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip() == "[]", result.stdout
