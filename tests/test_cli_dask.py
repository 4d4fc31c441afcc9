"""The command-line tool on a zarr store: on a local cluster of worker processes, and with
dask's threads, with scipy's numbers."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest
import scipy.signal

zarr = pytest.importorskip("zarr")
pytest.importorskip("dask.distributed")

RATE = 200.0


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """A zarr store of two channels, time along the first axis, in chunks of 1000 samples."""
    path = tmp_path_factory.mktemp("zarr") / "rec.zarr"
    x = np.random.default_rng(4).standard_normal((12_345, 2))
    z = zarr.open_array(str(path), mode="w", shape=x.shape, chunks=(1000, 2), dtype="f8")
    z[:] = x
    z.attrs["fs"] = RATE
    return path, x


def avgspec_cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "avgspec", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.cluster
def test_local_cluster_writes_scipys_spectra(store, tmp_path):
    path, x = store
    out = tmp_path / "psd.npz"
    r = avgspec_cli(path, "--workers", 2, "--nperseg", 512, "--out", out, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert "100%" in r.stderr
    f, ref = scipy.signal.welch(x, fs=RATE, nperseg=512, axis=0)
    with np.load(out) as z:
        np.testing.assert_allclose(z["frequency"], f)
        assert np.max(np.abs(z["psd"] - ref.T)) <= 1e-12 * np.max(ref)
    assert os.listdir(tmp_path) == ["psd.npz"]


def test_threads_write_the_table_to_standard_output(store, tmp_path):
    path, x = store
    r = avgspec_cli(path, "--nperseg", 256, "--detrend", "linear", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    table = np.loadtxt(r.stdout.splitlines()[1:], delimiter=",")
    f, ref = scipy.signal.welch(x, fs=RATE, nperseg=256, detrend="linear", axis=0)
    np.testing.assert_allclose(table[:, 0], f)
    np.testing.assert_allclose(table[:, 1:], ref, rtol=1e-9)


def test_planning_reaches_the_tasks(store, tmp_path):
    path, x = store
    env = {k: v for k, v in os.environ.items() if k != "AVGSPEC_PLANNING"}
    env["AVGSPEC_CACHE_DIR"] = str(tmp_path / "cache")
    r = subprocess.run([sys.executable, "-m", "avgspec", str(path), "--nperseg", "1155", "--planning",
                        "measure", "--out", "psd.npz", "-q"], cwd=tmp_path, env=env, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert "fftw_wisdom" in (tmp_path / "cache" / "wisdom.txt").read_text()  # measured, and kept
    f, ref = scipy.signal.welch(x, fs=RATE, nperseg=1155, axis=0)
    with np.load(tmp_path / "psd.npz") as z:
        assert np.max(np.abs(z["psd"] - ref.T)) <= 1e-12 * np.max(ref)


@pytest.mark.parametrize("args, status, message", [
    (["--array", "x"], 2, "--array is for a zarr group"),
    (["--nperseg", 0], 2, "--nperseg must be at least 1, not 0"),
    (["--noverlap", 300, "--nperseg", 256], 2, "--noverlap 300"),
    (["--out", "psd.txt"], 2, "--out psd.txt: unknown format"),
    (["--workers", 0], 2, "--workers must be at least 1, not 0"),
    (["--planning", "fast"], 2, "--planning"),
])
def test_bad_options(store, tmp_path, args, status, message):
    r = avgspec_cli(store[0], *args, cwd=tmp_path)
    assert (r.returncode, r.stdout) == (status, "")
    assert message in r.stderr


@pytest.mark.skipif(int(zarr.__version__.split(".")[0]) < 3, reason="the group is written with zarr 3's API")
def test_a_group_of_several_arrays_needs_array(tmp_path):
    g = zarr.open_group(str(tmp_path / "g.zarr"), mode="w")
    for name in ("a", "b"):
        g.create_array(name, shape=(4096,), dtype="f4")[:] = np.ones(4096, np.float32)
    r = avgspec_cli(tmp_path / "g.zarr", cwd=tmp_path)
    assert r.returncode == 2 and "--array" in r.stderr
    r = avgspec_cli(tmp_path / "g.zarr", "--array", "b", "--rate", 1, "--out", "b.npy",
                    cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert np.load(tmp_path / "b.npy").shape == (257, 2)


@pytest.mark.cluster
def test_an_existing_cluster_by_its_address(cluster, store, tmp_path):
    path, x = store
    address = cluster.scheduler.address
    r = avgspec_cli(path, "--scheduler", address, "--nperseg", 1000, "--noverlap", 0, "-q",
                    "--out", "psd.npy", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, "")
    f, ref = scipy.signal.welch(x, fs=RATE, nperseg=1000, noverlap=0, axis=0)
    table = np.load(tmp_path / "psd.npy")
    assert np.max(np.abs(table[:, 1:] - ref)) <= 1e-12 * np.max(ref)


# ---- a store rewritten while the tool reads it ----------------------------------------------

def _rewritten_after_the_first_read(monkeypatch, path):
    """Every read of the store goes on as before; the first one is followed by a writer
    replacing the samples of a later chunk (what a recorder appending in place might do)."""
    from avgspec.cli import _sources

    read = _sources._TimeFirst.__getitem__
    done = []

    def read_then_rewrite(self, key):
        block = read(self, key)
        if not done:
            done.append(True)
            zarr.open_array(str(path), mode="r+")[9000:10000] = 0.0
        return block

    monkeypatch.setattr(_sources._TimeFirst, "__getitem__", read_then_rewrite)
    return done


@pytest.fixture
def inproc_cluster():
    """A scheduler and one worker thread in this process, so that the patched reader runs."""
    distributed = pytest.importorskip("dask.distributed")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False,
                                  dashboard_address="127.0.0.1:0", silence_logs=40) as lc:
        yield lc.scheduler_address


@pytest.mark.parametrize("executor", ["blocks", "whole", "cluster"])
def test_a_store_rewritten_while_read_is_refused(store, tmp_path, monkeypatch, capsys, executor,
                                                 request):
    import signal

    from avgspec.cli import main

    path = tmp_path / "rec.zarr"
    z = zarr.open_array(str(path), mode="w", shape=store[1].shape, chunks=(1000, 2), dtype="f8")
    z[:] = store[1]
    if executor == "cluster":
        args = ["--scheduler", request.getfixturevalue("inproc_cluster")]
    else:
        # pushed block by block; read at once
        args = {"blocks": ["--block", 2000], "whole": ["--average", "median"]}[executor]
    done = _rewritten_after_the_first_read(monkeypatch, path)
    before = signal.getsignal(signal.SIGINT)
    try:
        status = main([str(path), "--rate", str(RATE), "--nperseg", "512", "-q",
                       "--out", str(tmp_path / "psd.npy"), *map(str, args)])
    finally:
        signal.signal(signal.SIGINT, before)
    err = capsys.readouterr().err
    assert done and status == 1
    # the chunk named as its zarr format names it: c/9/0 (format 3) or 9.0 (format 2)
    assert re.match(rf"avgspec: {re.escape(str(path))}: the zarr store changed while it was read \((c/)?9[./]0\)", err), err
    assert "is not written" in err and len(err.splitlines()) == 1
    assert not (tmp_path / "psd.npy").exists()
