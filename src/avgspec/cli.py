"""avgspec's command-line tool: averaged spectra of signal files, as tables and plots.

    avgspec recording.wav --rbw 1 --plot psd.png
    avgspec x.npy --rate 1e6 --nft 65536 --out psd.csv
    avgspec x.npy --cross y.npy --rate 1e6 --plot cross.png
    avgspec                       # the built-in demonstration signal

Exit status: 0 on success, 1 for a problem with the input, 2 for a problem with the options.
"""

import argparse
import math
import os
import sys

import numpy as np

from . import _cli_multichannel
from ._io import InputError, _first_line, open_source, warn

BLOCK = 1 << 22      # samples read and handed to the estimator at a time
DEMO_PLOT = "avgspec-demo.png"
OUT_FORMATS = (".csv", ".npy", ".npz")


class UsageError(Exception):
    """A bad option or combination of options."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(f"{message} (see avgspec --help)")


def build_parser():
    p = _Parser(
        prog="avgspec",
        description="Averaged power and cross spectra (Welch's method) of long signals. "
                    "Without an input file, runs on a built-in signal of known content "
                    "and prints what it finds next to the truth.",
        epilog="Exit status: 0 on success, 1 for a problem with the input, 2 for a problem "
               "with the options. Integer WAV samples are read as fractions of full scale (FS).")
    p.add_argument("input", nargs="?", help="signal file: .npy, .wav, or raw samples with --dtype")
    g = p.add_argument_group("input")
    g.add_argument("--cross", metavar="OTHER",
                   help="second signal of the same length: adds its PSD, the coherence and the phase")
    g.add_argument("--channel", metavar="N[,M]",
                   help="channel of a multi-channel file, counted from 0; two channels "
                        "N,M of one file give their cross spectrum")
    g.add_argument("--dtype", help="read the file as raw samples of this numpy type, e.g. int16, <f4, float64")
    g.add_argument("--rate", type=float, help="sample rate in Hz (taken from the header of a WAV file)")
    g.add_argument("--unit", help="name of the signal's unit for the axes (default: FS for WAV, "
                                  "'units' otherwise)")
    e = p.add_argument_group("estimate")
    n = e.add_mutually_exclusive_group()
    n.add_argument("--nft", type=int, help="segment length in samples (default: a power of two "
                                           "giving at least 8 segments, at most 65536)")
    n.add_argument("--rbw", type=float, help="resolution bandwidth in Hz: the segment length is rate/rbw")
    e.add_argument("--window", default="hann",
                   help="window name as scipy.signal.get_window takes it, with a parameter "
                        "after a comma (kaiser,8), or box for none (default: hann)")
    e.add_argument("--step", type=float, default=0.5,
                   help="hop between segments as a fraction of the segment length (default: 0.5)")
    e.add_argument("--threads", type=int, default=os.cpu_count() or 1,
                   help="worker threads (default: all cores, %(default)s here)")
    e.add_argument("--float32", action="store_true", help="compute in single precision")
    e.add_argument("--block", type=int, default=BLOCK,
                   help="samples read at a time (default: %(default)s)")
    o = p.add_argument_group("output (without --out or --plot, a CSV table goes to standard output)")
    o.add_argument("--out", metavar="FILE", help="write the spectra: .csv, .npy (columns) or .npz (named arrays)")
    o.add_argument("--plot", metavar="FILE.png", help="draw the spectra (needs matplotlib)")
    o.add_argument("--asd", action="store_true",
                   help="amplitude spectral density (square root of the PSD) instead of the PSD")
    o.add_argument("-q", "--quiet", action="store_true", help="no summary on standard error")
    _cli_multichannel.add_arguments(p)
    return p


# ---- options ----------------------------------------------------------------

def _check_options(a):
    def positive(name, value):
        if value is not None and not (value > 0 and math.isfinite(value)):
            raise UsageError(f"--{name} must be positive, not {value:g}")

    positive("rate", a.rate)
    positive("rbw", a.rbw)
    positive("step", a.step)
    for name in ("nft", "threads", "block"):
        value = getattr(a, name)
        if value is not None and value < 1:
            raise UsageError(f"--{name} must be at least 1, not {value}")
    if a.out is not None and os.path.splitext(a.out)[1].lower() not in OUT_FORMATS:
        raise UsageError(f"--out {a.out}: unknown format: use .csv, .npy or .npz")
    if a.input is None:
        for name in ("cross", "channel", "dtype", "rate"):
            if getattr(a, name) is not None:
                raise UsageError(f"--{name} needs an input file")
    a.channels = _parse_channels(a.channel)
    a.window_text = a.window
    if len(a.channels) == 2 and a.cross is not None:
        raise UsageError("give either two channels or --cross, not both")
    a.window = _parse_window(a.window)
    if not (isinstance(a.window, str) and a.window == "box"):
        from scipy.signal import get_window
        try:
            get_window(a.window, 16)
        except (ValueError, TypeError) as e:
            raise UsageError(f"--window {a.window_text}: {e}") from None


def _parse_channels(text):
    if text is None:
        return []
    try:
        chans = [int(c) for c in text.split(",")]
    except ValueError:
        chans = []
    if not 1 <= len(chans) <= 2:
        raise UsageError(f"--channel {text}: one channel number, or two as N,M")
    return chans


def _parse_window(text):
    name, _, param = text.partition(",")
    if not param:
        return name
    try:
        return (name, *(float(v) for v in param.split(",")))
    except ValueError:
        raise UsageError(f"--window {text}: the parameters after the name must be numbers") from None


_NO_MATPLOTLIB = "matplotlib, which is not installed: pip install 'avgspec[plot]' (or pip install matplotlib)"


def _matplotlib():
    try:
        import matplotlib
    except ImportError:
        raise UsageError(f"--plot needs {_NO_MATPLOTLIB}") from None
    matplotlib.use("Agg")
    from matplotlib.figure import Figure
    return Figure


# ---- signals ----------------------------------------------------------------

class Signal:
    """One signal to analyse: a file's channel, or the demo."""

    def __init__(self, label, length, rate, blocks, unit):
        self.label, self.length, self.rate, self.blocks, self.unit = label, length, rate, blocks, unit


def _file_signals(a, dtype):
    src = open_source(a.input, a.dtype)
    sources = [src]
    if a.cross is not None:
        sources.append(open_source(a.cross, a.dtype))
    chans = a.channels
    if not chans:
        for s in sources:
            if s.channels > 1:
                raise InputError(f"{s.path} has {s.channels} channels: choose one with "
                                 "--channel N, or two with --channel N,M for their cross spectrum")
        chans = [0]
    for s in sources:
        for c in chans:
            s.check_channel(c)
    picks = [(src, c) for c in chans] if len(chans) == 2 else [(s, chans[0]) for s in sources]

    rates = {s.rate for s, _ in picks}
    if a.rate is not None:
        rate = a.rate
    elif None in rates:
        raise InputError(f"{next(s.path for s, _ in picks if s.rate is None)} carries no sample "
                         "rate: give it with --rate")
    elif len(rates) > 1:
        raise InputError(f"{picks[0][0].path} and {picks[1][0].path} have different sample rates "
                         f"({picks[0][0].rate} and {picks[1][0].rate} Hz)")
    else:
        rate = float(rates.pop())
        if not rate > 0:
            raise InputError(f"{picks[0][0].path}: the header's sample rate {rate:g} is not positive")
    if len(picks) == 2 and picks[0][0].length != picks[1][0].length:
        raise InputError(f"{picks[0][0].path} and {picks[1][0].path} differ in length "
                         f"({picks[0][0].length} and {picks[1][0].length} samples)")

    out = []
    for s, c in picks:
        label = s.path if s.channels == 1 else f"{s.path} channel {c}"
        unit = a.unit or s.unit or "units"
        out.append(Signal(label, s.length, rate,
                          (lambda s=s, c=c: s.blocks(c, a.block, dtype)), unit))
    return out


def _demo_signal(dtype):
    from . import _demo
    return Signal("built-in signal", _demo.LENGTH, _demo.RATE,
                  lambda: _demo.blocks(dtype), "V")


def _default_nft(length):
    # a power of two with at least eight half-overlapping segments, within 16 ... 65536
    if length < 72:
        return 16
    return int(min(65536, max(16, 2 ** math.floor(math.log2(length / 4.5)))))


def _progress(blocks, total, label, size=len):
    """Counts the samples on a progress bar on standard error when it is a terminal."""
    if not sys.stderr.isatty():
        return blocks
    try:
        from tqdm import tqdm
    except ImportError:
        return blocks

    def counted():
        # delay: short runs finish before any bar appears
        with tqdm(total=total, unit=" samples", unit_scale=True, desc=label, file=sys.stderr,
                  leave=False, delay=0.5, dynamic_ncols=True) as bar:
            for b in blocks:
                yield b
                bar.update(size(b))
    return counted()


# ---- computation ------------------------------------------------------------

class Result:
    def __init__(self, f, spectra, navg, welcher, signals):
        self.f = f
        self.Pxx = spectra[0]
        self.cross = len(spectra) == 3
        if self.cross:
            self.Pyy, self.Pxy = spectra[1], spectra[2]
            denom = self.Pxx.astype(np.float64) * self.Pyy
            num = np.abs(self.Pxy.astype(np.complex128)) ** 2
            self.coherence = np.divide(num, denom, out=np.zeros_like(denom), where=denom > 0)
            self.phase = np.angle(self.Pxy.astype(np.complex128))
        self.Navg = navg
        self.Nft, self.Nstep = welcher.Nft, welcher.Nstep
        self.rate = welcher.rate
        self.signals = signals


def _compute(a, signals, nft):
    from . import CWelcher, CWelcher32
    from .chunked import chunked_cross, chunked_psd

    cls = CWelcher32 if a.float32 else CWelcher
    rate = signals[0].rate
    size = dict(Nft=None, rbw=a.rbw) if a.rbw is not None else dict(Nft=nft)
    try:
        welcher = cls(**size, rate=rate, window=a.window, step=a.step, threads=a.threads)
    except (RuntimeError, ValueError, TypeError, OverflowError) as e:
        # the estimator's own words on the options it was given
        raise UsageError(_first_line(e)) from None
    n = signals[0].length
    try:
        if len(signals) == 1:
            blocks = _progress(signals[0].blocks(), n, signals[0].label)
            Pxx, navg = chunked_psd(welcher, blocks)
            spectra = (Pxx,)
        else:
            pairs = _progress(zip(signals[0].blocks(), signals[1].blocks()), n, "cross",
                              size=lambda p: len(p[0]))
            *spectra, navg = chunked_cross(welcher, pairs)
    except RuntimeError as e:
        if str(e) == "array not long enough for 1 fft":
            raise InputError(f"{e} ({signals[0].label}: {n} samples, Nft {welcher.Nft})") from None
        raise
    return Result(welcher.f, spectra, navg, welcher, signals)


# ---- output -----------------------------------------------------------------

def _columns(r, asd):
    kind = "asd" if asd else "psd"
    val = (lambda P: np.sqrt(P.astype(np.float64))) if asd else (lambda P: P)
    cols = [("frequency", r.f)]
    if not r.cross:
        cols.append((kind, val(r.Pxx)))
    else:
        cols += [(f"{kind}_x", val(r.Pxx)), (f"{kind}_y", val(r.Pyy)),
                 ("csd_re", r.Pxy.real), ("csd_im", r.Pxy.imag),
                 ("coherence", r.coherence), ("phase", r.phase)]
    return cols


def _write(path, r, asd, stream=None):
    cols = _columns(r, asd)
    ext = ".csv" if stream is not None else os.path.splitext(path)[1].lower()
    if ext == ".npz":
        named = {name: np.asarray(v) for name, v in cols if not name.startswith("csd_")}
        if r.cross:
            named["csd"] = r.Pxy
        np.savez(path, **named, rate=r.rate, Nft=r.Nft, Nstep=r.Nstep, Navg=r.Navg)
        return
    table = np.column_stack([np.asarray(v, dtype=np.float64) for _, v in cols])
    if ext == ".npy":
        np.save(path, table)
        return
    header = ",".join(name for name, _ in cols)
    np.savetxt(stream if stream is not None else path, table, fmt="%.17g", delimiter=",",
               header=header, comments="")


def _plot(path, r, asd, Figure, title=None, marks=()):
    unit = r.signals[0].unit
    u2 = unit if len(unit) <= 2 else f"({unit})"
    f = r.f[1:]  # bin 0 has no place on a logarithmic axis
    show = (lambda P: np.sqrt(P[1:].astype(np.float64))) if asd else (lambda P: P[1:])
    ylabel = f"ASD [{unit}/√Hz]" if asd else f"PSD [{u2}²/Hz]"
    rows = 3 if r.cross else 1
    fig = Figure(figsize=(8, 4.5 if rows == 1 else 8.5), layout="constrained")
    axes = fig.subplots(rows, 1, sharex=True, squeeze=False,
                        gridspec_kw=dict(height_ratios=[2, 1, 1][:rows]))[:, 0]
    ax = axes[0]
    ax.loglog(f, show(r.Pxx), lw=0.8, label=r.signals[0].label)
    if r.cross:
        ax.loglog(f, show(r.Pyy), lw=0.8, label=r.signals[1].label)
    for m in marks:
        m(ax, asd)
    ax.set_ylabel(ylabel)
    ax.grid(True, which="both", alpha=0.3)
    if r.cross or marks:
        ax.legend(loc="upper left", fontsize="small")
    ax.set_title(title or (f"{', '.join(s.label for s in r.signals)}: Nft {r.Nft}, "
                           f"{r.Navg} segments, bin width {r.rate / r.Nft:.4g} Hz"), fontsize="medium")
    if r.cross:
        axes[1].semilogx(f, r.coherence[1:], lw=0.8, color="C2")
        axes[1].set_ylim(-0.02, 1.02)
        axes[1].set_ylabel("coherence")
        axes[2].semilogx(f, np.degrees(r.phase[1:]), ".", ms=1.5, color="C3")
        axes[2].set_ylim(-180, 180)
        axes[2].set_yticks([-180, -90, 0, 90, 180])
        axes[2].set_ylabel("phase of Pxy [°]")
        for x in axes[1:]:
            x.grid(True, which="both", alpha=0.3)
    axes[-1].set_xlabel("frequency [Hz]")
    if len(f) > 1:
        axes[-1].set_xlim(f[0], f[-1])
    fig.savefig(path, dpi=120)


def _summary(r):
    s = r.signals[0]
    what = "cross spectrum" if r.cross else "PSD"
    print(f"avgspec: {what} of {s.length} samples at {r.rate:g} Hz: Nft {r.Nft}, Nstep {r.Nstep}, "
          f"{r.Navg} segments, bin width {r.rate / r.Nft:.4g} Hz", file=sys.stderr)


# ---- the demo -----------------------------------------------------------------

def _run_demo(a, Figure):
    from . import _demo

    dtype = np.dtype(np.float32 if a.float32 else np.float64)
    sig = _demo_signal(dtype)
    nft = a.nft if a.nft is not None else _demo.NFT
    r = _compute(a, [sig], nft)
    density, amps, level = _demo.estimate(r.f, r.Pxx, r.rate, r.Nft, a.window)
    print(f"avgspec demo: two sines in white noise, {sig.length} samples at {r.rate:g} Hz")
    print(f"Nft {r.Nft}, Nstep {r.Nstep}, {r.Navg} segments, window {a.window_text}, "
          f"{a.threads} threads\n")
    print(_demo.table(density, amps))
    if a.out:
        _write(a.out, r, a.asd)
    if Figure is None:
        warn(f"no plot: the plot needs {_NO_MATPLOTLIB}")
        return
    plot = a.plot or DEMO_PLOT

    def marks(ax, asd):
        tf = np.sqrt if asd else (lambda v: v)
        enbw = _demo.noise_bandwidth(a.window, r.Nft)
        what = (f"{_demo.NOISE_DENSITY:g} V²/Hz × the window's noise bandwidth, "
                f"{enbw:.3g} bins")
        ax.axhline(tf(_demo.NOISE_DENSITY * enbw), color="C3", ls="--", lw=1, zorder=3,
                   label=f"expected noise: √({what})" if asd else f"expected noise: {what}")
        ax.set_ylim(top=tf(float(r.Pxx.max())) * (3 if asd else 10))
        for (f, amp), est in zip(_demo.SINES, amps):
            peak = r.Pxx[int(round(f * r.Nft / r.rate))]
            ax.annotate(f"{f:g} Hz: {est:.4g} V (true {amp:g} V)", (f, tf(peak)),
                        xytext=(-8, 4), textcoords="offset points", ha="right", fontsize="small")
    _plot(plot, r, a.asd, Figure, title="avgspec demo: two sines in white noise", marks=[marks])
    print(f"\nplot written to {plot}")


# ---- entry point --------------------------------------------------------------

def main(argv=None):
    """Runs the tool; returns the exit status."""
    from . import _cli_dask  # a zarr store, or a cluster, is dask's business
    if _cli_dask.wanted(sys.argv[1:] if argv is None else argv):
        return _cli_dask.main(argv)
    try:
        a = build_parser().parse_args(argv)
        _check_options(a)
        Figure = _matplotlib() if a.plot else None
        if _cli_multichannel.wanted(a):
            return _cli_multichannel.run(a, Figure)
        if a.input is None:
            if Figure is None:
                try:
                    Figure = _matplotlib()
                except UsageError:
                    pass  # the table still is worth printing
            _run_demo(a, Figure)
            return 0
        dtype = np.dtype(np.float32 if a.float32 else np.float64)
        signals = _file_signals(a, dtype)
        nft = a.nft if a.nft is not None else _default_nft(signals[0].length)
        r = _compute(a, signals, nft)
        if not a.quiet:
            _summary(r)
        if a.out:
            _write(a.out, r, a.asd)
        if a.plot:
            _plot(a.plot, r, a.asd, Figure)
        if not a.out and not a.plot:
            _write(None, r, a.asd, stream=sys.stdout)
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
        # the reader of standard output went away (avgspec x.npy | head)
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except MemoryError:
        print("avgspec: out of memory: try a smaller --block", file=sys.stderr)
        return 1
    except Exception as e:  # the estimator's, scipy's and numpy's own messages, as they are
        text = str(e).strip().splitlines()
        print(f"avgspec: {text[0] if text else type(e).__name__}", file=sys.stderr)
        return 1
