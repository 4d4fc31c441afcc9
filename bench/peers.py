"""The methods measured: avgspec and its peers, each brought to avgspec's scaling.

A method's `prepare(workload, dtype, threads)` does the untimed set-up (estimator, plan,
window) and returns `(call, convert)`: `call(x, y)` is the timed work, `convert(raw, x, y)`
turns its result into a dict of avgspec-scaled spectra ("Pxx", "Pyy", "Pxy") for the check.

avgspec's estimate, with the window w divided by its mean, is
    P[k] = 2 / (Navg * Nft * rate) * sum_i |F(w x_i)[k]|^2,  bin 0 halved,  Pxy from X conj(Y).
scipy's density is 1 / (rate * sum w^2) * mean_i |F(w x_i)|^2, doubled on every bin except
bin 0 and, for even Nft, the last one.  So per bin
    ours = scipy * Nft * sum(w^2) / sum(w)^2,   times 2 more on the last bin for even Nft,
and ours Pxy = conj(scipy's csd), since scipy's csd is conj(X) Y.  mlab's density is scipy's.

The drop-in functions (`avgspec.welch`, `csd`, `coherence`) are measured on workloads of their
own against the scipy.signal functions of the same name, both called alike on scipy's
defaults; their results are compared as they come, with no conversion.
"""

import importlib

import numpy as np
from scipy import signal

from workloads import RATE

WINDOW = "hann"


def window(Nft):
    return signal.get_window(WINDOW, Nft)


def density_to_ours(Nft, w):
    """Per-bin factor from a scipy/mlab one-sided density to avgspec's scale."""
    g = np.full(Nft // 2 + 1, Nft * np.sum(w * w) / np.sum(w) ** 2)
    if Nft % 2 == 0:
        g[-1] *= 2.0
    return g


def _scipy_kwargs(wl):
    return dict(fs=RATE, window=WINDOW, nperseg=wl.Nft, noverlap=wl.Nft - wl.Nstep,
                detrend=False, scaling="density")


# ---- avgspec ------------------------------------------------------------------------------

def prepare_avgspec(op):
    def prepare(wl, dtype, threads):
        import avgspec
        cls = avgspec.CWelcher if dtype == "float64" else avgspec.CWelcher32
        est = cls(Nft=wl.Nft, rate=RATE, window=WINDOW, step=wl.step, threads=threads)
        if op == "psd":
            return (lambda x, y: est.psd(x)), (lambda raw, x, y: {"Pxx": raw})
        return (lambda x, y: est.cross(x, y)), (
            lambda raw, x, y: {"Pxx": raw[0], "Pyy": raw[1], "Pxy": raw[2]})
    return prepare


# ---- scipy.signal -------------------------------------------------------------------------

def prepare_welch(wl, dtype, threads):
    kw = _scipy_kwargs(wl)
    g = density_to_ours(wl.Nft, window(wl.Nft))
    return (lambda x, y: signal.welch(x, **kw)[1]), (lambda raw, x, y: {"Pxx": raw * g})


def prepare_csd(wl, dtype, threads):
    kw = _scipy_kwargs(wl)
    g = density_to_ours(wl.Nft, window(wl.Nft))

    def convert(raw, x, y):
        out = {"Pxy": np.conj(raw) * g}
        if dtype == "float64":
            # untimed: an independent reference for the Pyy of avgspec's cross
            out["Pyy"] = signal.welch(y, **kw)[1] * g
        return out

    return (lambda x, y: signal.csd(x, y, **kw)[1]), convert


# ---- matplotlib.mlab ----------------------------------------------------------------------

def prepare_mlab(wl, dtype, threads):
    from matplotlib import mlab
    w = window(wl.Nft)
    g = density_to_ours(wl.Nft, w)

    def call(x, y):
        return mlab.psd(x, NFFT=wl.Nft, Fs=RATE, detrend="none", window=w,
                        noverlap=wl.Nft - wl.Nstep)[0]

    return call, (lambda raw, x, y: {"Pxx": raw * g})


# ---- a plain Python loop over pyFFTW ------------------------------------------------------

def prepare_pyfftw(wl, dtype, threads):
    import pyfftw
    Nft, Nstep, Nout = wl.Nft, wl.Nstep, wl.Nft // 2 + 1
    ctype = np.complex128 if dtype == "float64" else np.complex64
    fft_in = pyfftw.empty_aligned(Nft, dtype=dtype)
    fft_out = pyfftw.empty_aligned(Nout, dtype=ctype)
    # pyFFTW's default planner effort (FFTW_MEASURE), one thread, planned once like an estimator
    plan = pyfftw.FFTW(fft_in, fft_out, flags=("FFTW_MEASURE",), threads=1)
    w = window(Nft)
    w = (w / np.mean(w)).astype(dtype)
    re, im = fft_out.real, fft_out.imag

    def call(x, y):
        Navg = (len(x) - Nft) // Nstep + 1
        acc = np.zeros(Nout, dtype=dtype)
        sq = np.empty(Nout, dtype=dtype)
        for i in range(Navg):
            np.multiply(x[i * Nstep:i * Nstep + Nft], w, out=fft_in)
            plan.execute()
            np.multiply(re, re, out=sq)
            acc += sq
            np.multiply(im, im, out=sq)
            acc += sq
        acc *= 2.0 / (Navg * Nft * RATE)
        acc[0] *= 0.5
        return acc

    return call, (lambda raw, x, y: {"Pxx": raw})


# ---- the drop-in functions and scipy.signal's, called alike ------------------------------

# What each function returns after the frequencies.
DROPIN_QUANTITY = {"welch": "Pxx", "csd": "Pxy", "coherence": "Cxy"}


def prepare_dropin(module, op):
    """`module`.`op` on scipy's defaults (hann, detrend "constant", noverlap nperseg // 2,
    density), with `fs` and `nperseg` from the workload and avgspec's `workers`."""
    def prepare(wl, dtype, threads):
        if module == "avgspec":
            import avgspec
            fn = getattr(avgspec, op)
            # more than one thread is always the measurement of all cores
            kw = dict(fs=RATE, nperseg=wl.Nft, axis=-1, workers=1 if threads == 1 else -1)
        else:
            fn = getattr(signal, op)
            kw = dict(fs=RATE, nperseg=wl.Nft, axis=-1)
        two = op != "welch"
        # untimed: a call on a short signal of another length loads what the first call would
        # import, so that the measured first call counts its own memory only (and plans anew)
        tiny = np.zeros(64, dtype=dtype)
        fn(*((tiny, tiny) if two else (tiny,)), **dict(kw, nperseg=16))
        call = (lambda x, y: fn(x, y, **kw)) if two else (lambda x, y: fn(x, **kw))
        q = DROPIN_QUANTITY[op]
        return call, (lambda raw, x, y: {"f": raw[0], q: raw[1]})
    return prepare


# ---- the registry -------------------------------------------------------------------------

class Method:
    def __init__(self, key, label, op, module, dtypes, threads, prepare):
        self.key, self.label, self.op = key, label, op
        self.module, self.dtypes, self.threads, self.prepare = module, dtypes, threads, prepare

    @property
    def dropin(self):
        return self.op in DROPIN_QUANTITY

    @property
    def two_inputs(self):
        return self.op not in ("psd", "welch")

    def applies_to(self, wl):
        """Drop-in methods run on the workloads of their function; the others on the
        estimator's own workloads."""
        return wl.op == self.op if self.dropin else wl.op is None

    def version(self):
        """The version of the library behind the method, or None when it does not import."""
        try:
            mod = importlib.import_module(self.module)
        except ImportError:
            return None
        return getattr(mod, "__version__", None) or _dist_version(self.module) or "?"

    def available(self):
        """Whether the library imports and has the method's function."""
        if self.version() is None:
            return False
        if not self.dropin:
            return True
        home = "avgspec" if self.module == "avgspec" else "scipy.signal"
        return hasattr(importlib.import_module(home), self.op)


def _dist_version(name):
    try:
        from importlib.metadata import version
        return version(name)
    except Exception:
        return None


def methods(all_threads):
    both = ("float64", "float32")
    threads = sorted({1, 2, all_threads})
    return [
        Method("avgspec-psd", "avgspec psd", "psd", "avgspec", both, threads,
               prepare_avgspec("psd")),
        Method("avgspec-cross", "avgspec cross", "cross", "avgspec", both, threads,
               prepare_avgspec("cross")),
        Method("scipy-welch", "scipy welch", "psd", "scipy", both, (1,), prepare_welch),
        Method("scipy-csd", "scipy csd", "cross", "scipy", both, (1,), prepare_csd),
        Method("mlab-psd", "mlab psd", "psd", "matplotlib", ("float64",), (1,), prepare_mlab),
        Method("pyfftw-loop", "pyFFTW loop", "psd", "pyfftw", both, (1,), prepare_pyfftw),
    ] + [
        m for op in DROPIN_QUANTITY for m in (
            Method(f"avgspec.{op}", f"avgspec.{op}", op, "avgspec", both, sorted({1, all_threads}),
                   prepare_dropin("avgspec", op)),
            Method(f"scipy.signal.{op}", f"scipy.signal.{op}", op, "scipy", both, (1,),
                   prepare_dropin("scipy", op)))
    ]


def by_key(all_threads):
    return {m.key: m for m in methods(all_threads)}
