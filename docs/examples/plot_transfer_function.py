"""
A transfer function
===================

White noise drives a resonant low-pass filter (resonance at 200 Hz) whose output is
measured with added noise. ``avgspec.transfer`` estimates the frequency response
``H = Pxy / Pxx`` (the H1 estimate, unbiased by noise on the output) and the coherence,
which says where the estimate can be trusted. The filter's exact response is drawn beside
it.
"""

import matplotlib.pyplot as plt
import numpy as np
from scipy import signal

import avgspec

rate, nperseg = 2000.0, 1024
n = 2**19
rng = np.random.default_rng(4)
b, a = signal.iirpeak(200, Q=8, fs=rate)
b, a = np.polymul(b, [1, 1]) / 2, a             # a zero at Nyquist as well
x = rng.standard_normal(n)
y = signal.lfilter(b, a, x) + 0.05 * rng.standard_normal(n)

f, H, Cxy = avgspec.transfer(x, y, fs=rate, nperseg=nperseg)
_, H_true = signal.freqz(b, a, worN=f, fs=rate)

fig, (ax1, ax2, ax3) = plt.subplots(3, 1, figsize=(7, 7), sharex=True,
                                    layout="constrained")
ax1.semilogy(f, np.abs(H), lw=1, label="avgspec.transfer")
ax1.semilogy(f, np.abs(H_true), lw=1, ls="--", label="the filter")
ax1.set_ylabel("gain")
ax1.legend()
ax2.plot(f, np.degrees(np.angle(H)), lw=1)
ax2.plot(f, np.degrees(np.angle(H_true)), lw=1, ls="--")
ax2.set_ylabel("phase [degrees]")
ax3.plot(f, Cxy, lw=1)
ax3.set_ylabel("coherence")
ax3.set_ylim(0, 1.05)
ax3.set_xlabel("frequency [Hz]")
plt.show()
