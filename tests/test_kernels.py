"""avgspec._kernels: psd_sum and cross_sum against a few lines of numpy.

The oracle cuts the segments, detrends them with scipy.signal.detrend, multiplies by the window
and sums |rfft|**2 and conj(X) * Y in float64. The kernels' sums are unscaled and accumulated
into the caller's arrays.
"""

import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
import scipy.signal

from avgspec import _kernels

DETRENDS = {0: None, 1: "constant", 2: "linear"}
TOLERANCE = {np.float64: 1e-12, np.float32: 1e-5}


def oracle_bins(x, window, step, nfft, detrend):
    """rfft of every detrended, windowed segment of each channel: shape (C, S, nfft // 2 + 1);
    all bins NaN for a segment holding a non-finite sample."""
    x = np.asarray(x, dtype=np.float64)
    nperseg = len(window)
    nseg = (x.shape[1] - nperseg) // step + 1 if x.shape[1] >= nperseg else 0
    segments = np.stack([x[:, s * step:s * step + nperseg] for s in range(nseg)], axis=1)
    finite = np.isfinite(segments).all(axis=-1, keepdims=True)
    segments = np.where(finite, segments, 0.0)
    if DETRENDS[detrend]:
        segments = scipy.signal.detrend(segments, type=DETRENDS[detrend], axis=-1)
    bins = np.fft.rfft(np.asarray(window, dtype=np.float64) * segments, n=nfft, axis=-1)
    return np.where(finite, bins, np.nan)


def assert_close(got, want, tol):
    scale = np.abs(want).max()
    assert np.abs(got - want).max() <= tol * scale


def signal(rng, channels, n, dtype, layout):
    """Channels by time in the memory layout named: time contiguous, every third sample, the
    transpose of a Fortran-ordered array (channels contiguous), or both axes reversed."""
    base = rng.standard_normal((channels, 3 * n)) + 2.0 + np.linspace(0, 5, 3 * n)
    if layout == "contiguous":
        return np.ascontiguousarray(base[:, :n], dtype=dtype)
    if layout == "every-third":
        return base.astype(dtype)[:, ::3]
    if layout == "reversed":
        return base.astype(dtype)[::-1, n - 1::-1]
    return np.asfortranarray(base[:, :n].T, dtype=dtype).T


CASES = [
    pytest.param(64, 64, 32, 1, id="hann-64-half-constant"),
    pytest.param(63, 63, 20, 2, id="hann-63-linear"),
    pytest.param(48, 100, 48, 0, id="hann-48-nfft100-none"),
    pytest.param(33, 40, 50, 2, id="hann-33-gaps-linear"),
]
LAYOUTS = ["contiguous", "every-third", "fortran-transposed", "reversed"]
DTYPES = [np.float64, np.float32]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("nperseg, nfft, step, detrend", CASES)
@pytest.mark.parametrize("workers", [1, 4])
def test_psd_sum_matches_numpy(nperseg, nfft, step, detrend, layout, dtype, workers):
    rng = np.random.default_rng(1)
    x = signal(rng, 3, 1000, dtype, layout)
    window = scipy.signal.get_window("hann", nperseg).astype(dtype)
    out = np.ones((3, nfft // 2 + 1))
    counts = _kernels.psd_sum(x, window, step, nfft, detrend, False, workers, out)
    bins = oracle_bins(x, window, step, nfft, detrend)
    assert counts.dtype == np.int64 and counts.tolist() == [bins.shape[1]] * 3
    assert_close(out, 1 + (np.abs(bins) ** 2).sum(axis=1), TOLERANCE[dtype])


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("nperseg, nfft, step, detrend", CASES)
@pytest.mark.parametrize("workers", [1, 2, 5])
@pytest.mark.parametrize("powers", [True, False], ids=["with-powers", "cross-only"])
def test_cross_sum_matches_numpy(nperseg, nfft, step, detrend, dtype, workers, powers):
    rng = np.random.default_rng(2)
    x = signal(rng, 2, 900, dtype, "every-third")
    y = signal(rng, 2, 900, dtype, "fortran-transposed")
    window = scipy.signal.get_window("hann", nperseg).astype(dtype)
    shape = (2, nfft // 2 + 1)
    out_xy = np.zeros(shape, complex)
    out_xx, out_yy = (np.zeros(shape), np.zeros(shape)) if powers else (None, None)
    counts = _kernels.cross_sum(x, y, window, step, nfft, detrend, False, workers, out_xy, out_xx, out_yy)
    bx = oracle_bins(x, window, step, nfft, detrend)
    by = oracle_bins(y, window, step, nfft, detrend)
    assert counts.tolist() == [bx.shape[1]] * 2
    assert_close(out_xy, (bx.conj() * by).sum(axis=1), TOLERANCE[dtype])
    if powers:
        assert_close(out_xx, (np.abs(bx) ** 2).sum(axis=1), TOLERANCE[dtype])
        assert_close(out_yy, (np.abs(by) ** 2).sum(axis=1), TOLERANCE[dtype])


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("workers", [1, 3])
def test_two_blocks_add_up_to_the_whole_signal(dtype, workers):
    rng = np.random.default_rng(3)
    x = rng.standard_normal((2, 5000)).astype(dtype)
    y = rng.standard_normal((2, 5000)).astype(dtype)
    window = scipy.signal.get_window("hann", 128).astype(dtype)
    step, nfft, shape = 64, 128, (2, 65)
    whole_psd, whole_xy = np.zeros(shape), np.zeros(shape, complex)
    n_psd = _kernels.psd_sum(x, window, step, nfft, 1, False, workers, whole_psd)
    n_xy = _kernels.cross_sum(x, y, window, step, nfft, 1, False, workers, whole_xy, None, None)
    # Segments 0..29 in the first block, 30.. in the second (which starts at segment 30's first sample).
    parts_psd, parts_xy = np.zeros(shape), np.zeros(shape, complex)
    first, second = (slice(0, 29 * step + 128), slice(30 * step, None))
    counts = [_kernels.psd_sum(x[:, s], window, step, nfft, 1, False, workers, parts_psd) for s in (first, second)]
    cross_counts = [_kernels.cross_sum(x[:, s], y[:, s], window, step, nfft, 1, False, workers, parts_xy, None, None)
                    for s in (first, second)]
    assert counts[0].tolist() == [30, 30]
    np.testing.assert_array_equal(counts[0] + counts[1], n_psd)
    np.testing.assert_array_equal(cross_counts[0] + cross_counts[1], n_xy)
    np.testing.assert_allclose(parts_psd, whole_psd, rtol=1e-14)
    np.testing.assert_allclose(parts_xy, whole_xy, rtol=1e-13, atol=1e-13 * np.abs(whole_xy).max())


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("workers", [1, 4])
def test_nan_omit_leaves_out_segments_with_gaps(dtype, workers):
    rng = np.random.default_rng(4)
    x = rng.standard_normal((3, 2000)).astype(dtype)
    y = rng.standard_normal((3, 2000)).astype(dtype)
    nperseg, step, nfft = 100, 50, 128
    x[0, 0] = np.nan         # segment 0 only
    x[0, 1025] = np.inf      # segments 19 and 20
    y[1, 1999] = -np.inf     # the last segment, of y only
    window = scipy.signal.get_window("hann", nperseg).astype(dtype)
    bx = oracle_bins(x, window, step, nfft, 2)
    by = oracle_bins(y, window, step, nfft, 2)
    keep_x = np.isfinite(bx).all(axis=-1)
    keep = keep_x & np.isfinite(by).all(axis=-1)
    out = np.zeros((3, nfft // 2 + 1))
    counts = _kernels.psd_sum(x, window, step, nfft, 2, True, workers, out)
    assert counts.tolist() == [36, 39, 39]
    want = np.where(keep_x[..., None], np.abs(bx) ** 2, 0).sum(axis=1)
    assert_close(out, want, TOLERANCE[dtype])
    out_xy, out_yy = np.zeros((3, nfft // 2 + 1), complex), np.zeros((3, nfft // 2 + 1))
    counts = _kernels.cross_sum(x, y, window, step, nfft, 2, True, workers, out_xy, None, out_yy)
    assert counts.tolist() == [36, 38, 39]
    assert_close(out_xy, np.where(keep[..., None], bx.conj() * by, 0).sum(axis=1), TOLERANCE[dtype])
    assert_close(out_yy, np.where(keep[..., None], np.abs(by) ** 2, 0).sum(axis=1), TOLERANCE[dtype])
    # Without nan_omit the gaps propagate into their channel only.
    out = np.zeros((3, nfft // 2 + 1))
    assert _kernels.psd_sum(x, window, step, nfft, 2, False, workers, out).tolist() == [39] * 3
    assert np.isnan(out[0]).all() and np.isfinite(out[1:]).all()


def test_float32_sums_stay_close_to_float64_over_many_segments():
    # 2**16 segments: accumulated in float32 the sums would drift by far more than 1e-6.
    rng = np.random.default_rng(5)
    nperseg = 16
    x64 = rng.standard_normal((1, nperseg * 2**16)).astype(np.float32).astype(np.float64)
    window = scipy.signal.get_window("hann", nperseg)
    results = {}
    for dtype in (np.float32, np.float64):
        out = np.zeros((1, nperseg // 2 + 1))
        counts = _kernels.psd_sum(x64.astype(dtype), window.astype(dtype), nperseg, nperseg, 1, False, 2, out)
        assert counts.tolist() == [2**16]
        results[dtype] = out
    assert_close(results[np.float32], results[np.float64], 1e-6)


def test_short_and_empty_signals_leave_the_sums_alone():
    window = np.hanning(16)
    out = np.full((2, 9), 7.0)
    counts = _kernels.psd_sum(np.zeros((2, 15)), window, 4, 16, 1, True, 3, out)
    assert counts.tolist() == [0, 0] and (out == 7.0).all()
    counts = _kernels.psd_sum(np.zeros((0, 100)), window, 4, 16, 1, True, 3, np.zeros((0, 9)))
    assert counts.shape == (0,) and counts.dtype == np.int64


def _psd_args(**changes):
    args = dict(x=np.zeros((2, 64)), window=np.hanning(16), step=8, nfft=16, detrend=1, nan_omit=False, workers=1,
                out=np.zeros((2, 9)))
    args.update(changes)
    return args


def _read_only(a):
    a.flags.writeable = False
    return a


def _misaligned(shape):
    count = int(np.prod(shape))
    return np.frombuffer(bytearray(8 * count + 1), dtype=np.float64, count=count, offset=1).reshape(shape)


BAD_PSD = [
    pytest.param(dict(window=np.hanning(16).astype(np.float32)), TypeError, id="window-dtype"),
    pytest.param(dict(x=np.zeros((2, 64), np.int32)), TypeError, id="integer-x"),
    pytest.param(dict(x=np.zeros(64)), TypeError, id="one-dimensional-x"),
    pytest.param(dict(x=np.zeros((1, 2, 64))), TypeError, id="three-dimensional-x"),
    pytest.param(dict(window=np.hanning(32)[::2]), TypeError, id="strided-window"),
    pytest.param(dict(out=np.zeros((2, 9), np.float32)), TypeError, id="float32-out"),
    pytest.param(dict(out=np.zeros((9, 2)).T), TypeError, id="fortran-out"),
    pytest.param(dict(out=_read_only(np.zeros((2, 9)))), TypeError, id="read-only-out"),
    pytest.param(dict(x=_misaligned((2, 64))), ValueError, id="misaligned-x"),
    pytest.param(dict(window=_misaligned((16,))), ValueError, id="misaligned-window"),
    pytest.param(dict(out=_misaligned((2, 9))), ValueError, id="misaligned-out"),
    pytest.param(dict(out=np.zeros((2, 8))), ValueError, id="out-bins"),
    pytest.param(dict(out=np.zeros((3, 9))), ValueError, id="out-channels"),
    pytest.param(dict(window=np.zeros(0)), ValueError, id="empty-window"),
    pytest.param(dict(nfft=15), ValueError, id="nfft-below-nperseg"),
    pytest.param(dict(nfft=2**40, out=np.zeros((2, 0))), ValueError, id="nfft-too-large"),
    pytest.param(dict(step=0), ValueError, id="step-0"),
    pytest.param(dict(detrend=3), ValueError, id="detrend-3"),
    pytest.param(dict(workers=0), ValueError, id="workers-0"),
]


@pytest.mark.parametrize("changes, error", BAD_PSD)
def test_psd_sum_refuses_bad_arguments(changes, error):
    args = _psd_args(**changes)
    out = args["out"].copy()
    with pytest.raises(error):
        _kernels.psd_sum(**args)
    np.testing.assert_array_equal(args["out"], out)


BAD_CROSS = [
    pytest.param(dict(y=np.zeros((2, 63))), ValueError, id="y-length"),
    pytest.param(dict(y=np.zeros((3, 64))), ValueError, id="y-channels"),
    pytest.param(dict(y=np.zeros((2, 64), np.float32)), TypeError, id="y-dtype"),
    pytest.param(dict(out_xy=np.zeros((2, 9))), TypeError, id="real-out-xy"),
    pytest.param(dict(out_xy=np.zeros((2, 9), np.complex64)), TypeError, id="complex64-out-xy"),
    pytest.param(dict(out_xy=np.zeros((2, 5), complex)), ValueError, id="out-xy-shape"),
    pytest.param(dict(out_xx=np.zeros((2, 5))), ValueError, id="out-xx-shape"),
    pytest.param(dict(out_yy=np.zeros((1, 9))), ValueError, id="out-yy-shape"),
    pytest.param(dict(out_yy=np.zeros((2, 9), complex)), TypeError, id="complex-out-yy"),
]


@pytest.mark.parametrize("changes, error", BAD_CROSS)
def test_cross_sum_refuses_bad_arguments(changes, error):
    args = dict(x=np.zeros((2, 64)), y=np.zeros((2, 64)), window=np.hanning(16), step=8, nfft=16, detrend=1,
                nan_omit=False, workers=2, out_xy=np.zeros((2, 9), complex), out_xx=None, out_yy=None)
    args.update(changes)
    with pytest.raises(error):
        _kernels.cross_sum(**args)


OUT_OF_MEMORY = """
    import os, resource
    import numpy as np
    from avgspec import _kernels
    nfft = 2**27
    out, out_xy = np.zeros((1, nfft // 2 + 1)), np.zeros((1, nfft // 2 + 1), complex)
    x, window = np.ones((1, 1)), np.ones(1)
    used = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (used + (256 << 20), hard))
    for call in (lambda: _kernels.psd_sum(x, window, 1, nfft, 0, False, 1, out),
                 lambda: _kernels.cross_sum(x, x, window, 1, nfft, 0, False, 1, out_xy, out, None)):
        try:
            call()
        except MemoryError:
            print("MemoryError")
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    small = np.zeros((1, 2))
    print(_kernels.psd_sum(np.ones((1, 4)), np.ones(2), 2, 2, 0, False, 1, small), small[0, 0])
"""


def test_out_of_memory_in_a_kernel_is_a_memory_error(tmp_path):
    # The transform's buffers for nfft = 2**27 do not fit under the address-space limit. Every
    # thread that allocates gets a malloc arena of 64 MiB of address space, so OpenBLAS's idle
    # threads could take the headroom meant for the kernel: the child runs without them.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(OUT_OF_MEMORY)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["MemoryError", "MemoryError", "[2] 8.0"]


@pytest.mark.concurrency
@pytest.mark.parametrize("kernel", ["psd_sum", "cross_sum"])
def test_the_interpreter_lock_is_released_while_summing(kernel):
    x = np.random.default_rng(6).standard_normal((1, 2**21))
    window = np.hanning(64)
    out, out_xy = np.zeros((1, 33)), np.zeros((1, 33), complex)
    ticks = [0]
    started, done = threading.Event(), threading.Event()

    def count():
        started.set()
        while not done.is_set():
            ticks[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    started.wait()
    try:
        before = ticks[0]
        # The lock is held from reading `before` to the call; only a released lock lets ticks grow.
        if kernel == "psd_sum":
            _kernels.psd_sum(x, window, 32, 64, 2, False, 1, out)
        else:
            _kernels.cross_sum(x, x, window, 32, 64, 2, False, 1, out_xy, None, None)
        during = ticks[0] - before
    finally:
        done.set()
        counter.join()
    assert during > 100


@pytest.mark.concurrency
@pytest.mark.parametrize("dtype", DTYPES)
def test_threads_calling_at_once_get_their_own_sums(dtype):
    rng = np.random.default_rng(7)
    signals = [rng.standard_normal((2, 20000)).astype(dtype) for _ in range(4)]
    window = np.hanning(256).astype(dtype)
    outs = [np.zeros((2, 129)) for _ in signals]
    threads = [threading.Thread(target=_kernels.psd_sum, args=(s, window, 128, 256, 1, False, 3, o))
               for s, o in zip(signals, outs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for s, o in zip(signals, outs):
        assert_close(o, (np.abs(oracle_bins(s, window, 128, 256, 1)) ** 2).sum(axis=1), TOLERANCE[dtype])


KERNEL_DAEMON = """
import threading, time, numpy as np
from avgspec import _kernels
x = np.random.default_rng(0).standard_normal((2, 1 << 18))
window = np.hanning(1024)
started = threading.Event()
def work():
    started.set()
    while True:
        {call}
threading.Thread(target=work, daemon=True).start()
started.wait()
time.sleep(0.05)
class HoldsExitOpen:  # finalization goes on while the daemon's calls end and ask for the lock
    def __del__(self, sleep=time.sleep):
        sleep(1.0)
holder = HoldsExitOpen()
"""


@pytest.mark.parametrize("call", [
    "_kernels.psd_sum(x, window, 512, 1024, 1, False, {workers}, np.zeros((2, 513)))",
    "_kernels.matrix_sum(x, window, 512, 1024, 1, False, {workers}, np.zeros((2, 2, 513), complex))",
], ids=["psd_sum", "matrix_sum"])
@pytest.mark.parametrize("workers", [1, 3])
def test_exit_while_a_daemon_thread_sums(call, workers, tmp_path):
    code = KERNEL_DAEMON.format(call=call.format(workers=workers))
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "terminate called" not in proc.stderr
