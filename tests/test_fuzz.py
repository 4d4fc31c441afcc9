"""Adversarial calls at the boundary, each group in its own interpreter.

A crash, a hang or a sanitizer report in the child fails the test with the case that was
running, read from the child's log.
"""

import subprocess
import sys
from pathlib import Path

import pytest

FUZZ = Path(__file__).with_name("fuzz_boundary.py")
TIMEOUT = 600  # seconds; generous for sanitized builds on two cores
SANITIZER_REPORTS = ("runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                     "WARNING: ThreadSanitizer")


def last_case(log):
    lines = [ln for ln in log.read_text().splitlines() if ln.startswith("CASE ")] if log.exists() else []
    return lines[-1] if lines else "(before the first case)"


@pytest.mark.parametrize("group", [
    "constructor", "methods", "properties", "globals", "random",
    # Samples at an odd address (a file's bytes, mapped): a load of a misaligned double is
    # undefined behaviour that only the undefined-behaviour sanitizer sees on x86.
    "unaligned",
    # Buffers from any exporter, with raw format strings, item sizes, strides and sub-offsets.
    "formats",
    # Formats nested far deeper than any real struct: refused, never a stack overflow.
    "deep-formats",
])
def test_boundary_fuzz(group, tmp_path):
    log = tmp_path / "fuzz.log"
    cmd = [sys.executable, str(FUZZ), group, "--log", str(log)]
    try:
        proc = subprocess.run(cmd, cwd=tmp_path, capture_output=True, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        pytest.fail(f"no answer within {TIMEOUT} s; running: {last_case(log)}")
    report = f"exit {proc.returncode}; last case: {last_case(log)}\n{proc.stdout[-4000:]}\n{proc.stderr[-6000:]}"
    assert proc.returncode == 0, report
    assert "DONE" in log.read_text(), report
    # A report from one of the engine's threads may lose the race with a normal exit.
    assert not any(r in proc.stderr for r in SANITIZER_REPORTS), report
