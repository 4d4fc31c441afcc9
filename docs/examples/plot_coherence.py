"""
Coherence of two channels
=========================

Two sensors see the same source, the second 5 ms later and through its own noise.
`avgspec.coherence` gives the coherence ``|Pxy|² / (Pxx·Pyy)``, high where the source is
strong, and `avgspec.csd` the cross spectrum, whose phase (scipy's convention,
``Pxy = conj(X)·Y``) falls as ``-2π·f·d`` for the delay ``d`` of ``y``. scipy's coherence
lies on top.
"""

import matplotlib.pyplot as plt
import numpy as np
from scipy import signal

import avgspec

rate, nperseg = 4000.0, 1024
delay = 0.005                                  # seconds: 20 samples
n = 2**20
rng = np.random.default_rng(11)
# the source: noise band-limited to 100..800 Hz
b, a = signal.butter(4, [100, 800], btype="band", fs=rate)
source = signal.lfilter(b, a, rng.standard_normal(n + 100))
shift = int(round(delay * rate))
x = source[100:] + 0.3 * rng.standard_normal(n)
y = source[100 - shift:n + 100 - shift] + 0.3 * rng.standard_normal(n)

f, Cxy = avgspec.coherence(x, y, fs=rate, nperseg=nperseg)
_, Pxy = avgspec.csd(x, y, fs=rate, nperseg=nperseg)
phase = np.angle(Pxy)

fs, Cs = signal.coherence(x, y, fs=rate, nperseg=nperseg)

fig, (ax1, ax2) = plt.subplots(2, 1, figsize=(7, 5.5), sharex=True,
                               layout="constrained")
ax1.plot(f, Cxy, lw=1, label="avgspec.coherence")
ax1.plot(fs, Cs, lw=1, ls="--", label="scipy.signal.coherence")
ax1.set_ylabel("coherence")
ax1.set_ylim(0, 1.05)
ax1.legend()
band = Cxy > 0.5
ax2.plot(f[band], np.degrees(np.unwrap(phase[band])), ".", ms=3,
         label="phase of Pxy")
ax2.plot(f[band], np.degrees(-2 * np.pi * f[band] * delay), lw=1,
         label=f"-2π·f·{delay * 1e3:g} ms")
ax2.set_ylabel("phase [degrees]")
ax2.set_xlabel("frequency [Hz]")
ax2.set_xlim(0, 1000)
ax2.legend()
plt.show()
