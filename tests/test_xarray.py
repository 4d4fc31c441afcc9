"""avgspec's spectra of xarray DataArrays: the time dimension by name, the rate from its
coordinate, a DataArray over frequency back (lazy when the data is dask)."""

import numpy as np
import pytest
import scipy.signal

xr = pytest.importorskip("xarray")
da = pytest.importorskip("dask.array")

import avgspec  # noqa: E402

N = 3000


def signal(dims, rng_seed=0):
    rng = np.random.default_rng(rng_seed)
    shape = tuple(N if d == "time" else 3 for d in dims)
    return rng.standard_normal(shape)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("dims", [("channel", "time"), ("time", "channel")])
def test_rate_from_a_numeric_coordinate_and_frequency_in_place_of_time(dims, dtype):
    x = signal(dims).astype(dtype)
    t = 5.0 + 0.004 * np.arange(N)
    a = xr.DataArray(x, dims=dims, coords={"time": t, "channel": ["a", "b", "c"]})
    P = avgspec.welch(a, dim="time", nperseg=128)
    f, ref = scipy.signal.welch(x.astype(np.float64), fs=250.0, nperseg=128,
                                axis=dims.index("time"))
    assert P.dims == tuple("frequency" if d == "time" else d for d in dims)
    np.testing.assert_allclose(P.frequency, f, rtol=1e-12)
    assert list(P.channel.values) == ["a", "b", "c"]
    tol = 1e-12 if dtype == np.float64 else 1e-5
    assert np.max(np.abs(P.values - ref)) <= tol * np.max(ref)


def test_rate_from_a_datetime_coordinate_and_the_last_dimension_by_default():
    x = signal(("time",))
    t = np.datetime64("2026-03-01T00:00:00") + np.arange(N) * np.timedelta64(2, "ms")
    P = avgspec.welch(xr.DataArray(x, dims=["time"], coords={"time": t}), nperseg=100)
    f, ref = scipy.signal.welch(x, fs=500.0, nperseg=100)
    np.testing.assert_allclose(P.frequency, f, rtol=1e-12)
    np.testing.assert_allclose(P.values, ref, rtol=1e-10)


def test_fs_given_wins_and_no_coordinate_means_a_rate_of_one():
    x = signal(("time",))
    a = xr.DataArray(x, dims=["time"], coords={"time": np.arange(N) * 0.5})
    np.testing.assert_allclose(avgspec.welch(a, fs=8.0).frequency,
                               scipy.signal.welch(x, fs=8.0)[0])
    np.testing.assert_allclose(avgspec.welch(xr.DataArray(x, dims=["time"])).frequency,
                               scipy.signal.welch(x)[0])


@pytest.mark.parametrize("func", ["csd", "coherence"])
def test_dask_backed_pairs_give_lazy_dataarrays(func):
    dims = ("channel", "time")
    x, y = signal(dims, 1), signal(dims, 2)
    coords = {"time": np.arange(N) / 100.0}
    a = xr.DataArray(da.from_array(x, chunks=(2, 700)), dims=dims, coords=coords)
    b = xr.DataArray(da.from_array(y, chunks=(3, 1000)), dims=dims, coords=coords)
    S = getattr(avgspec, func)(a, b, dim="time", nperseg=200)
    assert isinstance(S.data, da.Array)
    f, ref = getattr(scipy.signal, func)(x, y, fs=100.0, nperseg=200)
    np.testing.assert_allclose(S.frequency, f)
    assert np.max(np.abs(S.values - ref)) <= 1e-12 * np.max(np.abs(ref))


def test_counts_come_back_without_the_time_dimension():
    a = xr.DataArray(signal(("channel", "time")), dims=("channel", "time"))
    P, counts = avgspec.welch(a, nperseg=100, noverlap=0, return_counts=True)
    assert counts.dims == ("channel",) and list(counts.values) == [30, 30, 30]


@pytest.mark.parametrize("coord, message", [
    (np.r_[np.arange(N - 1), N + 3.0], "not evenly"),
    (np.arange(N)[::-1].astype(float), "not evenly"),
    (np.array(["x"] * N), "neither numeric"),
])
def test_unusable_coordinates_are_refused(coord, message):
    a = xr.DataArray(signal(("time",)), dims=["time"], coords={"time": coord})
    with pytest.raises(ValueError, match=message):
        avgspec.welch(a)


def test_misuse_of_dim_and_axis():
    a = xr.DataArray(signal(("channel", "time")), dims=("channel", "time"))
    with pytest.raises(ValueError, match="'sample' is not a dimension"):
        avgspec.welch(a, dim="sample")
    with pytest.raises(TypeError, match="dim="):
        avgspec.welch(a, axis=0)
    with pytest.raises(TypeError, match="DataArray"):
        avgspec.welch(np.zeros(100), dim="time")
