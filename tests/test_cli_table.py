"""The command-line tool as one table: source × mode × executor × option, each result
compared with scipy.signal's function (avgspec's where scipy has none, as for --nan omit) on
the samples the file holds, or the refusal checked. Then one case per fault of the tool's
three former pipelines, each of which failed before they became one."""

import io
import os
import signal
import struct

import numpy as np
import pytest
import scipy.signal as ss

from avgspec.cli import main

RATE = 1000
N = 6000


@pytest.fixture(autouse=True)
def _keep_sigint():
    # the tool installs its own Ctrl-C handlers; the test process keeps its own
    before = signal.getsignal(signal.SIGINT)
    yield
    signal.signal(signal.SIGINT, before)


def run(capsys, cwd, *args):
    """The tool in this process: (status, standard output, standard error)."""
    old = os.getcwd()
    os.chdir(cwd)
    try:
        status = main([str(a) for a in args])
    finally:
        os.chdir(old)
    out, err = capsys.readouterr()
    return status, out, err


# ---- the sources: one recording in every format ---------------------------------------

def _recording():
    rng = np.random.default_rng(7)
    x = rng.standard_normal((N, 2)) @ np.array([[1.0, 0.6], [0.0, 0.8]])
    y = ss.lfilter([0.3, 0.3], [1.0, -0.4], x[:, 0]) + 0.1 * rng.standard_normal(N)
    return np.clip(0.2 * np.column_stack([x, y]), -0.99, 0.99)


def wav_bytes(data, tag, bits, channels, rate=RATE):
    """A canonical WAV file: format `tag` (1 integer, 3 float), `bits` per sample."""
    align = channels * bits // 8
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits)
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE" + b"fmt "
            + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(data)) + data)


def _quantised(x, bits):
    """Integers of `bits` bits and the fractions of full scale the tool must read them as."""
    top = 2 ** (bits - 1)
    q = np.round(x * (top - 1)).astype(np.int64)
    return q, q / top


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """name -> (arguments that name the input, its samples as the tool must read them
    (N, channels) float64)."""
    d = tmp_path_factory.mktemp("sources")
    x = _recording()
    out = {}
    q, s = _quantised(x, 8)
    (d / "u8.wav").write_bytes(wav_bytes((q + 128).astype(np.uint8).tobytes(), 1, 8, 3))
    out["wav8"] = (["u8.wav"], s)
    q, s = _quantised(x, 16)
    (d / "i16.wav").write_bytes(wav_bytes(q.astype("<i2").tobytes(), 1, 16, 3))
    out["wav16"] = (["i16.wav"], s)
    q, s = _quantised(x, 24)
    b = (q.astype("<i4") & 0xFFFFFF).astype("<u4").view(np.uint8).reshape(-1, 4)[:, :3]
    (d / "i24.wav").write_bytes(wav_bytes(b.tobytes(), 1, 24, 3))
    out["wav24"] = (["i24.wav"], s)
    q, s = _quantised(x, 32)
    (d / "i32.wav").write_bytes(wav_bytes(q.astype("<i4").tobytes(), 1, 32, 3))
    out["wav32"] = (["i32.wav"], s)
    f32 = x.astype("<f4")
    (d / "f32.wav").write_bytes(wav_bytes(f32.tobytes(), 3, 32, 3))
    out["wavf32"] = (["f32.wav"], f32.astype(np.float64))
    (d / "f64.wav").write_bytes(wav_bytes(x.astype("<f8").tobytes(), 3, 64, 3))
    out["wavf64"] = (["f64.wav"], x)
    np.save(d / "x.npy", x)
    out["npy"] = (["x.npy", "--rate", RATE], x)
    # raw samples hold one channel a file: the second and third signals are files of their own
    for c, name in enumerate(("x.raw", "y.raw", "z.raw")):
        (d / name).write_bytes(f32[:, c].tobytes())
    out["raw"] = (["x.raw", "--dtype", "<f4", "--rate", RATE], f32.astype(np.float64))
    try:
        import zarr
        z = zarr.open_array(str(d / "x.zarr"), mode="w", shape=x.shape, chunks=(1000, 3),
                            dtype="f8")
        z[:] = x
        z.attrs["fs"] = RATE
        out["zarr"] = (["x.zarr"], x)
    except ImportError:
        pass
    try:
        import soundfile
        q, s = _quantised(x, 16)
        soundfile.write(str(d / "x.flac"), q.astype(np.int16), RATE, subtype="PCM_16")
        out["flac"] = (["x.flac"], s)
    except ImportError:
        pass
    gappy = x.copy()
    gappy[1500, 1] = np.nan
    gappy[4000, 0] = np.inf
    np.save(d / "gaps.npy", gappy)
    out["npy-gaps"] = (["gaps.npy", "--rate", RATE], gappy)
    (d / "gaps.wav").write_bytes(wav_bytes(gappy.astype("<f4").tobytes(), 3, 32, 3))
    out["wavf32-gaps"] = (["gaps.wav"], gappy.astype("<f4").astype(np.float64))
    return d, out


# ---- the modes, the oracle for each, and the options -------------------------------------

def mode_args(source, mode):
    """The mode's options for the source: raw files hold one channel, the others three."""
    raw = source == "raw"
    return {"psd": [] if raw else ["--channel", 1],
            "psd-all": [],
            "cross": ["--cross", "y.raw"] if raw else ["--channel", "0,1"],
            "matrix": ["--matrix"],
            "transfer": ["--transfer", "z.raw"] if raw else ["--channel", 0, "--transfer", 2],
            }[mode]


def expected(mode, X, kw, nan="propagate", channel=1):
    """scipy.signal's numbers for the mode on the samples X (N, channels); avgspec's where
    scipy has no counterpart (segments with non-finite samples left out)."""
    import avgspec

    lib = avgspec if nan == "omit" else ss
    extra = dict(nan_policy="omit") if nan == "omit" else {}
    coh_kw = {k: v for k, v in kw.items() if k not in ("scaling", "average")}
    if mode in ("psd", "psd-all"):
        x = X[:, channel] if mode == "psd" else X.T
        return {"psd": lib.welch(x, **kw, **extra)[1]}
    if mode == "cross":
        x, y = X[:, 0], X[:, 1]
        return {"psd_x": lib.welch(x, **kw, **extra)[1], "psd_y": lib.welch(y, **kw, **extra)[1],
                "csd": lib.csd(x, y, **kw, **extra)[1],
                "coherence": lib.coherence(x, y, **coh_kw, **extra)[1]}
    if mode == "matrix":
        if nan == "omit":
            S = avgspec.csd_matrix(X.T, **kw, **extra)[1]
        else:
            S = ss.csd(X.T[:, None, :], X.T[None, :, :], **kw)[1]
        return {"csd": S}
    x, y = X[:, 0], X[:, 2]
    if nan == "omit":
        _, H, C = avgspec.transfer(x, y, **coh_kw, **extra)
    else:
        H = ss.csd(x, y, **coh_kw)[1] / ss.welch(x, **coh_kw)[1]
        C = ss.coherence(x, y, **coh_kw)[1]
    return {"gain": np.abs(H), "phase": np.angle(H), "coherence": C}


# (tool options, the functions' keywords): each case takes the next row
OPTIONS = [
    ([], dict(nperseg=1024)),
    (["--nperseg", 500, "--scaling", "spectrum", "--detrend", "linear"],
     dict(nperseg=500, scaling="spectrum", detrend="linear")),
    (["--nft", 256, "--noverlap", 200, "--window", "kaiser,6", "--block", 1000],
     dict(nperseg=256, noverlap=200, window=("kaiser", 6.0))),
    (["--nft", 300, "--nfft", 512, "--step", 0.25, "--detrend", "none"],
     dict(nperseg=300, noverlap=225, nfft=512, detrend=False)),
    (["--nft", 256, "--average", "median", "--window", "box"],
     dict(nperseg=256, average="median", window="boxcar")),
    (["--rbw", 4, "--asd", "--block", 700], dict(nperseg=250)),
    (["--nft", 128, "--float32"], dict(nperseg=128)),
]
FORMATS = [".npz", ".csv", ".zarr", ".npz", ".npy"]
SOURCES = ["wav8", "wav16", "wav24", "wav32", "wavf32", "wavf64", "npy", "raw", "zarr", "flac"]
MODES = ["psd", "psd-all", "cross", "matrix", "transfer"]


def _refusal(mode, args):
    """The message the tool must refuse the case with, or None."""
    if mode == "transfer" and "--scaling" in args:
        return "--scaling spectrum does not go with --transfer"
    if mode == "transfer" and "--asd" in args:
        return "--asd does not go with --transfer"
    if mode in ("matrix", "transfer") and "--average" in args:
        return f"--average median does not go with --{mode}"
    return None


def _cases():
    k = 0
    for source in SOURCES:
        for mode in MODES:
            if mode == "matrix" and source == "raw" or mode == "psd-all" and source == "raw":
                continue
            opts, kw = OPTIONS[k % len(OPTIONS)]
            fmt = FORMATS[k % len(FORMATS)]
            if fmt == ".npy" and mode in ("matrix", "psd-all"):
                fmt = ".npz"
            k += 1
            yield pytest.param(source, mode, opts, kw, fmt, "local",
                               id=f"{source}-{mode}-{k % len(OPTIONS)}{fmt}")
    # on a dask cluster: a handful, each source kind once
    for source, mode, row, fmt in [("npy", "psd-all", 1, ".npz"), ("wav24", "matrix", 2, ".zarr"),
                                   ("zarr", "cross", 3, ".csv"), ("raw", "transfer", 0, ".npz"),
                                   ("wav16", "psd", 5, ".npy")]:
        opts, kw = OPTIONS[row]
        yield pytest.param(source, mode, opts, kw, fmt, "cluster",
                           id=f"{source}-{mode}-{row}{fmt}-cluster", marks=pytest.mark.cluster)


def load(path, mode):
    """The tool's output as named arrays, whatever its format."""
    ext = os.path.splitext(path)[1]
    if ext == ".npz":
        with np.load(path) as z:
            return {k: z[k] for k in z.files}
    if ext == ".zarr":
        import zarr
        g = zarr.open_group(str(path), mode="r")
        out = {name: np.asarray(a[...]) for name, a in g.arrays()}
        out.update({k: np.asarray(v) for k, v in g.attrs.items()})
        return out
    if ext == ".csv":
        with open(path) as f:
            names = f.readline().strip().split(",")
        table = np.loadtxt(path, delimiter=",", skiprows=1, ndmin=2)
    else:
        table = np.load(path)
        names = {"psd": ["frequency", "psd"], "asd": ["frequency", "asd"],
                 "cross": ["frequency", "psd_x", "psd_y", "csd_re", "csd_im", "coherence",
                           "phase"],
                 "transfer": ["frequency", "gain", "phase_deg", "coherence"]}[mode]
    cols = dict(zip(names, table.T))
    if "csd_re" in cols:
        cols["csd"] = cols["csd_re"] + 1j * cols["csd_im"]
    if "phase_deg" in cols:
        cols["phase"] = np.radians(cols["phase_deg"])
    for kind in ("psd", "asd"):
        chans = sorted(int(k[4:]) for k in cols if k.startswith(kind + "_") and k[4:].isdigit())
        if chans:
            cols[kind] = np.array([cols[f"{kind}_{c}"] for c in chans])
    if "csd_re_0_1" in cols:
        # the matrix from its diagonal and its upper triangle
        P = cols["psd"] if "psd" in cols else cols["asd"] ** 2
        S = np.zeros((len(P), len(P), P.shape[1]), complex)
        for i in range(len(P)):
            S[i, i] = P[i]
            for j in range(i + 1, len(P)):
                S[i, j] = cols[f"csd_re_{i}_{j}"] + 1j * cols[f"csd_im_{i}_{j}"]
                S[j, i] = np.conj(S[i, j])
        cols["csd"] = S
    return cols


def close(got, want, rtol):
    got, want = np.asarray(got), np.asarray(want)
    assert got.shape == want.shape, (got.shape, want.shape)
    scale = np.max(np.abs(want))
    assert np.max(np.abs(got - want)) <= rtol * scale, np.max(np.abs(got - want)) / scale


def _compare(got, want, mode, asd, rtol):
    for name, w in want.items():
        if name.startswith("psd") and asd:
            name, w = name.replace("psd", "asd"), np.sqrt(w)
        if name == "phase":
            # angles near ±π may wrap: compare on the circle, where the magnitude is not tiny
            d = np.angle(np.exp(1j * (got["phase"] - w)))
            keep = want["gain"] > 1e-3 * want["gain"].max()
            keep[0] = False
            assert np.max(np.abs(d[keep])) <= 1e-6
            continue
        if name in ("coherence", "gain"):
            # ratios: at bin 0, which the detrending empties, both are ratios of rounding
            close(got[name][..., 1:], w[..., 1:], rtol)
            continue
        close(got[name], w, rtol)


def _source_on(request, sources, source, executor):
    """(folder, the source's arguments, its samples, the executor's arguments), or a skip where
    the source's reader is not installed."""
    folder, table = sources
    if source not in table:
        pytest.skip(f"no {source} source here (zarr or soundfile is not installed)")
    locate, X = table[source]
    extra = []
    if executor == "cluster":
        extra = ["--scheduler", request.getfixturevalue("cluster").scheduler.address, "-q"]
    return folder, locate, X, extra


@pytest.mark.parametrize("source, mode, opts, kw, fmt, executor", list(_cases()))
def test_every_source_mode_and_option(request, capsys, sources, tmp_path, source, mode, opts,
                                      kw, fmt, executor):
    folder, locate, X, extra = _source_on(request, sources, source, executor)
    out = tmp_path / f"o{fmt}"
    args = [*locate, *mode_args(source, mode), *opts, *extra, "--out", out, "--threads", 2]
    status, stdout, err = run(capsys, folder, *args)
    refused = _refusal(mode, opts)
    if refused is None and executor == "cluster" and "--average" in opts:
        refused = "--average median does not go with --workers or --scheduler"
    if refused:
        assert status == 2 and refused in err and len(err.splitlines()) == 1, err
        assert not out.exists()
        return
    assert status == 0, err
    kw = dict(fs=RATE, **kw)
    got = load(out, mode if "--asd" not in opts else "asd")
    want = expected(mode, X, kw, channel=0 if source == "raw" else 1)
    rtol = 2e-4 if "--float32" in opts else 1e-9
    _compare(got, want, mode, "--asd" in opts, rtol)
    if fmt in (".npz", ".zarr"):
        assert str(got["convention"]) == "conj(X)·Y"
        assert int(got["nperseg"]) == kw["nperseg"]
        assert str(got["window"]) == next((str(opts[i + 1]) for i, o in enumerate(opts)
                                           if o == "--window"), "hann")


@pytest.mark.parametrize("source", ["npy-gaps", "wavf32-gaps", "wav24"])
@pytest.mark.parametrize("mode", ["psd-all", "cross", "matrix", "transfer"])
def test_nan_omit_in_every_mode(capsys, sources, tmp_path, source, mode):
    folder, table = sources
    locate, X = table[source]
    out = tmp_path / "o.npz"
    status, _, err = run(capsys, folder, *locate, *mode_args(source, mode), "--nft", 256,
                         "--nan", "omit", "--out", out)
    assert status == 0, err
    assert "segments dropped for non-finite samples" in err
    got = load(out, mode)
    want = expected(mode, X, dict(fs=RATE, nperseg=256), nan="omit")
    _compare(got, want, mode, False, 1e-9)


@pytest.mark.parametrize("executor", ["local", pytest.param("cluster", marks=pytest.mark.cluster)])
@pytest.mark.parametrize("mode", ["psd", "matrix", "transfer"])
def test_nan_raise_names_the_first_bad_sample(request, capsys, sources, tmp_path, mode, executor):
    folder, table = sources
    locate, _ = table["npy-gaps"]
    extra = (["--scheduler", request.getfixturevalue("cluster").scheduler.address, "-q"]
             if executor == "cluster" else [])
    status, _, err = run(capsys, folder, *locate, *mode_args("npy", mode), "--nan", "raise",
                         "--block", 1000, *extra, "--out", tmp_path / "o.npz")
    assert status == 1
    # the first bad sample in time of the channels read: channel 1's, but for the transfer
    # from channel 0 to channel 2
    where = ("gaps.npy channel 0: non-finite value at index 4000" if mode == "transfer"
             else "gaps.npy channel 1: non-finite value at index 1500")
    assert where in err, err
    assert not (tmp_path / "o.npz").exists()


# ---- one case per fault of the former pipelines ---------------------------------------

@pytest.mark.parametrize("args, message", [
    # refused before anything is read, naming the option and the mode
    (["--matrix", "--average", "median"], "--average median does not go with --matrix"),
    (["--transfer", 2, "--channel", 0, "--average", "median"],
     "--average median does not go with --transfer"),
    (["--transfer", 2, "--channel", 0, "--scaling", "spectrum"],
     "--scaling spectrum does not go with --transfer"),
    (["--transfer", 2, "--channel", 0, "--asd"], "--asd does not go with --transfer"),
    (["--matrix", "--channel", 1], "--channel 1 does not go with --matrix"),
    (["--channel", 1, "--at", 100], "--at 100 goes with --matrix"),
    (["--matrix", "--rate", -5], "--rate must be positive, not -5"),
    (["--matrix", "--rate", "inf"], "--rate must be finite, not inf"),
    (["--rate", "inf"], "--rate must be finite, not inf"),
    (["--matrix", "--window", "nosuch"], "--window nosuch:"),
    (["--nan", "omit", "--window", "nosuch"], "--window nosuch:"),
    (["--transfer", 2, "--channel", 0, "--nfft", 100, "--nft", 200],
     "--nfft 100 must be at least the segment length"),
])
def test_options_are_refused_in_every_mode_with_status_2(capsys, sources, tmp_path, args, message):
    folder, table = sources
    status, out, err = run(capsys, folder, "x.npy", *(["--rate", RATE] if "--rate" not in args
                                                       else []), *args,
                           "--out", tmp_path / "o.npz")
    assert (status, out) == (2, ""), err
    assert message in err and len(err.splitlines()) == 1, err
    assert not (tmp_path / "o.npz").exists()


@pytest.mark.parametrize("mode", ["psd", "cross", "matrix", "transfer"])
def test_a_segment_longer_than_the_signal_is_refused(capsys, sources, tmp_path, mode):
    folder, _ = sources
    status, _, err = run(capsys, folder, "i24.wav", *mode_args("wav24", mode), "--nft", N + 1,
                         "--out", tmp_path / "o.npz")
    assert status == 1
    assert "array not long enough for 1 fft (i24.wav channel" in err and f"Nft {N + 1}" in err


@pytest.mark.parametrize("mode", ["cross", "matrix", "transfer"])
def test_one_cross_convention_named_on_the_plot_and_in_the_file(capsys, tmp_path, mode):
    # y is x delayed by 1 ms: scipy's conj(X)·Y turns by -2π f · 1 ms
    rng = np.random.default_rng(3)
    x = rng.standard_normal(40_000)
    d = 8  # samples at 8 kHz
    X = np.column_stack([x, np.roll(x, d), np.roll(x, d)])
    np.save(tmp_path / "a.npy", X)
    margs = {"cross": ["--channel", "0,1"], "matrix": ["--matrix"],
             "transfer": ["--channel", 0, "--transfer", 1]}[mode]
    status, _, err = run(capsys, tmp_path, "a.npy", "--rate", 8000, "--nft", 512, *margs,
                         "--out", "o.npz")
    assert status == 0, err
    got = np.load(tmp_path / "o.npz")
    f = got["frequency"]
    k = np.argmin(np.abs(f - 1000))
    phase = {"cross": lambda: got["phase"][k], "matrix": lambda: np.angle(got["csd"][0, 1, k]),
             "transfer": lambda: got["phase"][k]}[mode]()
    assert phase == pytest.approx(np.angle(np.exp(-2j * np.pi * 1000 * d / 8000)), abs=0.02)
    assert str(got["convention"]) == "conj(X)·Y"


def test_the_phase_axis_names_the_convention(capsys, tmp_path, monkeypatch):
    import matplotlib.axes
    labels = []
    real = matplotlib.axes.Axes.set_ylabel
    monkeypatch.setattr(matplotlib.axes.Axes, "set_ylabel",
                        lambda self, text, *a, **k: labels.append(text) or real(self, text, *a, **k))
    np.save(tmp_path / "a.npy", np.random.default_rng(1).standard_normal((4000, 2)))
    status, _, err = run(capsys, tmp_path, "a.npy", "--rate", 100, "--channel", "0,1",
                         "--plot", "p.png")
    assert status == 0, err
    assert "phase of conj(X)·Y [°]" in labels


@pytest.mark.parametrize("args, keys", [
    (["--matrix"], {"frequency", "psd", "csd", "coherence"}),
    (["--matrix", "--asd", "--scaling", "spectrum", "--detrend", "linear"],
     {"frequency", "asd", "csd", "coherence"}),
    (["--nan", "omit", "--channel", 0], {"frequency", "psd"}),
    (["--nan", "omit", "--asd"], {"frequency", "asd"}),
    (["--transfer", 1, "--channel", 0], {"frequency", "response", "gain", "phase", "coherence"}),
])
def test_every_mode_records_how_it_was_made(capsys, tmp_path, args, keys):
    x = np.random.default_rng(2).standard_normal((3000, 2))
    np.save(tmp_path / "a.npy", x)
    status, _, err = run(capsys, tmp_path, "a.npy", "--rate", 100, "--nft", 128, "--noverlap",
                         32, *args, "--out", "o.npz")
    assert status == 0, err
    got = np.load(tmp_path / "o.npz")
    meta = {"window", "detrend", "scaling", "average", "nperseg", "noverlap", "nfft",
            "enbw_bins", "enbw_hz", "convention", "segments", "version", "rate", "nan_policy"}
    assert keys | meta <= set(got.files), set(got.files)
    assert int(got["noverlap"]) == 32 and int(got["segments"].min()) == (3000 - 128) // 96 + 1
    if "--scaling" in args:
        # the matrix in the scaling and detrending asked for: scipy's csd with them
        S = ss.csd(x.T[:, None], x.T[None], fs=100, nperseg=128, noverlap=32,
                   scaling="spectrum", detrend="linear")[1]
        close(got["csd"], S, 1e-10)
        close(got["asd"], np.sqrt(np.diagonal(S).real.T), 1e-10)
        assert str(got["scaling"]) == "spectrum" and str(got["detrend"]) == "linear"


@pytest.mark.parametrize("mode", ["psd", "cross", "matrix", "transfer"])
def test_step_is_rounded_down_in_every_mode(capsys, sources, tmp_path, mode):
    # 256 * 0.3 is 76.8: a hop of 76 samples, an overlap of 180, in every mode
    folder, table = sources
    locate, X = table["npy"]
    status, _, err = run(capsys, folder, *locate, *mode_args("npy", mode), "--nft", 256,
                         "--step", 0.3, "--out", tmp_path / "o.npz")
    assert status == 0, err
    got = load(tmp_path / "o.npz", mode)
    assert (int(got["noverlap"]), int(got["Nstep"])) == (180, 76)
    _compare(got, expected(mode, X, dict(fs=RATE, nperseg=256, noverlap=180)), mode, False, 1e-9)


def test_nan_omit_writes_npy_and_a_titled_plot(capsys, tmp_path, monkeypatch):
    import matplotlib.axes
    titles = []
    real = matplotlib.axes.Axes.set_title
    monkeypatch.setattr(matplotlib.axes.Axes, "set_title",
                        lambda self, text, *a, **k: titles.append(text) or real(self, text, *a, **k))
    x = np.random.default_rng(2).standard_normal(3000)
    x[100] = np.nan
    np.save(tmp_path / "a.npy", x)
    status, _, err = run(capsys, tmp_path, "a.npy", "--rate", 100, "--nft", 128, "--nan", "omit",
                         "--out", "o.npy", "--plot", "p.png")
    assert status == 0, err
    import avgspec
    table = np.load(tmp_path / "o.npy")
    close(table[:, 1], avgspec.welch(x, fs=100, nperseg=128, nan_policy="omit")[1], 1e-12)
    assert any("a.npy: Nft 128, 2 of 45 segments dropped" in t for t in titles), titles


def test_matrix_without_an_output_writes_the_table(capsys, tmp_path):
    x = np.random.default_rng(2).standard_normal((3000, 3))
    np.save(tmp_path / "a.npy", x)
    status, out, err = run(capsys, tmp_path, "a.npy", "--rate", 100, "--nft", 128, "--matrix")
    assert status == 0, err
    cols = load_csv_text(out)
    S = ss.csd(x.T[:, None], x.T[None], fs=100, nperseg=128)[1]
    close(cols["csd_re_0_2"] + 1j * cols["csd_im_0_2"], S[0, 2], 1e-10)
    close(cols["coherence_1_2"], ss.coherence(x[:, 1], x[:, 2], fs=100, nperseg=128)[1], 1e-9)


def load_csv_text(text):
    lines = text.splitlines()
    table = np.loadtxt(io.StringIO("\n".join(lines[1:])), delimiter=",", ndmin=2)
    return dict(zip(lines[0].split(","), table.T))


@pytest.mark.cluster
def test_workers_compute_an_npy_file(capsys, tmp_path):
    x = np.random.default_rng(5).standard_normal(20_000)
    np.save(tmp_path / "a.npy", x)
    status, _, err = run(capsys, tmp_path, "a.npy", "--rate", 100, "--nft", 256, "--workers", 2,
                         "--block", 5000, "-q", "--out", "o.npz")
    assert status == 0, err
    got = np.load(tmp_path / "o.npz")
    close(got["psd"], ss.welch(x, fs=100, nperseg=256)[1], 1e-10)


@pytest.mark.parametrize("fmt", [".npz", ".zarr", ".csv"])
def test_zarr_stores_and_files_write_the_same_keys(capsys, sources, tmp_path, fmt):
    if "zarr" not in sources[1]:
        pytest.skip("zarr is not installed")
    folder, table = sources
    keys = {}
    for name in ("x.zarr", "x.npy"):
        out = tmp_path / f"{name}{fmt}"
        status, _, err = run(capsys, folder, name, *([] if name == "x.zarr" else ["--rate", RATE]),
                             "--nft", 256, "--out", out)
        assert status == 0, err
        got = load(out, "psd")
        keys[name] = set(got)
        close(got["psd"], ss.welch(table["npy"][1].T, fs=RATE, nperseg=256)[1], 1e-10)
    assert keys["x.zarr"] == keys["x.npy"]


def test_live_is_dispatched_lazily(capsys, tmp_path, monkeypatch):
    import sys
    import types
    monkeypatch.setitem(sys.modules, "avgspec.live", None)  # this build has no live view
    status, _, err = run(capsys, tmp_path, "live", "--port", 0)
    assert (status, err) == (2, "avgspec: avgspec live is not available in this build\n")
    seen = []
    live = types.ModuleType("avgspec.live")
    live.main = lambda argv: seen.append(argv) or 0
    monkeypatch.setitem(sys.modules, "avgspec.live", live)
    assert run(capsys, tmp_path, "live", "--port", 0)[0] == 0
    assert seen == [["--port", "0"]]


@pytest.mark.parametrize("executor", ["local", pytest.param("cluster", marks=pytest.mark.cluster)])
@pytest.mark.parametrize("source", SOURCES)
def test_lpsd_from_every_source_on_every_executor(request, capsys, sources, tmp_path, source,
                                                  executor):
    """--lpsd honours every source, in this process and on a cluster (where the source's
    chunks are tasks and a point's segments cross them), with avgspec.lpsd's numbers."""
    import avgspec

    folder, locate, X, extra = _source_on(request, sources, source, executor)
    out = tmp_path / "o.npz"
    channel = 0 if source == "raw" else 1
    status, _, err = run(capsys, folder, *locate, *([] if source == "raw" else ["--channel", 1]),
                         "--lpsd", "--points", 60, "--detrend", "linear", *extra, "--out", out)
    assert status == 0, err
    got = load(out, "lpsd")
    want = avgspec.lpsd(X[:, channel], RATE, Jdes=60, detrend="linear")
    close(got["psd"], want.P, 1e-9)
    np.testing.assert_array_equal(got["navg"], want.navg)
