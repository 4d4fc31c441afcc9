"""The benchmark's workloads and their input signals.

Every measuring process rebuilds its input from the same seed, so all methods of one
workload see the same samples (float32 inputs are the float64 ones rounded).
"""

from dataclasses import dataclass

import numpy as np

RATE = 1000.0
SEED = 20261218


@dataclass(frozen=True)
class Workload:
    """`op` names the drop-in function a workload is for (None: the estimator's own workloads);
    there `Nft` is `nperseg`, `N` the samples per channel and the overlap scipy's default."""
    key: str
    N: int
    Nft: int
    step: float = 0.5
    op: str = None
    channels: int = 1

    @property
    def Nstep(self):
        return int(self.Nft * self.step)

    @property
    def Navg(self):
        return (self.N - self.Nft) // self.Nstep + 1

    @property
    def small(self):
        """One segment only: the per-call overhead case."""
        return self.N == self.Nft

    @property
    def total(self):
        """Samples of the whole input, all channels."""
        return self.N * self.channels

    @property
    def label(self):
        n = self.N.bit_length() - 1
        size = f"2^{n}" if self.N == 1 << n and n > 10 else str(self.N)
        if self.op is None:
            return f"{size} samples, Nft {self.Nft}"
        if self.channels > 1:
            size = f"{self.channels} channels × {size}"
        return f"{self.op}, {size} samples, nperseg {self.Nft}"


FULL = [
    Workload("N24-Nft4096", 1 << 24, 4096),
    Workload("N26-Nft4096", 1 << 26, 4096),
    Workload("N24-Nft1024", 1 << 24, 1024),
    Workload("N24-Nft65536", 1 << 24, 65536),
    Workload("N1024-Nft1024", 1024, 1024),
]

QUICK = [
    Workload("N20-Nft4096", 1 << 20, 4096),
    Workload("N20-Nft1024", 1 << 20, 1024),
    Workload("N20-Nft65536", 1 << 20, 65536),
    Workload("N1024-Nft1024", 1024, 1024),
]


def dropin_key(op, total, nperseg, channels=1):
    """The key of a drop-in workload of `total` samples (all channels)."""
    ch = f"{channels}ch" if channels > 1 else ""
    return f"dropin-{op}{ch}-N{total.bit_length() - 1}-nperseg{nperseg}"


def _dropin(total, npersegs=(4096, 256), channels=16):
    """welch, csd and coherence on one signal of `total` samples, and welch over `channels`
    channels of total / channels samples each, at every nperseg."""
    out = []
    for nperseg in npersegs:
        for op in ("welch", "csd", "coherence"):
            out.append(Workload(dropin_key(op, total, nperseg), total, nperseg, op=op))
        out.append(Workload(dropin_key("welch", total, nperseg, channels), total // channels,
                            nperseg, op="welch", channels=channels))
    return out


# The drop-in functions against scipy's, on scipy's defaults otherwise: hann, detrend
# "constant", noverlap nperseg // 2, density.
DROPIN_FULL = _dropin(1 << 24)
DROPIN_QUICK = _dropin(1 << 20)
FULL += DROPIN_FULL
QUICK += DROPIN_QUICK

BY_KEY = {w.key: w for w in FULL + QUICK}

# The workload the headline goals are stated for, and the large-segment one.
MAIN_KEY = {"full": "N26-Nft4096", "quick": "N20-Nft4096"}
LARGE_NFT_KEY = {"full": "N24-Nft65536", "quick": "N20-Nft65536"}
DROPIN_TOTAL = {"full": 1 << 24, "quick": 1 << 20}


def signals(N, dtype):
    """x: white noise; y: correlated with x (coherence 0.36), so Pxy is far from zero."""
    rng = np.random.default_rng(SEED)
    x = rng.standard_normal(N)
    y = 0.6 * x + 0.8 * rng.standard_normal(N)
    # astype copies: both arrays are C-contiguous, writable and of exactly the dtype
    return x.astype(dtype), y.astype(dtype)


def save_signals(N, directory):
    """Write the float64 signals once, so that each measuring process only reads them."""
    x, y = signals(N, np.float64)
    paths = (f"{directory}/x-{N}.npy", f"{directory}/y-{N}.npy")
    np.save(paths[0], x)
    np.save(paths[1], y)
    return paths


def load_signals(paths, dtype, channels=1):
    """The saved signals in `dtype`; with `channels`, each one cut into that many rows (a
    C-contiguous view: row c holds the c-th consecutive stretch)."""
    x, y = (np.load(p) for p in paths)
    if x.dtype != dtype:
        x, y = x.astype(dtype), y.astype(dtype)
    if channels > 1:
        x, y = x.reshape(channels, -1), y.reshape(channels, -1)
    return x, y
