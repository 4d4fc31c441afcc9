"""scipy's own tests of periodogram, welch, csd and coherence, run against avgspec's.

The installed scipy's test module is copied into a temporary directory with its imports of the
four functions rebound to avgspec, and its four classes run there in a fresh interpreter.
"""

import re
import subprocess
import sys
from pathlib import Path

import pytest
import scipy
import scipy.signal.tests

CLASSES = ("TestPeriodogram", "TestWelch", "TestCSD", "TestCoherence")
NAMES = ("periodogram", "welch", "csd", "coherence")


def _rebound_copy(tmp_path):
    source = Path(scipy.signal.tests.__file__).with_name("test_spectral.py").read_text()
    # `signal.csd(...)` and the names imported from scipy.signal both reach avgspec
    rebound = ("\nimport avgspec as _avgspec\n"
               + "".join(f"{n} = _avgspec.{n}\n" for n in NAMES)
               + "signal = __import__('types').SimpleNamespace(**{**vars(signal), "
               + ", ".join(f"'{n}': _avgspec.{n}" for n in NAMES) + "})\n")
    marker = "from scipy.signal._spectral_py import _spectral_helper\n"
    assert marker in source
    target = tmp_path / "test_spectral_avgspec.py"
    target.write_text(source.replace(marker, marker + rebound))
    return target


@pytest.mark.scipy_suite
@pytest.mark.skipif(tuple(int(p) for p in scipy.__version__.split(".")[:2]) < (1, 17),
                    reason=f"avgspec follows scipy 1.17; these are scipy {scipy.__version__}'s tests")
def test_scipy_spectral_tests_pass(tmp_path):
    target = _rebound_copy(tmp_path)
    (tmp_path / "pytest.ini").write_text("[pytest]\n")  # none of this project's settings
    selection = " or ".join(CLASSES)
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-rA", "-W", "error", "-p", "no:cacheprovider",
         "-k", selection, str(target)],
        cwd=tmp_path, capture_output=True, text=True, timeout=600)
    summary = run.stdout.strip().splitlines()[-1] if run.stdout.strip() else ""
    assert run.returncode == 0, run.stdout[-6000:] + run.stderr[-3000:]
    counts = dict((k, int(v)) for v, k in re.findall(r"(\d+) (\w+)", summary))
    assert set(counts) <= {"passed", "deselected"}, summary
    passed = re.findall(r"^PASSED .*::(\w+)::", run.stdout, re.M)
    assert set(passed) == set(CLASSES), summary
    # the run really used avgspec's functions
    assert "_avgspec" in target.read_text()
