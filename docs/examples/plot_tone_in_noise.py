"""
A tone in noise
===============

A sine of amplitude 0.1 V at 123.4 Hz in white noise of one-sided density 1e-4 V²/Hz, one
minute at 2 kHz. `avgspec.welch` takes scipy's arguments and gives scipy's numbers: the noise
floor lies at the density itself, and the power under the peak, times the bin width, is the
tone's power ``A²/2`` wherever its frequency falls between bins.
"""

import matplotlib.pyplot as plt
import numpy as np
from scipy import signal

import avgspec

rate = 2000.0                 # Hz
density = 1e-4                # V²/Hz, one-sided
tone_hz, amplitude = 123.4, 0.1
nperseg = 2048

rng = np.random.default_rng(3)
t = np.arange(int(60 * rate)) / rate
noise = np.sqrt(density * rate / 2) * rng.standard_normal(t.size)
x = amplitude * np.sin(2 * np.pi * tone_hz * t) + noise

f, Pxx = avgspec.welch(x, fs=rate, window="hann", nperseg=nperseg,
                       workers=-1)

# %%
# Reading the numbers back
# ------------------------
# Bins away from the tone give the noise density; the bins around it, less that noise, its
# power. Both come back within the scatter of the estimate: about a percent for the
# amplitude from one minute of data, whose noise the peak's bins carry too.

df = rate / nperseg
# Hann's main lobe spans two bins either side of the tone
near = np.abs(f - tone_hz) < 4 * df
floor = np.mean(Pxx[~near & (f > 0) & (f < rate / 2)])
power = np.sum(Pxx[near] - floor) * df
print(f"noise density {floor:.3e} V²/Hz (true {density:.1e})")
print(f"amplitude {np.sqrt(2 * power):.4f} V (true {amplitude})")

# %%
# The same call to `scipy.signal.welch` gives the same numbers, to rounding; its curve lies
# on top of avgspec's.

fs, Ps = signal.welch(x, fs=rate, window="hann", nperseg=nperseg)
largest = np.max(np.abs(Pxx - Ps)) / np.max(Ps)
print(f"largest difference: {largest:.1e} of the peak")

fig, ax = plt.subplots(figsize=(7, 4), layout="constrained")
ax.semilogy(f, Pxx, lw=1, label="avgspec.welch")
ax.semilogy(fs, Ps, lw=1, ls="--", label="scipy.signal.welch")
ax.axhline(density, color="C3", lw=1, ls=":", label="true density")
ax.set_xlabel("frequency [Hz]")
ax.set_ylabel("PSD [V²/Hz]")
ax.set_title(f"{amplitude} V at {tone_hz} Hz in white noise")
ax.legend()
plt.show()
