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
    key: str
    N: int
    Nft: int
    step: float = 0.5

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
    def label(self):
        n = self.N.bit_length() - 1
        size = f"2^{n}" if self.N == 1 << n and n > 10 else str(self.N)
        return f"{size} samples, Nft {self.Nft}"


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

BY_KEY = {w.key: w for w in FULL + QUICK}

# The workload the headline goals are stated for, and the large-segment one.
MAIN_KEY = {"full": "N26-Nft4096", "quick": "N20-Nft4096"}
LARGE_NFT_KEY = {"full": "N24-Nft65536", "quick": "N20-Nft65536"}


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


def load_signals(paths, dtype):
    x, y = (np.load(p) for p in paths)
    if x.dtype != dtype:
        x, y = x.astype(dtype), y.astype(dtype)
    return x, y
