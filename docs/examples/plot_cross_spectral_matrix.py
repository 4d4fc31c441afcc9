"""
Cross-spectral matrix of four channels
======================================

Four sensors pick up two sources: a low band (40 to 120 Hz) reaches sensors 0 and 1, a high
band (250 to 350 Hz) sensors 1, 2 and 3, and every sensor adds noise of its own. The
coherence matrix ``|S[i, j]|² / (S[i, i]·S[j, j])``, from one pass over the four channels,
shows in each band which sensors share a source.
"""

import matplotlib.pyplot as plt
import numpy as np
from scipy import signal

import avgspec

rate, nperseg = 2000.0, 512
n = 2**19
rng = np.random.default_rng(2)


def band(lo, hi):
    b, a = signal.butter(4, [lo, hi], btype="band", fs=rate)
    return signal.lfilter(b, a, rng.standard_normal(n))


low, high = band(40, 120), band(250, 350)
x = 0.2 * rng.standard_normal((4, n))
x[0] += low
x[1] += 0.7 * low + 0.7 * high
x[2] += high
x[3] += 0.5 * high

f, C = avgspec.coherence_matrix(x, fs=rate, nperseg=nperseg)

fig, axes = plt.subplots(1, 2, figsize=(7.5, 3.6),
                         layout="constrained")
for ax, (lo, hi) in zip(axes, [(40, 120), (250, 350)]):
    sel = (f >= lo) & (f <= hi)
    image = ax.imshow(C[:, :, sel].mean(axis=-1), vmin=0, vmax=1,
                      cmap="viridis")
    ax.set_title(f"{lo} to {hi} Hz")
    ax.set_xticks(range(4))
    ax.set_yticks(range(4))
    ax.set_xlabel("sensor")
    ax.set_ylabel("sensor")
fig.colorbar(image, ax=axes, label="mean coherence")
plt.show()

# %%
# Each pair's coherence is what ``avgspec.coherence`` gives for the two channels alone;
# the matrix transforms every channel once per segment instead of once per pair.
