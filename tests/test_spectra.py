"""psd and cross: the numbers against scipy.signal and numpy, the checks and their order, and
the interpreter lock."""

import sys
import threading
import time
import traceback

import numpy as np
import pytest
import scipy.signal

from avgspec.cwelcher import CWelcher, CWelcher32

PRECISIONS = [
    pytest.param(CWelcher, np.float64, 1e-10, id="f64"),
    pytest.param(CWelcher32, np.float32, 1e-4, id="f32"),
]
TYPES = [pytest.param(CWelcher, np.float64, id="CWelcher"),
         pytest.param(CWelcher32, np.float32, id="CWelcher32")]


def entry_names(excinfo):
    return [frame.name for frame in traceback.extract_tb(excinfo.tb)]


def window_samples(window, Nft):
    return np.ones(Nft) if window == "box" else scipy.signal.get_window(window, Nft)


def scipy_scale(window, Nft):
    """Per-bin ratio of our density to scipy's 'density' scaling with the same segments.

    We divide the window by its mean and scale by 2 / (Navg Nft rate); scipy divides by
    rate * sum(w**2). So ours / scipy's = Nft * sum(w**2) / sum(w)**2, which is 1 without a
    window. scipy also leaves the Nyquist bin of an even Nft undoubled; we double it.
    """
    w = window_samples(window, Nft)
    ratio = np.full(Nft // 2 + 1, Nft * np.sum(w**2) / np.sum(w) ** 2)
    if Nft % 2 == 0:
        ratio[-1] *= 2
    return ratio


def scipy_psd(x, Nft, Nstep, window, rate):
    _, p = scipy.signal.welch(x.astype(np.float64), fs=rate,
                              window="boxcar" if window == "box" else window, nperseg=Nft,
                              noverlap=Nft - Nstep, detrend=False, scaling="density")
    return p * scipy_scale(window, Nft)


def scipy_cross(x, y, Nft, Nstep, window, rate):
    # scipy conjugates its first argument; our cross spectrum is X * conj(Y)
    _, p = scipy.signal.csd(y.astype(np.float64), x.astype(np.float64), fs=rate,
                            window="boxcar" if window == "box" else window, nperseg=Nft,
                            noverlap=Nft - Nstep, detrend=False, scaling="density")
    return p * scipy_scale(window, Nft)


def numpy_spectra(x, y, Nft, Nstep, window, rate):
    """The estimate in a few lines: mean-normalised window, one-sided, bin 0 halved once."""
    w = window_samples(window, Nft)
    w = w / w.mean()
    starts = range(0, len(x) - Nft + 1, Nstep)
    X = np.array([np.fft.rfft(w * x[s:s + Nft].astype(np.float64)) for s in starts])
    Y = np.array([np.fft.rfft(w * y[s:s + Nft].astype(np.float64)) for s in starts])
    scale = 2.0 / (len(starts) * Nft * rate)
    spectra = [scale * np.sum(a * np.conj(b), axis=0) for a, b in ((X, X), (Y, Y), (X, Y))]
    for s in spectra:
        s[0] /= 2
    return spectra[0].real, spectra[1].real, spectra[2]


def assert_close(actual, expected, tol):
    expected = np.asarray(expected)
    np.testing.assert_allclose(actual, expected, rtol=tol, atol=tol * np.abs(expected).max())


CASES = [
    # Nft, step, window (None: the default), N, rate
    pytest.param(256, 0.5, "box", 10_000, 1.0, id="box-256"),
    pytest.param(255, 0.5, "box", 5_000, 3.0, id="box-255-odd"),
    pytest.param(1024, 0.5, None, 20_000, 48_000.0, id="default-hann-1024"),
    pytest.param(100, 0.25, ("tukey", 0.3), 3_000, 2.0, id="tukey-100-step0.25"),
    pytest.param(63, 1, ("kaiser", 8.0), 2_000, 1.0, id="kaiser-63-step1"),
    pytest.param(128, 0.9, "blackmanharris", 4_097, 1.0, id="blackmanharris-128-step0.9"),
    pytest.param(64, 0.5, "hann", 64, 1.0, id="hann-64-one-segment"),
    pytest.param(2, 0.5, "box", 9, 1.0, id="box-2"),
]


def make(cls, Nft, step, window, rate, threads=1):
    kwargs = dict(step=step, rate=rate, threads=threads)
    if window is not None:
        kwargs["window"] = window
    return cls(Nft, **kwargs)


# ---- the numbers -------------------------------------------------------------------------

@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("cls, dtype, tol", PRECISIONS)
@pytest.mark.parametrize("Nft, step, window, N, rate", CASES)
def test_psd_matches_scipy_welch(cls, dtype, tol, threads, Nft, step, window, N, rate):
    x = np.random.default_rng(Nft).standard_normal(N).astype(dtype)
    w = make(cls, Nft, step, window, rate, threads)
    p = w.psd(x)
    assert p.dtype == dtype and p.shape == (Nft // 2 + 1,)
    assert w.Navg == (N - Nft) // w.Nstep + 1
    assert_close(p, scipy_psd(x, Nft, w.Nstep, window or "hann", rate), tol)


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("cls, dtype, tol", PRECISIONS)
@pytest.mark.parametrize("Nft, step, window, N, rate", CASES)
def test_cross_matches_scipy_csd(cls, dtype, tol, threads, Nft, step, window, N, rate):
    rng = np.random.default_rng(N)
    x = rng.standard_normal(N).astype(dtype)
    y = (0.5 * x + rng.standard_normal(N)).astype(dtype)
    w = make(cls, Nft, step, window, rate, threads)
    Pxx, Pyy, Pxy = w.cross(x, y)
    complex_type = np.complex128 if dtype == np.float64 else np.complex64
    assert (Pxx.dtype, Pyy.dtype, Pxy.dtype) == (dtype, dtype, complex_type)
    window = window or "hann"
    assert_close(Pxx, scipy_psd(x, Nft, w.Nstep, window, rate), tol)
    assert_close(Pyy, scipy_psd(y, Nft, w.Nstep, window, rate), tol)
    assert_close(Pxy, scipy_cross(x, y, Nft, w.Nstep, window, rate), tol)
    # the same arithmetic as psd, so the same numbers to the last bit
    np.testing.assert_array_equal(Pxx, w.psd(x))
    np.testing.assert_array_equal(Pyy, w.psd(y))


@pytest.mark.parametrize("cls, dtype, tol", PRECISIONS)
@pytest.mark.parametrize("step", [1.5, 3.0], ids=["gaps", "wide-gaps"])
def test_hops_longer_than_a_segment_skip_samples(cls, dtype, tol, step):
    rng = np.random.default_rng(7)
    x = rng.standard_normal(3_000).astype(dtype)
    y = rng.standard_normal(3_000).astype(dtype)
    for threads in (1, 4):
        w = cls(100, step=step, window="hann", threads=threads)
        for actual, expected in zip(w.cross(x, y), numpy_spectra(x, y, 100, w.Nstep, "hann", 1.0)):
            assert_close(actual, expected, tol)


HAND_WORKED = [
    # x, Nft, step, expected, Navg
    pytest.param([1.0] * 8, 4, 1, [4.0, 0.0, 0.0], 2, id="ones"),
    pytest.param([1.0, -1.0, 1.0, -1.0], 4, 1, [0.0, 0.0, 8.0], 1, id="nyquist-not-halved"),
    pytest.param([2.0, 3.0], 1, 1, [6.5], 2, id="Nft-1"),
    pytest.param([1.0, 1.0, 1.0, 1.0, 7.0], 4, 0.5, [4.0, 0.0, 0.0], 1, id="tail-unused"),
]


@pytest.mark.parametrize("cls, dtype", TYPES)
@pytest.mark.parametrize("x, Nft, step, expected, Navg", HAND_WORKED)
def test_hand_worked_spectra(cls, dtype, x, Nft, step, expected, Navg):
    w = cls(Nft, step=step, window="box")
    p = w.psd(np.array(x, dtype=dtype))
    np.testing.assert_allclose(p, expected, atol=1e-6)
    assert w.Navg == Navg


def test_hann_window_of_a_constant_gives_its_mean_square():
    # mean-normalised window: bin 0 of a constant c is c**2 * Nft / rate * (factor 2, halved)
    p = CWelcher(512, rate=4.0).psd(np.full(4096, 3.0))
    assert p[0] == pytest.approx(9.0 * 512 / 4.0)


@pytest.mark.parametrize("cls, dtype", TYPES)
@pytest.mark.parametrize("N, Nft, step, Navg", [
    (4, 4, 0.5, 1), (5, 4, 0.5, 1), (6, 4, 0.5, 2), (1000, 100, 0.3, 31), (1099, 100, 1, 10),
])
def test_Navg_counts_whole_segments(cls, dtype, N, Nft, step, Navg):
    for threads in (1, 4):
        w = cls(Nft, step=step, threads=threads)
        w.psd(np.ones(N, dtype))
        assert w.Navg == Navg
        w.cross(np.ones(N, dtype), np.ones(N, dtype))
        assert w.Navg == Navg


@pytest.mark.parametrize("cls, dtype, tol", PRECISIONS)
@pytest.mark.parametrize("threads", [2, 3, 7, 16])
def test_threaded_equals_single_threaded(cls, dtype, tol, threads):
    # Nft 64, Nstep 32, 353 samples: 10 segments, not a multiple of most thread counts
    rng = np.random.default_rng(threads)
    x = rng.standard_normal(353).astype(dtype)
    y = rng.standard_normal(353).astype(dtype)
    single, several = cls(64), cls(64, threads=threads)
    assert_close(several.psd(x), single.psd(x), tol / 100)
    assert several.Navg == single.Navg == 10
    for a, b in zip(several.cross(x, y), single.cross(x, y)):
        assert_close(a, b, tol / 100)


@pytest.mark.parametrize("cls, dtype", TYPES)
def test_cross_of_a_signal_with_itself(cls, dtype):
    x = np.random.default_rng(5).standard_normal(2_000).astype(dtype)
    Pxx, Pyy, Pxy = cls(128, threads=2).cross(x, x)
    np.testing.assert_array_equal(Pxx, Pyy)
    np.testing.assert_array_equal(Pxy.real, Pxx)
    np.testing.assert_array_equal(Pxy.imag, 0)


@pytest.mark.parametrize("cls, dtype", TYPES)
def test_each_call_starts_from_zeros_and_returns_new_arrays(cls, dtype):
    x = np.random.default_rng(9).standard_normal(1_000).astype(dtype)
    w = cls(100)
    first = w.psd(x)
    second = w.psd(x)
    assert first is not second
    np.testing.assert_array_equal(first, second)
    first[:] = -1
    np.testing.assert_array_equal(w.cross(x, x)[0], second)


# ---- inputs ----------------------------------------------------------------------------------

def test_inputs_that_numpy_makes_contiguous():
    data = np.random.default_rng(2).standard_normal(600)
    w = CWelcher(64)
    expected = w.psd(data[::2].copy())
    np.testing.assert_array_equal(w.psd(data[::2]), expected)  # strided: copied first
    np.testing.assert_array_equal(w.psd(list(data[::2])), expected)  # a list becomes float64
    read_only = data[::2]
    read_only.flags.writeable = False
    np.testing.assert_array_equal(w.psd(read_only), expected)  # the contiguous copy is writable
    np.testing.assert_array_equal(w.cross(read_only, data[::2])[0], expected)


@pytest.mark.parametrize("call, error, message", [
    pytest.param(lambda w: w.psd(list(np.ones(300))), ValueError,
                 "^Buffer dtype mismatch, expected 'float' but got 'double'$", id="list-on-32"),
    pytest.param(lambda w: w.psd(np.ones((300, 2), np.float32)), ValueError,
                 r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$", id="2-d"),
    pytest.param(lambda w: w.psd(np.frombuffer(np.ones(300, np.float32).tobytes(), np.float32)),
                 ValueError, "read-only", id="read-only-contiguous"),
    pytest.param(lambda w: w.cross(np.ones(300, np.float64), np.ones(300, np.float64)), ValueError,
                 "^Buffer dtype mismatch, expected 'float' but got 'double'$", id="cross-f64-on-32"),
])
def test_inputs_the_views_refuse(call, error, message):
    with pytest.raises(error, match=message):
        call(CWelcher32(256))


# ---- checks, in the order they run -----------------------------------------------------------

f64, f32 = np.zeros(300), np.zeros(300, np.float32)

CHECKS = [
    pytest.param(lambda w: w.psd(5), TypeError, "has no len", "psd", id="psd-no-length"),
    pytest.param(lambda w: w.psd(np.zeros(255, np.float32)), RuntimeError,
                 "^array not long enough for 1 fft$", "psd", id="psd-short-before-dtype"),
    pytest.param(lambda w: w.psd(f32), ValueError,
                 "^Buffer dtype mismatch, expected 'double' but got 'float'$", "psd", id="psd-f32"),
    pytest.param(lambda w: w.psd(np.zeros(300, np.complex128)), ValueError,
                 "^Buffer dtype mismatch, expected 'double' but got 'complex double'$", "psd",
                 id="psd-complex"),
    pytest.param(lambda w: w.psd(np.zeros((256, 256))), ValueError,
                 r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$", "psd", id="psd-2-d"),
    pytest.param(lambda w: w.psd(["a"] * 300), ValueError, None, "psd", id="psd-numpy-refuses"),
    pytest.param(lambda w: w.cross(np.zeros(100), np.zeros(99, np.float32)), RuntimeError,
                 "^can only do cross correlation on same length arrays$", "cross",
                 id="cross-lengths-before-dtypes"),
    pytest.param(lambda w: w.cross(np.zeros(10), np.zeros(10, np.float32)), RuntimeError,
                 "^dtypes must be the same$", "cross", id="cross-dtypes-before-short"),
    pytest.param(lambda w: w.cross([0.0] * 300, [0.0] * 300), AttributeError, "dtype", "cross",
                 id="cross-lists"),
    pytest.param(lambda w: w.cross(np.zeros(10), np.zeros(10)), RuntimeError,
                 "^array not long enough for 1 fft$", "cross", id="cross-short"),
    pytest.param(lambda w: w.cross(f32, f32), ValueError,
                 "^Buffer dtype mismatch, expected 'double' but got 'float'$", "cross", id="cross-f32"),
    pytest.param(lambda w: w.cross(f64), TypeError,
                 r"^cross\(\) takes exactly 2 positional arguments \(1 given\)$", "cross", id="cross-1"),
    pytest.param(lambda w: w.cross(X=f64), TypeError,
                 r"^cross\(\) takes exactly 2 positional arguments \(1 given\)$", "cross", id="cross-X"),
    pytest.param(lambda w: w.cross(f64, X=f64), TypeError,
                 r"^cross\(\) takes exactly 2 positional arguments \(1 given\)$", "cross",
                 id="cross-X-twice"),
    pytest.param(lambda w: w.cross(Y=f64), TypeError,
                 r"^cross\(\) takes exactly 2 positional arguments \(0 given\)$", "cross", id="cross-Y"),
    pytest.param(lambda w: w.cross(f64, f64, f64), TypeError,
                 r"^cross\(\) takes exactly 2 positional arguments \(3 given\)$", "cross", id="cross-3"),
    pytest.param(lambda w: w.cross(f64, f64, Z=f64), TypeError,
                 r"^cross\(\) got an unexpected keyword argument 'Z'$", "cross", id="cross-Z"),
]


@pytest.mark.parametrize("call, error, message, method", CHECKS)
def test_checks_and_their_order(call, error, message, method):
    with pytest.raises(error, match=message) as e:
        call(CWelcher(256))
    assert entry_names(e).count(f"avgspec.cwelcher.CWelcher.{method}") == 1


@pytest.mark.parametrize("call", [lambda w: w.psd(), lambda w: w.psd(f32, f32),
                                  lambda w: w.psd(X=f32)], ids=["none", "two", "keyword"])
def test_psd_takes_exactly_one_positional_argument(call):
    with pytest.raises(TypeError):
        call(CWelcher32(256))


def test_cross_by_keyword():
    rng = np.random.default_rng(4)
    x, y = rng.standard_normal(1000), rng.standard_normal(1000)
    w = CWelcher(128)
    expected = w.cross(x, y)
    for result in (w.cross(X=x, Y=y), w.cross(Y=y, X=x), w.cross(x, Y=y)):
        for a, b in zip(result, expected):
            np.testing.assert_array_equal(a, b)


class Disagreeing:
    """A length that is not the length of its array form."""

    def __init__(self, length, samples):
        self.length, self.samples = length, samples
        self.dtype = samples.dtype

    def __len__(self):
        return self.length

    def __array__(self, dtype=None, copy=None):
        return self.samples


@pytest.mark.parametrize("cls, dtype", TYPES)
def test_the_engine_reads_only_what_the_view_holds(cls, dtype):
    samples = np.random.default_rng(1).standard_normal(300).astype(dtype)
    w = cls(256)
    expected = w.psd(samples)
    np.testing.assert_array_equal(w.psd(Disagreeing(10**6, samples)), expected)
    assert w.Navg == 1
    np.testing.assert_array_equal(w.cross(Disagreeing(10**6, samples), Disagreeing(10**6, samples))[0],
                                  expected)
    with pytest.raises(RuntimeError, match="^array not long enough for 1 fft$"):
        w.psd(Disagreeing(300, samples[:100]))
    with pytest.raises(RuntimeError, match="^array not long enough for 1 fft$"):
        w.cross(Disagreeing(300, samples[:100]), Disagreeing(300, samples[:100]))
    with pytest.raises(RuntimeError, match="^can only do cross correlation on same length arrays$"):
        w.cross(Disagreeing(300, samples), Disagreeing(300, samples[:299]))


def misaligned(values):
    """A contiguous, writable copy of values whose first item sits one byte off its alignment."""
    raw = bytearray(values.nbytes + 1)
    out = np.frombuffer(raw, values.dtype, count=values.size, offset=1)
    out[:] = values
    assert out.flags.c_contiguous and out.flags.writeable and not out.flags.aligned
    return out


@pytest.mark.parametrize("cls, dtype", TYPES)
@pytest.mark.parametrize("threads", [1, 3])
def test_misaligned_samples_give_the_aligned_result(cls, dtype, threads):
    rng = np.random.default_rng(7)
    x = rng.standard_normal(3000).astype(dtype)
    y = rng.standard_normal(3000).astype(dtype)
    w = cls(256, threads=threads)
    np.testing.assert_array_equal(w.psd(misaligned(x)), w.psd(x))
    for got, expected in zip(w.cross(misaligned(x), misaligned(y)), w.cross(x, y)):
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("make_zeros, message", [
    pytest.param(lambda n, dtype: np.zeros(n - 1, dtype),
                 "numpy.zeros did not give an array of Nout values", id="short"),
    pytest.param(lambda n, dtype: misaligned(np.zeros(n, dtype)),
                 "numpy.zeros did not give an aligned array", id="misaligned"),
])
def test_outputs_from_a_rebound_numpy_are_checked(monkeypatch, make_zeros, message):
    import avgspec.cwelcher

    class ReboundZeros:
        def __getattr__(self, name):
            return getattr(np, name)

        zeros = staticmethod(make_zeros)

    monkeypatch.setattr(avgspec.cwelcher, "numpy", ReboundZeros())
    w = CWelcher(256)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        w.psd(np.zeros(256))
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        w.cross(np.zeros(256), np.zeros(256))


# ---- the interpreter lock --------------------------------------------------------------------

@pytest.fixture
def no_forced_switches():
    # With a switch interval this long, the interpreter never takes the lock from a running
    # thread: another thread runs only while this one releases it.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    yield
    sys.setswitchinterval(interval)


@pytest.mark.parametrize("cls, dtype", TYPES)
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("method", ["psd", "cross"])
def test_other_threads_run_while_the_engine_works(cls, dtype, threads, method, no_forced_switches):
    x = np.random.default_rng(0).standard_normal(2**22).astype(dtype)
    w = cls(1024, threads=threads)
    call = (lambda: w.psd(x)) if method == "psd" else (lambda: w.cross(x, x))
    progress = [0]
    ready, stop = threading.Event(), threading.Event()

    def count():
        ready.set()
        while not stop.is_set():
            progress[0] += 1
            time.sleep(0)  # hands the lock back at once

    counter = threading.Thread(target=count)
    counter.start()
    ready.wait()
    try:
        # The counter takes the lock only while a call has released it, so any progress shows a
        # release; a few calls give the scheduler of a loaded machine its chance to run it.
        for _ in range(10):
            before = progress[0]
            call()
            during = progress[0] - before
            if during:
                break
    finally:
        stop.set()
        counter.join()
    assert during > 0


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("cls, dtype", TYPES)
def test_calls_on_one_object_from_several_threads_are_serialised(cls, dtype, threads):
    rng = np.random.default_rng(11)
    inputs = [rng.standard_normal(2**16).astype(dtype) for _ in range(4)]
    w = cls(256, threads=threads)
    expected = [w.psd(x) for x in inputs]
    expected_cross = w.cross(inputs[0], inputs[1])
    failures = []
    start = threading.Barrier(len(inputs) + 1)

    def work(k):
        start.wait()
        for _ in range(25):
            if not np.array_equal(w.psd(inputs[k]), expected[k]):
                failures.append(("psd", k))
            if not all(np.array_equal(a, b)
                       for a, b in zip(w.cross(inputs[0], inputs[1]), expected_cross)):
                failures.append(("cross", k))
            w.Navg  # read while others compute

    workers = [threading.Thread(target=work, args=(k,)) for k in range(len(inputs))]
    for t in workers:
        t.start()
    start.wait()
    for t in workers:
        t.join()
    assert failures == []
    assert w.Navg == (2**16 - 256) // 128 + 1


def test_separate_objects_in_separate_threads():
    # Each first cross plans its second transform with the interpreter lock released, while
    # the main thread makes and drops estimators (and their plans) under it.
    rng = np.random.default_rng(12)
    inputs = [rng.standard_normal(2**15) for _ in range(6)]
    estimators = [CWelcher(512 + 2 * k, threads=1 + k % 3) for k in range(len(inputs))]
    expected = [CWelcher(512 + 2 * k).cross(x, x[::-1].copy()) for k, x in enumerate(inputs)]
    results = [None] * len(inputs)
    start = threading.Barrier(len(inputs) + 1)

    def work(k):
        start.wait()
        for _ in range(5):
            results[k] = estimators[k].cross(inputs[k], inputs[k][::-1].copy())

    workers = [threading.Thread(target=work, args=(k,)) for k in range(len(inputs))]
    for t in workers:
        t.start()
    start.wait()
    for n in range(50):
        CWelcher(256 + n, window="box")
    for t in workers:
        t.join()
    for result, reference in zip(results, expected):
        for a, b in zip(result, reference):
            assert_close(a, b, 1e-12)
