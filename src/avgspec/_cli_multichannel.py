"""The command-line tool's many-channel modes: the cross-spectral matrix (--matrix), the
frequency response of a system (--transfer) and recordings with gaps (--nan).

    avgspec array.npy --rate 48000 --matrix --out csm.npz --plot csm.png --at 1000
    avgspec in.npy --transfer out.npy --rate 1e4 --plot bode.png
    avgspec rec.npy --channel 0 --transfer 3 --nan omit --out bode.csv

These modes estimate with avgspec.csd_matrix, transfer and welch, in scipy's scaling (a
density in unit²/Hz, the window's power taken out), and read the whole signal at once.
"""

import os
import sys

import numpy as np

from . import _output
from ._errors import InputError, UsageError
from ._io import open_source

MATRIX_FORMATS = (".npz",)
TRANSFER_FORMATS = (".csv", ".npz")


def raise_usage(message):
    raise UsageError(message)


def run(a, started=lambda: None):
    """Runs the mode the options ask for; `started` is called once the libraries are loaded."""
    from . import multichannel  # noqa: F401  (numpy, scipy.signal, the kernels)
    from ._run import _check_outputs, _default_nft, _matplotlib

    Figure = _matplotlib() if a.plot else None
    started()

    if a.input is None:
        raise_usage("--matrix, --transfer and --nan need an input file")
    if a.matrix and a.transfer is not None:
        raise_usage("give either --matrix or --transfer, not both")
    if a.at is not None and not a.matrix:
        raise_usage("--at goes with --matrix")
    if a.rbw is not None:
        raise_usage("--matrix, --transfer and --nan take --nft, not --rbw")
    if a.cross is not None:
        raise_usage("--matrix, --transfer and --nan do not take --cross")
    if a.matrix and a.channel is not None:
        raise_usage("--matrix takes every channel of the file, not --channel")
    formats = (MATRIX_FORMATS if a.matrix
               else TRANSFER_FORMATS if a.transfer is not None else (".csv", ".npz"))
    if a.out is not None and os.path.splitext(a.out)[1].lower() not in formats:
        raise_usage(f"--out {a.out}: use {' or '.join(formats)} here")
    _check_outputs(a.out, a.plot, _inputs(a))

    dtype = np.dtype(np.float32 if a.float32 else np.float64)
    src = open_source(a.input, a.dtype)
    data = _samples(src, dtype)  # (channels, N)
    rate = _rate(a, src)
    nft = a.nft if a.nft is not None else _default_nft(data.shape[1])
    nft = min(nft, data.shape[1])
    step = max(1, int(round(a.step * nft)))
    if step > nft:
        raise_usage(f"--step {a.step:g} is longer than a segment")
    window = "boxcar" if a.window == "box" else a.window
    kw = dict(fs=rate, window=window, nperseg=nft, noverlap=nft - step, workers=a.threads,
              nan_policy=a.nan or "propagate", planning=a.planning, return_counts=True)
    unit = a.unit or src.unit or "units"
    labels = _labels(src, range(data.shape[0]))
    if a.matrix:
        return _run_matrix(a, Figure, data, kw, unit, labels)
    if a.transfer is not None:
        return _run_transfer(a, Figure, src, data, dtype, rate, kw, unit)
    return _run_psd(a, Figure, data, kw, unit, labels)


def _inputs(a):
    paths = [a.input] + ([a.transfer] if a.transfer and os.path.exists(a.transfer) else [])
    return paths


def _samples(src, dtype):
    data = src.data if src.data.ndim == 2 else src.data[:, None]
    if src.full_scale is not None:
        data = (data.astype(dtype) - dtype.type(src.offset)) / dtype.type(src.full_scale)
    return np.asarray(data, dtype=dtype).T


def _rate(a, src):
    rate = a.rate if a.rate is not None else src.rate
    if rate is None:
        raise InputError(f"{src.path} carries no sample rate: give it with --rate")
    return float(rate)


def _labels(src, channels):
    return [src.path if src.channels == 1 else f"{src.path} channel {c}" for c in channels]


def _report(a, used, total, what):
    if a.quiet:
        return
    dropped = np.asarray(total) - np.asarray(used)
    if a.nan == "omit":
        print(f"avgspec: {what}: {int(np.max(dropped))} of {total} segments dropped for "
              "non-finite samples", file=sys.stderr)
    else:
        print(f"avgspec: {what}: {total} segments", file=sys.stderr)


def _segments(n, kw):
    return (n - kw["nperseg"]) // (kw["nperseg"] - kw["noverlap"]) + 1


def _save(path, write):
    """Writes `path` whole or not at all (a temporary file beside it, renamed over it)."""
    try:
        with _output.Staged() as staged, staged.open(path) as f:
            write(f)
    except OSError as e:
        raise _output.write_error(path, e) from None


def _save_npz(path, **arrays):
    _save(path, lambda f: np.savez(f, **arrays))


def _save_csv(path, header, table):
    _save(path, lambda f: np.savetxt(f, table, fmt="%.17g", delimiter=",", header=header,
                                     comments=""))


def _save_figure(fig, path):
    ext = os.path.splitext(path)[1].lstrip(".").lower() or "png"
    _save(path, lambda f: fig.savefig(f, format=ext, dpi=120))


# ---- the cross-spectral matrix ------------------------------------------------------------------
def _run_matrix(a, Figure, data, kw, unit, labels):
    from .multichannel import csd_matrix

    if data.shape[0] < 2:
        raise InputError(f"{a.input} has one channel: --matrix needs two or more")
    f, S, count = csd_matrix(data, **kw)
    _report(a, count, _segments(data.shape[1], kw), f"cross-spectral matrix of {data.shape[0]} channels")
    S64 = S.astype(np.complex128)
    power = np.diagonal(S64).real.T
    with np.errstate(divide="ignore", invalid="ignore"):
        coherence = np.abs(S64) ** 2 / power[:, None, :] / power[None, :, :]
    if a.out:
        _save_npz(a.out, frequency=f, csd=S, coherence=coherence, rate=kw["fs"],
                  nperseg=kw["nperseg"], noverlap=kw["noverlap"], segments=count)
    if a.plot:
        _plot_matrix(a.plot, Figure, f, power, coherence, a.at, unit, labels, count)
    if not a.out and not a.plot:
        raise_usage("--matrix writes an .npz file (--out) or a plot (--plot)")
    return 0


def _plot_matrix(path, Figure, f, power, coherence, at, unit, labels, count):
    C = power.shape[0]
    if at is None:
        off = ~np.eye(C, dtype=bool)
        mean = np.nanmean(coherence[off], axis=0)
        k = 1 + int(np.nanargmax(mean[1:])) if f.size > 1 else 0
    else:
        if not f[0] <= at <= f[-1]:
            raise_usage(f"--at {at:g} is outside 0 ... {f[-1]:g} Hz")
        k = int(np.argmin(np.abs(f - at)))
    fig = Figure(figsize=(12, 5), layout="constrained")
    left, right = fig.subplots(1, 2, gridspec_kw=dict(width_ratios=[1.4, 1]))
    u2 = unit if len(unit) <= 2 else f"({unit})"
    for c in range(C):
        left.loglog(f[1:], power[c, 1:], lw=0.7, label=labels[c] if C <= 8 else None)
    left.axvline(f[k], color="k", ls="--", lw=0.8)
    left.set_xlabel("frequency [Hz]")
    left.set_ylabel(f"PSD [{u2}²/Hz]")
    left.grid(True, which="both", alpha=0.3)
    if C <= 8:
        left.legend(fontsize="small")
    left.set_title(f"{C} channels, {count} segments", fontsize="medium")
    im = right.imshow(coherence[:, :, k], vmin=0, vmax=1, cmap="viridis", origin="upper")
    right.set_xlabel("channel")
    right.set_ylabel("channel")
    right.set_title(f"coherence at {f[k]:.4g} Hz", fontsize="medium")
    fig.colorbar(im, ax=right, shrink=0.85)
    _save_figure(fig, path)


# ---- the frequency response --------------------------------------------------------------------
def _run_transfer(a, Figure, src, data, dtype, rate, kw, unit):
    from .multichannel import transfer

    inputs = a.channels or [0]
    if len(inputs) != 1:
        raise_usage("--transfer takes one input channel (--channel N)")
    for c in inputs:
        src.check_channel(c)
    x = data[inputs[0]]
    if a.transfer.lstrip("-").isdigit() and not os.path.exists(a.transfer):
        out = int(a.transfer)
        src.check_channel(out)
        y = data[out]
        out_labels = _labels(src, [out])
    else:
        other = open_source(a.transfer, a.dtype)
        if other.length != src.length:
            raise InputError(f"{src.path} and {other.path} differ in length "
                             f"({src.length} and {other.length} samples)")
        if other.rate is not None and src.rate is not None and other.rate != src.rate:
            raise InputError(f"{src.path} and {other.path} have different sample rates "
                             f"({src.rate} and {other.rate} Hz)")
        y = _samples(other, dtype)
        out_labels = _labels(other, range(y.shape[0]))
        y = y[0] if y.shape[0] == 1 else y
    f, H, Cxy, counts = transfer(x, y, **kw)
    _report(a, counts, _segments(x.size, kw), "frequency response")
    H2, C2 = np.atleast_2d(H), np.atleast_2d(Cxy)
    if a.out:
        if a.out.lower().endswith(".npz"):
            _save_npz(a.out, frequency=f, response=H, coherence=Cxy, rate=rate,
                      nperseg=kw["nperseg"], noverlap=kw["noverlap"], segments=counts)
        else:
            cols, names = [f], ["frequency"]
            for o in range(H2.shape[0]):
                sfx = "" if H2.shape[0] == 1 else f"_{o}"
                cols += [np.abs(H2[o]), np.degrees(np.angle(H2[o])), C2[o]]
                names += [f"gain{sfx}", f"phase_deg{sfx}", f"coherence{sfx}"]
            _save_csv(a.out, ",".join(names), np.column_stack(cols))
    if a.plot:
        _plot_bode(a.plot, Figure, f, H2, C2, _labels(src, inputs)[0], out_labels)
    if not a.out and not a.plot:
        cols = [f]
        for o in range(H2.shape[0]):
            cols += [np.abs(H2[o]), np.degrees(np.angle(H2[o])), C2[o]]
        np.savetxt(sys.stdout, np.column_stack(cols), fmt="%.10g", delimiter=",",
                   header="frequency" + "".join(
                       f",gain{s},phase_deg{s},coherence{s}"
                       for s in ([""] if H2.shape[0] == 1 else [f"_{o}" for o in range(H2.shape[0])])),
                   comments="")
    return 0


def _plot_bode(path, Figure, f, H, Cxy, in_label, out_labels):
    fig = Figure(figsize=(8, 8), layout="constrained")
    mag, phase, coh = fig.subplots(3, 1, sharex=True, gridspec_kw=dict(height_ratios=[2, 1.5, 1]))
    ff = f[1:]
    with np.errstate(divide="ignore"):
        for o in range(H.shape[0]):
            label = out_labels[o] if o < len(out_labels) else f"output {o}"
            mag.semilogx(ff, 20 * np.log10(np.abs(H[o, 1:])), lw=0.8, label=label)
            phase.semilogx(ff, np.degrees(np.angle(H[o, 1:])), lw=0.8)
            coh.semilogx(ff, Cxy[o, 1:], lw=0.8)
    mag.set_ylabel("gain [dB]")
    mag.set_title(f"frequency response from {in_label}", fontsize="medium")
    mag.legend(fontsize="small")
    phase.set_ylabel("phase [°]")
    phase.set_ylim(-180, 180)
    phase.set_yticks([-180, -90, 0, 90, 180])
    coh.set_ylabel("coherence")
    coh.set_ylim(-0.02, 1.02)
    coh.set_xlabel("frequency [Hz]")
    for ax in (mag, phase, coh):
        ax.grid(True, which="both", alpha=0.3)
    if ff.size > 1:
        coh.set_xlim(ff[0], ff[-1])
    _save_figure(fig, path)


# ---- power spectra of signals with gaps ----------------------------------------------------------
def _run_psd(a, Figure, data, kw, unit, labels):
    from .spectral import welch

    chans = a.channels or list(range(data.shape[0]))
    if len(chans) > 1 and a.channel is not None:
        raise_usage("--nan takes one channel, or all of them without --channel")
    f, P, counts = welch(data[chans], **kw)
    _report(a, counts, _segments(data.shape[1], kw), "PSD")
    names = ["frequency"] + [f"psd_{c}" if len(chans) > 1 else "psd" for c in chans]
    table = np.column_stack([f, *P.astype(np.float64)])
    if a.out:
        if a.out.lower().endswith(".npz"):
            _save_npz(a.out, frequency=f, psd=P, rate=kw["fs"], nperseg=kw["nperseg"],
                      segments=counts)
        else:
            _save_csv(a.out, ",".join(names), table)
    if a.plot:
        fig = Figure(figsize=(8, 4.5), layout="constrained")
        ax = fig.subplots()
        for i, c in enumerate(chans):
            ax.loglog(f[1:], P[i, 1:], lw=0.8, label=labels[c])
        u2 = unit if len(unit) <= 2 else f"({unit})"
        ax.set_xlabel("frequency [Hz]")
        ax.set_ylabel(f"PSD [{u2}²/Hz]")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize="small")
        _save_figure(fig, a.plot)
    if not a.out and not a.plot:
        np.savetxt(sys.stdout, table, fmt="%.10g", delimiter=",", header=",".join(names),
                   comments="")
    return 0
