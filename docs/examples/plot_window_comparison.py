"""
Windows compared
================

A strong tone between two bins and a weak one 60 dB below it, under several windows. The
window is divided by its mean, so a tone centred on a bin reads the same peak height under
every window; what changes is the width of the peak and the leakage around it, which hides
the weak tone without a window (box) and under Hamming's slowly falling side lobes.
"""

import matplotlib.pyplot as plt
import numpy as np
from scipy import signal

import avgspec

rate, nft = 1000.0, 1024
df = rate / nft
rng = np.random.default_rng(5)
t = np.arange(2**18) / rate
# halfway between two bins: the worst case
strong_hz = 100.5 * df
weak_hz = strong_hz + 40 * df
x = (np.sin(2 * np.pi * strong_hz * t)
     + 1e-3 * np.sin(2 * np.pi * weak_hz * t)
     + 1e-5 * rng.standard_normal(t.size))

windows = ["box", "hann", "hamming", "blackman", ("kaiser", 12),
           "flattop"]


def spectrum(x, window):
    """Frequencies and one-sided PSD.

    The one call to change for another estimator."""
    w = avgspec.CWelcher(Nft=nft, rate=rate, window=window, step=0.5)
    return w.f, w.psd(x)


def enbw(window):
    if window == "box":
        return 1.0
    g = signal.get_window(window, nft)
    return nft * np.sum(g**2) / np.sum(g) ** 2


fig, ax = plt.subplots(figsize=(7, 4.5), layout="constrained")
for window in windows:
    f, Pxx = spectrum(x, window)
    name = window if isinstance(window, str) else "%s %g" % window
    label = f"{name} (ENBW {enbw(window):.2f})"
    ax.semilogy(f, Pxx, lw=1, label=label)
ax.set_xlim(strong_hz - 30 * df, weak_hz + 30 * df)
ax.set_ylim(1e-13, 10)
ax.set_xlabel("frequency [Hz]")
ax.set_ylabel("PSD [V²/Hz]")
ax.set_title("a tone between bins and one 60 dB weaker")
ax.legend(fontsize="small", ncols=2)
plt.show()

# %%
# The peak heights differ only by each window's scalloping loss (the tone sits half a bin
# off centre: about 3.9 dB for box, 1.4 dB for Hann, almost none for flat top), while white
# noise would read its density times the noise bandwidth given in the legend.
