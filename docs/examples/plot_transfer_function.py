"""
A transfer function
===================

White noise drives a resonant low-pass filter (resonance at 200 Hz, quality factor 5) whose
output is measured with added noise. ``avgspec.transfer`` estimates the frequency response
``H = Pxy / Pxx`` (the H1 estimate, unbiased by noise on the output) and the coherence,
which says where the estimate can be trusted: the phase is drawn where it exceeds 0.5. The
filter's exact response is drawn beside it.
"""

import matplotlib.pyplot as plt
import numpy as np
from scipy import signal

import avgspec

rate, nperseg = 2000.0, 1024
n = 2**19
rng = np.random.default_rng(4)
w0, Q = 2 * np.pi * 200, 5.0
b, a = signal.bilinear([w0**2], [1, w0 / Q, w0**2], fs=rate)
x = rng.standard_normal(n)
y = signal.lfilter(b, a, x) + 0.05 * rng.standard_normal(n)

f, H, Cxy = avgspec.transfer(x, y, fs=rate, nperseg=nperseg)
_, H_true = signal.freqz(b, a, worN=f, fs=rate)
trusted = Cxy > 0.5
# bin 0 has no place on a log axis; at Nyquist the discretised
# filter has its zero
k = slice(1, -1)

fig, (ax1, ax2, ax3) = plt.subplots(3, 1, figsize=(7, 7), sharex=True,
                                    layout="constrained")
ax1.loglog(f[k], np.abs(H[k]), lw=1, label="avgspec.transfer")
ax1.loglog(f[k], np.abs(H_true[k]), lw=1, ls="--", label="the filter")
ax1.set_ylabel("gain")
ax1.legend()
ax2.semilogx(f[trusted][1:], np.degrees(np.angle(H[trusted][1:])),
             ".", ms=3)
ax2.semilogx(f[k], np.degrees(np.angle(H_true[k])), lw=1, ls="--")
ax2.set_ylabel("phase [degrees]")
ax3.semilogx(f[k], Cxy[k], lw=1)
ax3.set_ylabel("coherence")
ax3.set_ylim(0, 1.05)
ax3.set_xlabel("frequency [Hz]")
plt.show()
