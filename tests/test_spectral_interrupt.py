"""Ctrl-C during a long welch call: KeyboardInterrupt within half a second, no thread left."""

import subprocess
import sys
import textwrap
import time

import pytest

CHILD = textwrap.dedent("""
    import os, sys, time
    import numpy as np
    import avgspec

    def tasks():
        return len(os.listdir("/proc/self/task"))

    # 64 MiB of samples; a hop of one sample makes the call take many seconds
    x = np.random.default_rng(0).standard_normal(1 << 24).astype(np.float32)
    avgspec.welch(x[:10_000], nperseg=256, noverlap=255, workers=2)
    before = tasks()
    print("calling", flush=True)
    try:
        avgspec.welch(x, nperseg=256, noverlap=255, workers=2)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), before, tasks(), flush=True)
""")


@pytest.mark.interrupt
def test_ctrl_c_interrupts_a_long_welch():
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "calling"
        time.sleep(0.5)  # well inside the call
        sent = time.monotonic()
        child.send_signal(subprocess.signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    words = out.split()
    assert words and words[0] == "interrupted", out + err
    assert float(words[1]) - sent < 0.5
    assert words[2] == words[3], "threads left running after the interrupt"
    assert child.returncode == 0, err
