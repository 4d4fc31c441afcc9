"""The planning effort, FFTW's wisdom in the cache directory, and the kernels' kept threads."""

import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import avgspec
from avgspec import _kernels, planning

TOLERANCE = {np.float64: 1e-12, np.float32: 2e-5}


def power_sums(x, window, step, nfft):
    """Unscaled sum of |rfft(window * segment, nfft)|^2 over the segments of x, in numpy."""
    n = len(window)
    starts = range(0, len(x) - n + 1, step)
    segments = np.stack([x[s : s + n].astype(np.float64) * window for s in starts])
    return (np.abs(np.fft.rfft(segments, nfft)) ** 2).sum(axis=0)


def run_python(code, cache_dir, timeout=120):
    env = dict(os.environ, AVGSPEC_CACHE_DIR=str(cache_dir))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=timeout)


@pytest.fixture
def cache_dir(tmp_path, monkeypatch):
    monkeypatch.setenv("AVGSPEC_CACHE_DIR", str(tmp_path))
    return tmp_path


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("effort", ["estimate", "measure", "patient"])
@pytest.mark.parametrize("workers", [1, 3])
def test_every_effort_gives_the_same_numbers(dtype, effort, workers, cache_dir):
    rng = np.random.default_rng(7)
    nfft, step = 384, 192  # a length of several radices, where the planners may differ
    x = rng.standard_normal(40 * step).astype(dtype)
    window = np.hanning(nfft).astype(dtype)
    out = np.zeros((1, nfft // 2 + 1))
    with planning.planned(effort) as code:
        counts = _kernels.psd_sum(x[np.newaxis], window, step, nfft, 0, False, workers, out, planning=code)
    assert counts[0] == 39
    np.testing.assert_allclose(out[0], power_sums(x, window, step, nfft), rtol=TOLERANCE[dtype], atol=0)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_cross_sum_measured(dtype, cache_dir):
    rng = np.random.default_rng(8)
    nfft = 200
    x, y = rng.standard_normal((2, 1, 30 * nfft)).astype(dtype)
    window = np.hanning(nfft).astype(dtype)
    xy = np.zeros((1, nfft // 2 + 1), complex)
    with planning.planned("measure") as code:
        _kernels.cross_sum(x, y, window, nfft, nfft, 0, False, 2, xy, None, None, planning=code)
    segs = lambda s: np.fft.rfft(s[0].astype(np.float64).reshape(-1, nfft) * window, nfft)  # noqa: E731
    expected = (np.conj(segs(x)) * segs(y)).sum(axis=0)
    np.testing.assert_allclose(xy[0], expected, rtol=TOLERANCE[dtype], atol=TOLERANCE[dtype] * np.abs(expected).max())


def test_bad_efforts_are_refused():
    with pytest.raises(ValueError, match="planning must be one of"):
        avgspec.set_planning("exhaustive")
    with pytest.raises(ValueError, match="planning must be one of"):
        planning.planning_code("fast")
    out = np.zeros((1, 5))
    with pytest.raises(ValueError, match="planning must be 0"):
        _kernels.psd_sum(np.zeros((1, 8)), np.ones(8), 4, 8, 0, False, 1, out, planning=3)


def test_process_wide_choice_and_the_context_manager(cache_dir, monkeypatch):
    monkeypatch.delenv(planning.ENVIRONMENT_VARIABLE, raising=False)
    assert avgspec.get_planning() == "estimate"
    with avgspec.using_planning("measure"):
        assert avgspec.get_planning() == "measure"
        assert planning.planning_code() == 1
        with avgspec.using_planning("patient"):
            assert os.environ[planning.ENVIRONMENT_VARIABLE] == "patient"
        assert planning.planning_code() == 1
    assert avgspec.get_planning() == "estimate"
    assert planning.ENVIRONMENT_VARIABLE not in os.environ
    assert planning.planning_code() == 0


def test_the_estimators_plan_with_the_process_wide_choice(cache_dir, monkeypatch):
    monkeypatch.delenv(planning.ENVIRONMENT_VARIABLE, raising=False)
    nft = 1155  # 3 * 5 * 7 * 11: measured plans differ from estimated ones
    x = np.random.default_rng(9).standard_normal(40 * nft)
    estimated = avgspec.CWelcher(Nft=nft, window="hann").psd(x)
    with avgspec.using_planning("measure"):
        measured = avgspec.CWelcher(Nft=nft, window="hann", threads=2).psd(x)
    np.testing.assert_allclose(measured, estimated, rtol=1e-12, atol=0)
    # the estimators measure in a module of their own: their wisdom is saved as the block ends
    assert "fftw_wisdom" in (cache_dir / "wisdom.txt").read_text()


MEASURE_ONE_SIZE = """
    import numpy as np, warnings
    from avgspec import _kernels, planning
    warnings.simplefilter("error")
    nfft = 1536
    x = np.random.default_rng(0).standard_normal((1, 20 * nfft))
    for dtype in (np.float64, np.float32):
        out = np.zeros((1, nfft // 2 + 1))
        with planning.planned("measure") as code:
            _kernels.psd_sum(x.astype(dtype), np.ones(nfft, dtype), nfft, nfft, 0, False, 1, out, planning=code)
    print(_kernels.measured_plans())
"""


def test_wisdom_is_kept_for_the_next_process(tmp_path):
    first = run_python(MEASURE_ONE_SIZE, tmp_path)
    assert first.returncode == 0, first.stderr
    assert int(first.stdout) == 2  # one size, both precisions
    assert sorted(os.listdir(tmp_path)) == ["wisdom.txt"]  # no temporary file left behind
    text = (tmp_path / "wisdom.txt").read_text()
    assert "fftw_wisdom" in text and "fftwf_wisdom" in text
    second = run_python(MEASURE_ONE_SIZE, tmp_path)
    assert second.returncode == 0, second.stderr
    assert int(second.stdout) == 0  # nothing measured again
    assert (tmp_path / "wisdom.txt").read_text() == text


@pytest.mark.parametrize("content", [b"(fftw-3.3 not wisdom at all", b"\xff\xfe\x00garbage", b""])
def test_unreadable_wisdom_is_a_warning(tmp_path, content):
    (tmp_path / "wisdom.txt").write_bytes(content)
    code = MEASURE_ONE_SIZE.replace('warnings.simplefilter("error")', 'warnings.simplefilter("always")')
    code += """
    expected = (np.abs(np.fft.rfft(x[0].reshape(-1, nfft))) ** 2).sum(axis=0)
    out = np.zeros((1, nfft // 2 + 1))
    with planning.planned("measure") as code:
        _kernels.psd_sum(x, np.ones(nfft), nfft, nfft, 0, False, 1, out, planning=code)
    np.testing.assert_allclose(out[0], expected, rtol=1e-12)
    """
    result = run_python(code, tmp_path)
    assert result.returncode == 0, result.stderr
    assert "RuntimeWarning" in result.stderr and "wisdom" in result.stderr
    assert result.stdout.split()[0] == "2"  # measured afresh
    assert "fftw_wisdom" in (tmp_path / "wisdom.txt").read_text()  # and written anew


def test_a_failed_write_leaves_the_old_wisdom(cache_dir, monkeypatch):
    old = "kept as it was"
    (cache_dir / "wisdom.txt").write_text(old)
    monkeypatch.setattr(planning, "_wisdom_loaded", True)  # not read: this process's own is written

    def failing_replace(src, dst):
        raise OSError("disk full")

    monkeypatch.setattr(os, "replace", failing_replace)
    nfft = 1000 + np.random.default_rng().integers(1, 500)  # a length this process has not measured
    out = np.zeros((1, nfft // 2 + 1))
    with pytest.warns(RuntimeWarning, match="not saved"):
        with planning.planned("measure") as code:
            _kernels.psd_sum(np.ones((1, nfft)), np.ones(nfft), nfft, nfft, 0, False, 1, out, planning=code)
    assert (cache_dir / "wisdom.txt").read_text() == old
    assert os.listdir(cache_dir) == ["wisdom.txt"]


def test_estimate_never_touches_the_cache(cache_dir):
    out = np.zeros((1, 33))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with planning.planned("estimate") as code:
            _kernels.psd_sum(np.ones((1, 640)), np.ones(64), 32, 64, 0, False, 1, out, planning=code)
    assert os.listdir(cache_dir) == []


FORK_AFTER_POOL = """
    import os, numpy as np
    from avgspec import _kernels
    x = np.random.default_rng(1).standard_normal((1, 1 << 16))
    w = np.hanning(256)
    def run():
        out = np.zeros((1, 129))
        _kernels.psd_sum(x, w, 128, 256, 1, False, 4, out)
        return out
    expected = run()
    assert _kernels.pool_size() >= 3
    pid = os.fork()
    if pid == 0:
        ok = np.array_equal(run(), expected) and np.array_equal(run(), expected)
        os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
    assert np.array_equal(run(), expected)
    _kernels.stop_pool()
    assert _kernels.pool_size() == 0 and np.array_equal(run(), expected)
    print("ok")
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
def test_fork_after_the_pool_started(tmp_path):
    result = run_python(FORK_AFTER_POOL, tmp_path, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_kept_threads_end_with_the_interpreter(tmp_path):
    code = """
        import threading, numpy as np
        from avgspec import _kernels
        out = np.zeros((1, 129))
        _kernels.psd_sum(np.ones((1, 1 << 14)), np.ones(256), 128, 256, 0, False, 6, out)
        # a daemon thread still summing while the interpreter exits
        t = threading.Thread(target=_kernels.psd_sum, daemon=True,
                             args=(np.ones((1, 1 << 24)), np.ones(256), 128, 256, 0, False, 6, np.zeros((1, 129))))
        t.start()
        print(_kernels.pool_size())
    """
    result = run_python(code, tmp_path, timeout=60)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) >= 5
