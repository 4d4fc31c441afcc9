"""The tool's options: one parser, and one table saying which option goes with which mode.

Everything here needs the standard library only, so that --help and --version answer at
once and a bad option is refused before numpy is loaded or a file is opened.
"""

import math
import os
from ._errors import UsageError

DEMO_PLOT = "avgspec-demo.png"
# avgspec.planning's efforts, written out: importing it would load the kernels before --help
PLANNING_EFFORTS = ("estimate", "measure", "patient")

# what the tool computes; the mode follows from the options (see `mode_of`)
MODES = ("psd", "cross", "matrix", "transfer", "lpsd", "spectrogram", "demo")
MODE_NAMES = {"psd": "a power spectrum", "cross": "--cross", "matrix": "--matrix",
              "transfer": "--transfer", "lpsd": "--lpsd", "spectrogram": "--spectrogram",
              "demo": "the built-in demo (no input file)"}
# where it runs: this process, or a dask cluster (--workers, --scheduler)
EXECUTORS = ("local", "cluster")

_FILE = frozenset(("psd", "cross", "matrix", "transfer", "lpsd", "spectrogram"))
_ALL = _FILE | {"demo"}
_WELCH = _ALL - {"lpsd", "spectrogram"}
_SPECTRA = frozenset(("psd", "cross", "matrix", "lpsd", "spectrogram", "demo"))
# why the modes that read the whole signal at once refuse an option
_LPSD_LENGTHS = "LPSD chooses each point's segment length"
_WHOLE = "the whole signal is read at once (memory-mapped where the file allows)"


class Rule:
    """Where an option is honoured: its `modes`; `why` says why it is refused elsewhere;
    `cluster` whether a dask cluster honours it too (or the table's word for how far). (Not
    a dataclass: dataclasses would cost --help 20 ms of imports.)"""

    def __init__(self, flags, modes, why="", cluster=True):
        self.flags, self.modes, self.why, self.cluster = flags, modes, why, cluster


# One row per option (by its argparse name): the modes that honour it. Every other mode
# refuses it, before anything is read, with an error that names the option and the mode.
RULES = {
    "cross": Rule("--cross", frozenset({"cross"})),
    "lpsd": Rule("--lpsd", frozenset({"lpsd"})),
    "spectrogram": Rule("--spectrogram", frozenset({"spectrogram"})),
    "channel": Rule("--channel", frozenset({"psd", "cross", "transfer", "lpsd", "spectrogram"}),
                    "--matrix takes every channel of the input"),
    "dtype": Rule("--dtype", _FILE),
    "rate": Rule("--rate", _FILE),
    "unit": Rule("--unit", _FILE),
    "allow_truncated": Rule("--allow-truncated", _FILE),
    "array": Rule("--array", _FILE),
    "axis": Rule("--axis", _FILE),
    "nft": Rule("--nft / --nperseg / --rbw", _ALL - {"lpsd"}, _LPSD_LENGTHS),
    "nfft": Rule("--nfft", _ALL - {"lpsd"}, _LPSD_LENGTHS),
    "window": Rule("--window", _ALL),
    "step": Rule("--step / --noverlap", _ALL - {"lpsd"}, _LPSD_LENGTHS),
    "scaling": Rule("--scaling", _SPECTRA,
                    "the response and the coherence do not depend on the scaling"),
    "detrend": Rule("--detrend", _ALL),
    "average": Rule("--average", frozenset({"psd", "cross", "spectrogram", "demo"}),
                    "avgspec.csd_matrix, avgspec.transfer and avgspec.lpsd average by the mean "
                    "only", cluster="mean only (both for --spectrogram)"),
    # the median of a Welch average needs every segment in one process; a spectrogram's
    # column needs only its own
    "nan": Rule("--nan", _FILE - {"spectrogram"},
                "avgspec.spectrogram has no nan_policy: a non-finite sample makes the columns "
                "that hold it NaN"),
    "threads": Rule("--threads", _ALL),
    "planning": Rule("--planning", _ALL - {"lpsd"},
                     "LPSD forms each point's DFT directly, without FFTW plans"),
    "float32": Rule("--float32", _ALL),
    "block": Rule("--block", _WELCH, _WHOLE),
    "workers": Rule("--workers / --scheduler", _FILE),
    "out": Rule("--out", _ALL),
    "plot": Rule("--plot", _ALL),
    "asd": Rule("--asd", _SPECTRA - {"spectrogram"},
                "the response is a ratio of spectra, not a spectrum; the spectrogram is "
                "drawn in dB of power"),
    "confidence": Rule("--confidence", frozenset({"psd", "lpsd", "demo"}),
                       "intervals are computed for power spectra (a PSD of one or more channels)"),
    "at": Rule("--at", frozenset({"matrix"}),
               "it picks the frequency of the coherence matrix --matrix --plot draws"),
    "fmin": Rule("--fmin / --fmax", frozenset({"lpsd"}),
                 "they bound the logarithmic frequency axis of --lpsd"),
    "points": Rule("--points", frozenset({"lpsd"}),
                   "it is the number of frequencies of --lpsd"),
    "columns": Rule("--columns", frozenset({"spectrogram"}),
                    "it averages the columns of --spectrogram"),
    "quiet": Rule("-q / --quiet", _ALL),
}
# argparse names that share a row of RULES
_SAME_ROW = {"nperseg": "nft", "rbw": "nft", "noverlap": "step", "scheduler": "workers",
             "fmax": "fmin"}
# what the user typed, by argparse name, for the messages
FLAGS = {"cross": "--cross", "channel": "--channel", "dtype": "--dtype", "rate": "--rate",
         "unit": "--unit", "allow_truncated": "--allow-truncated", "array": "--array",
         "axis": "--axis", "nft": "--nft", "nperseg": "--nperseg", "rbw": "--rbw",
         "nfft": "--nfft", "window": "--window", "step": "--step", "noverlap": "--noverlap",
         "scaling": "--scaling", "detrend": "--detrend", "average": "--average", "nan": "--nan",
         "threads": "--threads", "planning": "--planning", "float32": "--float32",
         "block": "--block", "workers": "--workers", "scheduler": "--scheduler", "out": "--out",
         "plot": "--plot", "asd": "--asd", "at": "--at", "quiet": "--quiet",
         "confidence": "--confidence", "fmin": "--fmin", "fmax": "--fmax",
         "points": "--points", "columns": "--columns", "lpsd": "--lpsd",
         "spectrogram": "--spectrogram"}


def table_rows():
    """The table of RULES for the docs: (option, one mark per mode, cluster mark)."""
    for rule in RULES.values():
        cluster = rule.cluster if isinstance(rule.cluster, str) else (
            "yes" if rule.cluster else "mean only")
        yield (rule.flags, ["yes" if m in rule.modes else "--" for m in MODES], cluster)


def build_parser():
    import argparse

    from .._version import __version__

    class Parser(argparse.ArgumentParser):
        def error(self, message):
            raise UsageError(f"{message} (see avgspec --help)")

    class Formatter(argparse.HelpFormatter):
        # an option's help may list its choices one to a line
        def _split_lines(self, text, width):
            return [w for line in text.splitlines()
                    for w in super(Formatter, self)._split_lines(line, width)]

    p = Parser(
        prog="avgspec", formatter_class=Formatter,
        description="Averaged power and cross spectra (Welch's method) of long signals, with "
                    "scipy.signal's numbers. Without an input file, runs on a built-in signal "
                    "of known content and prints what it finds next to the truth. "
                    "'avgspec live ...' opens the live view in a browser, where this build "
                    "has it.",
        epilog="Exit status: 0 on success, 1 for a problem with the input, 2 for a problem "
               "with the options, 130 when interrupted. Integer WAV samples are read as "
               "fractions of full scale (FS). Cross spectra are scipy's, the average of "
               "conj(X)·Y. Samples that are NaN or infinite make the whole spectrum NaN, as "
               "in scipy.signal.welch (a note says how many there were), unless --nan says "
               "otherwise. An option that a mode does not honour is refused.")
    p.add_argument("--version", action="version", version=f"avgspec {__version__}")
    p.add_argument("input", nargs="?",
                   help="signal: .npy, .wav, .flac or .ogg (with the soundfile package), a zarr "
                        "store, or raw samples with --dtype")
    g = p.add_argument_group("input")
    g.add_argument("--cross", metavar="OTHER",
                   help="second signal of the same length: adds its PSD, the cross spectrum, the "
                        "coherence and the phase")
    g.add_argument("--channel", metavar="N[,M]",
                   help="channel of a multi-channel input, counted from 0 (default: every "
                        "channel); two channels N,M of one input give their cross spectrum")
    g.add_argument("--dtype", help="read the file as raw samples of this numpy type, e.g. int16, "
                                   "<f4, float64")
    g.add_argument("--rate", type=float, help="sample rate in Hz (taken from the header of a "
                                              "WAV file, the 'fs' or 'rate' attribute of a zarr "
                                              "array)")
    g.add_argument("--unit", help="name of the signal's unit for the axes (default: FS for "
                                  "audio files, 'units' otherwise)")
    g.add_argument("--allow-truncated", action="store_true", default=None,
                   help="use the samples a damaged WAV file holds when its data ends before "
                        "the length its header announces")
    g.add_argument("--array", metavar="NAME", help="array of a zarr group (default: its only array)")
    g.add_argument("--axis", type=int, help="time axis of an .npy file or zarr array "
                                            "(default: 0, channels along the other)")
    e = p.add_argument_group("estimate")
    n = e.add_mutually_exclusive_group()
    n.add_argument("--nft", type=int, help="segment length in samples (default: a power of two "
                                           "giving at least 8 segments, at most 65536)")
    n.add_argument("--nperseg", type=int, metavar="N", help="segment length in samples, "
                                                            "scipy's name for --nft")
    n.add_argument("--rbw", type=float, help="resolution bandwidth in Hz: the segment length is "
                                             "rate/rbw, rounded down (to the nearest integer "
                                             "when within 1e-9 of it)")
    e.add_argument("--nfft", type=int, metavar="N",
                   help="transform length: each segment is zero-padded to it (default: the "
                        "segment length)")
    e.add_argument("--window", help="window name as scipy.signal.get_window takes it, with a "
                                    "parameter after a comma (kaiser,8), or box for none "
                                    "(default: hann)")
    h = e.add_mutually_exclusive_group()
    h.add_argument("--step", type=float,
                   help="hop between segments as a fraction of the segment length, rounded "
                        "down to whole samples (default: scipy's overlap, half the segment "
                        "rounded down)")
    h.add_argument("--noverlap", type=int, metavar="N",
                   help="samples shared by consecutive segments, as scipy's noverlap "
                        "(default: half the segment)")
    e.add_argument("--scaling", choices=("density", "spectrum", "enbw"),
                   help="what the spectrum's values are (default: density):\n"
                        "density: power spectral density [unit²/Hz], as scipy\n"
                        "spectrum: power spectrum [unit²], a sine's mean square\n"
                        "enbw: density × window noise bandwidth (CWelcher's)")
    e.add_argument("--detrend", choices=("constant", "linear", "none"),
                   help="removed from each segment before the window: its mean, its "
                        "least-squares line, or nothing (default: constant; none with "
                        "--scaling enbw, as CWelcher)")
    e.add_argument("--average", choices=("mean", "median"),
                   help="of the segments' periodograms (default: mean); the median reads the "
                        "whole signal into memory; the coherence is always of the mean, as "
                        "scipy's")
    e.add_argument("--nan", choices=("propagate", "omit", "raise"),
                   help="non-finite samples: propagate (the default), omit the segments that "
                        "hold one (and say how many; reads the whole signal into memory), or "
                        "raise an error")
    e.add_argument("--threads", type=int,
                   help=f"worker threads (default: all cores, {os.cpu_count() or 1} here; one "
                        "per task on a dask cluster)")
    e.add_argument("--planning", choices=PLANNING_EFFORTS,
                   help="how hard FFTW plans the transforms: estimate plans at once from its "
                        "heuristics; measure and patient time trial transforms first, once per "
                        "size and machine (what they learn is kept in the cache directory) "
                        "(default: the process-wide choice, $AVGSPEC_PLANNING, else estimate)")
    e.add_argument("--float32", action="store_true", default=None,
                   help="compute in single precision")
    e.add_argument("--block", type=int,
                   help="samples read at a time, or the chunk length on a dask cluster "
                        "(default: whole segments, enough for every thread, at least 4 Mi "
                        "samples; a zarr store's own chunks)")
    m = p.add_argument_group("many channels and systems")
    m.add_argument("--matrix", action="store_true",
                   help="cross-spectral matrix of every pair of the input's channels; --plot "
                        "draws the coherence matrix at --at beside the spectra")
    m.add_argument("--at", metavar="HZ", type=float,
                   help="frequency of the coherence matrix drawn by --matrix --plot "
                        "(default: where the channels' mean coherence is highest)")
    m.add_argument("--transfer", metavar="OUT",
                   help="frequency response from the input to OUT, a second file or a channel "
                        "number of the input; --plot draws the Bode plot and the coherence")
    s = p.add_argument_group("logarithmic frequency axis and spectrograms")
    s.add_argument("--lpsd", action="store_true",
                   help="PSD of every channel (or --channel N) on a logarithmic frequency axis "
                        "(avgspec.lpsd): each point its own segment length, its resolution "
                        "bandwidth written beside it; reads the whole signal at once")
    s.add_argument("--fmin", type=float, metavar="HZ",
                   help="lowest frequency of --lpsd (default: the lowest with two averages)")
    s.add_argument("--fmax", type=float, metavar="HZ",
                   help="highest frequency of --lpsd (default: half the sample rate)")
    s.add_argument("--points", type=int, metavar="J",
                   help="number of frequencies of --lpsd, logarithmically spaced (default: 1000)")
    s.add_argument("--spectrogram", action="store_true",
                   help="spectrogram of one channel (avgspec.spectrogram): the periodogram of "
                        "every segment against its time; reads the whole signal at once; "
                        "--plot draws a waterfall in dB")
    s.add_argument("--columns", type=int, metavar="K",
                   help="segments per column of --spectrogram, combined by --average (the "
                        "mean, or the median): a long-term averaged spectrogram (default: 1)")
    c = p.add_argument_group("where it runs (default: in this process)")
    w = c.add_mutually_exclusive_group()
    w.add_argument("--workers", type=int, metavar="N",
                   help="on a local dask cluster of N single-threaded worker processes")
    w.add_argument("--scheduler", metavar="ADDRESS", help="on the dask cluster at this address")
    o = p.add_argument_group("output (without --out or --plot, a CSV table goes to standard output)")
    o.add_argument("--out", metavar="FILE",
                   help="write the results: .csv or .npy (columns), .npz (named arrays) or "
                        ".zarr (a group of named arrays, with zarr)")
    o.add_argument("--plot", metavar="FILE.png", help="draw the results (needs matplotlib); "
                                                      "any format matplotlib writes: .png, "
                                                      ".pdf, .svg, ...")
    o.add_argument("--asd", action="store_true", default=None,
                   help="amplitude spectral density (square root of the PSD) instead of the PSD")
    o.add_argument("--confidence", type=float, metavar="P",
                   help="also the bounds of the P confidence interval (for example 0.95) of "
                        "every bin, from the chi-squared distribution with the estimate's "
                        "equivalent degrees of freedom; written beside the spectrum and shaded "
                        "on the plot")
    o.add_argument("-q", "--quiet", action="store_true", default=None,
                   help="no summary or progress on standard error")
    return p


# ---- the parsed options, checked ------------------------------------------------------------

class Options:
    """The command line, checked against RULES, with the defaults filled in (see `check`)."""

    def __init__(self, mode, executor, input):
        self.mode, self.executor, self.input = mode, executor, input
        self.channels = []
        self.size_name = "--nft"
        self.step_given = False


def mode_of(a):
    """The mode the parsed options ask for."""
    if a.input is None:
        return "demo"
    asked = [f for f, on in (("--cross", a.cross is not None), ("--matrix", a.matrix),
                             ("--transfer", a.transfer is not None), ("--lpsd", a.lpsd),
                             ("--spectrogram", a.spectrogram)) if on]
    if len(asked) > 1:
        raise UsageError(f"give one of {' and '.join(asked)}, not both")
    if a.matrix:
        return "matrix"
    if a.transfer is not None:
        return "transfer"
    if a.lpsd:
        return "lpsd"
    if a.spectrogram:
        return "spectrogram"
    if a.cross is not None or (a.channel is not None and "," in a.channel):
        return "cross"
    return "psd"


def _refused(name, value, mode):
    """The message refusing option `name` given as `value` in `mode`, or None."""
    rule = RULES[_SAME_ROW.get(name, name)]
    if mode in rule.modes:
        return None
    flag = FLAGS[name]
    if mode == "demo":
        return f"{flag} needs an input file"
    given = flag if value is True else f"{flag} {value:g}" if isinstance(value, float) \
        else f"{flag} {value}"
    if name == "at":
        return f"{given} goes with --matrix"
    what = f"{given} does not go with {MODE_NAMES[mode]}"
    return f"{what}: {rule.why}" if rule.why else what


def check(a):
    """Checks the parsed argparse namespace `a` and returns the Options; raises UsageError."""
    mode = mode_of(a)
    executor = "cluster" if a.workers is not None or a.scheduler is not None else "local"
    for name in FLAGS:
        value = getattr(a, name, None)
        if value is None or value is False:
            continue
        message = _refused(name, value, mode)
        if message:
            raise UsageError(message)
    if mode == "transfer" and a.scaling not in (None, "density"):
        raise UsageError(f"--scaling {a.scaling} does not go with --transfer: "
                         f"{RULES['scaling'].why}")
    if mode in ("lpsd", "spectrogram") and a.scaling == "enbw":
        raise UsageError(f"--scaling enbw does not go with {MODE_NAMES[mode]}: it takes "
                         "density or spectrum")
    if mode in ("lpsd", "spectrogram") and a.channel is not None and "," in a.channel:
        takes = "one channel" if mode == "spectrogram" else "one channel or every channel"
        raise UsageError(f"--channel {a.channel} does not go with {MODE_NAMES[mode]}: it takes "
                         f"{takes} (--channel N), never a pair")
    if mode == "spectrogram":
        if a.out is None and a.plot is None:
            raise UsageError("--spectrogram needs --out FILE.npz (or .zarr) or --plot FILE: "
                             "its matrix is no table for standard output")
        if a.out is not None and os.path.splitext(a.out)[1].lower() in (".csv", ".npy"):
            raise UsageError(f"--out {a.out} does not go with --spectrogram: a spectrogram is "
                             "a matrix of frequency by time with its own time axis; write .npz "
                             "or .zarr")
    if mode in ("matrix", "transfer") and a.average == "median":
        raise UsageError(f"--average median does not go with {MODE_NAMES[mode]}: "
                         f"{RULES['average'].why}")
    if executor == "cluster" and a.average == "median" and mode != "spectrogram":
        raise UsageError("--average median does not go with --workers or --scheduler: the "
                         "exact median needs every segment at once, in one process")

    def positive(name, value):
        if value is None:
            return
        if not value > 0:
            raise UsageError(f"--{name} must be positive, not {value:g}")
        if not math.isfinite(value):
            raise UsageError(f"--{name} must be finite, not {value:g}")

    positive("rate", a.rate)
    if a.confidence is not None and not 0 < a.confidence < 1:
        raise UsageError(f"--confidence must lie between 0 and 1, not {a.confidence:g}")
    positive("rbw", a.rbw)
    positive("step", a.step)
    positive("fmin", a.fmin)
    positive("fmax", a.fmax)
    if a.fmin is not None and a.fmax is not None and not a.fmin < a.fmax:
        raise UsageError(f"--fmin {a.fmin:g} must be below --fmax {a.fmax:g}")
    if a.points is not None and a.points < 2:
        raise UsageError(f"--points must be at least 2, not {a.points}")
    if a.at is not None and not (a.at >= 0 and math.isfinite(a.at)):
        raise UsageError(f"--at must be a frequency of 0 Hz or more, not {a.at:g}")
    o = Options(mode=mode, executor=executor, input=a.input)
    if a.nperseg is not None:
        o.nft, o.size_name = a.nperseg, "--nperseg"
    else:
        o.nft = a.nft
    for name, flag, value in (("nft", o.size_name, o.nft), ("nfft", "--nfft", a.nfft),
                              ("threads", "--threads", a.threads), ("block", "--block", a.block),
                              ("workers", "--workers", a.workers),
                              ("columns", "--columns", a.columns)):
        if value is not None and value < 1:
            raise UsageError(f"{flag} must be at least 1, not {value}")
    if a.noverlap is not None and a.noverlap < 0:
        raise UsageError(f"--noverlap must be at least 0, not {a.noverlap}")
    o.channels = _parse_channels(a.channel)
    if len(o.channels) == 2 and a.cross is not None:
        raise UsageError("give either two channels or --cross, not both")
    if len(o.channels) == 2 and mode == "transfer":
        raise UsageError("--transfer takes one input channel (--channel N)")
    for name in ("cross", "transfer", "dtype", "rate", "unit", "array", "axis", "rbw", "nfft",
                 "noverlap", "workers", "scheduler", "out", "plot", "at", "planning",
                 "confidence", "fmin", "fmax"):
        setattr(o, name, getattr(a, name))
    o.points = 1000 if a.points is None else a.points
    o.columns = 1 if a.columns is None else a.columns
    o.allow_truncated = bool(a.allow_truncated)
    o.float32, o.asd, o.quiet = bool(a.float32), bool(a.asd), bool(a.quiet)
    o.block = a.block
    o.step = a.step if a.step is not None or a.noverlap is not None else 0.5
    o.step_given = a.step is not None
    o.scaling = a.scaling or "density"
    o.detrend = a.detrend or ("none" if o.scaling == "enbw" else "constant")
    o.average = a.average or "mean"
    o.nan = a.nan or "propagate"
    o.threads = a.threads if a.threads is not None else (
        1 if executor == "cluster" else os.cpu_count() or 1)
    o.window_text = a.window or "hann"
    o.window = parse_window(o.window_text)
    return o


def _parse_channels(text):
    if text is None:
        return []
    try:
        chans = [int(c) for c in text.split(",")]
    except ValueError:
        chans = []
    if not 1 <= len(chans) <= 2 or min(chans) < 0:
        raise UsageError(f"--channel {text}: one channel number, or two as N,M")
    return chans


def parse_window(text):
    """--window's text as scipy.signal.get_window takes it: a name, or (name, parameters...)."""
    name, _, param = text.partition(",")
    if name == "box":
        name = "boxcar"
    if not param:
        return name
    try:
        return (name, *(float(v) for v in param.split(",")))
    except ValueError:
        raise UsageError(f"--window {text}: the parameters after the name must be numbers") from None
