"""The command-line tool against damaged, hostile or unusual files and output paths, run in a
subprocess as a user runs it."""

import os
import struct
import subprocess
import sys

import numpy as np
import pytest

from avgspec import CWelcher

RATE = 2000.0


def run(*args, cwd, prelude=None, timeout=300):
    code = "import sys; from avgspec.cli import main; sys.exit(main())"
    cmd = [sys.executable, "-c", (prelude + "\n" if prelude else "") + code, *map(str, args)]
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=timeout)


def one_line(p):
    lines = p.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("avgspec: "), p.stderr
    return lines[0]


def api_psd(x, nft=256, rate=RATE):
    return CWelcher(Nft=nft, rate=rate, threads=1).psd(np.ascontiguousarray(x, dtype=np.float64))


def wav_bytes(frames, rate=8000, tag=1, bits=16, channels=None, announced=None, data=True):
    """A WAV file of the bytes `frames` (or a damaged one, by the keywords)."""
    ch = 1 if channels is None else channels
    align = max(ch, 1) * bits // 8
    fmt = struct.pack("<HHIIHH", tag, ch, rate, rate * align, align, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    if data:
        n = len(frames) if announced is None else announced
        body += b"data" + struct.pack("<I", n) + frames
    return b"RIFF" + struct.pack("<I", len(body)) + body


def int24(samples):
    v = np.asarray(samples, np.int64) & 0xFFFFFF
    return np.stack([v & 0xFF, (v >> 8) & 0xFF, v >> 16], axis=1).astype(np.uint8).tobytes()


@pytest.fixture(scope="module")
def signal():
    return np.random.default_rng(5).standard_normal(20_000)


@pytest.fixture
def rec(tmp_path, signal):
    np.save(tmp_path / "x.npy", signal)
    return tmp_path


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("."))


# ---- outputs are written atomically ----------------------------------------------

# numpy's writers and matplotlib's savefig, replaced by ones that write a little and then
# find the disk full
FULL_DISK = """
import errno, numpy, matplotlib.figure
def full(f, *a, **k):
    f.write(b"partial 1.2345")
    raise OSError(errno.ENOSPC, "No space left on device")
numpy.savetxt = numpy.save = numpy.savez = full
matplotlib.figure.Figure.savefig = lambda self, f, **k: full(f)
"""


@pytest.mark.parametrize("outputs", [["--out", "o.csv"], ["--out", "o.npy"], ["--out", "o.NPZ"],
                                     ["--plot", "o.png"], ["--out", "o.csv", "--plot", "o.png"]])
def test_a_full_disk_leaves_the_previous_files(rec, outputs):
    targets = outputs[1::2]
    for t in targets:
        (rec / t).write_bytes(b"previous " + t.encode())
    p = run("x.npy", "--rate", RATE, "--nft", 256, "-q", *outputs, cwd=rec, prelude=FULL_DISK)
    assert p.returncode == 1
    assert "No space left on device" in one_line(p) and "cannot write o." in one_line(p)
    for t in targets:
        assert (rec / t).read_bytes() == b"previous " + t.encode()
    assert leftovers(rec) == []


def test_a_failing_plot_leaves_the_table_unwritten(rec):
    (rec / "o.csv").write_text("previous")
    prelude = "import matplotlib.figure\ndef boom(*a, **k): raise ValueError('cannot draw')\n" \
              "matplotlib.figure.Figure.savefig = boom"
    p = run("x.npy", "--rate", RATE, "-q", "--out", "o.csv", "--plot", "p.png", cwd=rec,
            prelude=prelude)
    assert p.returncode == 1 and "cannot draw" in one_line(p)
    assert (rec / "o.csv").read_text() == "previous"
    assert not (rec / "p.png").exists() and leftovers(rec) == []


def test_ctrl_c_while_writing_leaves_the_previous_file(tmp_path):
    import signal as sig
    import time
    np.save(tmp_path / "big.npy", np.random.default_rng(1).standard_normal(1 << 21))
    (tmp_path / "o.csv").write_text("previous")
    cmd = [sys.executable, "-m", "avgspec", "big.npy", "--rate", "1", "--nft", str(1 << 21),
           "--threads", "2", "-q", "--out", "o.csv"]
    p = subprocess.Popen(cmd, cwd=tmp_path, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while not leftovers(tmp_path) and p.poll() is None and time.monotonic() < deadline:
            time.sleep(0.002)
        assert p.poll() is None, "finished before the output was begun"
        time.sleep(0.2)  # well into the million rows
        p.send_signal(sig.SIGINT)
        _, err = p.communicate(timeout=60)
    finally:
        p.kill()
    assert p.returncode == 130 and err == "avgspec: interrupted\n"
    assert (tmp_path / "o.csv").read_text() == "previous"
    assert leftovers(tmp_path) == []


def test_written_file_keeps_the_previous_permissions_and_a_link_its_target(rec):
    (rec / "real.csv").write_text("previous")
    os.chmod(rec / "real.csv", 0o640)
    os.symlink("real.csv", rec / "link.csv")
    p = run("x.npy", "--rate", RATE, "--nft", 256, "--out", "link.csv", cwd=rec)
    assert p.returncode == 0, p.stderr
    assert os.path.islink(rec / "link.csv")
    assert (rec / "real.csv").read_text().startswith("frequency,psd")
    assert os.stat(rec / "real.csv").st_mode & 0o777 == 0o640


# ---- an output is never an input ------------------------------------------------------

@pytest.mark.parametrize("alias", ["same", "symlink", "hardlink"])
@pytest.mark.parametrize("option", ["--out", "--plot"])
def test_output_naming_an_input_is_refused_before_computing(tmp_path, signal, alias, option):
    # a raw recording named like a table and like a picture, so that both options accept it
    name = "rec.csv" if option == "--out" else "rec.png"
    raw = (1000 * signal).astype(np.int16).tobytes()
    (tmp_path / name).write_bytes(raw)
    out = {"same": name, "symlink": "alias" + name[3:], "hardlink": "other" + name[3:]}[alias]
    if alias == "symlink":
        os.symlink(name, tmp_path / out)
    elif alias == "hardlink":
        os.link(tmp_path / name, tmp_path / out)
    p = run(name, "--dtype", "int16", "--rate", RATE, option, out, cwd=tmp_path)
    assert p.returncode == 2
    assert f"{option} {out} is the input file {name}" in one_line(p)
    assert (tmp_path / name).read_bytes() == raw and leftovers(tmp_path) == []


def test_output_naming_the_cross_input_is_refused(rec, signal):
    np.save(rec / "y.npy", signal[::-1])
    before = (rec / "y.npy").read_bytes()
    p = run("x.npy", "--cross", "y.npy", "--rate", RATE, "--out", "./y.npy", cwd=rec)
    assert p.returncode == 2 and "is the input file y.npy" in one_line(p)
    assert (rec / "y.npy").read_bytes() == before


# ---- output paths are checked before the input is read ----------------------------------

@pytest.mark.parametrize("args, message", [
    (["--out", "nowhere/o.csv"], "--out nowhere/o.csv: no such directory: nowhere"),
    (["--out", "folder.npy"], "--out folder.npy: is a directory"),
    (["--plot", "nowhere/p.png"], "--plot nowhere/p.png: no such directory"),
    (["--plot", "p.xyz"], "--plot p.xyz: unknown plot format .xyz: use one of "),
    (["--plot", "p"], "--plot p: no format in the name"),
])
def test_unwritable_outputs_are_refused_before_reading(tmp_path, args, message):
    (tmp_path / "folder.npy").mkdir()
    # the input is missing: had it been read first, the error would be about it
    p = run("missing.npy", "--rate", RATE, *args, cwd=tmp_path)
    assert p.returncode == 2
    assert message in one_line(p)
    assert ".png" in one_line(p) or "--out" in args


@pytest.mark.parametrize("name", ["r.NPY", "r.NPZ", "r.Csv", "p.PNG", "p.pdf"])
def test_the_output_is_written_under_exactly_its_name(rec, signal, name):
    option = "--plot" if name.startswith("p.") else "--out"
    p = run("x.npy", "--rate", RATE, "--nft", 256, "--scaling", "enbw", option, name, cwd=rec)
    assert p.returncode == 0, p.stderr
    assert sorted(q.name for q in rec.iterdir()) == sorted([name, "x.npy"])
    data = (rec / name).read_bytes()
    if name == "r.NPY":
        np.testing.assert_allclose(np.load(rec / name)[:, 1], api_psd(signal), rtol=1e-12)
    elif name == "r.NPZ":
        np.testing.assert_allclose(np.load(rec / name)["psd"], api_psd(signal), rtol=1e-12)
    elif name == "p.PNG":
        assert data[:4] == b"\x89PNG"
    elif name == "p.pdf":
        assert data[:5] == b"%PDF-"
    else:
        assert data.startswith(b"frequency,psd\n")


# ---- damaged and mislabelled files -------------------------------------------------------

def _npy_truncated(path):
    np.save(path, np.zeros(1000))
    data = path.read_bytes()
    path.write_bytes(data[:-800])
    return len(data) - 128  # the header of a small .npy is 128 bytes


CORRUPT = [
    pytest.param("x.wav", lambda p: p.write_bytes(wav_bytes(b"", data=False)), [],
                 "x.wav: not a readable WAV file: no data chunk", id="wav-no-data"),
    pytest.param("x.wav", lambda p: p.write_bytes(wav_bytes(bytes(64), channels=0)), [],
                 "x.wav: not a readable WAV file: the header gives 0 channels", id="wav-no-channels"),
    pytest.param("x.wav", lambda p: p.write_bytes(wav_bytes(bytes(64))[:30]), [],
                 "x.wav: not a readable WAV file: truncated: the fmt chunk announces 16 bytes, the file has 10",
                 id="wav-truncated-header"),
    pytest.param("x.wav", lambda p: p.write_bytes(b"RIFF\x04"), [],
                 "x.wav: not a readable WAV file: truncated: 5 bytes", id="wav-five-bytes"),
    pytest.param("x.wav", lambda p: p.write_bytes(b"ID3\x03" + bytes(60)), [],
                 "x.wav: not a readable WAV file: it starts with b'ID3\\x03'", id="wav-not-riff"),
    pytest.param("x.wav", lambda p: p.write_bytes(wav_bytes(bytes(64), tag=2)), [],
                 "samples of format code 2 (compressed?) are not supported", id="wav-adpcm"),
    pytest.param("x.wav", lambda p: p.write_bytes(wav_bytes(bytes(1000), announced=4000)), [],
                 "x.wav: damaged: truncated: the data chunk announces 4000 bytes, the file has 1000 "
                 "(500 whole frames): --allow-truncated uses what is there", id="wav-data-ends-early"),
    pytest.param("x.npy", _npy_truncated, ["--rate", "1"],
                 "x.npy: truncated: the header announces 8000 bytes, the file has 7200", id="npy-truncated"),
    pytest.param("x.npy", lambda p: p.write_text("0.1, 0.2, 0.3\n"), ["--rate", "1"],
                 "x.npy: not a .npy file: it lacks the .npy signature", id="npy-text"),
    pytest.param("x.npy", lambda p: np.save(p, np.array([{}, None], dtype=object)), ["--rate", "1"],
                 "x.npy: holds Python objects, not samples", id="npy-objects"),
]


@pytest.mark.parametrize("name, make, args, message", CORRUPT)
def test_damaged_files_are_named_with_what_is_wrong(tmp_path, name, make, args, message):
    make(tmp_path / name)
    p = run(name, "--nft", 16, *args, cwd=tmp_path)
    assert p.returncode == 1
    assert p.stdout == ""
    assert one_line(p) == f"avgspec: {message}" or message in one_line(p)


def test_allow_truncated_uses_the_whole_frames_there(tmp_path, signal):
    pcm = np.round(signal * 3000).astype("<i2")
    stereo = np.column_stack([pcm, -pcm]).tobytes()
    (tmp_path / "x.wav").write_bytes(wav_bytes(stereo[:-3], channels=2, announced=len(stereo) + 400))
    p = run("x.wav", "--channel", 1, "--nft", 256, "--allow-truncated", "--scaling", "enbw",
            "--out", "o.npy", cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    assert "using the 19999 whole frames there of the 20100" in p.stderr
    np.testing.assert_allclose(np.load(tmp_path / "o.npy")[:, 1],
                               api_psd(-pcm[:19999] / 2.0 ** 15, rate=8000), rtol=1e-10)


# ---- 24-bit WAV ---------------------------------------------------------------------

@pytest.mark.parametrize("channels", [1, 3])
def test_24_bit_wav_gives_the_api_spectrum(tmp_path, signal, channels):
    ints = np.round(signal * 2 ** 20).astype(np.int64)
    frames = np.column_stack([np.roll(ints, k) for k in range(channels)])
    (tmp_path / "x.wav").write_bytes(wav_bytes(int24(frames.ravel()), bits=24, channels=channels))
    p = run("x.wav", "--channel", channels - 1, "--nft", 256, "--block", 777, "--scaling", "enbw",
            "--out", "o.npz", cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    ref = api_psd(frames[:, channels - 1] / 2.0 ** 23, rate=8000)
    np.testing.assert_allclose(np.load(tmp_path / "o.npz")["psd"], ref, rtol=1e-10)


# the peak resident memory of this process image (ru_maxrss would carry the parent's over exec)
PEAK_RSS = """
import atexit, sys
def peak():
    with open("/proc/self/status") as f:
        kib = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
    print("peak", kib, file=sys.stderr)
atexit.register(peak)
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
@pytest.mark.skipif(bool(os.environ.get("AVGSPEC_SANITIZE")),
                    reason="a sanitizer's shadow memory and quarantine hide the peak sought")
def test_24_bit_wav_is_read_block_by_block(tmp_path):
    frames = 1 << 25  # 96 MiB of 24-bit samples, 128 MiB as int32, 256 MiB as float64
    raw = np.random.default_rng(2).integers(0, 256, 3 * frames, dtype=np.uint8).tobytes()
    (tmp_path / "x.wav").write_bytes(wav_bytes(raw, bits=24))
    del raw
    peaks = {}
    for name, args in [("small", ["--nft", 1024]), ("x.wav", ["--nft", 1024, "--block", 1 << 20])]:
        if name == "small":
            (tmp_path / "small.wav").write_bytes(wav_bytes(bytes(3 * 4096), bits=24))
        p = run(f"{name}" if name != "small" else "small.wav", *args, "-q", "--out", "o.npy",
                "--threads", 2, cwd=tmp_path, prelude=PEAK_RSS)
        assert p.returncode == 0, p.stderr
        peaks[name] = int(p.stderr.split("peak")[1]) / 1024  # MiB
    # the whole file read at once would add at least its 96 MiB (as int32, 128 MiB); block by
    # block it adds a few blocks, 40 to 45 MiB depending on what else the machine runs
    assert peaks["x.wav"] - peaks["small"] < 64, peaks


# ---- numbers that are not finite --------------------------------------------------------

@pytest.mark.parametrize("bad_first", [True, False])
def test_samples_that_are_not_finite_are_counted(rec, signal, bad_first):
    x = signal.copy()
    x[[10, 5000, 19_999]] = [np.nan, np.inf, -np.inf]  # the last in the last block
    np.save(rec / "bad.npy", x)
    names = ["bad.npy", "x.npy"] if bad_first else ["x.npy", "bad.npy"]
    p = run(names[0], "--cross", names[1], "--rate", RATE, "--nft", 256, "--block", 1000,
            "-q", "--out", "o.npz", cwd=rec)
    assert p.returncode == 0
    assert p.stderr == ("avgspec: note: bad.npy: 3 of 20000 samples are not finite "
                        "(NaN or infinite): the spectrum is NaN\n")
    got = np.load(rec / "o.npz")
    bad, good = ("psd_x", "psd_y") if bad_first else ("psd_y", "psd_x")
    assert np.isnan(got[bad]).all() and np.isfinite(got[good]).all()


def test_finite_samples_whose_sum_overflows_are_not_counted(tmp_path):
    np.save(tmp_path / "loud.npy", np.full(5000, 1e308))
    p = run("loud.npy", "--rate", RATE, "--nft", 256, "-q", "--out", "o.npy", cwd=tmp_path)
    assert p.returncode == 0 and "not finite" not in p.stderr, p.stderr
