"""The tool's one pipeline: options -> sources -> estimator -> executor -> outputs."""

import math
import os
import sys

from ._errors import InputError, ToolError, UsageError, first_line, warn
from ._interrupts import INTERRUPTED, interrupts_unwind

MAX_NFT = (1 << 31) - 1  # the transforms' lengths are C ints
SPECTROGRAM_NFT = 256    # scipy.signal.spectrogram's default segment, for --spectrogram
LIVE_MISSING = "avgspec live is not available in this build"


def run(argv=None):
    """Runs the tool; returns the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        if argv[:1] == ["live"]:
            return _live(argv[1:])
        from ._options import build_parser, check
        o = check(build_parser().parse_args(argv))
        _pipeline(o)
        sys.stdout.flush()
        return 0
    except ToolError as e:
        print(f"avgspec: {e}", file=sys.stderr)
        return e.status
    except KeyboardInterrupt:
        print(INTERRUPTED, file=sys.stderr)
        return 130
    except BrokenPipeError:
        _quiet_stdout()
        return 0
    except MemoryError:
        print("avgspec: out of memory", file=sys.stderr)
        return 1
    except Exception as e:  # the functions', scipy's and numpy's own messages, as they are
        print(f"avgspec: {first_line(e)}", file=sys.stderr)
        return 1


def _live(argv):
    """`avgspec live ...`: the browser live view, imported only when asked for."""
    import importlib

    name = __package__.rpartition(".")[0] + ".live"
    try:
        live = importlib.import_module(name)
    except ModuleNotFoundError as e:
        if e.name != name:
            raise  # the live view is there, and a library it needs is not: its own message
        raise UsageError(LIVE_MISSING) from None
    interrupts_unwind()
    return int(live.main(argv) or 0)


def _quiet_stdout():
    # the reader of standard output went away (avgspec x.npy | head): what is still
    # buffered goes nowhere, and the interpreter's flush at exit finds nothing to complain of
    try:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, sys.stdout.fileno())
        os.close(fd)
    except (OSError, ValueError, AttributeError):
        pass


# ---- before anything is read -------------------------------------------------------------

def _check_outputs(o, plot):
    from ._outputs import check_not_input, check_out, check_plot

    if o.out is not None:
        check_out(o.out)
    Figure = None
    if plot is not None:
        from ._plots import figure_class
        Figure = figure_class()
        check_plot(plot)
    inputs = [p for p in (o.input, o.cross) if p is not None]
    if o.transfer is not None and os.path.exists(o.transfer):
        inputs.append(o.transfer)
    check_not_input([(opt, p) for opt, p in (("--out", o.out), ("--plot", plot)) if p],
                    inputs)
    return Figure


def _check_window(o):
    from scipy.signal import get_window
    try:
        get_window(o.window, 16)
    except (ValueError, TypeError) as e:
        raise UsageError(f"--window {o.window_text}: {first_line(e)}") from None


# ---- sources ------------------------------------------------------------------------------

def _transfer_channel(o):
    t = o.transfer
    return int(t) if t.lstrip("-").isdigit() and not os.path.exists(t) else None


def _signals(o, dtype):
    """The estimator's signals for the mode, the sample rate, and the outputs' labels."""
    from ._executors import Signal
    from ._sources import open_source

    def source(path):
        return open_source(path, o.dtype, o.allow_truncated, o.array, o.axis)

    src = source(o.input)
    for c in o.channels:
        src.check_channel(c)
    sources, outputs = [src], []
    if o.mode == "spectrogram":
        if not o.channels and src.channels > 1:
            raise InputError(f"{src.path} has {src.channels} channels: --spectrogram takes one, "
                             "choose it with --channel N")
        signals = [Signal(src, o.channels or [0], True, dtype)]
    elif o.mode in ("psd", "lpsd"):
        signals = [Signal(src, o.channels or range(src.channels), False, dtype)]
    elif o.mode == "matrix":
        if src.channels < 2:
            raise InputError(f"{src.path} has one channel: --matrix needs two or more")
        signals = [Signal(src, range(src.channels), False, dtype)]
    elif o.mode == "cross" and len(o.channels) == 2:
        signals = [Signal(src, [c], True, dtype) for c in o.channels]
    elif o.mode == "cross":
        other = source(o.cross)
        sources.append(other)
        chans = o.channels or [0]
        for s in sources:
            if not o.channels and s.channels > 1:
                raise InputError(f"{s.path} has {s.channels} channels: choose one with "
                                 "--channel N, or two with --channel N,M for their cross spectrum")
            s.check_channel(chans[0])
        signals = [Signal(s, chans, True, dtype) for s in sources]
    else:  # transfer
        if len(o.channels) != 1 and src.channels > 1:
            raise InputError(f"{src.path} has {src.channels} channels: choose the input with "
                             "--channel N")
        x = Signal(src, o.channels or [0], True, dtype)
        out = _transfer_channel(o)
        if out is not None:
            src.check_channel(out)
            y = Signal(src, [out], True, dtype)
        else:
            other = source(o.transfer)
            sources.append(other)
            y = Signal(other, range(other.channels), other.channels == 1, dtype)
        signals = [x, y]
        outputs = y.labels
    lengths = {s.length for s in sources}
    if len(lengths) > 1:
        raise InputError(f"{sources[0].path} and {sources[1].path} differ in length "
                         f"({sources[0].length} and {sources[1].length} samples)")
    return signals, _rate(o, sources), outputs


def _rate(o, sources):
    if o.rate is not None:
        return o.rate
    rates = [s.rate for s in sources]
    missing = [s.path for s in sources if s.rate is None]
    if missing:
        raise InputError(f"{missing[0]} carries no sample rate: give it with --rate")
    if len(set(rates)) > 1:
        raise InputError(f"{sources[0].path} and {sources[1].path} have different sample rates "
                         f"({rates[0]} and {rates[1]} Hz)")
    rate = float(rates[0])
    if not (rate > 0 and math.isfinite(rate)):
        raise InputError(f"{sources[0].path}: the header's sample rate {rate:g} is not positive")
    return rate


def _demo_signals(dtype):
    import numpy as np

    from ._demo import RATE, blocks
    from ._executors import Signal
    from ._sources import Source

    src = Source("built-in signal", np.concatenate(list(blocks(np.float64))),
                 rate=RATE, unit="V")
    return [Signal(src, [0], False, dtype)], RATE, []


# ---- the segments ---------------------------------------------------------------------------

def default_nft(length):
    """A power of two with at least eight half-overlapping segments, within 16 ... 65536."""
    if length < 72:
        return 16
    return int(min(65536, max(16, 2 ** math.floor(math.log2(length / 4.5)))))


def nft_from_rbw(rate, rbw):
    """rate / rbw rounded down, or to the nearest integer when it is within rounding of one
    (44100 / 0.07 is 629999.9999999999 in binary floating point)."""
    q = rate / rbw
    n = round(q)
    return int(n) if abs(q - n) <= 1e-9 * q else int(math.floor(q))


def _size_option(o, nft, rate):
    return f"{o.size_name} {nft}" if o.rbw is None else f"--rbw {o.rbw:g} (Nft {nft} at {rate:g} Hz)"


def _segments(o, length, rate):
    """nperseg, noverlap, nfft from --nft/--nperseg/--rbw, --step/--noverlap and --nfft."""
    if o.rbw is not None:
        nft = nft_from_rbw(rate, o.rbw)
    elif o.nft is not None:
        nft = o.nft
    else:
        from ._demo import NFT
        nft = NFT if o.mode == "demo" else default_nft(length)
        if o.mode == "spectrogram":
            nft = min(nft, SPECTROGRAM_NFT)
    size = _size_option(o, nft, rate)
    if nft < 1:
        raise UsageError(f"--rbw {o.rbw:g}: above the sample rate, {rate:g} Hz, it leaves no "
                         "sample for a segment")
    if o.noverlap is not None:
        if o.noverlap >= nft:
            raise UsageError(f"--noverlap {o.noverlap} must be less than the segment length, "
                             f"{size}")
        hop = nft - o.noverlap
    elif not o.step_given:
        hop = nft - nft // 2  # scipy's default overlap, nperseg // 2
    else:
        hop = int(nft * o.step)  # rounded down, in every mode
        if hop < 1:
            raise UsageError(f"{size} with --step {o.step:g} gives a hop of {hop} samples: "
                             "Nstep must be at least 1")
    if nft > MAX_NFT:
        raise UsageError(f"{size}: Nft must be between 1 and {MAX_NFT}")
    nfft = nft if o.nfft is None else o.nfft
    if nfft < nft:
        raise UsageError(f"--nfft {nfft} must be at least the segment length, {size}")
    if nfft > MAX_NFT:
        raise UsageError(f"--nfft {nfft}: must be at most {MAX_NFT}")
    return nft, max(nft - hop, 0), nfft, size


# ---- the pipeline -----------------------------------------------------------------------------

def _pipeline(o):
    demo = o.mode == "demo"
    plot = o.plot
    if o.executor == "cluster":
        from ._executors import cluster_available
        cluster_available()
    if o.input is not None:
        from ._sources import check_kind
        check_kind(o.input, o.dtype, o.array, o.axis)
    Figure = None
    if demo and plot is None:
        try:
            from ._plots import figure_class
            Figure = figure_class()
            from ._options import DEMO_PLOT
            plot = DEMO_PLOT
        except UsageError:
            pass  # the table still is worth printing
    Figure = _check_outputs(o, plot) or Figure
    _load_libraries(o)
    # every import is done: an interrupt from here on unwinds (KeyboardInterrupt raised inside
    # a module's import would end the interpreter by the signal even once handled)
    interrupts_unwind()
    _check_window(o)

    import numpy as np

    from ._estimators import ESTIMATORS
    from ._executors import default_block, run_cluster, run_local
    from ._results import result_class

    dtype = np.dtype(np.float32 if o.float32 else np.float64)
    signals, rate, outputs = _demo_signals(dtype) if demo else _signals(o, dtype)
    length = signals[0].source.length
    if o.mode == "lpsd":  # each point chooses its own segment length
        nperseg = noverlap = nfft = size = None
    else:
        nperseg, noverlap, nfft, size = _segments(o, length, rate)
    est = ESTIMATORS[o.mode](o, rate, nperseg, noverlap, nfft, dtype)
    block = o.block
    try:
        _probe(est, signals, o)
    except MemoryError:
        raise InputError(f"out of memory for {size}: try a smaller segment length") from None
    try:
        if nperseg is not None and length < nperseg:
            raise InputError(f"array not long enough for 1 fft ({signals[0].labels[0]}: "
                             f"{length} samples, Nft {nperseg})")
        if o.executor == "cluster":
            f, values, counts = run_cluster(est, signals, length, block, o.quiet)
        else:
            if est.whole_only:
                block = length
            elif block is None:
                block = default_block(nperseg, nperseg - noverlap, o.threads,
                                      copied=any(s.copied for s in signals))
            f, values, counts = run_local(est, signals, length, block, o.quiet)
    except MemoryError:
        raise InputError(f"out of memory with --block {block} and --threads {o.threads}: "
                         "try a smaller --block or fewer --threads") from None
    labels = [lab for s in (signals[:1] if o.mode == "transfer" else signals) for lab in s.labels]
    r = result_class(o.mode)(o, est, f, values, counts, labels,
               o.unit or signals[0].source.unit or "units", length, outputs)
    if demo:
        return _demo_outputs(o, r, Figure, plot)
    if not o.quiet:
        print(r.summary(), file=sys.stderr)
    _write(o, r, Figure, plot)


def _load_libraries(o):
    """Imports what the command needs: numpy, scipy.signal, the kernels, and the libraries of
    its sources, executor and outputs."""
    import importlib

    from ._sources import AUDIO, is_zarr_store

    names = ["numpy", "scipy.signal", "avgspec.spectral", "avgspec.multichannel",
             "avgspec.planning", __package__ + "._estimators", __package__ + "._executors",
             __package__ + "._results", __package__ + "._outputs", __package__ + "._demo"]
    names += {"lpsd": ["avgspec.logfreq"], "spectrogram": ["avgspec.spectrograms"]}.get(o.mode, [])
    paths = [p for p in (o.input, o.cross, o.transfer, o.out) if p is not None]
    if any(is_zarr_store(p) or p.lower().endswith(".zarr") for p in paths):
        names.append("zarr")
    if any(p.lower().endswith(AUDIO) for p in paths):
        names.append("soundfile")
    if o.executor == "cluster":
        names += ["dask", "dask.array", "distributed", "dask.distributed"]
    elif sys.stderr.isatty():
        names.append("tqdm")
    for name in names:
        try:
            importlib.import_module(name)
        except ImportError:
            pass  # said where it is needed, with what to install


def _probe(est, signals, o):
    """Runs the mode's functions on one segment of zeros: the options they refuse are refused
    now (exit 2), and what the segment length costs in memory is met before any sample is
    read."""
    import numpy as np

    if est.mode == "lpsd":
        try:
            est.check(signals[0].source.length)
        except ValueError as e:
            raise UsageError(f"--lpsd: {first_line(e)}") from None
        return
    zeros = [np.zeros(((len(s.channels),) if not s.single else ()) + (est.nperseg,), est.dtype)
             for s in signals]
    threads = est.kw["workers"]
    try:
        est.kw["workers"] = 1  # the options are checked on one thread; the memory they take
        with np.errstate(all="ignore"):
            est.terms(zeros)
            est.enbw_bins
    except (ValueError, TypeError) as e:
        text = first_line(e)
        if "window" in text.lower():
            raise UsageError(f"--window {o.window_text}: {text}") from None
        raise UsageError(f"the options are refused: {text}") from None
    finally:
        est.kw["workers"] = threads


def _write(o, r, Figure, plot):
    from ._outputs import Staged, write, write_csv

    with Staged() as staged:
        if o.out:
            write(staged, o.out, r)
        if plot:
            _draw(staged, plot, r, Figure)
    if not o.out and not plot:
        write_csv(sys.stdout, r)


def _draw(staged, plot, r, Figure, **kw):
    from ._outputs import write_error
    from ._plots import draw

    try:
        with staged.open(plot) as f:
            draw(f, plot, r, Figure, **kw)
    except OSError as e:
        raise write_error(plot, e) from None


def _demo_outputs(o, r, Figure, plot):
    import numpy as np

    from ._demo import NOISE_DENSITY, SINES, estimate, table
    from ._outputs import Staged, write

    P = r.values["psd"][0]
    e = r.est
    density, amps, level = estimate(r.f, P, e.rate, e.nperseg, o.window, gain=e.gain)
    print(f"avgspec demo: two sines in white noise, {r.length} samples at {e.rate:g} Hz")
    print(f"Nft {e.nperseg}, Nstep {e.nperseg - e.noverlap}, {r.segments} segments, window "
          f"{o.window_text}, detrend {o.detrend}, scaling {o.scaling}, {o.threads} threads\n")
    print(table(density, amps))

    def marks(ax, asd):
        tf = np.sqrt if asd else (lambda v: v)
        what = f"{NOISE_DENSITY:g} V²/Hz"
        if o.scaling == "enbw":
            what += f" × the window's noise bandwidth, {e.enbw_bins:.3g} bins"
        elif o.scaling == "spectrum":
            what += f" × the window's noise bandwidth, {e.enbw_hz:.3g} Hz"
        ax.axhline(tf(NOISE_DENSITY * e.gain), color="C3", ls="--", lw=1, zorder=3,
                   label=f"expected noise: √({what})" if asd else f"expected noise: {what}")
        ax.set_ylim(top=tf(float(P.max())) * (3 if asd else 10))
        for (f, amp), est in zip(SINES, amps):
            peak = P[int(round(f * e.nfft / e.rate))]
            ax.annotate(f"{f:g} Hz: {est:.4g} V (true {amp:g} V)", (f, tf(peak)),
                        xytext=(-8, 4), textcoords="offset points", ha="right", fontsize="small")

    with Staged() as staged:
        if o.out:
            write(staged, o.out, r)
        if plot is not None:
            _draw(staged, plot, r, Figure, head="avgspec demo: two sines in white noise",
                  marks=[marks])
    if Figure is None:
        from ._plots import NO_MATPLOTLIB
        warn(f"no plot: the plot needs {NO_MATPLOTLIB}")
    else:
        print(f"\nplot written to {plot}")
