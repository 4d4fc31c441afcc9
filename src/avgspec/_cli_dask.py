"""The command-line tool on a zarr store, computed by dask, on a cluster if asked.

    avgspec recording.zarr --rate 1e6 --nperseg 4096 --workers 4 --out psd.npz
    avgspec recording.zarr --scheduler tcp://10.0.0.5:8786 --out psd.csv

The store (a directory) is read as a dask array with its own chunks; time runs along the first
axis and channels along the others, as in the tool's .npy files (``--axis`` to change it).
The spectra come from `avgspec.welch`, the function users call, on that array.
"""

import argparse
import contextlib
import os
import sys

from ._errors import InputError, UsageError
from .cli import PLANNING_EFFORTS

OUT_FORMATS = (".csv", ".npy", ".npz")
_ZARR_MARKERS = (".zarray", ".zgroup", "zarr.json")


def is_zarr_store(path):
    """True when `path` is a directory holding zarr metadata."""
    return os.path.isdir(path) and any(
        os.path.exists(os.path.join(path, m)) for m in _ZARR_MARKERS)


def wanted(argv):
    """True when the command line asks for this mode: a zarr store, or a cluster option."""
    for a in argv:
        if a.split("=")[0] in ("--scheduler", "--workers") or is_zarr_store(a):
            return True
    return False


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(f"{message} (see avgspec STORE --help)")


def build_parser():
    p = _Parser(
        prog="avgspec",
        description="Averaged power spectral density (Welch's method, scipy's numbers) of a "
                    "zarr store, computed by dask on a local cluster or an existing one.",
        epilog="Exit status: 0 on success, 1 for a problem with the input, 2 for a problem "
               "with the options.")
    p.add_argument("input", help="zarr store (a directory)")
    p.add_argument("--array", metavar="NAME", help="array of a zarr group (default: its only array)")
    p.add_argument("--axis", type=int, default=0, help="time axis of the array (default: 0)")
    p.add_argument("--rate", type=float,
                   help="sample rate in Hz (default: the store's 'fs' or 'rate' attribute, else 1)")
    e = p.add_argument_group("estimate")
    e.add_argument("--nperseg", type=int, help="segment length in samples (default: a power of "
                                               "two giving at least 8 segments, at most 65536)")
    e.add_argument("--noverlap", type=int, help="overlap of segments in samples (default: half)")
    e.add_argument("--window", default="hann", help="window name (default: hann)")
    e.add_argument("--detrend", default="constant", choices=("constant", "linear", "none"))
    e.add_argument("--scaling", default="density", choices=("density", "spectrum"))
    e.add_argument("--planning", choices=PLANNING_EFFORTS,
                   help="how hard FFTW plans the transforms, carried by the tasks to the "
                        "workers: estimate plans at once; measure and patient time trial "
                        "transforms first, once per size and machine (default: each worker's "
                        "process-wide choice, $AVGSPEC_PLANNING where it runs, else estimate)")
    c = p.add_argument_group("cluster (default: dask's threads in this process)")
    w = c.add_mutually_exclusive_group()
    w.add_argument("--scheduler", metavar="ADDRESS", help="run on the dask cluster at this address")
    w.add_argument("--workers", type=int, metavar="N",
                   help="run on a local cluster of N single-threaded worker processes")
    o = p.add_argument_group("output (without --out, a CSV table goes to standard output)")
    o.add_argument("--out", metavar="FILE", help="write the spectra: .csv, .npy (columns) or .npz")
    o.add_argument("-q", "--quiet", action="store_true", help="no progress bar, no summary")
    return p


def _open(a):
    import numpy as np  # here, so that the tool's --help stays light
    import dask.array as da
    import zarr

    if not is_zarr_store(a.input):
        raise InputError(f"{a.input}: not a zarr store (a directory with zarr metadata)")
    try:
        node = zarr.open(a.input, mode="r")
    except Exception as e:
        raise InputError(f"{a.input}: cannot open the store: {e}") from None
    component = a.array
    if isinstance(node, zarr.Group):
        names = sorted(name for name, _ in node.arrays())
        if component is None:
            if len(names) != 1:
                raise UsageError(f"{a.input} holds the arrays {names or 'none'}: choose one with --array")
            component = names[0]
        elif component not in names:
            raise UsageError(f"--array {component}: {a.input} holds {names}")
        arr = node[component]
    elif component is not None:
        raise UsageError("--array is for a zarr group, and this store is one array")
    else:
        arr = node
    if arr.dtype.kind not in "iuf" or arr.ndim == 0:
        raise InputError(f"{a.input}: the array holds {arr.dtype} of shape {arr.shape}, "
                         "not real samples")
    x = da.from_zarr(a.input, component=component)
    if arr.dtype.kind != "f":
        x = x.astype(np.float64)
    rate = a.rate
    if rate is None:
        attrs = dict(arr.attrs)
        rate = float(attrs.get("fs", attrs.get("rate", 1.0)))
    return x, rate


def _default_nperseg(n):
    nper = 1
    while nper * 2 <= min(65536, max(1, n // 8)):
        nper *= 2
    return nper


def _check_out(a):
    if a.out is None:
        return
    ext = os.path.splitext(a.out)[1].lower()
    if ext not in OUT_FORMATS:
        raise UsageError(f"--out {a.out}: the name must end in {', '.join(OUT_FORMATS)}")
    d = os.path.dirname(os.path.abspath(a.out))
    if not os.path.isdir(d):
        raise UsageError(f"--out {a.out}: no directory {d}")
    if os.path.isdir(a.out):
        raise UsageError(f"--out {a.out} is a directory")
    store = os.path.abspath(a.input) + os.sep
    if os.path.abspath(a.out).startswith(store):
        raise UsageError(f"--out {a.out} lies inside the input store")


@contextlib.contextmanager
def _client(a):
    if a.scheduler is None and a.workers is None:
        yield None
        return
    from dask.distributed import Client, LocalCluster

    if a.scheduler is not None:
        with Client(a.scheduler, timeout="10s") as client:
            yield client
        return
    with LocalCluster(n_workers=a.workers, threads_per_worker=1, processes=True,
                      dashboard_address=None, silence_logs=40) as cluster, Client(cluster) as client:
        yield client


def _compute(client, arrays, quiet):
    import dask

    if client is None:
        from dask.diagnostics import ProgressBar

        bar = contextlib.nullcontext() if quiet else ProgressBar(out=sys.stderr)
        with bar:
            return dask.compute(*arrays)
    from dask.distributed import progress

    futures = client.compute(list(arrays))
    if not quiet:
        # distributed's text bar writes to standard output, which may carry the table
        with contextlib.redirect_stdout(sys.stderr):
            progress(futures)
        print(file=sys.stderr)
    return tuple(client.gather(futures))


def _table(f, P):
    import numpy as np  # here, so that the tool's --help stays light
    return np.column_stack([f, P.reshape(-1, len(f)).T])


def _write(path, f, P, rate, a):
    import numpy as np  # here, so that the tool's --help stays light
    if path is None:
        np.savetxt(sys.stdout, _table(f, P), delimiter=",", fmt="%.10g",
                   header="frequency," + ",".join(f"psd{i}" for i in range(P.size // len(f))),
                   comments="")
        return
    from . import _output

    ext = os.path.splitext(path)[1].lower()
    with _output.Staged() as staged, staged.open(path) as fh:
        if ext == ".npz":
            np.savez(fh, f=f, Pxx=P, rate=rate, window=a.window, detrend=a.detrend,
                     scaling=a.scaling, nperseg=a.nperseg, noverlap=a.noverlap)
        elif ext == ".npy":
            np.save(fh, _table(f, P))
        else:
            np.savetxt(fh, _table(f, P), delimiter=",", fmt="%.10g", comments="",
                       header="frequency," + ",".join(
                           f"psd{i}" for i in range(P.size // len(f))))


def run(a):
    import numpy as np  # here, so that the tool's --help stays light
    import avgspec

    _check_out(a)
    if a.workers is not None and a.workers < 1:
        raise UsageError(f"--workers {a.workers}: must be at least 1")
    x, rate = _open(a)
    axis = a.axis
    if not -x.ndim <= axis < x.ndim:
        raise UsageError(f"--axis {axis}: the array has {x.ndim} axes")
    n = x.shape[axis]
    a.nperseg = _default_nperseg(n) if a.nperseg is None else a.nperseg
    if a.nperseg < 1:
        raise UsageError(f"--nperseg {a.nperseg}: must be at least 1")
    a.noverlap = a.nperseg // 2 if a.noverlap is None else a.noverlap
    if not 0 <= a.noverlap < a.nperseg:
        raise UsageError(f"--noverlap {a.noverlap}: must be at least 0 and less than --nperseg")
    f, P = avgspec.welch(x, fs=rate, window=a.window, nperseg=a.nperseg, noverlap=a.noverlap,
                         detrend=False if a.detrend == "none" else a.detrend,
                         scaling=a.scaling, axis=axis, planning=a.planning)
    with _client(a) as client:
        (P,) = _compute(client, (P,), a.quiet)
    P = np.moveaxis(np.asarray(P), axis, -1)
    if not a.quiet:
        print(f"avgspec: {x.shape} {x.dtype} samples in chunks of {x.chunksize}, rate {rate:g} Hz, "
              f"nperseg {a.nperseg}, noverlap {a.noverlap}, {len(f)} frequencies",
              file=sys.stderr)
    _write(a.out, f, P, rate, a)


def main(argv=None):
    """Runs this mode of the tool; returns the exit status."""
    try:
        run(build_parser().parse_args(argv))
        return 0
    except UsageError as e:
        print(f"avgspec: {e}", file=sys.stderr)
        return 2
    except InputError as e:
        print(f"avgspec: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("avgspec: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except Exception as e:
        text = str(e).strip().splitlines()
        print(f"avgspec: {text[0] if text else type(e).__name__}", file=sys.stderr)
        return 1
