"""
A tone in noise
===============

A sine of amplitude 0.1 V at 123.4 Hz in white noise of one-sided density 1e-4 V²/Hz, one
minute at 2 kHz. The spectrum gives back both numbers: the noise floor lies at the density
times the window's noise bandwidth (1.5 bins for Hann), and the power under the peak, times
the bin width, is the tone's power ``A²/2`` wherever its frequency falls between bins.
"""

import matplotlib.pyplot as plt
import numpy as np
from scipy import signal

import avgspec

rate = 2000.0                 # Hz
density = 1e-4                # V²/Hz, one-sided
tone_hz, amplitude = 123.4, 0.1
nft = 2048

rng = np.random.default_rng(3)
t = np.arange(int(60 * rate)) / rate
noise = np.sqrt(density * rate / 2) * rng.standard_normal(t.size)
x = amplitude * np.sin(2 * np.pi * tone_hz * t) + noise


def spectrum(x, window="hann"):
    """Frequencies and one-sided PSD.

    The one call to change for another estimator."""
    w = avgspec.CWelcher(Nft=nft, rate=rate, window=window, step=0.5)
    return w.f, w.psd(x)


f, Pxx = spectrum(x)

# %%
# Reading the numbers back
# ------------------------
# Bins away from the tone give the noise; the bins around it, less that noise, its power.
# Both come back within the scatter of the estimate: about a percent for the
# amplitude from one minute of data, whose noise the peak's bins carry too.

g = signal.get_window("hann", nft)
# the window's noise bandwidth in bins: 1.5 for Hann
enbw = nft * np.sum(g**2) / np.sum(g) ** 2
df = rate / nft
# Hann's main lobe spans two bins either side of the tone
near = np.abs(f - tone_hz) < 4 * df
floor = np.mean(Pxx[~near & (f > 0) & (f < rate / 2)])
power = np.sum(Pxx[near] - floor) * df / enbw
print(f"noise density {floor / enbw:.3e} V²/Hz (true {density:.1e})")
print(f"amplitude {np.sqrt(2 * power):.4f} V (true {amplitude})")

# %%
# The same spectrum from scipy, scaled by the noise bandwidth, lies on top of it.

fs, Ps = signal.welch(x, fs=rate, window="hann", nperseg=nft,
                      noverlap=nft // 2, detrend=False)

fig, ax = plt.subplots(figsize=(7, 4), layout="constrained")
ax.semilogy(f, Pxx, lw=1, label="avgspec")
ax.semilogy(fs, enbw * Ps, lw=1, ls="--",
            label="scipy.signal.welch × ENBW")
ax.axhline(density * enbw, color="C3", lw=1, ls=":",
           label="density × ENBW")
ax.set_xlabel("frequency [Hz]")
ax.set_ylabel("PSD [V²/Hz]")
ax.set_title(f"{amplitude} V at {tone_hz} Hz in white noise")
ax.legend()
plt.show()
