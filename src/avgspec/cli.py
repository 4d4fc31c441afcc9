"""avgspec's command-line tool: averaged spectra of signal files, as tables and plots.

    avgspec recording.wav --rbw 1 --plot psd.png
    avgspec x.npy --rate 1e6 --nft 65536 --out psd.csv
    avgspec x.npy --cross y.npy --rate 1e6 --plot cross.png
    avgspec                       # the built-in demonstration signal

Exit status: 0 on success, 1 for a problem with the input, 2 for a problem with the options,
130 when interrupted.

This module stays light: numpy, scipy and matplotlib are imported by the commands that need
them, so that --help, --version and Ctrl-C during start-up answer at once.
"""

import os
import sys

from ._errors import ToolError, UsageError

DEMO_PLOT = "avgspec-demo.png"
# avgspec.planning's efforts, written out: importing it would load the kernels before --help
PLANNING_EFFORTS = ("estimate", "measure", "patient")
PLANNING_HELP = ("how hard FFTW plans the transforms: estimate plans at once from its "
                 "heuristics; measure and patient time trial transforms first, once per size "
                 "and machine (what they learn is kept in the cache directory) (default: the "
                 "process-wide choice, $AVGSPEC_PLANNING, else estimate)")


def build_parser():
    import argparse

    from ._version import __version__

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
        description="Averaged power and cross spectra (Welch's method) of long signals. "
                    "Without an input file, runs on a built-in signal of known content "
                    "and prints what it finds next to the truth.",
        epilog="Exit status: 0 on success, 1 for a problem with the input, 2 for a problem "
               "with the options, 130 when interrupted. Integer WAV samples are read as "
               "fractions of full scale (FS). Samples that are NaN or infinite make the "
               "whole spectrum NaN, as in scipy.signal.welch; a note says how many there were.")
    p.add_argument("--version", action="version", version=f"avgspec {__version__}")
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
    g.add_argument("--allow-truncated", action="store_true",
                   help="use the samples a damaged WAV file holds when its data ends before "
                        "the length its header announces")
    e = p.add_argument_group("estimate")
    n = e.add_mutually_exclusive_group()
    n.add_argument("--nft", type=int, help="segment length in samples (default: a power of two "
                                           "giving at least 8 segments, at most 65536)")
    n.add_argument("--nperseg", type=int, metavar="N", help="segment length in samples, "
                                                            "scipy's name for --nft")
    n.add_argument("--rbw", type=float, help="resolution bandwidth in Hz: the segment length is "
                                             "rate/rbw, rounded down (to the nearest integer "
                                             "when within 1e-9 of it)")
    e.add_argument("--window", default="hann",
                   help="window name as scipy.signal.get_window takes it, with a parameter "
                        "after a comma (kaiser,8), or box for none (default: hann)")
    h = e.add_mutually_exclusive_group()
    h.add_argument("--step", type=float,
                   help="hop between segments as a fraction of the segment length (default: 0.5)")
    h.add_argument("--noverlap", type=int, metavar="N",
                   help="samples shared by consecutive segments, as scipy's noverlap "
                        "(default: half the segment)")
    e.add_argument("--scaling", choices=("density", "spectrum", "enbw"), default="density",
                   help="what the spectrum's values are (default: density):\n"
                        "density: power spectral density [unit²/Hz], as scipy\n"
                        "spectrum: power spectrum [unit²], a sine's mean square\n"
                        "enbw: density × window noise bandwidth (CWelcher's)")
    e.add_argument("--detrend", choices=("constant", "linear", "none"),
                   help="removed from each segment before the window: its mean, its "
                        "least-squares line, or nothing (default: constant; none with "
                        "--scaling enbw, as CWelcher)")
    e.add_argument("--average", choices=("mean", "median"), default="mean",
                   help="of the segments' periodograms (default: mean); the median holds them "
                        "all in memory, about the signal's size")
    e.add_argument("--threads", type=int, default=os.cpu_count() or 1,
                   help="worker threads (default: all cores, %(default)s here)")
    e.add_argument("--planning", choices=PLANNING_EFFORTS, help=PLANNING_HELP)
    e.add_argument("--float32", action="store_true", help="compute in single precision")
    e.add_argument("--block", type=int,
                   help="samples read at a time (default: whole segments, enough for every "
                        "thread, at least 4 Mi samples)")
    o = p.add_argument_group("output (without --out or --plot, a CSV table goes to standard output)")
    o.add_argument("--out", metavar="FILE", help="write the spectra: .csv, .npy (columns) or .npz (named arrays)")
    o.add_argument("--plot", metavar="FILE.png", help="draw the spectra (needs matplotlib); "
                                                      "any format matplotlib writes: .png, .pdf, .svg, ...")
    o.add_argument("--asd", action="store_true",
                   help="amplitude spectral density (square root of the PSD) instead of the PSD")
    o.add_argument("-q", "--quiet", action="store_true", help="no summary on standard error")
    _many_channel_options(p)
    return p


def _many_channel_options(parser):
    """The options of the many-channel modes (computed by _cli_multichannel)."""
    g = parser.add_argument_group("many channels and systems")
    g.add_argument("--matrix", action="store_true",
                   help="cross-spectral matrix of every pair of the file's channels (.npz with "
                        "--out); --plot draws the coherence matrix at --at beside the spectra")
    g.add_argument("--at", metavar="HZ", type=float,
                   help="frequency of the coherence matrix drawn by --matrix --plot "
                        "(default: where the channels' mean coherence is highest)")
    g.add_argument("--transfer", metavar="OUT",
                   help="frequency response from the input to OUT, a second file or a channel "
                        "number of the input file; --plot draws the Bode plot and the coherence")
    g.add_argument("--nan", choices=("propagate", "omit", "raise"),
                   help="non-finite samples: propagate (the default), omit the segments that "
                        "hold one (and say how many), or raise an error")


# ---- options that need nothing but the standard library ------------------------

def check_options(a):
    import math

    def positive(name, value):
        if value is not None and not (value > 0 and math.isfinite(value)):
            raise UsageError(f"--{name} must be positive, not {value:g}")

    positive("rate", a.rate)
    positive("rbw", a.rbw)
    positive("step", a.step)
    if a.nperseg is not None:
        a.nft, a.size_name = a.nperseg, "--nperseg"
    else:
        a.size_name = "--nft"
    if a.noverlap is not None and a.noverlap < 0:
        raise UsageError(f"--noverlap must be at least 0, not {a.noverlap}")
    if a.step is None and a.noverlap is None:
        a.step = 0.5
    if a.detrend is None:
        a.detrend = "none" if a.scaling == "enbw" else "constant"
    for name in ("nft", "threads", "block"):
        value = getattr(a, name)
        if value is not None and value < 1:
            flag = a.size_name if name == "nft" else f"--{name}"
            raise UsageError(f"{flag} must be at least 1, not {value}")
    if a.input is None:
        for name in ("cross", "channel", "dtype", "rate"):
            if getattr(a, name) is not None:
                raise UsageError(f"--{name} needs an input file")
    a.channels = _parse_channels(a.channel)
    a.window_text = a.window
    if len(a.channels) == 2 and a.cross is not None:
        raise UsageError("give either two channels or --cross, not both")
    a.window = _parse_window(a.window)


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


# ---- entry point --------------------------------------------------------------

INTERRUPTED = "avgspec: interrupted"


def _interrupted_while_starting(signum, frame):
    # Nothing is written yet, so nothing needs undoing. Not KeyboardInterrupt: raised
    # through an exec'd string inside a library's import, it would make the interpreter end
    # by the signal at exit even after it was handled.
    os.write(2, (INTERRUPTED + "\n").encode())
    os._exit(130)


def _let_interrupts_through():
    """Ctrl-C must reach the tool from its first instant: a handler that ends it at once
    while the libraries load, and no inherited mask holding the signal back. The parent's
    choice to ignore it (nohup, a background job) is kept."""
    import signal

    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        return
    signal.signal(signal.SIGINT, _interrupted_while_starting)
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


def _interrupts_unwind():
    """From here on Ctrl-C raises KeyboardInterrupt, so that what is half-written is removed
    on the way out."""
    import signal

    if signal.getsignal(signal.SIGINT) is _interrupted_while_starting:
        signal.signal(signal.SIGINT, signal.default_int_handler)


def _quiet_stdout():
    # the reader of standard output went away (avgspec x.npy | head): what is still
    # buffered goes nowhere, and the interpreter's flush at exit finds nothing to complain of
    try:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, sys.stdout.fileno())
        os.close(fd)
    except (OSError, ValueError, AttributeError):
        pass


def main(argv=None):
    """Runs the tool; returns the exit status."""
    from . import _cli_dask  # a zarr store, or a cluster, is dask's business
    if _cli_dask.wanted(sys.argv[1:] if argv is None else argv):
        return _cli_dask.main(argv)
    try:
        _let_interrupts_through()
        a = build_parser().parse_args(argv)
        check_options(a)
        if a.matrix or a.transfer is not None or a.nan is not None:
            from . import _cli_multichannel
            _cli_multichannel.run(a, started=_interrupts_unwind)
        else:
            from . import _run  # numpy, and scipy or matplotlib as the command needs them
            _run.run(a, started=_interrupts_unwind)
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
    except Exception as e:  # the estimator's, scipy's and numpy's own messages, as they are
        from ._errors import first_line
        print(f"avgspec: {first_line(e)}", file=sys.stderr)
        return 1
