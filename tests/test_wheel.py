"""The binary wheel installed into a fresh virtual environment works without the system's FFTW.

`make wheel-test` builds the wheel and names it in AVGSPEC_WHEEL (and the interpreter it is
for in AVGSPEC_WHEEL_PYTHON); without them these tests are skipped. AVGSPEC_OLD_ROOT names the
older system that tools/old_root.sh made (Debian 11, glibc 2.31), where the wheel is installed
and run too.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytestmark = pytest.mark.packaging

WHEEL = os.environ.get("AVGSPEC_WHEEL", "")
if not WHEEL:
    pytest.skip("no wheel named in AVGSPEC_WHEEL (make wheel-test builds one)", allow_module_level=True)

INSTALL_TIMEOUT = 600


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A fresh venv with the wheel (and matplotlib, for the demo's plot) installed."""
    root = tmp_path_factory.mktemp("wheel") / "venv"
    python = os.environ.get("AVGSPEC_WHEEL_PYTHON") or sys.executable
    subprocess.run([python, "-m", "venv", str(root)], check=True, timeout=120)
    py = root / "bin" / "python"
    subprocess.run([str(py), "-m", "pip", "install", "-q", "--disable-pip-version-check",
                    f"{Path(WHEEL).resolve()}[plot]"], check=True, timeout=INSTALL_TIMEOUT)
    site = subprocess.run([str(py), "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
                          check=True, capture_output=True, text=True).stdout.strip()
    return py, Path(site)


def _fftw_links(ldd_output):
    """(name, resolved path) of every FFTW library in ldd's output."""
    links = []
    for line in ldd_output.splitlines():
        name, _, rest = line.strip().partition(" => ")
        if "fftw" in name:
            links.append((name, rest.split(" (")[0].strip()))
    return links


def _needed(path):
    out = subprocess.run(["readelf", "-d", str(path)], check=True, capture_output=True, text=True).stdout
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out))


def test_the_wheel_links_the_shared_openblas_and_bundles_none(venv):
    py, site = venv
    bundled = [p.name for p in (site / "avgspec.libs").iterdir()]
    assert not [n for n in bundled if "blas" in n or "gfortran" in n or "quadmath" in n], bundled
    kernels = next((site / "avgspec").glob("_kernels.*.so"))
    assert "libscipy_openblas.so" in _needed(kernels)
    out = subprocess.run(["ldd", str(kernels)], check=True, capture_output=True, text=True).stdout
    path = next(line.split(" => ")[1].split(" (")[0] for line in out.splitlines() if "scipy_openblas" in line)
    assert Path(path).resolve().parent == (site / "scipy_openblas32" / "lib").resolve(), out
    requires = subprocess.run([str(py), "-c", "import importlib.metadata as m; print(m.requires('avgspec'))"],
                              check=True, capture_output=True, text=True).stdout
    assert "scipy-openblas32>=" in requires, requires


# The suites whose children run what the wheel's toolchain changes: a thread parked while the
# interpreter exits (glibc unwinds it), memory refused under address-space limits (before FFTW
# or OpenBLAS asks for it, and std::bad_alloc caught where it is thrown). Run by the wheel's
# interpreter, outside the checkout, so that the children import the installed package.
WHEEL_SUITES = ["test_kernel_memory.py", "test_estimator.py", "test_kernels.py", "test_concurrency.py"]
WHEEL_SUITE_TESTS = "out_of_memory or exit_while"


def test_exit_and_memory_limits_behave_in_the_wheel(venv, tmp_path):
    py, _ = venv
    subprocess.run([str(py), "-m", "pip", "install", "-q", "--disable-pip-version-check", "pytest"],
                   check=True, timeout=INSTALL_TIMEOUT)
    tests = Path(__file__).resolve().parent
    run = subprocess.run([str(py), "-m", "pytest", "-q", "-p", "no:cacheprovider", "-c", os.devnull,
                          "--rootdir", str(tests), "-k", WHEEL_SUITE_TESTS,
                          *(str(tests / f) for f in WHEEL_SUITES)],
                         cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-2000:]
    assert " passed" in run.stdout.splitlines()[-1], run.stdout[-2000:]


def test_type_information_is_installed(venv):
    _, site = venv
    assert (site / "avgspec" / "py.typed").is_file()
    assert (site / "avgspec" / "cwelcher.pyi").is_file()
    assert (site / "avgspec" / "_kernels.pyi").is_file()
    assert not (site / "avgspec" / "cwelcher").exists()  # the extension's sources stay out


def test_every_extension_resolves_fftw_from_the_wheel(venv):
    _, site = venv
    libs = site / "avgspec.libs"
    extensions = sorted((site / "avgspec").rglob("*.so"))
    assert any(e.name.startswith("cwelcher.") for e in extensions), extensions
    for ext in extensions:
        out = subprocess.run(["ldd", str(ext)], check=True, capture_output=True, text=True).stdout
        assert "not found" not in out, out
        links = _fftw_links(out)
        for name, path in links:
            assert Path(path).resolve().parent == libs.resolve(), f"{ext.name}: {name} resolves to {path}\n{out}"
        if ext.name.startswith("cwelcher."):
            names = {n.split("-")[0].split(".so")[0] for n, _ in links}
            assert names == {"libfftw3", "libfftw3f"}, out


def _system_fftw():
    """The system's FFTW shared libraries, from the loader's cache and its usual folders,
    symbolic links resolved."""
    dirs = {"/usr/lib", "/usr/lib64", "/usr/local/lib", "/lib", "/lib64"}
    cache = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout
    for line in cache.splitlines():
        if "libfftw3" in line and " => " in line:
            dirs.add(os.path.dirname(line.split(" => ")[1].strip()))
    found = {os.path.realpath(p) for d in dirs for p in glob.glob(os.path.join(d, "libfftw3*.so*"))}
    return sorted(p for p in found if os.path.isfile(p))


CHECK = textwrap.dedent("""
    import ctypes, importlib.metadata, subprocess, sys
    import numpy as np
    from scipy import signal

    for name in ("libfftw3.so.3", "libfftw3f.so.3"):
        try:
            ctypes.CDLL(name)
        except OSError:
            pass
        else:
            sys.exit(f"the system's {name} is still reachable")

    import avgspec
    assert avgspec.__version__ == importlib.metadata.version("avgspec"), avgspec.__version__
    # `import avgspec` binds its names on first use: both extensions are loaded here
    import avgspec.cwelcher, avgspec._kernels
    with open("/proc/self/maps") as maps:
        mapped = {line.split()[-1] for line in maps if "fftw" in line}
    libs = sys.argv[1]
    assert len(mapped) == 2 and all(p.startswith(libs + "/") for p in mapped), mapped

    rng = np.random.default_rng(7)
    nft, rate = 256, 100.0
    for cls, dtype, rtol in ((avgspec.CWelcher, np.float64, 1e-10), (avgspec.CWelcher32, np.float32, 1e-4)):
        x = rng.standard_normal(20_000).astype(dtype)
        w = cls(Nft=nft, rate=rate, window="box", step=0.5)
        f, ref = signal.welch(x.astype(np.float64), fs=rate, window="boxcar", nperseg=nft,
                              noverlap=nft // 2, detrend=False)
        ref[-1] *= 2  # the Nyquist bin is doubled like every bin but bin 0
        Pxx = w.psd(x)
        assert Pxx.dtype == dtype and np.allclose(w.f, f)
        np.testing.assert_allclose(Pxx, ref, rtol=rtol)

    demo = subprocess.run([sys.argv[2], "--plot", sys.argv[3]], capture_output=True, text=True)
    assert demo.returncode == 0, demo.stderr
    assert "noise density" in demo.stdout, demo.stdout
    with open(sys.argv[3], "rb") as png:
        assert png.read(8) == b"\\x89PNG\\r\\n\\x1a\\n"
    print("ok")
""")


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None,
                    reason="hiding the system's FFTW takes root and unshare")
def test_psd_and_demo_with_the_system_fftw_hidden(venv, tmp_path):
    py, site = venv
    hidden = _system_fftw()
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    script = tmp_path / "check.py"
    script.write_text(CHECK)
    # an empty file bind-mounted over each system copy, in a mount namespace of this run only
    shell = 'for f in "$@"; do mount --bind "$EMPTY" "$f"; done; exec "$PY" "$SCRIPT" "$LIBS" "$CLI" "$PNG"'
    env = dict(os.environ, EMPTY=str(empty), PY=str(py), SCRIPT=str(script),
               LIBS=str((site / "avgspec.libs").resolve()), CLI=str(py.parent / "avgspec"),
               PNG=str(tmp_path / "demo.png"), MPLBACKEND="Agg")
    env.pop("LD_LIBRARY_PATH", None)
    run = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", shell, "sh",
                          *hidden], env=env, cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip().endswith("ok")


# ---- an older system -------------------------------------------------------------------------
OLD_ROOT = os.environ.get("AVGSPEC_OLD_ROOT", "")
OLD_GLIBC = "glibc 2.31"

OLD_CHECK = textwrap.dedent("""
    import os, subprocess, sys
    import numpy as np
    from scipy import signal

    assert os.confstr("CS_GNU_LIBC_VERSION") == sys.argv[1], os.confstr("CS_GNU_LIBC_VERSION")
    import avgspec

    rng = np.random.default_rng(11)
    x = rng.standard_normal((3, 40_000))
    kw = dict(fs=50.0, nperseg=512)
    for dtype, rtol in ((np.float64, 1e-10), (np.float32, 2e-4)):
        f, p = avgspec.welch(x.astype(dtype), **kw)
        fr, pr = signal.welch(x.astype(dtype), **kw)
        assert p.dtype == pr.dtype and np.array_equal(f, fr)
        np.testing.assert_allclose(p, pr, rtol=rtol)
    # the matrix is summed by scipy-openblas32's zherk: every entry against scipy's pairwise csd
    f, S = avgspec.csd_matrix(x, **kw)
    for i in range(3):
        for j in range(3):
            ref = signal.csd(x[i], x[j], **kw)[1]
            np.testing.assert_allclose(S[i, j], ref, rtol=1e-9, atol=1e-12 * np.abs(ref).max())
    # numpy and scipy map OpenBLAS copies of their own; avgspec adds the shared one, none of its own
    with open("/proc/self/maps") as maps:
        blas = {line.split()[-1] for line in maps if "openblas" in line}
    assert any(p.endswith("/scipy_openblas32/lib/libscipy_openblas.so") for p in blas), blas
    assert not any("/avgspec.libs/" in p for p in blas), blas

    demo = subprocess.run([sys.argv[2], "--plot", "demo.png"], capture_output=True, text=True)
    assert demo.returncode == 0, demo.stderr
    assert "noise density" in demo.stdout, demo.stdout
    print("ok")
""")


@pytest.mark.skipif(not OLD_ROOT, reason="no older system named in AVGSPEC_OLD_ROOT (make wheel-test makes one)")
def test_installs_and_computes_on_an_older_system(tmp_path):
    root = Path(OLD_ROOT)
    assert (root / ".avgspec-root").is_file(), f"{root} is not finished (tools/old_root.sh)"
    if not Path(WHEEL).name.split("-")[2] == "cp311":
        pytest.skip("the older system has CPython 3.11 only")
    shutil.copy(WHEEL, tmp_path)
    (tmp_path / "check.py").write_text(OLD_CHECK)
    script = textwrap.dedent(f"""
        set -e
        rm -rf /tmp/avgspec-wheel && python3.11 -m venv /tmp/avgspec-wheel
        /tmp/avgspec-wheel/bin/python -m pip install -q "/mnt/host/{Path(WHEEL).name}[plot]"
        cd /mnt/host
        MPLBACKEND=Agg /tmp/avgspec-wheel/bin/python check.py "{OLD_GLIBC}" /tmp/avgspec-wheel/bin/avgspec
        rm -rf /tmp/avgspec-wheel
    """)
    tools = Path(__file__).resolve().parent.parent / "tools"
    run = subprocess.run([str(tools / "old_root_run.sh"), str(root), "sh", "-c", script],
                         env=dict(os.environ, BIND=str(tmp_path)), capture_output=True, text=True,
                         timeout=INSTALL_TIMEOUT)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip().endswith("ok"), run.stdout + run.stderr


# ---- licences ------------------------------------------------------------------------------
def _wheel_files():
    import zipfile

    with zipfile.ZipFile(WHEEL) as zf:
        return {name: zf.read(name) for name in zf.namelist() if not name.endswith("/")}


def test_the_wheel_carries_the_licence_of_everything_in_it():
    files = _wheel_files()
    dist_info = next(n.split("/")[0] for n in files if n.endswith(".dist-info/METADATA"))
    licences = f"{dist_info}/licenses/"
    assert b"BSD 3-Clause License" in files[licences + "LICENSE"]
    readme = files[licences + "bundled/README"].decode()
    bundled = sorted(Path(n).name for n in files if n.startswith("avgspec.libs/"))
    assert any(n.startswith("libfftw3-") for n in bundled), bundled
    for name in bundled:  # each bundled library: named, with a licence text that is there
        entry = re.search(rf"^{re.escape(name)}\n.*?licence .*?: (\S+)\n", readme, re.M | re.S)
        assert entry, f"{name} is not listed in the bundled README"
        assert len(files[licences + entry.group(1)]) > 500, entry.group(1)
    # FFTW's copyright refers to the GPL's text, which must be there in full
    gpl2 = files[licences + "bundled/common-licenses/GPL-2"].decode()
    assert "GNU GENERAL PUBLIC LICENSE" in gpl2 and "Version 2, June 1991" in gpl2
    metadata = files[f"{dist_info}/METADATA"].decode()
    listed = set(re.findall(r"^License-File: (.+)$", metadata, re.M))
    assert listed == {n[len(licences):] for n in files if n.startswith(licences)}


def test_the_wheel_says_it_is_distributed_under_the_gpl():
    import email

    files = _wheel_files()
    metadata = email.message_from_bytes(
        next(v for n, v in files.items() if n.endswith(".dist-info/METADATA")))
    expression = metadata["License-Expression"]
    # FFTW is linked: the wheel as a whole is under the GPL, avgspec's own part BSD-3-Clause
    assert expression.startswith("GPL-2.0-or-later AND "), expression
    assert "BSD-3-Clause" in expression.split(" AND ")
    assert metadata["License"] is None  # no older field that says otherwise


def test_the_sdist_is_bsd_with_its_licence_file():
    import email
    import tarfile

    sdists = sorted(Path(WHEEL).parent.glob("avgspec-*.tar.gz"))
    if not sdists:
        pytest.skip("no sdist beside the wheel")
    with tarfile.open(sdists[-1]) as tf:
        root = tf.getnames()[0].split("/")[0]
        pkg_info = email.message_from_bytes(tf.extractfile(f"{root}/PKG-INFO").read())
        licence = tf.extractfile(f"{root}/LICENSE").read()
    assert pkg_info["License-Expression"] == "BSD-3-Clause"
    assert b"Copyright (c) 2026, the avgspec developers" in licence
