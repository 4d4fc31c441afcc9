"""
Windows compared
================

A strong tone between two bins and a weak one 60 dB below it, under several windows. With
``scaling="spectrum"`` `avgspec.welch` gives the power spectrum, in which a tone centred on a
bin reads its power ``A²/2`` under every window; what changes is the width of the peak and
the leakage around it, which hides the weak tone without a window (boxcar) and under
Hamming's slowly falling side lobes.
"""

import matplotlib.pyplot as plt
import numpy as np
from scipy import signal

import avgspec

rate, nperseg = 1000.0, 1024
df = rate / nperseg
rng = np.random.default_rng(5)
t = np.arange(2**18) / rate
# halfway between two bins: the worst case
strong_hz = 100.5 * df
weak_hz = strong_hz + 40 * df
x = (np.sin(2 * np.pi * strong_hz * t)
     + 1e-3 * np.sin(2 * np.pi * weak_hz * t)
     + 1e-5 * rng.standard_normal(t.size))

windows = ["boxcar", "hann", "hamming", "blackman", ("kaiser", 12),
           "flattop"]


def enbw(window):
    """The window's equivalent noise bandwidth, in bins."""
    g = signal.get_window(window, nperseg)
    return nperseg * np.sum(g**2) / np.sum(g) ** 2


fig, ax = plt.subplots(figsize=(7, 4.5), layout="constrained")
for window in windows:
    f, Sxx = avgspec.welch(x, fs=rate, window=window, nperseg=nperseg,
                           scaling="spectrum")
    name = window if isinstance(window, str) else "%s %g" % window
    label = f"{name} (ENBW {enbw(window):.2f})"
    ax.semilogy(f, Sxx, lw=1, label=label)
ax.axhline(0.5, color="k", lw=0.5, ls=":")
ax.set_xlim(strong_hz - 30 * df, weak_hz + 30 * df)
ax.set_ylim(1e-14, 2)
ax.set_xlabel("frequency [Hz]")
ax.set_ylabel("power spectrum [V²]")
ax.set_title("a tone between bins and one 60 dB weaker")
ax.legend(fontsize="small", ncols=2)
plt.show()

# %%
# The peak heights fall short of the tone's power (0.5 V², the dotted line) only by each
# window's scalloping loss (the tone sits half a bin off centre: about 3.9 dB for boxcar,
# 1.4 dB for Hann, almost none for flat top). White noise reads its density times the bin
# width times the noise bandwidth given in the legend, so the density
# (``scaling="density"``, the default) divides that bandwidth out.
