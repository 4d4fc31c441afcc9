"""
Coherence of two channels
=========================

Two sensors see the same source, the second 5 ms later and through its own noise. Their
cross spectrum gives the coherence ``|Pxy|² / (Pxx·Pyy)``, high where the source is strong,
and the phase of ``Pxy = X·conj(Y)``, which grows as ``2π·f·d`` for the delay ``d``. The
coherence of scipy (computed from its own spectra) lies on top.
"""

import matplotlib.pyplot as plt
import numpy as np
from scipy import signal

import avgspec

rate, nft = 4000.0, 1024
delay = 0.005                                  # seconds: 20 samples
n = 2**20
rng = np.random.default_rng(11)
# the source: noise band-limited to 100..800 Hz
b, a = signal.butter(4, [100, 800], btype="band", fs=rate)
source = signal.lfilter(b, a, rng.standard_normal(n + 100))
shift = int(round(delay * rate))
x = source[100:] + 0.3 * rng.standard_normal(n)
y = source[100 - shift:n + 100 - shift] + 0.3 * rng.standard_normal(n)


def cross_spectra(x, y):
    """Frequencies, the two PSDs and the cross spectrum X·conj(Y).

    The one call to change for another estimator."""
    w = avgspec.CWelcher(Nft=nft, rate=rate, window="hann", step=0.5)
    Pxx, Pyy, Pxy = w.cross(x, y)
    return w.f, Pxx, Pyy, Pxy


f, Pxx, Pyy, Pxy = cross_spectra(x, y)
coherence = np.abs(Pxy) ** 2 / (Pxx * Pyy)
phase = np.angle(Pxy)

fs, Cs = signal.coherence(x, y, fs=rate, window="hann", nperseg=nft,
                          noverlap=nft // 2, detrend=False)

fig, (ax1, ax2) = plt.subplots(2, 1, figsize=(7, 5.5), sharex=True,
                               layout="constrained")
ax1.plot(f, coherence, lw=1, label="avgspec")
ax1.plot(fs, Cs, lw=1, ls="--", label="scipy.signal.coherence")
ax1.set_ylabel("coherence")
ax1.set_ylim(0, 1.05)
ax1.legend()
band = coherence > 0.5
ax2.plot(f[band], np.degrees(np.unwrap(phase[band])), ".", ms=3,
         label="phase of Pxy")
ax2.plot(f[band], np.degrees(2 * np.pi * f[band] * delay), lw=1,
         label=f"2π·f·{delay * 1e3:g} ms")
ax2.set_ylabel("phase [degrees]")
ax2.set_xlabel("frequency [Hz]")
ax2.set_xlim(0, 1000)
ax2.legend()
plt.show()
