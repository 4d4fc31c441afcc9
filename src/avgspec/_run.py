"""The command-line tool's work once its options are parsed: check, read, compute, write."""

import math
import sys

import numpy as np

from . import _output
from ._errors import InputError, UsageError, first_line, warn
from ._io import open_source, raw_dtype
from .cli import DEMO_PLOT

BLOCK = 1 << 22          # samples read and handed to the estimator at a time, at least
SEGMENTS_PER_THREAD = 32  # in one call: the segment that straddles two blocks is a call of its own
COPIED_BLOCK = 1 << 25   # samples of a block that is converted, at most where that leaves work
MAX_NFT = (1 << 31) - 1  # the transforms' lengths are C ints
_NO_MATPLOTLIB = "matplotlib, which is not installed: pip install 'avgspec[plot]' (or pip install matplotlib)"


def run(a, started=lambda: None):
    """Carries out the command the parsed options `a` describe; `started` is called once the
    libraries it needs are loaded, before anything is read or written."""
    from . import _estimate  # noqa: F401  (numpy, scipy.signal and the kernels)
    if a.plot or a.input is None:
        try:
            _matplotlib()
        except UsageError:
            pass  # reported below where it matters
    started()
    _check_window(a)
    if a.dtype is not None:
        raw_dtype(a.dtype)
    Figure = _matplotlib() if a.plot else None
    if a.input is None:
        if Figure is None:
            try:
                Figure = _matplotlib()
            except UsageError:
                pass  # the table still is worth printing
        plot = a.plot or (DEMO_PLOT if Figure is not None else None)
        _check_outputs(a.out, plot, [])
        _run_demo(a, Figure, plot)
        return
    _check_outputs(a.out, a.plot, [p for p in (a.input, a.cross) if p is not None])
    dtype = np.dtype(np.float32 if a.float32 else np.float64)
    signals = _file_signals(a, dtype)
    nft = a.nft if a.nft is not None else _default_nft(signals[0].length)
    r = _compute(a, signals, nft)
    if not a.quiet:
        _summary(r)
    with _output.Staged() as staged:
        if a.out:
            _write_to(staged, a.out, lambda f: _write(f, a.out, r, a.asd))
        if a.plot:
            _write_to(staged, a.plot, lambda f: _plot(f, a.plot, r, a.asd, Figure))
    if not a.out and not a.plot:
        _write_csv(sys.stdout, _columns(r, a.asd))


# ---- checks before the input is read ------------------------------------------------

def _check_window(a):
    if not (isinstance(a.window, str) and a.window == "box"):
        from scipy.signal import get_window
        try:
            get_window(a.window, 16)
        except (ValueError, TypeError) as e:
            raise UsageError(f"--window {a.window_text}: {e}") from None


def _check_outputs(out, plot, inputs):
    if out is not None:
        _output.check_out(out)
    if plot is not None:
        _output.check_plot(plot)
    _output.check_not_input([(o, p) for o, p in (("--out", out), ("--plot", plot)) if p], inputs)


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
    """One signal to analyse: a file's channel, or the demo. `blocks(size)` yields its
    samples; `finite_checked` says whether they can hold NaN or infinity."""

    def __init__(self, label, length, rate, blocks, unit, finite_checked=True, copied=True):
        self.label, self.length, self.rate, self.blocks, self.unit = label, length, rate, blocks, unit
        self.finite_checked = finite_checked
        self.copied = copied


def _file_signals(a, dtype):
    src = open_source(a.input, a.dtype, a.allow_truncated)
    sources = [src]
    if a.cross is not None:
        sources.append(open_source(a.cross, a.dtype, a.allow_truncated))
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
                          (lambda size, s=s, c=c: s.blocks(c, size, dtype)), unit,
                          finite_checked=s.can_hold_nonfinite,
                          copied=not s.is_view_of(dtype)))
    return out


def _demo_signal(dtype):
    from . import _demo
    return Signal("built-in signal", _demo.LENGTH, _demo.RATE,
                  lambda size: _demo.blocks(dtype), "V", finite_checked=False)


def _default_nft(length):
    # a power of two with at least eight half-overlapping segments, within 16 ... 65536
    if length < 72:
        return 16
    return int(min(65536, max(16, 2 ** math.floor(math.log2(length / 4.5)))))


def nft_from_rbw(rate, rbw):
    """rate / rbw rounded down, or to the nearest integer when it is within rounding of one
    (44100 / 0.07 is 629999.9999999999 in binary floating point)."""
    q = rate / rbw
    n = round(q)
    return int(n) if abs(q - n) <= 1e-9 * q else int(math.floor(q))


def default_block(nft, nstep, threads, copied=False):
    """Whole segments from one segment start to the next block's, enough that every worker
    has several in each call, and never fewer samples than `BLOCK`.

    A block of a memory-mapped file of the estimator's own type is a view and costs no
    memory; a `copied` one (converted samples) is held to `COPIED_BLOCK` samples unless that
    leaves a worker without a segment.
    """
    def span(segments):
        return (segments - 1) * nstep + nft if nstep <= nft else segments * nstep

    segments = max(SEGMENTS_PER_THREAD * threads, 1 + -(-max(BLOCK - nft, 0) // nstep))
    if copied:
        fit = 1 + max(COPIED_BLOCK - nft, 0) // nstep if nstep <= nft else COPIED_BLOCK // nstep
        segments = max(min(segments, fit), threads, 1)
    return span(segments)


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


def _tallied(items, tally, checked):
    """Counts the samples that are not finite as the blocks (or pairs of blocks) go by: one
    look at each block while it is in memory, no second pass over the file."""
    for item in items:
        # looked at once the estimator is done with it: its workers have paged it in
        yield item
        for k, b in enumerate(item if isinstance(item, tuple) else (item,)):
            if not checked[k]:
                continue
            # a sum that is finite proves every sample finite at the cost of one read; only
            # a block that sums to NaN or infinity (or overflows) has its samples counted
            with np.errstate(over="ignore", invalid="ignore"):
                total = np.add.reduce(b)
            if not np.isfinite(total):
                tally[k] += b.size - int(np.count_nonzero(np.isfinite(b)))


# ---- computation ------------------------------------------------------------

class Result:
    def __init__(self, est, signals, window):
        self.est = est
        self.window = window
        self.f = est.f
        self.Pxx = est.Pxx
        self.cross = est.Pxy is not None
        if self.cross:
            self.Pyy, self.Pxy = est.Pyy, est.Pxy
            denom = self.Pxx.astype(np.float64) * self.Pyy
            num = np.abs(self.Pxy.astype(np.complex128)) ** 2
            self.coherence = np.divide(num, denom, out=np.zeros_like(denom), where=denom > 0)
            self.phase = np.angle(self.Pxy.astype(np.complex128))
        self.Navg = est.navg
        self.Nft, self.Nstep = est.nperseg, est.nstep
        self.rate = est.rate
        self.signals = signals


def _size_option(a, nft, rate):
    return f"{a.size_name} {nft}" if a.rbw is None else f"--rbw {a.rbw:g} (Nft {nft} at {rate:g} Hz)"


def _hop(a, nft, rate):
    """The hop between segment starts in samples, from --step or --noverlap."""
    size = _size_option(a, nft, rate)
    if nft < 1:
        raise UsageError(f"--rbw {a.rbw:g}: above the sample rate, {rate:g} Hz, it leaves no "
                         "sample for a segment")
    if a.noverlap is not None:
        if a.noverlap >= nft:
            raise UsageError(f"--noverlap {a.noverlap} must be less than the segment length, "
                             f"{size}")
        return nft - a.noverlap
    hop = int(nft * a.step)
    if hop < 1:
        raise UsageError(f"{size} with --step {a.step:g} gives a hop of {hop} samples: "
                         "Nstep must be at least 1")
    return hop


def _compute(a, signals, nft):
    from . import _estimate

    rate = signals[0].rate
    if a.rbw is not None:
        nft = nft_from_rbw(rate, a.rbw)
    nstep = _hop(a, nft, rate)
    size = _size_option(a, nft, rate)
    if nft > MAX_NFT:
        raise UsageError(f"{size}: Nft must be between 1 and {MAX_NFT}")
    n = signals[0].length
    window = "boxcar" if isinstance(a.window, str) and a.window == "box" else a.window
    dtype = np.float32 if a.float32 else np.float64
    try:
        # a signal shorter than a segment is refused below, not shortened as scipy would
        plan = _estimate.make_plan(
            max(n, nft), dtype, cross=len(signals) == 2, rate=rate, window=window, nperseg=nft,
            noverlap=nft - nstep, scaling=a.scaling, detrend=a.detrend, average=a.average,
            workers=a.threads, planning=a.planning)
    except MemoryError:
        raise InputError(f"out of memory for {size}: try a smaller segment length") from None
    except ValueError as e:
        # every other option is checked already: the window is what the functions refuse
        raise UsageError(f"--window {a.window_text}: {first_line(e)}") from None
    if n < nft:
        raise InputError(f"array not long enough for 1 fft ({signals[0].label}: {n} samples, "
                         f"Nft {nft})")
    block = a.block or default_block(nft, nstep, a.threads,
                                     copied=any(s.copied for s in signals))
    tally = [0] * len(signals)
    checked = [s.finite_checked for s in signals]
    blocks = _tallied(zip(*(s.blocks(block) for s in signals)), tally, checked)
    label = signals[0].label if len(signals) == 1 else "cross"
    try:
        # NaN and infinity are counted and reported once, below, not by numpy on the way
        with np.errstate(invalid="ignore"):
            est = _estimate.estimate(plan, _progress(blocks, n, label, size=lambda p: len(p[0])),
                                     rate=rate, scaling=a.scaling, detrend=a.detrend)
    except MemoryError:
        raise InputError(f"out of memory with --block {block} and --threads {a.threads}: "
                         "try a smaller --block or fewer --threads") from None
    for s, bad in zip(signals, tally):
        if bad:
            warn(f"{s.label}: {bad} of {s.length} samples are not finite (NaN or infinite): "
                 "the spectrum is NaN")
    with np.errstate(invalid="ignore"):
        return Result(est, signals, a.window_text)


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


def _write_to(staged, path, write):
    try:
        with staged.open(path) as f:
            write(f)
    except OSError as e:
        raise _output.write_error(path, e) from None


def _write(f, path, r, asd):
    """Writes the spectra to the open file `f` in the format `path` names: through the file
    object, so that numpy adds no suffix of its own."""
    cols = _columns(r, asd)
    ext = _output._extension(path)
    if ext == ".npz":
        named = {name: np.asarray(v) for name, v in cols if not name.startswith("csd_")}
        if r.cross:
            named["csd"] = r.Pxy
        e = r.est
        # what a reader needs to take the numbers for what they are
        meta = dict(window=r.window, detrend=e.detrend, scaling=e.scaling, average=e.average,
                    nperseg=e.nperseg, noverlap=e.noverlap, enbw_bins=e.enbw_bins,
                    enbw_hz=e.enbw_hz)
        if r.cross:
            meta["csd_convention"] = "X conj(Y)"
        np.savez(f, **named, rate=r.rate, Nft=r.Nft, Nstep=r.Nstep, Navg=r.Navg, **meta)
    elif ext == ".npy":
        np.save(f, np.column_stack([np.asarray(v, dtype=np.float64) for _, v in cols]))
    else:
        _write_csv(f, cols)


def _write_csv(f, cols):
    table = np.column_stack([np.asarray(v, dtype=np.float64) for _, v in cols])
    header = ",".join(name for name, _ in cols)
    np.savetxt(f, table, fmt="%.17g", delimiter=",", header=header, comments="")


def _plot(f, path, r, asd, Figure, title=None, marks=()):
    unit = r.signals[0].unit
    u2 = unit if len(unit) <= 2 else f"({unit})"
    fr = r.f[1:]  # bin 0 has no place on a logarithmic axis
    show = (lambda P: np.sqrt(P[1:].astype(np.float64))) if asd else (lambda P: P[1:])
    ylabel = _ylabel(r.est, unit, u2, asd)
    rows = 3 if r.cross else 1
    fig = Figure(figsize=(8, 4.5 if rows == 1 else 8.5), layout="constrained")
    axes = fig.subplots(rows, 1, sharex=True, squeeze=False,
                        gridspec_kw=dict(height_ratios=[2, 1, 1][:rows]))[:, 0]
    ax = axes[0]
    ax.loglog(fr, show(r.Pxx), lw=0.8, label=r.signals[0].label)
    if r.cross:
        ax.loglog(fr, show(r.Pyy), lw=0.8, label=r.signals[1].label)
    for m in marks:
        m(ax, asd)
    ax.set_ylabel(ylabel)
    ax.grid(True, which="both", alpha=0.3)
    if r.cross or marks:
        ax.legend(loc="upper left", fontsize="small")
    ax.set_title((title or (f"{', '.join(s.label for s in r.signals)}: Nft {r.Nft}, "
                            f"{r.Navg} segments, bin width {r.rate / r.Nft:.4g} Hz"))
                 + "\n" + _how(r), fontsize="medium")
    if r.cross:
        axes[1].semilogx(fr, r.coherence[1:], lw=0.8, color="C2")
        axes[1].set_ylim(-0.02, 1.02)
        axes[1].set_ylabel("coherence")
        axes[2].semilogx(fr, np.degrees(r.phase[1:]), ".", ms=1.5, color="C3")
        axes[2].set_ylim(-180, 180)
        axes[2].set_yticks([-180, -90, 0, 90, 180])
        axes[2].set_ylabel("phase of Pxy [°]")
        for x in axes[1:]:
            x.grid(True, which="both", alpha=0.3)
    axes[-1].set_xlabel("frequency [Hz]")
    if len(fr) > 1:
        axes[-1].set_xlim(fr[0], fr[-1])
    fig.savefig(f, dpi=120, format=_output._extension(path)[1:])


def _ylabel(e, unit, u2, asd):
    """The axis label names the scaling: a density, a power spectrum, or the estimator's."""
    if e.scaling == "spectrum":
        return f"amplitude spectrum, RMS [{unit}]" if asd else f"power spectrum [{u2}²]"
    if e.scaling == "enbw":
        label = f"ASD × √ENBW [{unit}/√Hz]" if asd else f"PSD × ENBW [{u2}²/Hz]"
        return f"{label}, ENBW {e.enbw_bins:.3g} bins"
    return f"ASD [{unit}/√Hz]" if asd else f"PSD [{u2}²/Hz]"


def _how(r):
    e = r.est
    return (f"window {r.window}, detrend {e.detrend}, scaling {e.scaling}, {e.average} of "
            f"segments, ENBW {e.enbw_bins:.4g} bins = {e.enbw_hz:.4g} Hz")


def _summary(r):
    s = r.signals[0]
    what = "cross spectrum" if r.cross else "PSD"
    print(f"avgspec: {what} of {s.length} samples at {r.rate:g} Hz: Nft {r.Nft}, Nstep {r.Nstep}, "
          f"{r.Navg} segments, bin width {r.rate / r.Nft:.4g} Hz; {_how(r)}", file=sys.stderr)


# ---- the demo -----------------------------------------------------------------

def _run_demo(a, Figure, plot):
    from . import _demo

    dtype = np.dtype(np.float32 if a.float32 else np.float64)
    sig = _demo_signal(dtype)
    nft = a.nft if a.nft is not None else _demo.NFT
    r = _compute(a, [sig], nft)
    density, amps, level = _demo.estimate(r.f, r.Pxx, r.rate, r.Nft, a.window,
                                          gain=r.est.gain)
    print(f"avgspec demo: two sines in white noise, {sig.length} samples at {r.rate:g} Hz")
    print(f"Nft {r.Nft}, Nstep {r.Nstep}, {r.Navg} segments, window {a.window_text}, "
          f"detrend {a.detrend}, scaling {a.scaling}, {a.threads} threads\n")
    print(_demo.table(density, amps))

    def marks(ax, asd):
        tf = np.sqrt if asd else (lambda v: v)
        e = r.est
        what = f"{_demo.NOISE_DENSITY:g} V²/Hz"
        if e.scaling == "enbw":
            what += f" × the window's noise bandwidth, {e.enbw_bins:.3g} bins"
        elif e.scaling == "spectrum":
            what += f" × the window's noise bandwidth, {e.enbw_hz:.3g} Hz"
        ax.axhline(tf(_demo.NOISE_DENSITY * e.gain), color="C3", ls="--", lw=1, zorder=3,
                   label=f"expected noise: √({what})" if asd else f"expected noise: {what}")
        ax.set_ylim(top=tf(float(r.Pxx.max())) * (3 if asd else 10))
        for (f, amp), est in zip(_demo.SINES, amps):
            peak = r.Pxx[int(round(f * r.Nft / r.rate))]
            ax.annotate(f"{f:g} Hz: {est:.4g} V (true {amp:g} V)", (f, tf(peak)),
                        xytext=(-8, 4), textcoords="offset points", ha="right", fontsize="small")

    with _output.Staged() as staged:
        if a.out:
            _write_to(staged, a.out, lambda f: _write(f, a.out, r, a.asd))
        if plot is not None:
            _write_to(staged, plot, lambda f: _plot(f, plot, r, a.asd, Figure,
                                                    title="avgspec demo: two sines in white noise",
                                                    marks=[marks]))
    if Figure is None:
        warn(f"no plot: the plot needs {_NO_MATPLOTLIB}")
    else:
        print(f"\nplot written to {plot}")
