"""
An estimator object: CWelcher
=============================

`avgspec.CWelcher` (float64) and `avgspec.CWelcher32` (float32) are configured once and
applied to any number of signals, reading each in place. They scale their own way: the window
is divided by its mean and nothing is detrended, so against
``avgspec.welch(x, fs=rate, window=w, nperseg=Nft, noverlap=Nft - Nstep, detrend=False)``
(scipy's numbers) the density of `CWelcher.psd` is larger by the window's noise bandwidth in
bins, ``ENBW = Nft·Σw² / (Σw)²`` (1.5 for Hann), and the Nyquist bin of an even ``Nft`` is
doubled once more. Its cross spectrum is ``X·conj(Y)``, the conjugate of `avgspec.csd`'s.
"""

import matplotlib.pyplot as plt
import numpy as np
from scipy import signal

import avgspec

rate, nft = 1000.0, 256
rng = np.random.default_rng(8)
# noise through a low-pass filter, so that the spectrum is not flat
b, a = signal.butter(2, 150, fs=rate)
x = signal.lfilter(b, a, rng.standard_normal(2**20))

w = avgspec.CWelcher(Nft=nft, rate=rate, window="hann", step=0.5,
                     threads=2)
P_est = w.psd(x)
f, P_welch = avgspec.welch(x, fs=rate, window="hann", nperseg=nft,
                           noverlap=nft // 2, detrend=False)

g = signal.get_window("hann", nft)
enbw = nft * np.sum(g**2) / np.sum(g) ** 2
ratio = P_est / P_welch
print(f"ENBW {enbw:g}; CWelcher / welch: {ratio[1]:.6f} in bin 1, "
      f"{ratio[-1]:.6f} at Nyquist; {w.Navg} segments")

fig, (ax1, ax2) = plt.subplots(2, 1, figsize=(7, 5.5), sharex=True,
                               layout="constrained")
ax1.semilogy(w.f, P_est, lw=1, label="CWelcher.psd")
ax1.semilogy(f, P_welch, lw=1, label="avgspec.welch(detrend=False)")
ax1.semilogy(f, enbw * P_welch, lw=1, ls="--", label="welch × ENBW")
ax1.set_ylabel("PSD [V²/Hz]")
ax1.legend()
ax2.plot(f, ratio, lw=1)
ax2.axhline(enbw, color="C3", lw=1, ls=":", label=f"ENBW = {enbw:g}")
ax2.set_ylabel("CWelcher / welch")
ax2.set_xlabel("frequency [Hz]")
ax2.set_ylim(0, 3.3)
ax2.legend()
plt.show()
