"""Every instruction-set version of the kernels' loops gives the same bits."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

RUN = """
    import sys, numpy as np
    from avgspec import _kernels
    rng = np.random.default_rng(3)
    sums = []
    for dtype in (np.float64, np.float32):
        x = rng.standard_normal((2, 20000)).astype(dtype)
        y = rng.standard_normal((2, 20000)).astype(dtype)
        x[1, 5000] = np.nan
        for nfft, nperseg in ((256, 256), (1000, 999), (4096, 3000)):
            window = np.hanning(nperseg).astype(dtype)
            for detrend in (0, 1, 2):
                for nan_omit in (False, True):
                    for workers in (1, 3):
                        out = np.zeros((2, nfft // 2 + 1))
                        _kernels.psd_sum(x, window, nperseg // 2, nfft, detrend, nan_omit, workers, out)
                        xy = np.zeros((2, nfft // 2 + 1), complex)
                        xx, yy = np.zeros_like(out), np.zeros_like(out)
                        _kernels.cross_sum(x[:, ::2], y[:, ::2], window, nperseg // 3, nfft, detrend, nan_omit,
                                           workers, xy, xx, yy)
                        sums += [out, xy.view(np.float64), xx, yy]
    np.save(sys.argv[1], np.concatenate([s.ravel() for s in sums]))
    print(_kernels.instruction_set())
"""


def run_with(isa, path):
    env = dict(os.environ, AVGSPEC_ISA=isa)
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(RUN), str(path)], env=env, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def test_every_instruction_set_gives_the_same_bits(tmp_path):
    ran = {isa: run_with(isa, tmp_path / f"{isa}.npy") for isa in ("baseline", "avx2", "avx512")}
    assert ran["baseline"] == "baseline"
    versions = {v for v in ran.values()}
    if versions == {"baseline"}:
        pytest.skip("this processor runs only the baseline version")
    reference = np.load(tmp_path / "baseline.npy")
    for isa, used in ran.items():
        if used != isa:
            continue  # not supported here: it fell back to one compared already
        other = np.load(tmp_path / f"{isa}.npy")
        # A NaN's sign is whichever operand the instruction happened to pass on: not a result.
        nan = np.isnan(reference)
        assert np.array_equal(nan, np.isnan(other)), isa
        assert np.array_equal(reference[~nan].view(np.uint64), other[~nan].view(np.uint64)), isa
