"""Transform lengths with a large prime factor: the numbers against scipy's wherever the engine
takes its chirp-z transform or times it against FFTW's, the warning for a slow length the caller
chose, and default calls taking a length's measured plan."""

import warnings

import numpy as np
import pytest
import scipy.fft
import scipy.signal

import avgspec
from avgspec import _kernels
from avgspec.spectral import SlowLengthWarning

TOLERANCE = {np.float64: 1e-12, np.float32: 1e-5}  # relative to the largest value


def close(got, want, dtype):
    return float(np.max(np.abs(got - want)) / np.max(np.abs(want))) <= TOLERANCE[dtype]


# an odd prime (chirp-z by rule), an odd multiple of a large prime, a prime whose p - 1 is 2^8,
# lengths timed against FFTW's (an even multiple, many factors one of them 71, a small prime)
LENGTHS = [4099, 3 * 1031, 257, 2 * 4099, 3 * 7 * 11 * 71, 37]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("nperseg", LENGTHS)
def test_welch_and_csd_match_scipy(nperseg, dtype):
    rng = np.random.default_rng(nperseg)
    x = rng.standard_normal(3 * nperseg + 11).astype(dtype)
    y = (x + rng.standard_normal(x.size)).astype(dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", SlowLengthWarning)
        _, p = avgspec.welch(x, nperseg=nperseg, detrend="linear")
        _, c = avgspec.csd(x, y, nperseg=nperseg, window="hann")
    # scipy in float64: the oracle for both precisions
    assert close(p, scipy.signal.welch(x.astype(np.float64), nperseg=nperseg, detrend="linear")[1], dtype)
    assert close(c, scipy.signal.csd(x.astype(np.float64), y.astype(np.float64), nperseg=nperseg,
                                     window="hann")[1], dtype)


@pytest.mark.parametrize("call, length", [
    (lambda x: avgspec.welch(x, nperseg=4099), 4099),
    (lambda x: avgspec.welch(x, nperseg=2048, nfft=2 * 1031), 2 * 1031),
    (lambda x: avgspec.csd(x, x, nperseg=257), 257),
    (lambda x: avgspec.csd_matrix(np.stack([x, x]), nperseg=4099), 4099),
])
def test_a_slow_length_chosen_warns_with_a_fast_one(call, length):
    x = np.random.default_rng(1).standard_normal(20000)
    fast = scipy.fft.next_fast_len(length, real=True)
    for _ in range(2):  # on every call, the plan kept or not
        with pytest.warns(SlowLengthWarning, match=rf"length {length} .* such as {fast} "):
            call(x)


@pytest.mark.parametrize("call", [
    lambda x: avgspec.welch(x, nperseg=4096),
    lambda x: avgspec.welch(x, nperseg=2 * 3 * 5 * 7 * 11 * 13 // 2),  # no prime factor above 100
    lambda x: avgspec.welch(x, nperseg=251),  # too short to matter
    lambda x: avgspec.welch(x[:4099]),  # scipy's defaults
    lambda x: avgspec.welch(x[:4099], nperseg=8192),  # one segment: the signal's length
    lambda x: avgspec.periodogram(x[:4099]),
    lambda x: avgspec.periodogram(x, nfft=4099),
])
def test_lengths_not_chosen_or_fast_do_not_warn(call):
    x = np.random.default_rng(2).standard_normal(20000)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        warnings.filterwarnings("ignore", "nperseg=8192 is greater", UserWarning)
        call(x)


@pytest.fixture
def cache_dir(tmp_path, monkeypatch):
    monkeypatch.setenv("AVGSPEC_CACHE_DIR", str(tmp_path))
    return tmp_path


def test_a_default_call_takes_the_measured_plan_of_its_length(cache_dir):
    x = np.random.default_rng(3).standard_normal(1 << 14)
    nperseg = 2 * 3 * 5 * 7 * 8  # planned by estimate in the earlier calls of no test
    measured = avgspec.welch(x, nperseg=nperseg, planning="measure")[1]
    count = _kernels.measured_plans()
    default = avgspec.welch(x, nperseg=nperseg)[1]
    assert _kernels.measured_plans() == count  # no trial transforms
    np.testing.assert_array_equal(default, measured)
