"""The tool's --lpsd and --spectrogram: their numbers against avgspec.lpsd and
avgspec.spectrogram on the same samples, their plots, and the options they refuse."""

import signal

import numpy as np
import pytest

import avgspec
from avgspec.cli import main

RATE = 1000.0


@pytest.fixture(autouse=True)
def _keep_sigint():
    before = signal.getsignal(signal.SIGINT)
    yield
    signal.signal(signal.SIGINT, before)


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """Two channels of noise, one with a 120 Hz sine, as (time, channels)."""
    d = tmp_path_factory.mktemp("modes")
    rng = np.random.default_rng(11)
    t = np.arange(20000) / RATE
    x = np.column_stack([rng.standard_normal(t.size) + np.sin(2 * np.pi * 120 * t),
                         0.5 * rng.standard_normal(t.size)])
    np.save(d / "x.npy", x)
    return d / "x.npy", x


def tool(capsys, *args):
    status = main([str(a) for a in args])
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize("args, kw, channels", [
    ([], {}, (0, 1)),
    (["--channel", 1, "--fmin", 2, "--fmax", 400, "--points", 50, "--window", "blackmanharris",
      "--detrend", "linear", "--scaling", "spectrum", "--confidence", 0.9],
     dict(fmin=2, fmax=400, Jdes=50, window="blackmanharris", detrend="linear",
          scaling="spectrum"), (1,)),
    (["--channel", 0, "--asd", "--float32", "--threads", 2], dict(), (0,)),
])
def test_lpsd_equals_the_function(capsys, tmp_path, recording, args, kw, channels):
    path, x = recording
    out = tmp_path / "l.npz"
    status, _, err = tool(capsys, path, "--rate", RATE, "--lpsd", *args, "--out", out, "-q")
    assert status == 0, err
    got = np.load(out)
    X = x[:, list(channels)].T
    if "--float32" in args:
        X = X.astype(np.float32)
    want = avgspec.lpsd(X[0] if len(channels) == 1 else X, RATE, **kw)
    power = np.sqrt(want.P.astype(np.float64)) if "--asd" in args else want.P
    np.testing.assert_allclose(got["frequency"], want.f, rtol=1e-12)
    np.testing.assert_allclose(got["asd" if "--asd" in args else "psd"], power,
                               rtol=1e-6 if "--float32" in args else 1e-12)
    np.testing.assert_allclose(got["rbw"], want.rbw, rtol=1e-12)
    np.testing.assert_array_equal(got["navg"], want.navg)
    assert str(got["mode"]) == "lpsd" and float(got["rate"]) == RATE
    if "--confidence" in args:
        from scipy.stats import chi2

        # every point's own degrees of freedom, equal tails
        nu = want.edof
        np.testing.assert_allclose(got["psd_lower"], nu * want.P / chi2.ppf(0.95, nu),
                                   rtol=1e-10)
        np.testing.assert_allclose(got["psd_upper"], nu * want.P / chi2.ppf(0.05, nu),
                                   rtol=1e-10)


def test_lpsd_csv_has_the_columns(capsys, tmp_path, recording):
    path, x = recording
    status, out, _ = tool(capsys, path, "--rate", RATE, "--lpsd", "--points", 20, "-q")
    assert status == 0
    head, *rows = out.splitlines()
    assert head == "frequency,psd_0,psd_1,rbw,navg_0,navg_1"
    table = np.loadtxt(rows, delimiter=",")
    want = avgspec.lpsd(x.T, RATE, Jdes=20)
    np.testing.assert_allclose(table[:, 1:3], want.P.T, rtol=1e-12)
    np.testing.assert_allclose(table[:, 3], want.rbw, rtol=1e-12)


@pytest.mark.parametrize("args, kw", [
    ([], dict(window="hann", nperseg=256, noverlap=128)),
    (["--nft", 200, "--step", 0.25, "--window", "kaiser,6", "--nfft", 256, "--detrend",
      "linear", "--scaling", "spectrum", "--columns", 4],
     dict(window=("kaiser", 6.0), nperseg=200, noverlap=150, nfft=256, detrend="linear",
          scaling="spectrum", average=4)),
    (["--nperseg", 128, "--noverlap", 0, "--columns", 3, "--average", "median", "--detrend",
      "none"], dict(window="hann", nperseg=128, noverlap=0, detrend=False, average=3,
                    average_mode="median")),
])
def test_spectrogram_equals_the_function(capsys, tmp_path, recording, args, kw):
    path, x = recording
    out = tmp_path / "s.npz"
    status, _, err = tool(capsys, path, "--rate", RATE, "--spectrogram", "--channel", 0, *args,
                          "--out", out, "-q")
    assert status == 0, err
    got = np.load(out)
    f, t, S = avgspec.spectrogram(x[:, 0], RATE, **kw)
    np.testing.assert_allclose(got["frequency"], f, rtol=1e-12)
    np.testing.assert_allclose(got["time"], t, rtol=1e-12)
    np.testing.assert_allclose(got["spectrogram"], S, rtol=1e-12)
    assert int(got["nperseg"]) == kw["nperseg"] and int(got["columns"]) == kw.get("average", 1)


def test_spectrogram_without_averaging_is_scipys(capsys, tmp_path, recording):
    import scipy.signal as ss

    path, x = recording
    out = tmp_path / "s.npz"
    assert tool(capsys, path, "--rate", RATE, "--spectrogram", "--channel", 1, "--nft", 100,
                "--out", out, "-q")[0] == 0
    _, _, S = ss.spectrogram(x[:, 1], RATE, window="hann", nperseg=100, noverlap=50)
    np.testing.assert_allclose(np.load(out)["spectrogram"], S, rtol=1e-10)


@pytest.mark.parametrize("mode, name", [(["--lpsd", "--confidence", 0.95], "lpsd.png"),
                                        (["--spectrogram"], "wf.png")])
def test_the_plot_is_written(capsys, tmp_path, recording, mode, name):
    pytest.importorskip("matplotlib")
    path, _ = recording
    plot = tmp_path / name
    status, _, err = tool(capsys, path, "--rate", RATE, *mode, "--channel", 0, "--plot", plot,
                          "-q")
    assert status == 0, err
    assert plot.stat().st_size > 10000


@pytest.mark.parametrize("args, message", [
    (["--lpsd", "--nft", 256], "--nft 256 does not go with --lpsd: LPSD chooses each point's "
                               "segment length"),
    (["--lpsd", "--step", 0.25], "--step 0.25 does not go with --lpsd: LPSD chooses"),
    (["--lpsd", "--block", 1000], "--block 1000 does not go with --lpsd: the whole signal"),
    (["--lpsd", "--average", "median"], "--average median does not go with --lpsd"),
    (["--lpsd", "--scaling", "enbw"], "--scaling enbw does not go with --lpsd"),
    (["--lpsd", "--fmin", 0.001], "--lpsd: "),
    (["--lpsd", "--fmin", 10, "--fmax", 5], "--fmin 10 must be below --fmax 5"),
    (["--lpsd", "--points", 1], "--points must be at least 2"),
    (["--lpsd", "--spectrogram"], "give one of --lpsd and --spectrogram"),
    (["--spectrogram", "--channel", 0, "--out", "s.csv"],
     "--out s.csv does not go with --spectrogram"),
    (["--spectrogram", "--channel", 0], "--spectrogram needs --out"),
    (["--spectrogram", "--channel", 0, "--nan", "omit", "--out", "s.npz"],
     "--nan omit does not go with --spectrogram: avgspec.spectrogram has no nan_policy"),
    (["--spectrogram", "--channel", 0, "--asd", "--out", "s.npz"],
     "--asd does not go with --spectrogram"),
    (["--fmax", 100], "--fmax 100 does not go with a power spectrum: they bound"),
    (["--cross", "x.npy", "--points", 10], "--points 10 does not go with --cross"),
    (["--matrix", "--columns", 4], "--columns 4 does not go with --matrix"),
    (["--spectrogram", "--confidence", 0.9, "--out", "s.npz"],
     "--confidence 0.9 does not go with --spectrogram"),
])
def test_refused_with_status_2(capsys, tmp_path, recording, args, message):
    path, _ = recording
    status, _, err = tool(capsys, path, "--rate", RATE, *args)
    assert status == 2
    assert message in err


def test_spectrogram_of_many_channels_asks_for_one(capsys, tmp_path, recording):
    path, _ = recording
    status, _, err = tool(capsys, path, "--rate", RATE, "--spectrogram", "--out",
                          tmp_path / "s.npz")
    assert status == 1 and "--spectrogram takes one, choose it with --channel N" in err


@pytest.mark.cluster
def test_spectrogram_on_a_cluster_equals_the_function(capsys, tmp_path, recording):
    pytest.importorskip("distributed")
    path, x = recording
    out = tmp_path / "s.npz"
    status, _, err = tool(capsys, path, "--rate", RATE, "--spectrogram", "--channel", 0,
                          "--nft", 128, "--columns", 3, "--average", "median", "--workers", 2,
                          "--out", out, "-q")
    assert status == 0, err
    # a column's median needs only its own segments: the cluster takes it
    _, t, S = avgspec.spectrogram(x[:, 0], RATE, window="hann", nperseg=128, noverlap=64,
                                  average=3, average_mode="median")
    got = np.load(out)
    np.testing.assert_allclose(got["time"], t, rtol=1e-12)
    np.testing.assert_allclose(got["spectrogram"], S, rtol=1e-12)


def _doc_rows():
    """The table of modes and options as README.md and the command-line guide print it:
    {option: [mark a mode ..., cluster]} from each."""
    import pathlib
    import re

    root = pathlib.Path(__file__).resolve().parents[1]
    readme = (root / "README.md").read_text()
    start = readme.index("| option | psd |")
    md = {}
    for line in readme[start:].splitlines()[2:]:
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip("|").split("|")]
        md[cells[0].replace("`", "")] = cells[1:]
    guide = (root / "docs" / "guide" / "command_line.rst").read_text()
    table = guide[guide.index(".. list-table::"):]
    table = table[:table.index("\n\n", table.index("   * - "))]
    rst = {}
    for row in re.split(r"\n   \* - ", table)[2:]:
        cells = [c.strip() for c in row.split("\n     - ")]
        rst[cells[0].replace("``", "")] = cells[1:]
    return md, rst


def test_the_documented_table_is_the_tools():
    from avgspec.cli._options import MODES, table_rows

    want = {flags: marks + [cluster] for flags, marks, cluster in table_rows()}
    md, rst = _doc_rows()
    assert "lpsd" in MODES and "spectrogram" in MODES
    assert md == want
    assert rst == want
